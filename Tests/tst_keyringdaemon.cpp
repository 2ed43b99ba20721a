// The Secret Service store against a real gnome-keyring daemon of the test's own (on a session bus of
// its own, in the test's temporary home), in the states a login meets it in: unlocked, locked with the
// item there, started locked (its items hidden until it is unlocked), stopped (a daemon that does not
// answer), and gone while a call waits. A locked keyring is never taken for one without the item, and
// every call ends.
#include "CredentialStore.h"
#include "Keyring.h"
#include "SessionStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QString serviceName = u"org.freedesktop.secrets"_s;
const QByteArray password = "daemon-test-password";

using Kind = CredentialStore::Found::Kind;

} // namespace

class TestKeyringDaemon : public QObject {
    Q_OBJECT

    QProcess m_bus;
    std::unique_ptr<QProcess> m_daemon;

    bool keyringOnBus() {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        return bus && bus->isServiceRegistered(serviceName).value();
    }

    // A daemon of the test's own, unlocked with the password (the login keyring is made with it the
    // first time), or started as at a login that did not unlock it.
    bool startDaemon(bool unlocked) {
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{u"--foreground"_s, u"--components=secrets"_s};
        if (unlocked)
            arguments.prepend(u"--unlock"_s);
        m_daemon->start(u"gnome-keyring-daemon"_s, arguments);
        if (!m_daemon->waitForStarted())
            return false;
        if (unlocked)
            m_daemon->write(password);
        m_daemon->closeWriteChannel();
        if (!QTest::qWaitFor([&] { return keyringOnBus(); }, 10000))
            return false;
        // The name comes on the bus before the login keyring is open.
        return !unlocked || QTest::qWaitFor([&] { return loginOpen(); }, 10000);
    }
    bool loginOpen() {
        QDBusInterface login(serviceName, u"/org/freedesktop/secrets/collection/login"_s,
                             u"org.freedesktop.Secret.Collection"_s);
        const QVariant locked = login.property("Locked");
        return locked.isValid() && !locked.toBool();
    }
    void stopDaemon() {
        if (!m_daemon)
            return;
        // A daemon stopped by a test goes on first (one that has ended has no id: 0 would signal this
        // whole process group).
        if (const qint64 pid = m_daemon->processId(); pid > 0)
            ::kill(pid_t(pid), SIGCONT);
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(5000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
        }
        m_daemon.reset();
        (void)QTest::qWaitFor([&] { return !keyringOnBus(); }, 5000);
    }
    void lockLogin() {
        QDBusInterface service(serviceName, u"/org/freedesktop/secrets"_s, u"org.freedesktop.Secret.Service"_s);
        const QDBusMessage answer = service.call(
            u"Lock"_s, QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(u"/org/freedesktop/secrets/collection/login"_s)}));
        QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
    }

    // A read made on a thread of its own, as the program makes it.
    static std::future<CredentialStore::Found> readElsewhere(SecretServiceCredentialStore &store, bool mayAsk,
                                                             CredentialStore::Abandon &abandon) {
        return std::async(std::launch::async, [&store, mayAsk, &abandon] { return store.read(mayAsk, abandon); });
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(u"gnome-keyring-daemon"_s).isEmpty())
            QSKIP("needs gnome-keyring (scripts/setup installs it)");
        // A session bus of the test's own, before anything of this process asks for one. It starts no
        // service by itself: the only keyring is the test's daemon (a call while it is away does not
        // bring up another), and an unlock prompt fails at once, as one that is dismissed.
        QFile config(QDir::home().filePath(u"bus.conf"_s));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:tmpdir=/tmp</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        config.close();
        m_bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_bus.start(u"dbus-daemon"_s, {u"--config-file="_s + config.fileName(), u"--nofork"_s, u"--print-address=1"_s});
        QVERIFY(m_bus.waitForStarted());
        QVERIFY(m_bus.waitForReadyRead(10000));
        const QByteArray address = m_bus.readLine().trimmed();
        QVERIFY(!address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanupTestCase() {
        stopDaemon();
        m_bus.terminate();
        m_bus.waitForFinished(5000);
    }
    // Each test starts with the daemon unlocked and no item, whatever the last one left.
    void init() {
        stopDaemon();
        QVERIFY(startDaemon(true));
        const CredentialStore::Done removed = SecretServiceCredentialStore(u"daemon-test"_s).remove();
        QVERIFY2(removed.ok, qPrintable(removed.problem));
    }

    // The item there but its collection locked: a read that may not ask is unreadable and locked, and so
    // is one that may ask when the prompt cannot be answered (dismissed); never "no item". Unlocked
    // again, the item is read.
    void aLockedItemIsNeverNoItem() {
        SecretServiceCredentialStore store(u"daemon-test"_s);
        const CredentialStore::Done written = store.write(u"the token"_s);
        QVERIFY2(written.ok, qPrintable(written.problem));
        lockLogin();
        for (const bool mayAsk : {false, true}) {
            const CredentialStore::Found found = store.read(mayAsk);
            QCOMPARE(found.kind, Kind::unreadable);
            QVERIFY2(found.locked, qPrintable(found.problem));
        }
        stopDaemon();
        QVERIFY(startDaemon(true));
        const CredentialStore::Found found = store.read(false);
        QCOMPARE(found.kind, Kind::item);
        QCOMPARE(found.secret, u"the token"_s);
    }

    // A daemon started locked (a login that did not unlock it) shows no item at all until it is unlocked:
    // the collection's lock makes that "cannot be read", not "no item".
    void aKeyringStartedLockedHidesItsItemsButIsNotEmpty() {
        SecretServiceCredentialStore store(u"daemon-test"_s);
        QVERIFY(store.write(u"the token"_s).ok);
        stopDaemon();
        QVERIFY(startDaemon(false));
        const CredentialStore::Found found = store.read(false);
        QCOMPARE(found.kind, Kind::unreadable);
        QVERIFY2(found.locked, qPrintable(found.problem));
        QCOMPARE(store.read(true).kind, Kind::unreadable);
        // And a keyring that is open and holds no item is that.
        stopDaemon();
        QVERIFY(startDaemon(true));
        QVERIFY(store.remove().ok);
        QCOMPARE(store.read(false).kind, Kind::none);
    }

    // A call to a daemon that does not answer (stopped) ends when it is abandoned, and when the daemon
    // goes from the bus, whatever libsecret is waiting for.
    void aCallToADaemonThatDoesNotAnswerEnds_data() {
        QTest::addColumn<bool>("daemonGoes");
        QTest::newRow("abandoned") << false;
        QTest::newRow("the daemon leaves the bus") << true;
    }
    void aCallToADaemonThatDoesNotAnswerEnds() {
        QFETCH(bool, daemonGoes);
        SecretServiceCredentialStore store(u"daemon-test"_s);
        QVERIFY(store.write(u"the token"_s).ok);
        ::kill(pid_t(m_daemon->processId()), SIGSTOP);
        CredentialStore::Abandon abandon;
        std::future<CredentialStore::Found> reading = readElsewhere(store, true, abandon);
        // It waits (libsecret's own time-out is 25 s).
        QCOMPARE(reading.wait_for(300ms), std::future_status::timeout);
        if (daemonGoes) {
            m_daemon->kill();
            m_daemon->waitForFinished(5000);
        } else {
            abandon.abandon();
        }
        QCOMPARE(reading.wait_for(10s), std::future_status::ready);
        const CredentialStore::Found found = reading.get();
        QCOMPARE(found.kind, Kind::unreadable);
        QCOMPARE(found.problem, daemonGoes ? u"the keyring's service left the session bus"_s
                                           : u"the keyring did not answer in time"_s);
        QVERIFY(!found.locked);
    }

    // Through the session store: a locked keyring at the start keeps the account (held, in the file),
    // and once the keyring is unlocked it is asked again and the account is back.
    void aLockedKeyringHoldsTheSessionUntilItIsUnlocked() {
        QTemporaryDir folder;
        const QString path = folder.filePath(u"session.json"_s);
        auto keyring = std::make_shared<SecretServiceCredentialStore>(u"daemon-test"_s);
        const Account account{u"ana@example.com"_s, u"Ana"_s, 0, 20};
        {
            SessionStore session(path, keyring);
            session.signedIn(VerblySession{u"tok-ana"_s, account});
        } // the token stored before the store goes
        stopDaemon();
        QVERIFY(startDaemon(false));
        SessionStore session(path, keyring);
        QCOMPARE(session.account(), account); // shown while the keyring is asked
        QTRY_VERIFY_WITH_TIMEOUT(!session.isAskingKeyring(), 30000); // a real daemon, on a busy machine
        QVERIFY(!session.account());
        QVERIFY(session.held());
        QVERIFY(session.held()->locked);
        QVERIFY(session.flush());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(u"account"_s)[u"email"_s].toString(), account.email);

        stopDaemon();
        QVERIFY(startDaemon(true));
        session.askKeyringAgain();
        QTRY_VERIFY_WITH_TIMEOUT(!session.isAskingKeyring(), 30000); // a real daemon, on a busy machine
        QCOMPARE(session.account(), account);
        QCOMPARE(session.token(), u"tok-ana"_s);
        QVERIFY(!session.held());
    }
};

QTEST_GUILESS_MAIN(TestKeyringDaemon)
#include "tst_keyringdaemon.moc"
