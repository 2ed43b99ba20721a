// The session store: the account record, the session file and the token in the credential store.
#include "Account.h"
#include "MemoryCredentialStore.h"
#include "SessionStore.h"
#include "SyncAnswering.h"
#include "Timings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>

using Ids = QSet<QString>;

namespace {

const QString ana = QStringLiteral("ana@example.com");
const QString bob = QStringLiteral("bob@example.com");

Account accountOf(const QString &email, qint64 repliesToday = 0) {
    return Account{email, QStringLiteral("Name"), repliesToday, 20};
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes,
              QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    QVERIFY(QFile::setPermissions(path, permissions));
}

// The file operations of a session write, in order, by the names of what they touch.
struct Trace {
    static inline QStringList calls;
    static inline QHash<int, QString> names; // open descriptors
    static QString name(const char *path) {
        const QString full = QString::fromLocal8Bit(path);
        return full.endsWith(u"session.json") ? QStringLiteral("session.json")
               : full.contains(u"session.json.") ? QStringLiteral("new file")
                                                  : QStringLiteral("folder");
    }
    static int open(const char *path, int flags, mode_t mode) {
        const int fd = DurableFile::systemCalls().open(path, flags, mode);
        names.insert(fd, name(path));
        calls.append(QStringLiteral("open ") + name(path));
        return fd;
    }
    static ssize_t write(int fd, const void *data, size_t size) {
        calls.append(QStringLiteral("write ") + names.value(fd));
        return DurableFile::systemCalls().write(fd, data, size);
    }
    static int fsync(int fd) {
        calls.append(QStringLiteral("sync ") + names.value(fd));
        return DurableFile::systemCalls().fsync(fd);
    }
    static int fchmod(int fd, mode_t mode) { return DurableFile::systemCalls().fchmod(fd, mode); }
    static int close(int fd) {
        calls.append(QStringLiteral("close ") + names.take(fd));
        return DurableFile::systemCalls().close(fd);
    }
    static int rename(const char *from, const char *to) {
        calls.append(QStringLiteral("rename %1 to %2").arg(name(from), name(to)));
        return DurableFile::systemCalls().rename(from, to);
    }
    static int unlink(const char *path) {
        calls.append(QStringLiteral("remove ") + name(path));
        return DurableFile::systemCalls().unlink(path);
    }
};

// The credential store's item of a session: the token with the e-mail of its account.
QString item(const QString &email, const QString &token) {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("account"), email}, {QStringLiteral("token"), token}})
                                 .toJson(QJsonDocument::Compact));
}

// Creating files fails as in a folder that turned read-only, while refused.
struct Refusing {
    static inline std::atomic<bool> refused = false;
    static int open(const char *path, int flags, mode_t mode) {
        if (refused && (flags & O_CREAT) != 0) {
            errno = EROFS;
            return -1;
        }
        return DurableFile::systemCalls().open(path, flags, mode);
    }
};

QJsonObject readObject(const QString &path) {
    return QJsonDocument::fromJson(readAll(path)).object();
}

int modeOf(const QString &path) {
    return int(QFileInfo(path).permissions() &
               (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther));
}

const int ownerReadWrite = int(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

} // namespace

class SessionStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::shared_ptr<MemoryCredentialStore> m_keyring;
    QString m_path;

    std::unique_ptr<SessionStore> open() { return std::make_unique<SessionStore>(m_path, m_keyring); }
    // Which folders share a file system, for the rule of a state file's landing: each folder is one
    // of its own, so that elsewhere() is another than the session file's.
    static bool oneFileSystemPerFolder(const QString &first, const QString &second) { return first == second; }
    [[nodiscard]] QString elsewhere() const { return m_dir.filePath(QStringLiteral("elsewhere")); }
    // A store that writes through these calls and tries a failed write again a few milliseconds later
    // (each retry doubles the delay, up to 20 ms): a test's wait for the retry after writing works
    // again does not depend on how many the failures took. Each folder is a file system of its own.
    std::unique_ptr<SessionStore> quicklyRetryingStore(const DurableFile::Calls &calls) {
        Timings timings;
        timings.stateWriteRetryFirst = std::chrono::milliseconds(5);
        timings.stateWriteRetryLongest = std::chrono::milliseconds(20);
        auto store = std::make_unique<SessionStore>(m_path, m_keyring, nullptr, calls, timings);
        store->setSameFileSystem(oneFileSystemPerFolder);
        return store;
    }
    std::unique_ptr<SessionStore> signedInStore(const QString &email = ana,
                                                const QString &token = QStringLiteral("token-1")) {
        auto store = open();
        store->signedIn(VerblySession{token, accountOf(email)});
        store->flush();
        return store;
    }

private slots:
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("support/session.json"));
        QFile::remove(m_path);
        m_keyring = std::make_shared<MemoryCredentialStore>();
    }

    void accountReading_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("repliesToday");
        QTest::addColumn<qint64>("dailyLimit");
        const QString mail = QStringLiteral("ana@example.com");
        QTest::newRow("all members") << QByteArray(R"({"email":"ana@example.com","name":"Ana",)"
                                                   R"("repliesToday":3,"dailyLimit":50,"extra":[1]})")
                                     << true << mail << QStringLiteral("Ana") << qint64(3) << qint64(50);
        QTest::newRow("only email") << QByteArray(R"({"email":"ana@example.com"})") << true << mail
                                    << QString() << qint64(0) << qint64(20);
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"email":"ana@example.com","name":null,"repliesToday":null,"dailyLimit":null})")
            << true << mail << QString() << qint64(0) << qint64(20);
        QTest::newRow("wrong types take defaults")
            << QByteArray(R"({"email":"ana@example.com","name":7,"repliesToday":"3","dailyLimit":"50"})")
            << true << mail << QString() << qint64(0) << qint64(20);
        QTest::newRow("fractional count takes default")
            << QByteArray(R"({"email":"ana@example.com","repliesToday":2.5,"dailyLimit":30.0})") << true
            << mail << QString() << qint64(0) << qint64(30);
        QTest::newRow("no email") << QByteArray(R"({"name":"Ana"})") << false << QString() << QString()
                                  << qint64(0) << qint64(0);
        QTest::newRow("email null") << QByteArray(R"({"email":null})") << false << QString() << QString()
                                    << qint64(0) << qint64(0);
        QTest::newRow("email number")
            << QByteArray(R"({"email":5})") << false << QString() << QString() << qint64(0) << qint64(0);
        QTest::newRow("not an object") << QByteArray(R"(["ana@example.com"])") << false << QString()
                                       << QString() << qint64(0) << qint64(0);
        QTest::newRow("broken JSON") << QByteArray(R"({"email":"ana@example.com")") << false << QString()
                                     << QString() << qint64(0) << qint64(0);
    }
    void accountReading() {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        const std::optional<Account> account = Account::fromJson(json);
        QCOMPARE(account.has_value(), readable);
        if (!readable)
            return;
        QTEST(account->email, "email");
        QTEST(account->name, "name");
        QTEST(account->repliesToday, "repliesToday");
        QTEST(account->dailyLimit, "dailyLimit");
    }

    void accountWritesAllMembersAndReadsBack() {
        const Account account{QStringLiteral("zoë@example.com"), QStringLiteral("Zoë <Z>"), 4, 20};
        QCOMPARE(account.toJson(), QByteArray(R"({"email":"zoë@example.com","name":"Zoë <Z>",)"
                                              R"("repliesToday":4,"dailyLimit":20})"));
        QCOMPARE(Account::fromJson(account.toJson()), account);
    }

    // The service's numbers are not trusted: the difference never goes below 0 and never
    // overflows (the sanitizer build would stop on signed overflow).
    void repliesLeft_data() {
        QTest::addColumn<qint64>("today");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<qint64>("left");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("0 of 20") << qint64(0) << qint64(20) << qint64(20);
        QTest::newRow("5 of 20") << qint64(5) << qint64(20) << qint64(15);
        QTest::newRow("at the limit") << qint64(20) << qint64(20) << qint64(0);
        QTest::newRow("over the limit") << qint64(25) << qint64(20) << qint64(0);
        QTest::newRow("-1 of max") << qint64(-1) << max << max;
        QTest::newRow("min of 20") << min << qint64(20) << max;
        QTest::newRow("min of max") << min << max << max;
        QTest::newRow("max of min") << max << min << qint64(0);
        QTest::newRow("negative limit") << qint64(0) << qint64(-5) << qint64(0);
    }
    void repliesLeft() {
        QFETCH(qint64, today);
        QFETCH(qint64, limit);
        QFETCH(qint64, left);
        QCOMPARE((Account{QStringLiteral("a@b"), {}, today, limit}).repliesLeft(), left);
    }

    // ---- loading ----

    void loading_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<std::optional<QString>>("keyring");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<std::optional<QString>>("owner");
        QTest::addColumn<qint64>("syncedAt");
        QTest::addColumn<std::optional<QString>>("fingerprint");
        QTest::addColumn<std::optional<Ids>>("contactIds");

        using S = std::optional<QString>;
        const S none;
        const S token = QStringLiteral("kr-token");
        const S kept = item(ana, QStringLiteral("kr-token")); // the keyring's item of that token
        const QByteArray account = R"("account":{"email":"ana@example.com","name":"Ana"})";

        QTest::newRow("no file") << QByteArray() << token << false << none << none << qint64(0) << none
                                 << std::optional<Ids>();
        QTest::newRow("broken JSON") << QByteArray("{\"account\":") << token << false << none << none
                                     << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("deeply nested")
            << (QByteArray(R"({"syncedAt":1,"x":)") + QByteArray(200000, '[')) << token << false << none
            << none << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("not an object") << QByteArray("[1,2]") << token << false << none << none << qint64(0)
                                       << none << std::optional<Ids>();
        QTest::newRow("account without syncedAt")
            << ("{" + account + R"(,"owner":"ana@example.com"})") << token << false << none << none
            << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("syncedAt null")
            << QByteArray(R"({"owner":"ana@example.com","syncedAt":null})") << token << false << none << none
            << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("syncedAt text") << QByteArray(R"({"owner":"ana@example.com","syncedAt":"5"})") << token
                                       << false << none << none << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("account without email")
            << QByteArray(R"({"account":{"name":"Ana"},"owner":"ana@example.com","syncedAt":5})") << token
            << false << none << none << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("owner of wrong type") << QByteArray(R"({"owner":7,"syncedAt":5})") << token << false
                                             << none << none << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("token of wrong type")
            << ("{" + account + R"(,"token":1,"syncedAt":5})") << token << false << none << none << qint64(0)
            << none << std::optional<Ids>();
        QTest::newRow("only syncedAt") << QByteArray(R"({"syncedAt":0})") << token << false << none << none
                                       << qint64(0) << none << std::optional<Ids>();
        QTest::newRow("nulls read as none")
            << QByteArray(
                   R"({"account":null,"owner":null,"syncedAt":3,"syncedFingerprint":null,"token":null})")
            << token << false << none << none << qint64(3) << none << std::optional<Ids>();
        QTest::newRow("token from the keyring")
            << ("{" + account +
                R"(,"owner":"ana@example.com","syncedAt":42,"syncedFingerprint":"fp","x":[]})")
            << kept << true << token << S(ana) << qint64(42) << S(QStringLiteral("fp"))
            << std::optional<Ids>();
        QTest::newRow("token of the account")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42})") << S(item(ana, QStringLiteral("t-ana")))
            << true << S(QStringLiteral("t-ana")) << S(ana) << qint64(42) << none << std::optional<Ids>();
        QTest::newRow("token of another account loads expired")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42})") << S(item(bob, QStringLiteral("t-bob")))
            << false << none << S(ana) << qint64(42) << none << std::optional<Ids>();
        QTest::newRow("token from an earlier file")
            << ("{" + account + R"(,"token":"file-token","owner":"ana@example.com","syncedAt":42})") << token
            << true << S(QStringLiteral("file-token")) << S(ana) << qint64(42) << none
            << std::optional<Ids>();
        QTest::newRow("account but no token anywhere loads expired")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42,"syncedFingerprint":"fp"})")
            << none << false << none << S(ana) << qint64(42) << S(QStringLiteral("fp"))
            << std::optional<Ids>();
        QTest::newRow("an earlier version's item waits for the service to name its account")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42})") << token << true << none << S(ana)
            << qint64(42) << none << std::optional<Ids>();
        QTest::newRow("contact ids")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42,"syncedContactIds":["b","a"]})")
            << kept << true << token << S(ana) << qint64(42) << none
            << std::optional<Ids>(Ids{QStringLiteral("a"), QStringLiteral("b")});
        QTest::newRow("unreadable contact ids are unknown")
            << ("{" + account + R"(,"owner":"ana@example.com","syncedAt":42,"syncedContactIds":["a",3]})")
            << kept << true << token << S(ana) << qint64(42) << none << std::optional<Ids>();
    }
    void loading() {
        QFETCH(QByteArray, file);
        QFETCH(std::optional<QString>, keyring);
        QFETCH(bool, signedIn);
        if (!file.isEmpty())
            writeAll(m_path, file);
        m_keyring->secret = keyring;

        const auto store = open();
        QCOMPARE(store->account().has_value(), signedIn);
        if (signedIn)
            QCOMPARE(store->account()->email, ana);
        QTEST(store->token(), "token");
        QTEST(store->owner(), "owner");
        QTEST(store->syncedAt(), "syncedAt");
        QTEST(store->syncedFingerprint(), "fingerprint");
        QTEST(store->syncedContactIds(), "contactIds");
        // Loading writes nothing: a missing file stays missing, a broken one stays as it was.
        QCOMPARE(QFile::exists(m_path), !file.isEmpty());
        QCOMPARE(readAll(m_path), file);
        QCOMPARE(m_keyring->writes + m_keyring->removals, 0);
    }

    void unreadableFileIsReplacedByTheNextWrite() {
        writeAll(m_path, "not json at all");
        const auto store = open();
        QVERIFY(!store->account());
        store->synced(7, QStringLiteral("fp"), std::nullopt);
        store->flush();
        const QJsonObject saved = readObject(m_path);
        QCOMPARE(saved.value(QStringLiteral("syncedAt")).toInteger(), 7);
        QCOMPARE(saved.value(QStringLiteral("syncedFingerprint")).toString(), QStringLiteral("fp"));
    }

    void expiredAtLoadOffersTheOwnerAndSignsInAgain() {
        writeAll(
            m_path,
            R"({"account":{"email":"ana@example.com"},"owner":"ana@example.com","syncedAt":9,"syncedFingerprint":"fp"})");
        const auto store = open();
        QVERIFY(!store->account());
        QVERIFY(!store->token());
        QCOMPARE(store->owner(), ana);
        // An answer for the old account cannot revive it.
        store->update(accountOf(ana), QStringLiteral("late"));
        QVERIFY(!store->account());

        store->signedIn(VerblySession{QStringLiteral("fresh"), accountOf(ana)});
        QCOMPARE(store->token(), QStringLiteral("fresh"));
        QCOMPARE(store->syncedAt(), 9);
        QCOMPARE(m_keyring->secret, item(ana, QStringLiteral("fresh")));
    }

    // ---- operations ----

    void survivesARestart() {
        {
            const auto store = signedInStore(ana, QStringLiteral("secret-token"));
            store->synced(1234, QStringLiteral("fingerprint"), Ids{QStringLiteral("c2"), QStringLiteral("c1")}, ana, 0);
            store->update(accountOf(ana, 5));
            QCOMPARE(store->stateFileLanding(QStringLiteral("state-fp"), 1), 0);
            store->stateFileLanded(QStringLiteral("state-fp"), 1, true);
        }
        const QByteArray file = readAll(m_path);
        QVERIFY(!file.contains("secret-token"));
        QVERIFY(!QJsonDocument::fromJson(file).object().contains(QStringLiteral("token")));
        QCOMPARE(m_keyring->secret, item(ana, QStringLiteral("secret-token")));

        const auto store = open();
        QCOMPARE(store->account(), accountOf(ana, 5));
        QCOMPARE(store->token(), QStringLiteral("secret-token"));
        QCOMPARE(store->owner(), ana);
        QCOMPARE(store->syncedAt(), 1234);
        QCOMPARE(store->syncedFingerprint(), QStringLiteral("fingerprint"));
        QCOMPARE(store->syncedContactIds(), (Ids{QStringLiteral("c1"), QStringLiteral("c2")}));
        const std::optional<SessionStore::Marks> record = store->stateFileRecord(QStringLiteral("state-fp"));
        QVERIFY(record);
        QCOMPARE(record->owner, ana);
        QCOMPARE(record->syncedAt, 1234);
        QCOMPARE(record->syncedFingerprint, QStringLiteral("fingerprint"));
        QCOMPARE(record->syncedContactIds, (Ids{QStringLiteral("c1"), QStringLiteral("c2")}));
        QVERIFY(!store->isResetPending());
        QCOMPARE(QJsonDocument::fromJson(file)
                     .object()
                     .value(QStringLiteral("syncedContactIds"))
                     .toVariant()
                     .toStringList(),
                 (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
    }

    void signedInKeepsTheMarksAndTakesTheOwner() {
        const auto store = signedInStore(ana);
        store->synced(50, QStringLiteral("fp"), Ids{QStringLiteral("x")});
        QSignalSpy changed(store.get(), &SessionStore::accountChanged);

        store->signedIn(VerblySession{QStringLiteral("token-2"), accountOf(bob)});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store->account()->email, bob);
        QCOMPARE(store->owner(), bob);
        QCOMPARE(store->token(), QStringLiteral("token-2"));
        QCOMPARE(store->syncedAt(), 50);
        QCOMPARE(store->syncedFingerprint(), QStringLiteral("fp"));
        QCOMPARE(store->syncedContactIds(), Ids{QStringLiteral("x")});
        store->flush();
        QCOMPARE(readObject(m_path).value(QStringLiteral("owner")).toString(), bob);
    }

    void update_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<std::optional<QString>>("newToken");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("expectedToken");
        const std::optional<QString> none;
        QTest::newRow("same e-mail, no token keeps the token")
            << ana << none << true << QStringLiteral("token-1");
        QTest::newRow("same e-mail with a token replaces it")
            << ana << std::optional<QString>(QStringLiteral("token-2")) << true << QStringLiteral("token-2");
        QTest::newRow("e-mail differing in letter case")
            << QStringLiteral("Ana@example.com") << std::optional<QString>(QStringLiteral("token-2")) << false
            << QStringLiteral("token-1");
        QTest::newRow("another account")
            << bob << std::optional<QString>(QStringLiteral("token-2")) << false << QStringLiteral("token-1");
    }
    void update() {
        QFETCH(QString, email);
        QFETCH(std::optional<QString>, newToken);
        QFETCH(bool, applied);
        const auto store = signedInStore(ana, QStringLiteral("token-1"));
        QFile::remove(m_path);
        QSignalSpy changed(store.get(), &SessionStore::accountChanged);

        store->update(accountOf(email, 7), newToken);
        QCOMPARE(changed.count(), applied ? 1 : 0);
        QCOMPARE(store->account()->repliesToday, applied ? 7 : 0);
        QTEST(store->token().value_or(QString()), "expectedToken");
        QFETCH(QString, expectedToken);
        QCOMPARE(m_keyring->secret, item(ana, expectedToken));
        // Only an applied update writes the file.
        store->flush();
        QCOMPARE(QFile::exists(m_path), applied);
        if (applied)
            QCOMPARE(readObject(m_path)
                         .value(QStringLiteral("account"))
                         .toObject()
                         .value(QStringLiteral("repliesToday"))
                         .toInt(),
                     7);
    }

    void accountChangedOnEveryAssignment() {
        const auto store = signedInStore();
        QSignalSpy changed(store.get(), &SessionStore::accountChanged);
        store->update(*store->account()); // the same value again
        store->update(*store->account());
        QCOMPARE(changed.count(), 2);
        store->expire();
        store->expire();
        store->signOut();
        QCOMPARE(changed.count(), 5);
        store->synced(1, std::nullopt, std::nullopt);
        QCOMPARE(changed.count(), 5);
    }

    void expireKeepsOwnerAndMarks() {
        const auto store = signedInStore(ana, QStringLiteral("token-1"));
        store->synced(77, QStringLiteral("fp"), Ids{QStringLiteral("c")});
        store->expire();
        QVERIFY(!store->account());
        QVERIFY(!store->token());
        QVERIFY(!m_keyring->secret);
        store->flush();
        const QJsonObject saved = readObject(m_path);
        QCOMPARE(saved.value(QStringLiteral("owner")).toString(), ana);
        QCOMPARE(saved.value(QStringLiteral("syncedAt")).toInteger(), 77);
        QCOMPARE(saved.value(QStringLiteral("syncedFingerprint")).toString(), QStringLiteral("fp"));
        QVERIFY(!saved.contains(QStringLiteral("account")));

        // A late answer after the expiry changes nothing and writes nothing.
        QFile::remove(m_path);
        store->update(accountOf(ana, 3), QStringLiteral("token-2"));
        QVERIFY(!store->account());
        store->flush();
        QVERIFY(!QFile::exists(m_path));
    }

    void signOutForgetsEverything() {
        const auto store = signedInStore();
        store->synced(77, QStringLiteral("fp"), Ids{QStringLiteral("c")}, ana, 0);
        QCOMPARE(store->stateFileLanding(QStringLiteral("sf"), 3), 0);
        store->stateFileLanded(QStringLiteral("sf"), 3, true);
        store->signOut();
        QVERIFY(!store->account());
        QVERIFY(!store->owner());
        QCOMPARE(store->syncedAt(), 0);
        QVERIFY(!store->syncedFingerprint());
        QVERIFY(!store->syncedContactIds());
        QVERIFY(!m_keyring->secret);
        // The records go with the account; the state file may still hold the former account's data
        // until the signed-out state reaches it, and a start that finds it puts that in its place.
        QVERIFY(!store->vouchesForStateFile(QStringLiteral("sf")));
        QVERIFY(store->isResetPending());
        store->flush();
        QCOMPARE(readAll(m_path), QByteArray(R"({"syncedAt":0,"resetToSignedOut":true})"));
        QVERIFY(open()->isResetPending());

        // A save of the former account's still on its way is recorded as that account's.
        QCOMPARE(store->stateFileLanding(QStringLiteral("late"), 4), 0);
        QCOMPARE(open()->stateFileRecord(QStringLiteral("late"))->owner, ana);
        store->stateFileLanded(QStringLiteral("late"), 4, true);
        QVERIFY(store->isResetPending());

        // The signed-out state needs no record; once it is on disk the reset is done.
        store->stateReset(5);
        QCOMPARE(store->stateFileLanding(QStringLiteral("signed-out"), 5), 0);
        QVERIFY(!open()->vouchesForStateFile(QStringLiteral("signed-out")));
        QVERIFY(open()->isResetPending());
        store->stateFileLanded(QStringLiteral("signed-out"), 5, true);
        QVERIFY(!store->isResetPending());
        store->flush();
        QCOMPARE(readAll(m_path), QByteArray(R"({"syncedAt":0})"));
        QVERIFY(!open()->isResetPending());
    }

    // What the session records of each state file: whose state it holds and the marks that file
    // holds, in the session file before the file takes its name; the marks of a later save never
    // reach the record of an older file, and once a file is in place for good the older ones go.
    void recordsTheMarksEachStateFileHolds() {
        const auto store = signedInStore();
        store->startRun(std::nullopt, SessionStore::Marks::none(ana));
        const auto recorded = [&](const QString &fingerprint) {
            store->flush();
            return open()->stateFileRecord(fingerprint);
        };

        // A save before any marks: the owner's, with none.
        QCOMPARE(store->stateFileLanding(QStringLiteral("f1"), 1), 0);
        QCOMPARE(recorded(QStringLiteral("f1"))->owner, ana);
        QCOMPARE(recorded(QStringLiteral("f1"))->syncedAt, 0);
        store->stateFileLanded(QStringLiteral("f1"), 1, true);

        // Marks that saves from the 4th on hold: the file in place (save 1) keeps its own.
        store->synced(10, QStringLiteral("fp"), Ids{QStringLiteral("c")}, ana, 4);
        QCOMPARE(recorded(QStringLiteral("f1"))->syncedAt, 0);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f3"), 3), 0);
        QCOMPARE(recorded(QStringLiteral("f3"))->syncedAt, 0);
        store->stateFileLanded(QStringLiteral("f3"), 3, true);
        QVERIFY(!recorded(QStringLiteral("f1")));

        // In the file before the write lands: a kill now finds it there, beside the file in place.
        QCOMPARE(store->stateFileLanding(QStringLiteral("f4"), 4), 0);
        QCOMPARE(recorded(QStringLiteral("f4"))->syncedAt, 10);
        QCOMPARE(recorded(QStringLiteral("f4"))->syncedContactIds, Ids{QStringLiteral("c")});
        QCOMPARE(recorded(QStringLiteral("f3"))->syncedAt, 0);
        // In place, but its folder could not be synced: a power cut may still bring f3 back.
        store->stateFileLanded(QStringLiteral("f4"), 4, false);
        QVERIFY(recorded(QStringLiteral("f3")));
        QCOMPARE(store->stateFileLanding(QStringLiteral("f5"), 5), 0);
        store->stateFileLanded(QStringLiteral("f5"), 5, true);
        QVERIFY(!recorded(QStringLiteral("f3")));
        QVERIFY(!recorded(QStringLiteral("f4")));

        // Marks of the state the file in place holds reach its record in the same write...
        store->synced(20, QStringLiteral("fp2"), Ids{QStringLiteral("c"), QStringLiteral("d")}, ana, 5);
        QCOMPARE(recorded(QStringLiteral("f5"))->syncedAt, 20);
        // ...those of a later save do not.
        store->synced(30, QStringLiteral("fp3"), Ids{QStringLiteral("d")}, ana, 7);
        QCOMPARE(recorded(QStringLiteral("f5"))->syncedAt, 20);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f6"), 6), 0);
        QCOMPARE(recorded(QStringLiteral("f6"))->syncedAt, 20);

        // Marks that no save holds yet (a file from elsewhere being merged), until it is said which.
        store->synced(40, QStringLiteral("fp4"), Ids{QStringLiteral("e")}, ana, std::nullopt);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f8"), 8), 0);
        QCOMPARE(recorded(QStringLiteral("f8"))->syncedAt, 30);
        store->setStateFileCoveringFrom(9);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f9"), 9), 0);
        QCOMPARE(recorded(QStringLiteral("f9"))->syncedAt, 40);

        // An expiry keeps the records; a start keeps only the record of the file it found.
        store->stateFileLanded(QStringLiteral("f9"), 9, true);
        store->expire();
        store->flush();
        const auto restarted = open();
        QCOMPARE(restarted->stateFileRecord(QStringLiteral("f9"))->syncedAt, 40);
        restarted->startRun(QStringLiteral("f9"), *restarted->stateFileRecord(QStringLiteral("f9")));
        QCOMPARE(restarted->syncedAt(), 40);
        restarted->startRun(std::nullopt, SessionStore::Marks::none(ana));
        restarted->flush();
        QVERIFY(!open()->stateFileRecord(QStringLiteral("f9")));
    }

    // While the state file's folder keeps failing to sync, a power cut may still bring back the file
    // whose name last reached the disk or any file put in place since (on a file system that commits
    // renames in order, whichever rename it committed last): every one of them stays vouched for, until
    // a file is in place for good. (The state store puts only a few files in place meanwhile.)
    void everyFileAPowerCutCanBringBackStaysVouchedFor() {
        const auto store = signedInStore();
        store->startRun(std::nullopt, SessionStore::Marks::none(ana));
        QCOMPARE(store->stateFileLanding(QStringLiteral("f1"), 1), 0);
        store->stateFileLanded(QStringLiteral("f1"), 1, true);
        for (quint64 save = 2; save <= 11; ++save) {
            const QString fingerprint = QStringLiteral("f%1").arg(save);
            QCOMPARE(store->stateFileLanding(fingerprint, save), 0);
            store->stateFileLanded(fingerprint, save, false);
        }
        QVERIFY(store->flush());
        const auto reopened = open();
        for (quint64 save = 1; save <= 11; ++save)
            QVERIFY2(reopened->vouchesForStateFile(QStringLiteral("f%1").arg(save)), qPrintable(QString::number(save)));
        // The folder synced at last: only the file in place is vouched for.
        store->stateFileLanded(QStringLiteral("f11"), 11, true);
        QVERIFY(store->flush());
        QCOMPARE(readObject(m_path).value(QStringLiteral("stateFiles")).toArray().size(), 1);
    }

    // The session file of an earlier version vouched for state files under its own marks.
    void recordsOfAnEarlierVersionAreRead() {
        writeAll(m_path, R"({"owner":"ana@example.com","syncedAt":12,"syncedFingerprint":"fp","stateFileFingerprint":"a","pendingStateFileFingerprint":"b"})");
        const auto store = open();
        for (const QString &fingerprint : {QStringLiteral("a"), QStringLiteral("b")}) {
            const std::optional<SessionStore::Marks> record = store->stateFileRecord(fingerprint);
            QVERIFY(record);
            QCOMPARE(record->owner, ana);
            QCOMPARE(record->syncedAt, 12);
            QCOMPARE(record->syncedFingerprint, QStringLiteral("fp"));
        }
        QVERIFY(!store->vouchesForStateFile(QStringLiteral("c")));
    }

    // Before an upload goes, the fingerprints of what it sends are in the session file: a start after a
    // kill (the answer never written down) still knows the service's copy as this computer's own. They
    // stay until the next marks, which hold what was sent, and go with the account.
    void theStatesSentAreKeptUntilTheNextMarks() {
        SharedFingerprints first{{{QStringLiteral("c1"), QStringLiteral("fp-1")}},
                                 QStringLiteral("fp-profile"),
                                 {},
                                 QHash<QString, QString>{{QStringLiteral("c1"), QStringLiteral("1:a")}}};
        SharedFingerprints second = first;
        second.contacts.insert(QStringLiteral("c1"), QStringLiteral("fp-2"));
        {
            const auto store = signedInStore(ana);
            QSignalSpy ended(store.get(), &SessionStore::writeEnded);
            const SessionStore::Sending sent = store->sending(first);
            QVERIFY(sent.added);
            QTRY_VERIFY(store->hasWritten(sent.write));
            QVERIFY(!ended.isEmpty());
            QCOMPARE(open()->sentSinceMarks(), QList<SharedFingerprints>{first});
            // The same state again adds nothing; another one comes beside it.
            QVERIFY(!store->sending(first).added);
            QVERIFY(store->sending(second).added);
            QVERIFY(store->flush());
            // One the service never took leaves the list, on disk too.
            store->notTaken(second);
            QVERIFY(store->flush());
            QCOMPARE(open()->sentSinceMarks(), QList<SharedFingerprints>{first});
            store->sending(second);
            QVERIFY(store->flush());
        }
        {
            const auto store = open();
            QCOMPARE(store->sentSinceMarks(), (QList<SharedFingerprints>{first, second}));
            store->synced(SessionStore::Marks{ana, 77, QStringLiteral("fp"), Ids{QStringLiteral("c1")}, second}, 1);
            QVERIFY(store->sentSinceMarks().isEmpty());
            QVERIFY(store->flush());
        }
        QVERIFY(open()->sentSinceMarks().isEmpty());
        QVERIFY(!readObject(m_path).contains(QStringLiteral("sentStates")));
        {
            const auto store = open();
            store->sending(first);
            store->signOut();
            QVERIFY(store->flush());
        }
        QVERIFY(open()->sentSinceMarks().isEmpty());
    }

    // Beside the marks, the fingerprints of the contacts and the profile of the state they describe: read
    // back after a restart, in the current marks and in the records of state files, under keys of their
    // own, so that an earlier version reads the rest of the file as it wrote it. A file of an earlier
    // version, or fingerprints that cannot be read, leave them unknown and the rest as it was.
    void theFingerprintsOfTheSharedStateAreNewKeysBesideTheMarks() {
        const SharedFingerprints shared{{{QStringLiteral("c1"), QStringLiteral("fp-c1")},
                                         {QStringLiteral("c2"), QStringLiteral("fp-c2")}},
                                        QStringLiteral("fp-profile"),
                                        {{QStringLiteral("spanish"), QStringLiteral("fp-es")}},
                                        QHash<QString, QString>{{QStringLiteral("c1"), QStringLiteral("2:fp-m")}}};
        {
            const auto store = signedInStore(ana);
            store->synced(SessionStore::Marks{ana, 1234, QStringLiteral("fp"),
                                              Ids{QStringLiteral("c1"), QStringLiteral("c2")}, shared},
                          0);
            QCOMPARE(store->stateFileLanding(QStringLiteral("state-fp"), 1), 0);
            store->stateFileLanded(QStringLiteral("state-fp"), 1, true);
        }
        {
            const auto store = open();
            QCOMPARE(store->marks().syncedShared, shared);
            QCOMPARE(store->stateFileRecord(QStringLiteral("state-fp"))->syncedShared, shared);
        }
        // What an earlier version reads is as it wrote it: the new keys come beside the old ones.
        QJsonObject object = readObject(m_path);
        QCOMPARE(object.value(QStringLiteral("syncedAt")).toInteger(), 1234);
        QCOMPARE(object.value(QStringLiteral("syncedFingerprint")).toString(), QStringLiteral("fp"));
        QCOMPARE(object.value(QStringLiteral("syncedContactIds")).toVariant().toStringList(),
                 (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
        QCOMPARE(object.value(QStringLiteral("syncedProfileFingerprint")).toString(), QStringLiteral("fp-profile"));
        QCOMPARE(object.value(QStringLiteral("syncedContactFingerprints")).toObject().value(QStringLiteral("c2")).toString(),
                 QStringLiteral("fp-c2"));
        QCOMPARE(object.value(QStringLiteral("syncedConversationFingerprints")).toObject().value(QStringLiteral("c1")).toString(),
                 QStringLiteral("2:fp-m"));
        const QJsonObject record = object.value(QStringLiteral("stateFiles")).toArray().first().toObject();
        QCOMPARE(record.value(QStringLiteral("syncedProfileFingerprint")).toString(), QStringLiteral("fp-profile"));

        // The conversations' alone missing (a file of the version before them): the rest is known.
        {
            QJsonObject earlier = object;
            QJsonObject earlierRecord = record;
            earlier.remove(QStringLiteral("syncedConversationFingerprints"));
            earlierRecord.remove(QStringLiteral("syncedConversationFingerprints"));
            earlier.insert(QStringLiteral("stateFiles"), QJsonArray{earlierRecord});
            writeAll(m_path, QJsonDocument(earlier).toJson());
            SharedFingerprints withoutConversations = shared;
            withoutConversations.conversations.reset();
            const auto store = open();
            QCOMPARE(store->marks().syncedShared, withoutConversations);
            QCOMPARE(store->stateFileRecord(QStringLiteral("state-fp"))->syncedShared, withoutConversations);
        }

        // Without them (an earlier version's file), or with them unreadable, they are unknown.
        for (const char *damage : {"missing", "not an object", "not text"}) {
            QJsonObject earlier = object;
            QJsonObject earlierRecord = record;
            for (QJsonObject *target : {&earlier, &earlierRecord}) {
                if (qstrcmp(damage, "missing") == 0) {
                    target->remove(QStringLiteral("syncedProfileFingerprint"));
                    target->remove(QStringLiteral("syncedContactFingerprints"));
                    target->remove(QStringLiteral("syncedLanguageFingerprints"));
                } else if (qstrcmp(damage, "not an object") == 0) {
                    target->insert(QStringLiteral("syncedContactFingerprints"), QJsonArray{QStringLiteral("c1")});
                } else {
                    target->insert(QStringLiteral("syncedProfileFingerprint"), 7);
                }
            }
            earlier.insert(QStringLiteral("stateFiles"), QJsonArray{earlierRecord});
            writeAll(m_path, QJsonDocument(earlier).toJson());
            const auto store = open();
            QVERIFY2(!store->marks().syncedShared, damage);
            QCOMPARE(store->syncedAt(), 1234);
            QCOMPARE(store->syncedContactIds(), (Ids{QStringLiteral("c1"), QStringLiteral("c2")}));
            const std::optional<SessionStore::Marks> found = store->stateFileRecord(QStringLiteral("state-fp"));
            QVERIFY2(found && !found->syncedShared, damage);
            QCOMPARE(found->syncedAt, 1234);
        }
    }

    // A record whose write failed is written again by itself once writing works, and a state file
    // whose record cannot be written is told so before it takes its name.
    void aFailedWriteIsWrittenAgainOnceWritingWorks() {
        Refusing::refused = true;
        const DurableFile::Calls refusing{Refusing::open, DurableFile::systemCalls().write, DurableFile::systemCalls().fsync,
                                          DurableFile::systemCalls().fchmod, DurableFile::systemCalls().close,
                                          DurableFile::systemCalls().rename, DurableFile::systemCalls().unlink};
        const auto store = quicklyRetryingStore(refusing);
        QSignalSpy failing(store.get(), &SessionStore::writeFailureChanged);
        store->signedIn(VerblySession{QStringLiteral("t"), accountOf(ana)});
        store->synced(5, QStringLiteral("fp"), Ids{QStringLiteral("c")}, ana, 1);
        QVERIFY(!store->flush());
        QCOMPARE(store->writeFailure(), QString::fromLocal8Bit(std::strerror(EROFS)));
        QTRY_COMPARE(failing.count(), 1);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f1"), 1), EROFS);

        Refusing::refused = false;
        QTRY_VERIFY(store->writeFailure().isEmpty());
        QTRY_COMPARE(failing.count(), 2);
        QCOMPARE(readObject(m_path).value(QStringLiteral("owner")).toString(), ana);
        QCOMPARE(open()->stateFileRecord(QStringLiteral("f1"))->syncedAt, 5);
        QVERIFY(store->flush());
    }

    // A file system that cannot sync folders at all (EINVAL, ENOTSUP, ENOSYS) counts as synced: the
    // record is on the disk for good at once, and a state file on another file system lands. Only a sync
    // that fails for real (EIO) holds that state file until the record is durable.
    void aFolderThatCannotBeSyncedAtAllCountsAsSynced_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("synced");
        QTest::newRow("EINVAL") << EINVAL << true;
        QTest::newRow("ENOTSUP") << ENOTSUP << true;
        QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << true;
        QTest::newRow("ENOSYS") << ENOSYS << true;
        QTest::newRow("EIO") << EIO << false;
    }
    void aFolderThatCannotBeSyncedAtAllCountsAsSynced() {
        QFETCH(int, error);
        QFETCH(bool, synced);
        SyncAnswering::answer(error);
        const auto answerAgain = qScopeGuard([] { SyncAnswering::answer(0); });
        const auto store = quicklyRetryingStore(SyncAnswering::calls());
        QSignalSpy failing(store.get(), &SessionStore::writeFailureChanged);
        store->signedIn(VerblySession{QStringLiteral("t"), accountOf(ana)});
        store->startRun(std::nullopt, SessionStore::Marks::none(ana));
        QVERIFY(store->flush());
        QVERIFY(store->writeFailure().isEmpty());
        QCOMPARE(store->stateFileLanding(QStringLiteral("f1"), 1, elsewhere()), synced ? 0 : EIO);
        QCOMPARE(open()->stateFileRecord(QStringLiteral("f1"))->owner, ana);
        QCOMPARE(failing.count(), 0);
    }

    // The session file's folder cannot be synced after a good rename: the record is in place, not yet
    // durable. The retries sync the folder and never write the file again; a state file in the same
    // file system lands (its rename cannot reach the disk before the record's), one on another file
    // system waits until the record is durable.
    void aRecordInPlaceWhoseFolderCannotBeSyncedIsNotWrittenAgain() {
        SyncAnswering::answer(EIO);
        const auto answerAgain = qScopeGuard([] { SyncAnswering::answer(0); });
        SyncAnswering::renames = 0;
        SyncAnswering::folderSyncs = 0;
        const auto store = quicklyRetryingStore(SyncAnswering::calls());
        QSignalSpy failing(store.get(), &SessionStore::writeFailureChanged);
        store->signedIn(VerblySession{QStringLiteral("t"), accountOf(ana)});
        store->startRun(std::nullopt, SessionStore::Marks::none(ana));
        QVERIFY(store->flush());
        QVERIFY(store->writeFailure().isEmpty());
        QCOMPARE(store->stateFileLanding(QStringLiteral("f1"), 1, QFileInfo(m_path).absolutePath()), 0);
        const int renames = SyncAnswering::renames;
        QTRY_VERIFY(SyncAnswering::folderSyncs >= renames + 3);
        QCOMPARE(SyncAnswering::renames, renames);
        QCOMPARE(failing.count(), 0);
        QCOMPARE(open()->stateFileRecord(QStringLiteral("f1"))->owner, ana);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f2"), 2, elsewhere()), EIO);

        SyncAnswering::answer(0);
        QCOMPARE(store->stateFileLanding(QStringLiteral("f3"), 3, elsewhere()), 0);
        QCOMPARE(failing.count(), 0);
    }

    // What a write killed between its new file and the rename left beside the file names the
    // account: it goes at the start and at a sign-out, and nothing of another name does.
    void strayTemporariesGoAtTheStartAndAtASignOut() {
        const QDir folder(QFileInfo(m_path).absolutePath());
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        const QString stray = QStringLiteral("session.json.verbly-new-0123456789abcdef.tmp");
        // An earlier version's writer named its new files so; what one left holds the account too.
        const QString earlier = QStringLiteral("session.json.1dibkg8ogj2xj");
        const QStringList others{QStringLiteral("session.json.backup"), QStringLiteral("session.json.1DIBKG8OGJ2XJ"),
                                 QStringLiteral("session.json.1dibkg8ogj2x"), QStringLiteral("session.json.1dibkg8ogj2xj0"),
                                 QStringLiteral("session.json.verbly-new-0123.tmp")};
        for (const QString &name : QStringList{stray, earlier} + others)
            writeAll(folder.filePath(name), R"({"owner":"ana@example.com","syncedAt":1})");
        // Only regular files: a folder or a link of that name is somebody else's.
        const QString earlierFolder = QStringLiteral("session.json.2dibkg8ogj2xj");
        const QString earlierLink = QStringLiteral("session.json.3dibkg8ogj2xj");
        QVERIFY(folder.mkpath(earlierFolder));
        QVERIFY(QFile::link(folder.filePath(QStringLiteral("session.json.backup")), folder.filePath(earlierLink)));
        const auto store = signedInStore();
        QVERIFY(!folder.exists(stray));
        QVERIFY(!folder.exists(earlier));
        for (const QString &name : others + QStringList{earlierFolder, earlierLink})
            QVERIFY2(folder.exists(name), qPrintable(name));
        QVERIFY(QFileInfo(folder.filePath(earlierLink)).isSymLink());
        QVERIFY(QFile::remove(folder.filePath(earlierLink)));
        QVERIFY(folder.rmdir(earlierFolder));

        writeAll(folder.filePath(stray), R"({"owner":"ana@example.com","syncedAt":1})");
        writeAll(folder.filePath(earlier), R"({"owner":"ana@example.com","syncedAt":1})");
        store->signOut();
        store->flush();
        QVERIFY(!folder.exists(stray));
        QVERIFY(!folder.exists(earlier));
        for (const QString &name : others) {
            QVERIFY2(folder.exists(name), qPrintable(name));
            QVERIFY(QFile::remove(folder.filePath(name)));
        }
    }

    // The session file is written as the state file is: its bytes reach the disk under a name of
    // their own, then take the file's name, then the folder is synced; a power cut at any moment
    // leaves the old record or the new one, never an empty file.
    void theRecordIsOnDiskBeforeItTakesTheFilesName() {
        Trace::calls.clear();
        const DurableFile::Calls traced{Trace::open, Trace::write, Trace::fsync, Trace::fchmod,
                                        Trace::close, Trace::rename, Trace::unlink};
        SessionStore store(m_path, m_keyring, nullptr, traced);
        store.signedIn(VerblySession{QStringLiteral("t"), accountOf(ana)});
        QVERIFY(store.flush());
        QCOMPARE(Trace::calls, (QStringList{
                                   QStringLiteral("open new file"),
                                   QStringLiteral("write new file"),
                                   QStringLiteral("sync new file"),
                                   QStringLiteral("close new file"),
                                   QStringLiteral("rename new file to session.json"),
                                   QStringLiteral("open folder"),
                                   QStringLiteral("sync folder"),
                                   QStringLiteral("close folder"),
                               }));
        QCOMPARE(readObject(m_path).value(QStringLiteral("owner")).toString(), ana);
        QCOMPARE(modeOf(m_path), ownerReadWrite);
    }

    void generationCountsSessionChanges() {
        const auto store = open();
        const quint64 start = store->generation();
        store->signedIn(VerblySession{QStringLiteral("t"), accountOf(ana)});
        QCOMPARE(store->generation(), start + 1);
        store->update(accountOf(ana, 2), QStringLiteral("t2"));
        store->synced(5, std::nullopt, std::nullopt);
        QCOMPARE(store->generation(), start + 1);
        store->expire();
        QCOMPARE(store->generation(), start + 2);
        store->signedIn(VerblySession{QStringLiteral("t3"), accountOf(ana)});
        store->signOut();
        QCOMPARE(store->generation(), start + 4);

        // Observers already see the new generation when the account changes.
        quint64 seen = 0;
        connect(store.get(), &SessionStore::accountChanged, this, [&] { seen = store->generation(); });
        store->signedIn(VerblySession{QStringLiteral("t4"), accountOf(bob)});
        QCOMPARE(seen, start + 5);
    }

    void markResetClearsContactIds() {
        const auto store = signedInStore();
        store->synced(9, QStringLiteral("fp"), Ids{QStringLiteral("a")});
        store->synced(0, std::nullopt, std::nullopt);
        QVERIFY(!store->syncedContactIds());
        store->flush();
        QVERIFY(!readObject(m_path).contains(QStringLiteral("syncedContactIds")));
        store->synced(10, std::nullopt, Ids{});
        QCOMPARE(store->syncedContactIds(), Ids{});
        store->flush();
        QCOMPARE(open()->syncedContactIds(), Ids{});
    }

    // ---- the file on disk ----

    void fileIsOwnerOnly() {
        // A new file, in a folder that did not exist yet.
        m_path = m_dir.filePath(QStringLiteral("deep/er/session.json"));
        signedInStore();
        QCOMPARE(modeOf(m_path), ownerReadWrite);

        // A file that earlier versions left readable by others.
        writeAll(m_path, R"({"syncedAt":0})",
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
        open()->synced(3, std::nullopt, std::nullopt);
        QCOMPARE(modeOf(m_path), ownerReadWrite);
        QCOMPARE(readObject(m_path).value(QStringLiteral("syncedAt")).toInteger(), 3);
    }

    void tokenOfAnEarlierFileMovesToTheKeyring() {
        writeAll(
            m_path,
            R"({"account":{"email":"ana@example.com"},"token":"old-token","owner":"ana@example.com","syncedAt":4})",
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                QFileDevice::ReadOther);
        m_keyring->secret = QStringLiteral("stale");
        {
            const auto store = open();
            QCOMPARE(store->token(), QStringLiteral("old-token"));
            store->synced(5, std::nullopt, std::nullopt);
        }
        QVERIFY(!readAll(m_path).contains("old-token"));
        QCOMPARE(modeOf(m_path), ownerReadWrite);
        QCOMPARE(m_keyring->secret, item(ana, QStringLiteral("old-token")));
        QCOMPARE(open()->token(), QStringLiteral("old-token"));
    }

    void keyringIsWrittenOnlyWhenTheTokenChanges() {
        const auto store = signedInStore(ana, QStringLiteral("t1"));
        QCOMPARE(m_keyring->writes, 1);
        store->synced(1, QStringLiteral("a"), std::nullopt);
        store->synced(2, QStringLiteral("b"), Ids{QStringLiteral("x")});
        store->update(accountOf(ana, 4));
        store->update(accountOf(ana, 5), QStringLiteral("t1"));
        store->signedIn(VerblySession{QStringLiteral("t1"), accountOf(ana)});
        QCOMPARE(m_keyring->writes, 1);
        store->update(accountOf(ana, 6), QStringLiteral("t2"));
        QCOMPARE(m_keyring->writes, 2);
        store->expire();
        store->expire();
        store->signOut();
        QCOMPARE(m_keyring->removals, 1);
        QCOMPARE(m_keyring->writes, 2);

        // After a restart the known item is not written again.
        store->signedIn(VerblySession{QStringLiteral("t3"), accountOf(ana)});
        const auto restarted = open();
        restarted->synced(9, std::nullopt, std::nullopt);
        QCOMPARE(m_keyring->writes, 3);
    }

    void unavailableKeyringNeverPutsTheTokenInTheFile() {
        m_keyring->unavailable = true;
        {
            const auto store = signedInStore(ana, QStringLiteral("precious-token"));
            // The session works for this run of the program...
            QCOMPARE(store->token(), QStringLiteral("precious-token"));
            QVERIFY(store->account());
        }
        QVERIFY(!readAll(m_path).contains("precious-token"));
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("support/session.json.token"))));
        const QStringList leftovers = QDir(QFileInfo(m_path).absolutePath()).entryList(QDir::Files);
        QCOMPARE(leftovers, QStringList{QStringLiteral("session.json")});

        // ...and after a restart it is expired, with the owner offered again.
        const auto store = open();
        QVERIFY(!store->account());
        QCOMPARE(store->owner(), ana);
    }

    void failedKeyringWriteIsTriedAgainByTheNextWrite() {
        m_keyring->unavailable = true;
        const auto store = signedInStore(ana, QStringLiteral("t1"));
        QVERIFY(!m_keyring->secret);
        m_keyring->unavailable = false;
        store->synced(1, std::nullopt, std::nullopt);
        QCOMPARE(m_keyring->secret, item(ana, QStringLiteral("t1")));
    }

    void writeFailuresKeepTheNewValues() {
        // The session file's folder cannot be created: a plain file is in its way.
        writeAll(m_dir.filePath(QStringLiteral("blocked")), "x");
        m_path = m_dir.filePath(QStringLiteral("blocked/session.json"));
        const auto store = signedInStore(ana, QStringLiteral("t1"));
        QCOMPARE(store->account()->email, ana);
        QCOMPARE(store->token(), QStringLiteral("t1"));
        store->synced(3, QStringLiteral("fp"), std::nullopt);
        QCOMPARE(store->syncedAt(), 3);
        // The flush says so, and why.
        QVERIFY(!store->flush());
        QCOMPARE(store->writeFailure(), QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        QVERIFY(!QFile::exists(m_path));

        // Once the folder can be made, the next write puts the whole record in place.
        QVERIFY(QFile::remove(m_dir.filePath(QStringLiteral("blocked"))));
        store->update(accountOf(ana, 4));
        QVERIFY(store->flush());
        QVERIFY(store->writeFailure().isEmpty());
        QCOMPARE(readObject(m_path).value(QStringLiteral("syncedAt")).toInteger(), 3);
    }

    // ---- writes on the store's own thread ----

    void writesKeepTheirOrderAndTheLastWins() {
        const auto store = signedInStore();
        // A burst of changes while the file is read again and again: each reading is one whole
        // record, and the marks never go back.
        qint64 seen = 0;
        for (int i = 1; i <= 300; ++i) {
            store->synced(i, QStringLiteral("fp-%1").arg(i), std::nullopt);
            if (i % 3 == 0) {
                const QJsonDocument document = QJsonDocument::fromJson(readAll(m_path));
                QVERIFY2(document.isObject(), "the file is always one whole record");
                const qint64 stamp = document.object().value(QStringLiteral("syncedAt")).toInteger();
                QVERIFY(stamp >= seen);
                QCOMPARE(document.object().value(QStringLiteral("owner")).toString(), ana);
                seen = stamp;
            }
        }
        store->flush();
        const QJsonObject saved = readObject(m_path);
        QCOMPARE(saved.value(QStringLiteral("syncedAt")).toInteger(), 300);
        QCOMPARE(saved.value(QStringLiteral("syncedFingerprint")).toString(), QStringLiteral("fp-300"));
        QCOMPARE(modeOf(m_path), ownerReadWrite);
        const QStringList files = QDir(QFileInfo(m_path).absolutePath()).entryList(QDir::Files);
        QCOMPARE(files, QStringList{QStringLiteral("session.json")});
    }

    void stoppingWritesTheLastRecord() {
        {
            const auto store = open();
            store->signedIn(VerblySession{QStringLiteral("t"), accountOf(bob)});
            for (int i = 1; i <= 50; ++i)
                store->synced(i, std::nullopt, std::nullopt);
            store->expire();
        } // no flush: the store is destroyed as at quit
        const QJsonObject saved = readObject(m_path);
        QCOMPARE(saved.value(QStringLiteral("owner")).toString(), bob);
        QCOMPARE(saved.value(QStringLiteral("syncedAt")).toInteger(), 50);
        QVERIFY(!saved.contains(QStringLiteral("account")));
        const auto reopened = open();
        QVERIFY(!reopened->account());
        QCOMPARE(reopened->owner(), bob);
        QCOMPARE(reopened->syncedAt(), 50);
    }
};

QTEST_GUILESS_MAIN(SessionStoreTest)
#include "tst_sessionstore.moc"
