// The browser's redirect reaches a waiting sign-in the way it does on the desktop: the desktop
// entry starts the built program with the redirect URL, that start hands it over the user-only
// local socket to the running instance (played here by this test), and the sign-in finishes.
// Neither process says anything about the code or the state.
#include "Shell/AppDelegate.h"
#include "Screens/GoogleSignIn.h"
#include "Shell/SingleInstance.h"

#include "TestHttpServer.h"

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include "AppTestMain.h"
#include "LoggedMessages.h"

namespace {

struct Outcome {
    bool done = false;
    QString token;
    QString failure;
};

// Takes the Outcome by shared pointer so the coroutine frame and the test both hold it, whichever
// is released last; the test only reads it once done is true.
QCoro::Task<> collect(GoogleSignIn *signIn, std::shared_ptr<Outcome> outcome)
{
    try {
        outcome->token = co_await signIn->idToken();
    } catch (const GoogleSignIn::Failure &failure) {
        // Cancellation is recorded as the word cancelled and any other failure as its sentence, so
        // an empty failure string after done means the token arrived.
        outcome->failure = failure.kind() == GoogleSignIn::Failure::Kind::cancelled ? QStringLiteral("cancelled")
                                                                                     : failure.sentence();
    }
    // Set on both paths, so done alone does not mean success; the tests also check failure and
    // token.
    outcome->done = true;
}

// A later start of the built program with these arguments, offscreen, never against a real service.
struct LaterStart {
    QProcess process;
    explicit LaterStart(const QStringList &arguments)
    {
        // systemEnvironment is read at each start, so the XDG_RUNTIME_DIR set in initTestCase
        // reaches the child and it looks for the socket in this test's folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
        // Turns off AddressSanitizer's leak check in the child, so a leak report cannot change its
        // exit code or output.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(env);
        process.setProgram(QStringLiteral(VERBLY_BINARY_PATH));
        process.setArguments(arguments);
        process.start();
    }
    // qWaitFor keeps this process's event loop running while it waits, which the running
    // SingleInstance in this process needs to serve the child; it returns false if the child still
    // runs after 30 s.
    bool finished() { return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, 30000); }
};

} // namespace

class SignInHandOverTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_runtime; // 0700, the runtime folder of this test alone

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Must come before any SingleInstance is made, so that every socket path in these tests
        // lies under m_runtime, as the first test checks.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        // Begins collecting this process's log messages, which the first test reads back through
        // LoggedMessages::all() to look for the code and state.
        LoggedMessages::start();
    }

    void aLaterStartWithTheRedirectFinishesTheSignIn()
    {
        TestHttpServer google;
        google.setRoute("POST", QStringLiteral("/token"),
                        TestHttpServer::Answer::json(200, "{\"id_token\":\"handed.over.token\"}"));
        QList<QUrl> opened;
        GoogleSignIn::Options options;
        options.authorizationEndpoint = google.url(QStringLiteral("/o/oauth2/v2/auth"));
        options.tokenEndpoint = google.url(QStringLiteral("/token"));
        // Records the authorization URL instead of opening a browser; returning true reports the
        // opening as done.
        options.opener = [&opened](QUrl url) {
            opened.append(url);
            return true;
        };
        GoogleSignIn signIn(options);

        // The running instance: its socket lies in this test's runtime folder.
        SingleInstance running;
        QVERIFY(running.socketPath().startsWith(m_runtime.path()));
        // Outcome primary means this object holds the socket, so later starts of the program hand
        // their arguments to it.
        QCOMPARE(running.start({}), SingleInstance::Outcome::primary);
        AppDelegate delegate(LaunchContext{});
        int offered = 0; // URLs that reached the sign-in
        delegate.setSignInHandler([&signIn, &offered](const QUrl &url) {
            ++offered;
            return signIn.handle(url);
        });
        QStringList handedOver;
        // The delegate is the connection's context; the lambda counts every handed-over argument
        // list before the delegate decides whether it is a sign-in redirect.
        connect(&running, &SingleInstance::received, &delegate, [&](const QStringList &arguments) {
            handedOver += arguments;
            delegate.handleSecondStart(arguments);
        });

        auto outcome = std::make_shared<Outcome>();
        // Held in task until the test ends.
        auto task = collect(&signIn, outcome);
        // Waits until idToken has asked to open the authorization page, whose state parameter the
        // redirect must carry back.
        QTRY_COMPARE(opened.size(), 1);
        const QString state = QUrlQuery(opened.first()).queryItemValue(QStringLiteral("state"));
        QCOMPARE(state.size(), 43);
        const QString code = QStringLiteral("4/0AbCdE+fGh-handover");
        // The code is percent-encoded the way a browser redirect carries it, so its slash and plus
        // arrive as %2F and %2B.
        const QString query = QStringLiteral("?state=") + state + QStringLiteral("&code=") +
                              QString::fromLatin1(code.toUtf8().toPercentEncoding());

        // The same redirect with the scheme in other letters is handed over but not taken.
        LaterStart shouted({GoogleSignIn::scheme().toUpper() + QStringLiteral(":/oauthredirect") + query});
        QVERIFY(shouted.finished());
        // Exit code 0 shows the hand-over itself succeeded, even though the redirect is then
        // refused.
        QCOMPARE(shouted.process.exitCode(), 0);
        QTRY_COMPARE(handedOver.size(), 1);
        // The delegate did not pass the upper-case redirect to the sign-in handler.
        QCOMPARE(offered, 0);
        // Gives any late completion 100 ms to show before checking that the sign-in is still
        // waiting.
        QTest::qWait(100);
        QVERIFY(!outcome->done);

        LaterStart later({GoogleSignIn::redirectURI() + query});
        QVERIFY(later.finished());
        QCOMPARE(later.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.process.exitCode(), 0);
        // Not retried: the hand-over must already have been served while finished() waited for the
        // child to exit.
        QCOMPARE(handedOver.size(), 2);
        QCOMPARE(offered, 1);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);
        QCOMPARE(outcome->failure, QString());
        QCOMPARE(outcome->token, QStringLiteral("handed.over.token"));
        const QList<TestHttpServer::Request> requests = google.requests("POST", QStringLiteral("/token"));
        QCOMPARE(requests.size(), 1);
        // The token request body must begin with the code, percent-encoded once, exactly as it
        // came in the redirect.
        const QByteArray sentCode = "code=" + code.toUtf8().toPercentEncoding() + '&';
        QVERIFY(requests.first().body.startsWith(sentCode));

        // Nobody said anything about the code or the state.
        const QByteArray encodedCode = code.toUtf8().toPercentEncoding();
        // Both children's output is checked for the raw code, its encoded form and the state.
        for (LaterStart *start : {&shouted, &later}) {
            const QByteArray output = start->process.readAllStandardOutput() + start->process.readAllStandardError();
            for (const QByteArray &secret : {code.toUtf8(), encodedCode, state.toUtf8()})
                QVERIFY2(!output.contains(secret), output.constData());
        }
        // Messages logged by this process are checked the same way.
        for (const QString &message : std::as_const(LoggedMessages::all())) {
            for (const QString &secret : {code, QString::fromLatin1(encodedCode), state})
                QVERIFY2(!message.contains(secret), qPrintable(message));
        }
    }

    void aLaterStartWithTooLongArgumentsStillFinishesTheSignIn()
    {
        TestHttpServer google;
        google.setRoute("POST", QStringLiteral("/token"),
                        TestHttpServer::Answer::json(200, "{\"id_token\":\"long.start.token\"}"));
        QList<QUrl> opened;
        GoogleSignIn::Options options;
        options.authorizationEndpoint = google.url(QStringLiteral("/o/oauth2/v2/auth"));
        options.tokenEndpoint = google.url(QStringLiteral("/token"));
        options.opener = [&opened](QUrl url) {
            opened.append(url);
            return true;
        };
        GoogleSignIn signIn(options);
        SingleInstance running;
        QCOMPARE(running.start({}), SingleInstance::Outcome::primary);
        AppDelegate delegate(LaunchContext{});
        // Here the sign-in handler and the hand-over are wired directly, with no counting.
        delegate.setSignInHandler([&signIn](const QUrl &url) { return signIn.handle(url); });
        connect(&running, &SingleInstance::received, &delegate, &AppDelegate::handleSecondStart);

        auto outcome = std::make_shared<Outcome>();
        auto task = collect(&signIn, outcome);
        QTRY_COMPARE(opened.size(), 1);
        const QString state = QUrlQuery(opened.first()).queryItemValue(QStringLiteral("state"));
        const QString redirect = GoogleSignIn::redirectURI() + QStringLiteral("?state=") + state +
                                 QStringLiteral("&code=long-start");
        // Far more than the running program takes in one message, the redirect among it.
        QStringList arguments(8, QString(120 * 1024, QLatin1Char('x')));
        // Inserted at index 3, giving nine arguments with the redirect among the oversized ones.
        arguments.insert(3, redirect);
        LaterStart later(arguments);
        QVERIFY(later.finished());
        QCOMPARE(later.process.exitStatus(), QProcess::NormalExit);
        // The later start still ends normally, but with exit code 2 rather than 0, alongside its
        // too-long message.
        QCOMPARE(later.process.exitCode(), 2);
        // The sign-in still finishes, so the redirect reached it even though the whole argument
        // list was too long.
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);
        QCOMPARE(outcome->failure, QString());
        QCOMPARE(outcome->token, QStringLiteral("long.start.token"));
        const QByteArray output =
            later.process.readAllStandardOutput() + later.process.readAllStandardError();
        QVERIFY2(output.contains("too long to hand over"), output.constData());
        // The too-long message may name the problem but must not contain the code or the state.
        QVERIFY2(!output.contains("long-start") && !output.contains(state.toUtf8()), output.constData());
    }
};

VERBLY_TEST_MAIN(SignInHandOverTest)
#include "tst_signinhandover.moc"
