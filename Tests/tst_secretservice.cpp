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
        QCOMPARE(store.read(), std::nullopt);
        QVERIFY2(store.lastError().isEmpty(), qPrintable(store.lastError()));

        QVERIFY2(store.write(QStringLiteral("first")), qPrintable(store.lastError()));
        QCOMPARE(store.read(), QStringLiteral("first"));
        QVERIFY2(store.write(QStringLiteral("sëcond ✓ 令牌")), qPrintable(store.lastError()));
        QCOMPARE(store.read(), QStringLiteral("sëcond ✓ 令牌"));
        // Another instance finds the same item.
        QCOMPARE(SecretServiceCredentialStore(m_item).read(), QStringLiteral("sëcond ✓ 令牌"));

        QVERIFY2(store.remove(), qPrintable(store.lastError()));
        QCOMPARE(store.read(), std::nullopt);
        QVERIFY2(store.remove(), qPrintable(store.lastError()));
    }

    void itemsOfDifferentNamesAreApart() {
        const QString other = m_item + QStringLiteral("-other");
        SecretServiceCredentialStore a(m_item);
        SecretServiceCredentialStore b(other);
        QVERIFY(a.write(QStringLiteral("a")));
        QVERIFY(b.write(QStringLiteral("b")));
        QCOMPARE(a.read(), QStringLiteral("a"));
        QVERIFY(b.remove());
        QCOMPARE(a.read(), QStringLiteral("a"));
        QCOMPARE(b.read(), std::nullopt);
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
        const std::optional<QString> item = SecretServiceCredentialStore(m_item).read();
        QVERIFY(item);
        const QJsonObject stored = QJsonDocument::fromJson(item->toUtf8()).object();
        QCOMPARE(stored.value(QStringLiteral("token")).toString(), token);
        QCOMPARE(stored.value(QStringLiteral("account")).toString(), account.email);

        // A restart finds the token in the keyring.
        std::optional<QString> tokenAfterRestart;
        std::optional<Account> accountAfterRestart;
        {
            SessionStore store(path, std::make_shared<SecretServiceCredentialStore>(m_item));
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
        QCOMPARE(SecretServiceCredentialStore(m_item).read(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
