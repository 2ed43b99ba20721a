// The token in the desktop's Secret Service: runs against the real keyring daemon that the
// test script starts inside its private session bus.
#include "CredentialStore.h"
#include "SessionStore.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUuid>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// Everything written to the process's standard error (Qt's, GLib's and libsecret's messages)
// while it lives goes into a file instead.
class StderrCapture {
public:
    StderrCapture() {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    QByteArray finish() {
        restore();
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// A write or a removal that must succeed, with the keyring's reason when it does not.
#define DONE(call)                                                                                                    \
    do {                                                                                                              \
        const CredentialStore::Done done_ = (call);                                                                   \
        QVERIFY2(done_.ok, qPrintable(done_.problem));                                                                \
    } while (false)

// The item a read found; none when there was none or the keyring could not be read.
std::optional<QString> itemOf(const CredentialStore::Found &found) {
    return found.kind == CredentialStore::Found::Kind::item ? std::optional<QString>(found.secret) : std::nullopt;
}

} // namespace

class SecretServiceTest : public QObject {
    Q_OBJECT

    QString m_item;

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs the session bus and unlocked keyring that scripts/test provides");
    }

    void init() { m_item = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces); }
    void cleanup() { SecretServiceCredentialStore(m_item).remove(); }

    void storesReplacesAndRemovesTheItem() {
        SecretServiceCredentialStore store(m_item);
        const CredentialStore::Found nothing = store.read(false);
        QVERIFY2(nothing.kind == CredentialStore::Found::Kind::none, qPrintable(nothing.problem));

        DONE(store.write(QStringLiteral("first")));
        QCOMPARE(itemOf(store.read(false)), QStringLiteral("first"));
        DONE(store.write(QStringLiteral("sëcond ✓ 令牌")));
        QCOMPARE(itemOf(store.read(false)), QStringLiteral("sëcond ✓ 令牌"));
        // Another instance finds the same item.
        QCOMPARE(itemOf(SecretServiceCredentialStore(m_item).read(false)), QStringLiteral("sëcond ✓ 令牌"));

        DONE(store.remove());
        QCOMPARE(itemOf(store.read(false)), std::nullopt);
        DONE(store.remove());
    }

    void itemsOfDifferentNamesAreApart() {
        const QString other = m_item + QStringLiteral("-other");
        SecretServiceCredentialStore a(m_item);
        SecretServiceCredentialStore b(other);
        QVERIFY(a.write(QStringLiteral("a")).ok);
        QVERIFY(b.write(QStringLiteral("b")).ok);
        QCOMPARE(itemOf(a.read(false)), QStringLiteral("a"));
        QVERIFY(b.remove().ok);
        QCOMPARE(itemOf(a.read(false)), QStringLiteral("a"));
        QCOMPARE(itemOf(b.read(false)), std::nullopt);
    }

    void sessionLivesInTheKeyringAndNeverInTheFileOrTheLog() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session.json"));
        const QString token = QStringLiteral("tok-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const Account account{QStringLiteral("ana@example.com"), QStringLiteral("Ana"), 2, 20};

        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        qputenv("G_MESSAGES_DEBUG", "all");
        StderrCapture capture;
        {
            SessionStore store(path, std::make_shared<SecretServiceCredentialStore>(m_item));
            store.signedIn(VerblySession{token, account});
            store.synced(17, QStringLiteral("fp"), std::nullopt);
        }
        const QByteArray file = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        // The item holds the token with the account it signs in.
        const std::optional<QString> item = itemOf(SecretServiceCredentialStore(m_item).read(false));
        QVERIFY(item);
        const QJsonObject stored = QJsonDocument::fromJson(item->toUtf8()).object();
        QCOMPARE(stored.value(QStringLiteral("token")).toString(), token);
        QCOMPARE(stored.value(QStringLiteral("account")).toString(), account.email);

        // A restart finds the token in the keyring.
        std::optional<QString> tokenAfterRestart;
        std::optional<Account> accountAfterRestart;
        {
            SessionStore store(path, std::make_shared<SecretServiceCredentialStore>(m_item));
            // The keyring answers on a thread of its own; the account is shown meanwhile.
            QCOMPARE(store.account(), account);
            QVERIFY(store.isAskingKeyring());
            QVERIFY(!store.token());
            QTRY_VERIFY(!store.isAskingKeyring());
            tokenAfterRestart = store.token();
            accountAfterRestart = store.account();
            store.signOut();
        }
        const QByteArray log = capture.finish();
        qunsetenv("G_MESSAGES_DEBUG");
        QLoggingCategory::setFilterRules(QString());

        QVERIFY(!file.isEmpty());
        QVERIFY2(!file.contains(token.toUtf8()), file.constData());
        QVERIFY2(!file.contains("token"), file.constData());
        QCOMPARE(tokenAfterRestart, token);
        QCOMPARE(accountAfterRestart, account);
        QVERIFY2(!log.contains(token.toUtf8()), log.constData());
        QCOMPARE(itemOf(SecretServiceCredentialStore(m_item).read(false)), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
