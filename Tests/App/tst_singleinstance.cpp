// One running program per user: later starts of the built program hand over and end; broken
// callers are dropped without blocking; a stale socket is replaced; two starts at once leave one.
#include "Screens/GoogleSignIn.h"
#include "Shell/SingleInstance.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include "AppTestMain.h"

namespace {

// The built program, offscreen, against a closed local port instead of the real service.
void prepare(QProcess &process, const QStringList &arguments = {})
{
    // Only configures the process; callers start it, either through runToEnd or directly.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    process.setProcessEnvironment(env);
    process.setProgram(QStringLiteral(VERBLY_BINARY_PATH));
    process.setArguments(arguments);
}

// Starts a later start of the program and waits for it to end without blocking this event loop.
bool runToEnd(QProcess &process, int timeout = 20000)
{
    process.start();
    // Returns false if the process still runs after the timeout.
    return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void aLaterStartHandsOverItsArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Each row checks that the list arrives unchanged, from empty to non-ASCII text, quotes
        // and a newline.
        QTest::newRow("bare") << QStringList{};
        QTest::newRow("one URL") << QStringList{QStringLiteral("com.googleusercontent.apps.x:/oauthredirect?code=1")};
        QTest::newRow("two, odd characters")
            << QStringList{QStringLiteral("https://example.com/ä?a=1&b=\"2\""), QStringLiteral("line\nbreak")};
    }
    void aLaterStartHandsOverItsArguments()
    {
        QFETCH(QStringList, arguments);
        SingleInstance first;
        QCOMPARE(first.start({}), SingleInstance::Outcome::primary);
        QSignalSpy received(&first, &SingleInstance::received);
        QProcess second;
        prepare(second, arguments);
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(received.size(), 1);
        // The first emission's only argument is the handed-over list.
        QCOMPARE(received.first().first().toStringList(), arguments);
    }

    void tooLongArgumentsStillBringTheWindowForward_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("handedOver");
        QTest::addColumn<QByteArray>("says");
        const QByteArray forward = "asked to bring its window forward";
        QStringList many;
        // 10,000 short arguments that together exceed the limit even though none is long.
        for (int i = 0; i < 10000; ++i)
            many.append(QStringLiteral("argument-%1").arg(i));
        const QStringList huge(8, QString(120 * 1024, QLatin1Char('x')));
        const QString redirect = GoogleSignIn::redirectURI() + QStringLiteral("?state=s&code=c");
        // Columns: the later start's arguments, the list the running instance should receive, and
        // a phrase expected on its standard error.
        QTest::newRow("10,000 arguments") << many << QStringList{} << forward;
        QTest::newRow("eight of 120 KB") << huge << QStringList{} << forward;
        // The redirect sits at index 4 among the eight long arguments; it alone is handed over.
        QTest::newRow("eight of 120 KB and the sign-in address")
            << QStringList(huge.mid(0, 4)) + QStringList{redirect} + huge.mid(4) << QStringList{redirect}
            << QByteArray("given the sign-in address alone");
        // A redirect that is itself over 120 KB is not handed over; only the window is brought
        // forward.
        QTest::newRow("a sign-in address of 120 KB")
            << QStringList{redirect + QString(120 * 1024, QLatin1Char('c'))} << QStringList{} << forward;
    }
    void tooLongArgumentsStillBringTheWindowForward()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, handedOver);
        QFETCH(QByteArray, says);
        // Ensures each row really goes over maximumMessage, so the too-long path is the one
        // tested.
        QVERIFY(SingleInstance::encode(arguments).size() > SingleInstance::maximumMessage);
        SingleInstance first;
        QCOMPARE(first.start({}), SingleInstance::Outcome::primary);
        QSignalSpy received(&first, &SingleInstance::received);
        QProcess second;
        prepare(second, arguments);
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 2);
        const QByteArray error = second.readAllStandardError();
        QVERIFY2(error.contains("verbly: the arguments were too long to hand over; "), error.constData());
        QVERIFY2(error.contains(says), error.constData());
        // One message arrives even for rows that hand over no arguments.
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toStringList(), handedOver);
    }

    void brokenCallersAreDroppedWithoutBlocking()
    {
        Timings timings;
        // A short reply timeout so callers that never send a full message are disconnected within
        // the 3 s waited for below.
        timings.instanceReplyTimeout = std::chrono::milliseconds(300);
        SingleInstance first(SingleInstance::defaultSocketPath(), timings);
        QCOMPARE(first.start({}), SingleInstance::Outcome::primary);
        QSignalSpy received(&first, &SingleInstance::received);

        // Four callers that connect but misbehave; silent never writes anything.
        QLocalSocket silent, garbage, oversized, wrongShape;
        for (QLocalSocket *s : {&silent, &garbage, &oversized, &wrongShape}) {
            s->connectToServer(first.socketPath());
            QVERIFY(s->waitForConnected(2000));
        }
        // A four-byte length prefix whose last byte is 2, followed by the two bytes {}; a body
        // that is not an argument list.
        QByteArray junk = QByteArray(4, '\0') + "{}";
        junk[3] = 2;
        garbage.write(junk);
        QByteArray big(8, '\0');
        big[0] = 0x7f; // a length far beyond the limit
        oversized.write(big + QByteArray(1000, 'x'));
        QByteArray numbers = SingleInstance::encode({});
        numbers = QByteArray(4, '\0') + "[1,2]";
        // The prefix's last byte is 5, the length of [1,2], an array of numbers instead of
        // strings.
        numbers[3] = 5;
        wrongShape.write(numbers);
        for (QLocalSocket *s : {&garbage, &oversized, &wrongShape})
            s->flush();

        // Meanwhile a proper later start is served at once.
        QProcess second;
        prepare(second);
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitCode(), 0);
        // The proper start is served while the four broken callers are still connected.
        QCOMPARE(received.size(), 1);

        for (QLocalSocket *s : {&silent, &garbage, &oversized, &wrongShape})
            QTRY_COMPARE_WITH_TIMEOUT(s->state(), QLocalSocket::UnconnectedState, 3000);
        // None of the broken callers produced a received signal.
        QCOMPARE(received.size(), 1);
    }

    void aStaleSocketIsReplaced()
    {
        // A running program killed outright leaves its socket behind, with nobody listening.
        const QString path = SingleInstance::defaultSocketPath();
        QProcess killed;
        prepare(killed);
        killed.start();
        // Waits until the program accepts connections on the socket, which shows it has taken the
        // primary role.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(path);
                return probe.waitForConnected(100);
            },
            30000));
        ::kill(pid_t(killed.processId()), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return killed.state() == QProcess::NotRunning; }, 10000));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        QVERIFY(QFileInfo(path).exists());
        // The path still exists, and it is not a regular file.
        QVERIFY(!QFileInfo(path).isFile());

        SingleInstance first;
        // A new instance still becomes primary although the old socket path exists.
        QCOMPARE(first.start({}), SingleInstance::Outcome::primary);
        QLocalSocket probe;
        probe.connectToServer(path);
        QVERIFY(probe.waitForConnected(2000));
    }

    void aSilentRunningInstanceIsReported()
    {
        // Something listens on the socket but never answers.
        QLocalServer mute;
        // Clears any leftover socket so the mute server can listen on the default path.
        QLocalServer::removeServer(SingleInstance::defaultSocketPath());
        QVERIFY(mute.listen(SingleInstance::defaultSocketPath()));
        QProcess second;
        prepare(second);
        QVERIFY(runToEnd(second));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY(second.exitCode() != 0);
        // The later start gives up with a non-zero exit and says the running instance does not
        // answer, rather than waiting forever.
        QVERIFY(second.readAllStandardError().contains("does not answer"));
    }

    void twoStartsAtOnceLeaveOneInstance()
    {
        QProcess a, b;
        prepare(a);
        prepare(b);
        a.start();
        b.start();
        // One of them hands over and ends with 0; the other keeps running.
        QVERIFY(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; },
                                30000));
        // Whichever ended first is the one that handed over; the other must have become primary.
        QProcess &ended = a.state() == QProcess::NotRunning ? a : b;
        QProcess &running = &ended == &a ? b : a;
        QCOMPARE(ended.exitCode(), 0);
        // Gives the survivor 300 ms to show that it is not about to exit too.
        QTest::qWait(300);
        QCOMPARE(running.state(), QProcess::Running);
        // SIGTERM ends the running one the normal way.
        ::kill(pid_t(running.processId()), SIGTERM);
        QVERIFY(QTest::qWaitFor([&] { return running.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(running.exitStatus(), QProcess::NormalExit);
        // SIGTERM must yield a normal exit with code 0, not a crash exit.
        QCOMPARE(running.exitCode(), 0);
    }
};

VERBLY_GUILESS_TEST_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
