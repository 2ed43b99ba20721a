#include "SessionStore.h"

#include "CredentialStore.h"
#include "ModelJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// An optional string member: missing or null is none, a string is read, anything else fails.
bool readOptionalString(const rapidjson::Value &object, std::string_view key, std::optional<QString> &out) {
    const rapidjson::Value *value = jsonMember(object, key);
    if (!value)
        return true;
    if (!value->IsString())
        return false;
    out = jsonString(*value);
    return true;
}

} // namespace

SessionStore::SessionStore(QString path, std::shared_ptr<CredentialStore> credentials, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_credentials(std::move(credentials)) {
    Q_ASSERT(m_credentials);
    QFile file(m_path);
    if (file.open(QIODevice::ReadOnly)) {
        if (std::optional<Saved> saved = parse(file.readAll()))
            m_saved = std::move(*saved);
    }

    // A "token" member (files of earlier versions) wins; it moves to the credential store
    // at the next write. Otherwise the token comes from the credential store, which is
    // only asked while there is an account to use it with.
    if (!m_saved.token && m_saved.account) {
        m_saved.token = m_credentials->read();
        if (m_saved.token) {
            m_credentialKnown = true;
            m_credential = m_saved.token;
        } else {
            // An account without its token could send nothing, yet would look signed in.
            // Start expired instead: the sign-in screen offers the owner's e-mail again.
            m_saved.account.reset();
        }
    }
}

SessionStore::~SessionStore() = default;

std::optional<QString> SessionStore::token() const {
    return m_saved.account ? m_saved.token : std::nullopt;
}

void SessionStore::signedIn(const VerblySession &session) {
    m_saved.token = session.token;
    m_saved.owner = session.account.email;
    ++m_generation;
    publish(session.account);
}

void SessionStore::update(const Account &account, const std::optional<QString> &token) {
    if (!m_saved.account || m_saved.account->email != account.email)
        return;
    if (token)
        m_saved.token = token;
    publish(account);
}

void SessionStore::expire() {
    m_saved.token.reset();
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::signOut() {
    m_saved = Saved{};
    ++m_generation;
    publish(std::nullopt);
}

void SessionStore::synced(qint64 syncedAt, const std::optional<QString> &fingerprint,
                          const std::optional<QSet<QString>> &contactIds) {
    m_saved.syncedAt = syncedAt;
    m_saved.syncedFingerprint = fingerprint;
    m_saved.syncedContactIds = contactIds;
    write();
}

void SessionStore::publish(std::optional<Account> account) {
    m_saved.account = std::move(account);
    write();
    emit accountChanged();
}

std::optional<SessionStore::Saved> SessionStore::parse(const QByteArray &bytes) {
    rapidjson::Document document;
    if (!parseJson(bytes, document) || !document.IsObject())
        return std::nullopt;

    Saved saved;
    if (!readOptionalString(document, "token", saved.token) ||
        !readOptionalString(document, "owner", saved.owner) ||
        !readOptionalString(document, "syncedFingerprint", saved.syncedFingerprint))
        return std::nullopt;

    if (const rapidjson::Value *account = jsonMember(document, "account")) {
        saved.account = Account::fromJson(*account);
        if (!saved.account)
            return std::nullopt;
    }

    const rapidjson::Value *syncedAt = jsonMember(document, "syncedAt");
    const std::optional<qint64> stamp = syncedAt ? jsonInt64(*syncedAt) : std::nullopt;
    if (!stamp)
        return std::nullopt;
    saved.syncedAt = *stamp;

    // The contact ids are a later addition: when they cannot be read they are unknown,
    // which costs nothing else of the session.
    if (const rapidjson::Value *ids = jsonMember(document, "syncedContactIds")) {
        if (JsonResult<QStringList> list = readStringArray(*ids))
            saved.syncedContactIds = QSet<QString>(list->begin(), list->end());
    }
    return saved;
}

QByteArray SessionStore::encode() const {
    JsonWriter writer;
    writer.StartObject();
    if (m_saved.account) {
        writer.Key("account");
        m_saved.account->writeJson(writer);
    }
    if (m_saved.owner) {
        writer.Key("owner");
        writer.String(*m_saved.owner);
    }
    writer.Key("syncedAt");
    writer.Int64(m_saved.syncedAt);
    if (m_saved.syncedFingerprint) {
        writer.Key("syncedFingerprint");
        writer.String(*m_saved.syncedFingerprint);
    }
    if (m_saved.syncedContactIds) {
        QStringList ids(m_saved.syncedContactIds->begin(), m_saved.syncedContactIds->end());
        std::sort(ids.begin(), ids.end());
        writer.Key("syncedContactIds");
        writeJson(writer, ids);
    }
    writer.EndObject();
    return writer.bytes();
}

void SessionStore::write() {
    // The file never holds the token. Every failure below is left for the next write,
    // which writes the whole record again.
    const QByteArray json = encode();
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly)) {
        // Owner-only before the first byte, so the new file is never readable by others.
        file.setPermissions(ownerOnly);
        if (file.write(json) == json.size())
            file.commit();
        else
            file.cancelWriting();
    }
    QFile::setPermissions(m_path, ownerOnly);

    if (m_credentialKnown && m_credential == m_saved.token)
        return;
    const bool stored = m_saved.token ? m_credentials->write(*m_saved.token) : m_credentials->remove();
    m_credentialKnown = stored;
    m_credential = stored ? m_saved.token : std::nullopt;
}
