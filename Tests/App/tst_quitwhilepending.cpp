// Quitting while work outside the repository still waits: a word lookup, the update check and a
// Google sign-in waiting for the browser.
//
// At the program's way out the event loop does not turn again, so whatever the controller's
// stop() leaves suspended stays suspended for good and its coroutine frame leaks. The checks are
// made right after stop(), before the event loop runs again: the work must already have ended
// by then, quietly. The sanitizer build's leak check at the end of this binary covers what the
// checks cannot see.
#include "Conversation/WordHoverCoordinator.h"
#include "Fixtures.h"
#include "LoggedMessages.h"
#include "RepositoryHarness.h"
#include "Screens/SignInView.h"
#include "UiState/AppModel.h"
#include "Shell/ChatWindowController.h"
#include "Screens/GoogleSignIn.h"
#include "ShellHarness.h"
#include "Theme/PrimaryButton.h"

#include <QDesktopServices>
#include <QLabel>
#include <QTest>
#include <QUrlQuery>

#include "AppTestMain.h"

using namespace std::chrono_literals;
using Answer = TestHttpServer::Answer;

struct WordHoverCoordinatorTesting {
    static int running(const WordHoverCoordinator &hover) { return hover.m_running; }
};

namespace {

// What was logged about failures since the mark.
QStringList failuresLoggedSince(qsizetype mark)
{
    QStringList failures;
    const QStringList &all = LoggedMessages::all();
    for (qsizetype i = mark; i < all.size(); ++i) {
        // Qt's sound back end, when the machine has no sound server, says so whenever it likes.
        if (all.at(i).startsWith(QStringLiteral("PulseAudioService")))
            continue;
        if (all.at(i).contains(QStringLiteral("failed"), Qt::CaseInsensitive))
            failures.append(all.at(i));
    }
    return failures;
}

} // namespace

// Stands in for the browser: the desktop's opener hands web addresses to it.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    BrowserStandIn() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    ~BrowserStandIn() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

class QuitWhilePendingTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { LoggedMessages::start(); }

    // A word lookup ends at the quit, whether it still waits for the pointer to rest or already
    // asks the web translator: the tooltip goes, nothing is shown, asked or logged afterwards.
    void aWordLookupEndsAtQuit_data()
    {
        QTest::addColumn<bool>("askingTheTranslator");
        QTest::newRow("waiting for the pointer to rest") << false;
        QTest::newRow("asking the translator") << true;
    }
    void aWordLookupEndsAtQuit()
    {
        QFETCH(bool, askingTheTranslator);
        ShellHarness h;
        h.writeState(Fixtures::onboarded(
            {Fixtures::contact(QStringLiteral("a"))},
            {Fixtures::message(QStringLiteral("m1"), QStringLiteral("a"), QStringLiteral("Gato y perro"), 1000,
                               MessageRole::assistant)}));
        h.translator.setRoute("POST", RepositoryHarness::batchPath, Answer::hang());
        h.translator.setRoute("GET", RepositoryHarness::lookupPath, Answer::hang());
        AppController &c = h.make(true);
        c.start(false);

        WordHoverCoordinator *hover = WordHoverCoordinator::instance();
        Timings timings;
        timings.wordLookupDelay = askingTheTranslator ? 1ms : 60s;
        hover->setTimings(timings);
        QObject owner;
        hover->show(&owner, QStringLiteral("0"), QStringLiteral("m1"), QStringLiteral("gato"), std::nullopt,
                    QStringLiteral("Spanish"), QRectF(400, 400, 60, 20));
        if (askingTheTranslator)
            QVERIFY(QTest::qWaitFor(
                [&] { return !h.translator.requests("GET", RepositoryHarness::lookupPath).isEmpty(); }, 5000));
        else
            QTest::qWait(50);
        QCOMPARE(WordHoverCoordinatorTesting::running(*hover), 1);
        QVERIFY(hover->isTooltipVisible());
        const qsizetype lookupsAtStop = h.translator.requests("GET", RepositoryHarness::lookupPath).size();
        QCOMPARE(lookupsAtStop, askingTheTranslator ? 1 : 0);
        const qsizetype logMark = LoggedMessages::all().size();

        c.stop();

        QVERIFY2(WordHoverCoordinatorTesting::running(*hover) == 0, "the lookup still waits after stop()");
        QVERIFY(!hover->isTooltipVisible());
        QCOMPARE(failuresLoggedSince(logMark), QStringList());

        QTest::qWait(100);
        QVERIFY(!hover->isTooltipVisible());
        QCOMPARE(h.translator.requests("GET", RepositoryHarness::lookupPath).size(), lookupsAtStop);
        QCOMPARE(failuresLoggedSince(logMark), QStringList());
        QVERIFY(c.repository().state().translationCache.isEmpty());
        hover->setTimings(Timings{});
    }

    // The update check on its way is given up: its connection is closed, and a newer release
    // that would have come after the quit is never offered.
    void theUpdateCheckEndsAtQuit_data()
    {
        QTest::addColumn<bool>("answerComes");
        QTest::newRow("the service never answers") << false;
        QTest::newRow("the answer comes after the quit") << true;
    }
    void theUpdateCheckEndsAtQuit()
    {
        QFETCH(bool, answerComes);
        ShellHarness h;
        h.options.timings.updateCheckTimeout = 60s;
        h.options.timings.updateCheckCeiling = 75s;
        const Answer offer = Answer::json(200, "{\"version\":\"999.0\",\"url\":\"/download/verbly-999.0.deb\"}");
        h.service.server().setRoute("GET", QStringLiteral("/v1/apps/mac"),
                                    answerComes ? offer.after(300ms) : Answer::hang());
        AppController &c = h.make(false); // signed out: the check is the only call to the service
        c.start(false);
        QVERIFY(QTest::qWaitFor(
            [&] { return !h.service.requests("GET", QStringLiteral("/v1/apps/mac")).isEmpty(); }, 5000));
        QCOMPARE(h.service.server().openConnections(), 1);

        c.stop();

        QTRY_COMPARE(h.service.server().openConnections(), 0);
        if (answerComes)
            QTest::qWait(600); // past the answer's delay
        QVERIFY(!c.model().update());
        QCOMPARE(h.service.requests().size(), 1);
    }

    // A Google sign-in waiting for the browser ends as cancelled: the sign-in screen is idle
    // again with nothing said, the browser's late redirect is not taken, and a new attempt (the
    // event loop still turns while a login service stops the program) opens no browser.
    void aGoogleSignInWaitingForTheBrowserEndsAtQuit()
    {
        BrowserStandIn browser;
        ShellHarness h;
        AppController &c = h.make(false);
        c.start(false);
        SignInView *view = nullptr;
        QTRY_VERIFY((view = c.windowController()->rootView()->findChild<SignInView *>()));
        QTest::mouseClick(view->googleButton(), Qt::LeftButton);
        QTRY_COMPARE(browser.opened.size(), 1);
        QVERIFY(view->isWaitingForBrowser());
        const QString state = QUrlQuery(browser.opened.constFirst()).queryItemValue(QStringLiteral("state"));
        QVERIFY(!state.isEmpty());
        const qsizetype logMark = LoggedMessages::all().size();

        c.stop();

        QVERIFY2(!view->isBusy(), "the sign-in still waits after stop()");
        QVERIFY(!view->isWaitingForBrowser());
        QCOMPARE(view->problem(), std::nullopt);
        QVERIFY(!view->problemLabel()->isVisibleTo(view));

        const QUrl redirect(GoogleSignIn::redirectURI() + QStringLiteral("?state=") + state +
                            QStringLiteral("&code=c"));
        QVERIFY(!GoogleSignIn::instance()->handle(redirect));
        view->continueWithGoogle();
        QTRY_VERIFY(!view->isBusy());
        QCOMPARE(browser.opened.size(), 1);
        QCOMPARE(view->problem(), std::nullopt);
        QVERIFY(!c.repository().account());
        QVERIFY(h.service.requests("POST", QStringLiteral("/v1/session")).isEmpty());
        QCOMPARE(failuresLoggedSince(logMark), QStringList());
    }
};

VERBLY_TEST_MAIN(QuitWhilePendingTest)
#include "tst_quitwhilepending.moc"
