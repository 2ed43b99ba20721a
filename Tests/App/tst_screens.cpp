// The root switch, the sign-in screen and onboarding, offscreen against the fake service.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "ShellHarness.h"
#include "Shell/ChatWindowController.h"
#include "Conversation/ComposerTextView.h"
#include "Screens/MainView.h"
#include "Screens/OnboardingView.h"
#include "Screens/RootView.h"
#include "Screens/SignInView.h"
#include "UiState/AppModel.h"
#include "Screens/GoogleSignIn.h"
#include "StarterBots.h"
#include "Theme/Chip.h"
#include "Theme/LabeledField.h"
#include "Theme/PlainButton.h"
#include "Theme/PrimaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"
#include "Theme/UpdateBanner.h"
#include "Theme/VersionLabel.h"
#include "VerblyAPI.h"

#include <QAccessible>
#include <QApplication>
#include <QCoroSignal>
#include <QComboBox>
#include <QDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>
#include "AppTestMain.h"

using namespace std::chrono_literals;
using namespace StarterBots;

namespace {

// The browser step of a Google sign-in, finished by the test.
class FakeGoogle : public QObject {
    Q_OBJECT
public:
    // Counts the token waits begun; each one increments before its first suspension, so the count
    // is already updated right after a click or a Return press, and the tests read it to tell
    // whether another wait started.
    int started = 0;
    // Counts calls to the cancelGoogle factory, which the waiting row's Cancel button is expected
    // to reach.
    int cancels = 0;
    // When set, the next done() makes every pending wait throw this instead of returning the
    // token; finish() clears it so an earlier failure cannot spoil a later success.
    std::optional<GoogleSignIn::Failure> failure;
    QString token;

    // The fields are written before done() is emitted, so a wait resumed by the signal reads the
    // new token and no stale failure.
    void finish(QString value) { token = std::move(value); failure.reset(); emit done(); }
    // The token is left as it is; wait() checks the failure first, so a failure wins over any old
    // token.
    void fail(GoogleSignIn::Failure f) { failure = std::move(f); emit done(); }

    // The lambdas capture this. In every test here the FakeGoogle is declared before the view that
    // takes these factories, so it is destroyed after that view.
    ScreenFactories factories() {
        ScreenFactories f;
        // Each call starts a fresh wait, handing it a QPointer so the coroutine can tell whether
        // the fake still exists after it resumes.
        f.googleToken = [this] { return wait(QPointer<FakeGoogle>(this)); };
        // Ends the pending wait the way a user cancellation does; the failure table below expects
        // a cancellation to show no sentence.
        f.cancelGoogle = [this] {
            ++cancels;
            fail(GoogleSignIn::Failure::cancelled());
        };
        // Reports every URL as opened, so no browser is involved.
        f.opener = [](QUrl) { return true; };
        return f;
    }

signals:
    void done();

private:
    // Static, taking a QPointer rather than this, so the coroutine frame never dereferences a
    // destroyed fake after the suspension.
    static QCoro::Task<QString> wait(QPointer<FakeGoogle> self) {
        ++self->started;
        // Suspends until the next done(), whether finish() or fail() sends it.
        co_await qCoro(self.data(), &FakeGoogle::done);
        // If the fake was destroyed during the wait, the task ends as a cancellation and does not
        // touch freed memory.
        if (!self)
            throw GoogleSignIn::Failure::cancelled();
        if (self->failure)
            throw *self->failure;
        co_return self->token;
    }
};

// Text as an input method commits it (key clicks carry Latin-1 only).
void type(QWidget *field, const QString &text) {
    // The event carries only a commit string, with no preedit, so the field takes the whole text
    // at once; the screenshots rely on this for names such as Chinese characters.
    QInputMethodEvent event;
    event.setCommitString(text);
    // sendEvent delivers the event synchronously, so the text is in the field when type() returns.
    QCoreApplication::sendEvent(field, &event);
}

// Gives every screenshot the same 1000×720 size, waits 50 ms so layout and painting can settle,
// and creates the screenshot directory if it is missing before saving name.png.
void saveShot(QWidget *widget, const QString &name) {
    widget->resize(1000, 720);
    widget->show();
    QTest::qWait(50);
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

// These two sentences must match what SignInView shows word for word; the failure table and the
// service tests compare against them.
const QString reachSentence = QStringLiteral("Couldn't reach Verbly. Check your connection and try again.");
const QString genericSentence = QStringLiteral("Verbly couldn't sign you in. Try again.");

// Where the text of an empty line edit begins, from the left edge of the widget that draws
// its border.
int textInset(QLineEdit *edit, QWidget *border)
{
    // home(false) moves the cursor to the start without selecting, so the cursor rectangle marks
    // where typed text begins; its centre, mapped into border's coordinates, gives the horizontal
    // inset.
    edit->home(false);
    return edit->mapTo(border, edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center()).x();
}

} // namespace

// Each slot builds its own harness, model and views on the stack, so nothing carries over between
// test functions apart from the Theme singleton.
class ScreensTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs init before every test function; resetting to light means a test that switches
    // to dark cannot change the colours another test measures.
    void init() { Theme::instance()->setChoice(ThemeChoice::light); }

    // ---- root view -------------------------------------------------------------------------

    void rootShowsTheScreenTheStateAsksFor()
    {
        {
            // These three cases pin the switch: onboarded state with false shows sign-in, empty
            // state with true shows onboarding, onboarded state with true shows the messenger.
            RepositoryHarness h(Fixtures::onboarded(), false);
            AppModel model(*h.repository, h.timings);
            RootView root(*h.repository, model);
            QCOMPARE(root.kind(), RootView::Kind::signIn);
            QVERIFY(qobject_cast<SignInView *>(root.screen()));
        }
        {
            RepositoryHarness h(StoredState{}, true);
            AppModel model(*h.repository, h.timings);
            RootView root(*h.repository, model);
            QVERIFY(qobject_cast<OnboardingView *>(root.screen()));
        }
        {
            RepositoryHarness h(Fixtures::onboarded(), true);
            AppModel model(*h.repository, h.timings);
            RootView root(*h.repository, model);
            QVERIFY(qobject_cast<MainView *>(root.screen()));
            // The messenger's minimum size is at least 860×600, the smallest window used in
            // onboardingPageEndsAtItsLastLine.
            QVERIFY(root.minimumWidth() >= 860 && root.minimumHeight() >= 600);
        }
    }

    void theWholeFlowKeepsTypedTextAndFollowsTheTheme()
    {
        RepositoryHarness h(StoredState{}, true);
        AppModel model(*h.repository, h.timings);
        RootView root(*h.repository, model);
        root.resize(1000, 700);
        root.show();
        auto *onboarding = qobject_cast<OnboardingView *>(root.screen());
        QVERIFY(onboarding);
        // Text typed now has to survive the theme change below, which proves the screen was not
        // rebuilt.
        QTest::keyClicks(onboarding->nameField()->lineEdit(), QStringLiteral("Ana"));

        // A change of the state of the same kind keeps the screen and what was typed.
        // The page's canvas, beside the column, is what a person sees change.
        auto canvasPixel = [&root] {
            // (4, height − 4) lies near the bottom-left corner, outside the centred column, where
            // only the canvas colour is painted.
            return root.grab().toImage().pixelColor(4, root.height() - 4);
        };
        QCOMPARE(canvasPixel(), Theme::instance()->palette().canvas);
        const QColor lightCanvas = canvasPixel();
        // The change goes through the repository, and the theme may follow only after an
        // event-loop turn, so the checks below poll.
        h.repository->setTheme(ThemeChoice::dark);
        QTRY_VERIFY(Theme::instance()->palette().dark);
        QTRY_COMPARE(canvasPixel(), Theme::instance()->palette().canvas);
        // The lightness comparison confirms the canvas really got darker, independent of whatever
        // value the palette reports.
        QVERIFY(canvasPixel().lightness() < lightCanvas.lightness());
        // The same pointer as before: a state change of the same kind keeps the existing screen
        // object.
        QCOMPARE(root.screen(), onboarding);
        QCOMPARE(onboarding->nameField()->text(), QStringLiteral("Ana"));

        QTest::keyClicks(onboarding->languagesField()->lineEdit(), QStringLiteral("Spanish"));
        // Watches the onboarding screen, which must leave the root as soon as the messenger
        // replaces it, and be deleted within ten seconds.
        QPointer<OnboardingView> gone(onboarding);
        QTest::mouseClick(onboarding->startButton(), Qt::LeftButton);
        QTRY_VERIFY(qobject_cast<MainView *>(root.screen()));
        // Either the screen is already deleted, or it is at least no longer inside the root.
        QVERIFY(!gone || !root.isAncestorOf(gone));
        QTRY_VERIFY_WITH_TIMEOUT(!gone, 10000);
        // One language entered, "Spanish", yields exactly one starter bot.
        QCOMPARE(h.repository->state().bots.size(), 1);
        // Showing the messenger picked the conversation.
        QCOMPARE(model.selectedBotId(), std::optional<QString>(h.repository->state().bots.first().id));

        // Signing out from the messenger must bring back the sign-in screen.
        h.repository->signOut();
        QTRY_VERIFY(qobject_cast<SignInView *>(root.screen()));
        QCOMPARE(root.kind(), RootView::Kind::signIn);
    }

    // Each arrival on a screen, in the window the program builds, puts the keyboard on a control
    // a screen reader names: the first screen, the sign-in, "Start chatting" and the sign-out.
    void everyArrivalFocusesANamedControl()
    {
        // Accessibility must be active before the window is built, so that interfaces exist and
        // their names can be queried.
        QAccessible::setActive(true);
        ShellHarness h;
        // Registers the code "R-1" for the harness email with the name Ana, so the review sheet
        // below can sign in.
        h.service.addReviewCode(QStringLiteral("R-1"), ShellHarness::email, QStringLiteral("Ana"));
        AppController &c = h.make(false);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Returns the screen-reader name of the focused widget, or an empty string when nothing
        // has focus or the widget has no accessible interface.
        auto focusedName = [] {
            QWidget *focus = QApplication::focusWidget();
            QAccessibleInterface *iface = focus ? QAccessible::queryAccessibleInterface(focus) : nullptr;
            return iface ? iface->text(QAccessible::Name) : QString();
        };
        // Polls because focus is given only after the window has shown and activated.
        QTRY_COMPARE(focusedName(), QStringLiteral("Continue with Google"));

        auto *signIn = window->findChild<SignInView *>();
        QVERIFY(signIn);
        signIn->openReviewSheet();
        QTRY_VERIFY(signIn->reviewCodeField());
        QTest::keyClicks(signIn->reviewCodeField(), QStringLiteral("R-1"));
        QTest::mouseClick(signIn->reviewSignInButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<OnboardingView *>(), 10000);
        // The window takes the keyboard back once the code's sheet has gone, as a window
        // manager gives it back (the offscreen platform does not).
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // After sign-in the first onboarding field, named "Your name" for a screen reader, takes
        // the keyboard.
        QTRY_COMPARE(focusedName(), QStringLiteral("Your name"));

        auto *onboarding = window->findChild<OnboardingView *>();
        // The QPointer lets the test watch this field after its screen has been removed.
        QPointer<QLineEdit> lastField = onboarding->languagesField()->lineEdit();
        QTest::keyClicks(lastField, QStringLiteral("Spanish"));
        QTest::mouseClick(onboarding->startButton(), Qt::LeftButton);
        QTRY_VERIFY(window->findChild<MainView *>());
        // value(0) returns an empty default bot when the list is empty, so an empty list fails the
        // check below instead of crashing.
        const QString contact = c.repository().state().bots.value(0).displayName;
        QVERIFY(!contact.isEmpty());
        // The composer is named after the contact, for example "Type a message to " followed by
        // the first bot's display name.
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to ") + contact);
        QVERIFY(qobject_cast<ComposerTextView *>(QApplication::focusWidget()));
        // The field that had the keyboard still answers a screen reader that takes up the move a
        // while later (out of the window, hidden), and goes after that.
        QTest::qWait(500);
        // After 500 ms the old field still exists, out of the window and hidden, and its
        // accessible interface is still valid and named.
        QVERIFY(lastField);
        QVERIFY(!window->isAncestorOf(lastField) && !lastField->isVisible());
        QVERIFY(!window->findChild<OnboardingView *>());
        QAccessibleInterface *last = QAccessible::queryAccessibleInterface(lastField);
        QVERIFY(last && last->isValid());
        QCOMPARE(last->text(QAccessible::Name), QStringLiteral("Languages to practice"));
        // Only after that window does the field get deleted, within ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!lastField, 10000);

        c.repository().signOut();
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<SignInView *>(), 10000);
        // Signing out brings back sign-in with the Google button holding the keyboard again.
        QTRY_COMPARE(focusedName(), QStringLiteral("Continue with Google"));
    }

    // ---- sign-in ---------------------------------------------------------------------------

    void failuresMapToOneSentence_data()
    {
        // which selects the exception the switch below throws; an empty sentence means no problem
        // is shown at all.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("refused") << 0 << QStringLiteral("Google said no.");
        QTest::newRow("cancelled") << 1 << QString();
        QTest::newRow("no answer") << 2 << reachSentence;
        QTest::newRow("status 0") << 3 << genericSentence;
        QTest::newRow("status 401") << 4 << genericSentence;
        QTest::newRow("status 500") << 5 << genericSentence;
        QTest::newRow("json") << 6 << genericSentence;
        QTest::newRow("other") << 7 << genericSentence;
    }
    void failuresMapToOneSentence()
    {
        QFETCH(int, which);
        QFETCH(QString, sentence);
        std::exception_ptr failure;
        switch (which) {
        case 0: failure = std::make_exception_ptr(GoogleSignIn::Failure::refused(QStringLiteral("Google said no."))); break;
        case 1: failure = std::make_exception_ptr(GoogleSignIn::Failure::cancelled()); break;
        // A provider error without a status counts as no answer and maps to the connection
        // sentence; every error with a status, 0 included, maps to the generic one.
        case 2: failure = std::make_exception_ptr(ProviderError(std::nullopt, QStringLiteral("refused"))); break;
        case 3: failure = std::make_exception_ptr(ProviderError(0, {})); break;
        case 4: failure = std::make_exception_ptr(ProviderError(401, {})); break;
        case 5: failure = std::make_exception_ptr(ProviderError(500, {})); break;
        case 6: failure = std::make_exception_ptr(JsonError(QStringLiteral("bad"))); break;
        default: failure = std::make_exception_ptr(std::runtime_error("x")); break;
        }
        // problemFor takes the stored exception and returns nullopt when nothing should be shown;
        // a cancellation is the only such row here.
        const std::optional<QString> problem = SignInView::problemFor(failure);
        QCOMPARE(problem.value_or(QString()), sentence);
        // Tells nullopt apart from a present empty string: a sentence is expected exactly when the
        // row gives one.
        QCOMPARE(problem.has_value(), !sentence.isEmpty());
    }

    // The onboarding name field is the reference; its line edit sits inside a separate frame that
    // draws the border, while the review code field draws its own border, so each is measured
    // against a different widget.
    void reviewCodeFieldHasTheInsetOfTheOtherFields()
    {
        RepositoryHarness h(StoredState{}, true);
        AppModel model(*h.repository, h.timings);
        OnboardingView onboarding(*h.repository, model);
        onboarding.resize(900, 700);
        onboarding.show();
        SignInView view(*h.repository, model);
        view.show();
        view.openReviewSheet();
        QVERIFY(view.reviewCodeField());
        QVERIFY(QTest::qWaitForWindowExposed(view.reviewSheet()));
        const int inset = textInset(onboarding.nameField()->lineEdit(), onboarding.nameField()->frame());
        // A lower bound of 10 px keeps a degenerate zero measurement on both sides from passing.
        QVERIFY(inset >= 10);
        // One pixel of slack covers rounding in the cursor rectangle's centre.
        QVERIFY2(qAbs(textInset(view.reviewCodeField(), view.reviewCodeField()) - inset) <= 1,
                 qPrintable(QStringLiteral("%1 against %2")
                                .arg(textInset(view.reviewCodeField(), view.reviewCodeField()))
                                .arg(inset)));
        // Closes the sheet so it does not outlive the view at the end of the scope.
        view.reviewSheet()->reject();
    }

    void reviewSheetKeepsTheCodeAndSendsItTrimmed()
    {
        RepositoryHarness h(Fixtures::onboarded(), false);
        h.service.addReviewCode(QStringLiteral("CODE-1"), QStringLiteral("rev@example.com"));
        AppModel model(*h.repository, h.timings);
        SignInView view(*h.repository, model);
        view.show();

        // "Cancel" and Escape keep the text; a blank code never closes the sheet.
        view.openReviewSheet();
        QVERIFY(view.reviewSheet() && view.reviewSheet()->isVisible());
        // Window-modal: the sheet blocks only the sign-in window, not the whole application.
        QCOMPARE(view.reviewSheet()->windowModality(), Qt::WindowModal);
        // A code made of spaces only leaves the sign-in button disabled, and Return neither
        // submits nor closes the sheet, leaving the text and an idle view.
        QTest::keyClicks(view.reviewCodeField(), QStringLiteral("   "));
        QVERIFY(!view.reviewSignInButton()->isEnabled());
        QTest::keyClick(view.reviewCodeField(), Qt::Key_Return);
        QVERIFY(view.reviewSheet() && view.reviewSheet()->isVisible());
        QCOMPARE(view.reviewCodeField()->text(), QStringLiteral("   "));
        QVERIFY(!view.isBusy());
        // keyClicks appends, so the field now holds "   CODE-1 ".
        QTest::keyClicks(view.reviewCodeField(), QStringLiteral("CODE-1 "));
        // The Cancel button is found by its object name, "reviewCancel".
        QTest::mouseClick(view.reviewSheet()->findChild<QAbstractButton *>(QStringLiteral("reviewCancel")),
                          Qt::LeftButton);
        // The sheet pointer becomes null once the sheet has closed, so this polls for that.
        QTRY_VERIFY(!view.reviewSheet());
        view.openReviewSheet();
        QCOMPARE(view.reviewCodeField()->text(), QStringLiteral("   CODE-1 "));
        QTest::keyClick(view.reviewCodeField(), Qt::Key_Escape);
        QTRY_VERIFY(!view.reviewSheet());
        QCOMPARE(view.reviewCode(), QStringLiteral("   CODE-1 "));

        // Submitting closes the sheet and empties the code before the answer comes.
        h.service.delayNext("POST", QStringLiteral("/v1/session"), 100ms);
        view.openReviewSheet();
        // Return sends "   CODE-1 "; only after trimming does it match the registered code, so the
        // account that arrives proves the trim.
        QTest::keyClick(view.reviewCodeField(), Qt::Key_Return);
        QVERIFY(!view.reviewSheet() || !view.reviewSheet()->isVisible());
        // The stored code is emptied at submission, before any answer from the service.
        QCOMPARE(view.reviewCode(), QString());
        QVERIFY(view.isBusy());
        // While busy, both ways of signing in are disabled, which rules out a second request at
        // the same time.
        QVERIFY(!view.googleButton()->isEnabled());
        QVERIFY(!view.reviewerButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(h.repository->account().has_value(), 20000);
        QCOMPARE(h.repository->account()->email, QStringLiteral("rev@example.com"));
        QTRY_VERIFY(!view.isBusy());
        QCOMPARE(view.problem(), std::nullopt);
    }

    void serviceFailuresShowTheirSentence()
    {
        RepositoryHarness h(Fixtures::onboarded(), false);
        AppModel model(*h.repository, h.timings);
        SignInView view(*h.repository, model);
        view.show();
        // An unknown code: the service refuses it with an error status.
        view.openReviewSheet();
        QTest::keyClicks(view.reviewCodeField(), QStringLiteral("WRONG"));
        QTest::keyClick(view.reviewCodeField(), Qt::Key_Return);
        QTRY_VERIFY(!view.isBusy());
        QCOMPARE(view.problem(), std::optional<QString>(genericSentence));
        QVERIFY(view.problemLabel()->isVisibleTo(&view));
        // Plain text format means service-supplied text in the label is never interpreted as
        // markup.
        QCOMPARE(view.problemLabel()->textFormat(), Qt::PlainText);

        // A new attempt clears the sentence at once; no service: the connection sentence.
        h.service.server().stopListening();
        view.openReviewSheet();
        QTest::keyClicks(view.reviewCodeField(), QStringLiteral("WRONG"));
        QTest::keyClick(view.reviewCodeField(), Qt::Key_Return);
        // The previous sentence is cleared synchronously when the new attempt starts, before any
        // result.
        QCOMPARE(view.problem(), std::nullopt);
        QVERIFY(!view.problemLabel()->isVisibleTo(&view));
        QTRY_VERIFY(!view.isBusy());
        QCOMPARE(view.problem(), std::optional<QString>(reachSentence));
        QVERIFY(!h.repository->account());
    }

    void googleSignInWaitsForTheBrowser()
    {
        RepositoryHarness h(Fixtures::onboarded(), false);
        h.service.addGoogleIDToken(QStringLiteral("id-token"), QStringLiteral("g@example.com"));
        AppModel model(*h.repository, h.timings);
        FakeGoogle google;
        SignInView view(*h.repository, model, google.factories());
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The waiting row stays hidden until a Google sign-in begins.
        QVERIFY(!view.waitingRow()->isVisibleTo(&view));

        // Cancel in the waiting row: idle again, nothing said.
        QTest::mouseClick(view.googleButton(), Qt::LeftButton);
        // The wait starts synchronously inside the click, so the count is already 1.
        QCOMPARE(google.started, 1);
        QVERIFY(view.isBusy());
        QVERIFY(view.waitingRow()->isVisibleTo(&view));
        QVERIFY(view.googleButton()->isBusy());
        QVERIFY(!view.reviewerButton()->isEnabled());
        QTest::mouseClick(view.waitingCancelButton(), Qt::LeftButton);
        QTRY_VERIFY(!view.isBusy());
        QCOMPARE(google.cancels, 1);
        QVERIFY(!view.waitingRow()->isVisibleTo(&view));
        QCOMPARE(view.problem(), std::nullopt);
        QVERIFY(view.googleButton()->isEnabled());

        // A refusal shows its sentence.
        view.continueWithGoogle();
        google.fail(GoogleSignIn::Failure::refused(QStringLiteral("Google sign-in didn't finish. Try again.")));
        QTRY_VERIFY(!view.isBusy());
        QCOMPARE(view.problem(), std::optional<QString>(QStringLiteral("Google sign-in didn't finish. Try again.")));

        // The token: the waiting row goes while the spinner stays until the service answers.
        h.service.delayNext("POST", QStringLiteral("/v1/session"), 250ms);
        view.continueWithGoogle();
        QCOMPARE(view.problem(), std::nullopt);
        google.finish(QStringLiteral("id-token"));
        // Once the token arrives the browser wait is over and the waiting row goes, but the view
        // stays busy until the service answers.
        QTRY_VERIFY(!view.isWaitingForBrowser());
        QVERIFY(view.isBusy());
        QVERIFY(!view.waitingRow()->isVisibleTo(&view));
        QTRY_VERIFY_WITH_TIMEOUT(h.repository->account().has_value(), 20000);
        QTRY_VERIFY(!view.isBusy());
        // Three waits in all: the click, then two calls to continueWithGoogle.
        QCOMPARE(google.started, 3);
    }

    // On success RootView replaces the sign-in screen with the messenger while the sign-in
    // coroutine may still be running; the test passes only if that task finishes without touching
    // its deleted screen.
    void aSuccessfulSignInRemovesTheScreenWhileItsTaskEnds()
    {
        RepositoryHarness h(Fixtures::onboarded(), false);
        h.service.addGoogleIDToken(QStringLiteral("id-token"), QStringLiteral("g@example.com"));
        AppModel model(*h.repository, h.timings);
        FakeGoogle google;
        RootView root(*h.repository, model, google.factories());
        root.show();
        auto *signIn = qobject_cast<SignInView *>(root.screen());
        QVERIFY(signIn);
        QPointer<SignInView> watched(signIn);
        signIn->continueWithGoogle();
        google.finish(QStringLiteral("id-token"));
        QTRY_VERIFY(qobject_cast<MainView *>(root.screen()));
        // The sign-in view must actually be deleted, not just hidden, for this to test anything.
        QTRY_VERIFY(!watched);
        // Let the task run to its end with its screen gone.
        QTest::qWait(100);
        QVERIFY(h.repository->account().has_value());
    }

    void returnStartsGoogleOnlyWhileEnabled()
    {
        RepositoryHarness h(Fixtures::onboarded(), false);
        AppModel model(*h.repository, h.timings);
        FakeGoogle google;
        SignInView view(*h.repository, model, google.factories());
        view.show();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        // Return on the view starts Google once; the second Return arrives while the view is busy
        // and starts nothing, so the count stays at 1.
        QTest::keyClick(&view, Qt::Key_Return);
        QCOMPARE(google.started, 1);
        QTest::keyClick(&view, Qt::Key_Return);
        QCOMPARE(google.started, 1);
        // Ends the pending wait so the view is idle before it is destroyed.
        google.fail(GoogleSignIn::Failure::cancelled());
        QTRY_VERIFY(!view.isBusy());
    }

    void returningUserAndUpdateBanner()
    {
        RepositoryHarness h(Fixtures::onboarded(), true);
        // Expiring the session removes the account but keeps the stored profile, so the view
        // greets a returning user with the fixture's email.
        h.session->expire();
        QVERIFY(!h.repository->account());
        AppModel model(*h.repository, h.timings);
        SignInView view(*h.repository, model);
        view.show();
        QVERIFY(view.returningLabel()->isVisibleTo(&view));
        QCOMPARE(view.returningLabel()->text(),
                 QStringLiteral("Your session ended. Sign in as ana@example.com to pick up where you left off."));

        QVERIFY(!view.bannerRow()->isVisibleTo(&view));
        // Setting an update on the model shows the banner row at once, and "Later" clears the
        // update and hides the row again.
        model.setUpdate(MacUpdate{QStringLiteral("2.0"), QUrl(QStringLiteral("https://example.com/get"))});
        QVERIFY(view.bannerRow()->isVisibleTo(&view));
        QTest::mouseClick(view.banner()->laterButton(), Qt::LeftButton);
        QCOMPARE(model.update(), std::nullopt);
        QVERIFY(!view.bannerRow()->isVisibleTo(&view));
    }

    // ---- onboarding ------------------------------------------------------------------------

    void defaultTranslationLanguageFollowsTheLocale_data()
    {
        // nb_NO and the C locale fall back to English, while both Chinese locales, traditional and
        // simplified, map to Chinese.
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("language");
        QTest::newRow("de_DE") << QStringLiteral("de_DE") << QStringLiteral("German");
        QTest::newRow("pt_BR") << QStringLiteral("pt_BR") << QStringLiteral("Portuguese");
        QTest::newRow("zh_TW") << QStringLiteral("zh_TW") << QStringLiteral("Chinese");
        QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << QStringLiteral("Chinese");
        QTest::newRow("nb_NO") << QStringLiteral("nb_NO") << QStringLiteral("English");
        QTest::newRow("C") << QStringLiteral("C") << QStringLiteral("English");
        QTest::newRow("ja_JP") << QStringLiteral("ja_JP") << QStringLiteral("Japanese");
    }
    void defaultTranslationLanguageFollowsTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        QCOMPARE(OnboardingView::defaultTranslationLanguage(QLocale(locale)), language);
    }

    void onboardingFieldsTagsAndStart()
    {
        RepositoryHarness h(StoredState{}, true);
        AppModel model(*h.repository, h.timings);
        // The de_DE locale makes the translation picker start on German.
        OnboardingView view(*h.repository, model, {}, nullptr, QLocale(QStringLiteral("de_DE")));
        view.show();
        QCOMPARE(view.translationPicker()->currentText(), QStringLiteral("German"));
        // The picker lists every translation language, one entry each.
        QCOMPARE(view.translationPicker()->count(), translationLanguages().size());
        QVERIFY(!view.startButton()->isEnabled());
        QCOMPARE(view.footnote()->text(), QStringLiteral("Add at least one language to start."));

        // " , ," splits into blank entries only, so start stays disabled and Return does not
        // complete setup.
        QTest::keyClicks(view.languagesField()->lineEdit(), QStringLiteral(" , ,"));
        QVERIFY(!view.startButton()->isEnabled());
        QTest::keyClick(view.languagesField()->lineEdit(), Qt::Key_Return);
        QVERIFY(!h.repository->state().profile.setupCompleted);

        view.languagesField()->lineEdit()->clear();
        QTest::keyClicks(view.languagesField()->lineEdit(), QStringLiteral("Spanish"));
        QVERIFY(view.startButton()->isEnabled());
        QCOMPARE(view.footnote()->text(), QStringLiteral("You can change all of this later in Settings."));

        // A tag click sets the field; a second click takes the language out again.
        QTest::mouseClick(view.languageTags()->chip(QStringLiteral("Japanese")), Qt::LeftButton);
        QCOMPARE(view.languagesField()->text(), QStringLiteral("Spanish, Japanese"));
        QVERIFY(view.languageTags()->chip(QStringLiteral("Japanese"))->isSelected());
        QTest::mouseClick(view.languageTags()->chip(QStringLiteral("Japanese")), Qt::LeftButton);
        QCOMPARE(view.languagesField()->text(), QStringLiteral("Spanish"));

        // Typing tells the tags.
        view.languagesField()->lineEdit()->clear();
        // Blank entries are dropped and "spanish" repeats "Spanish" without regard to case, so
        // this text yields exactly two bots, Spanish then Japanese, in the order typed.
        QTest::keyClicks(view.languagesField()->lineEdit(), QStringLiteral("Spanish, , spanish, Japanese "));
        QVERIFY(view.languageTags()->chip(QStringLiteral("Japanese"))->isSelected());
        QTest::mouseClick(view.interestTags()->chip(QStringLiteral("music")), Qt::LeftButton);
        // A name of spaces only is saved as an empty display name.
        QTest::keyClicks(view.nameField()->lineEdit(), QStringLiteral("   "));
        // setCurrentIndex does not emit activated, so the signal is emitted by hand as a user's
        // choice would; index 1 is saved as Portuguese.
        view.translationPicker()->setCurrentIndex(1);
        emit view.translationPicker()->activated(1);

        // Return in the name field completes setup just as the start button does.
        QTest::keyClick(view.nameField()->lineEdit(), Qt::Key_Return);
        const StoredState &state = h.repository->state();
        QVERIFY(state.profile.setupCompleted);
        QCOMPARE(state.profile.displayName, QString());
        QCOMPARE(state.profile.nativeLanguage, QStringLiteral("Portuguese"));
        QCOMPARE(state.profile.interests, QStringList{QStringLiteral("music")});
        QCOMPARE(state.bots.size(), 2);
        QCOMPARE(state.bots[0].targetLanguage, QStringLiteral("Spanish"));
        QCOMPARE(state.bots[1].targetLanguage, QStringLiteral("Japanese"));
    }

    void onboardingPageEndsAtItsLastLine_data()
    {
        QTest::addColumn<QSize>("window");
        // The smallest size matches the messenger's minimum window size of 860×600.
        QTest::newRow("minimum") << QSize(860, 600);
        QTest::newRow("wider and taller") << QSize(1280, 800);
        QTest::newRow("full screen") << QSize(1920, 1080);
    }
    void onboardingPageEndsAtItsLastLine()
    {
        QFETCH(QSize, window);
        RepositoryHarness h(StoredState{}, true);
        AppModel model(*h.repository, h.timings);
        RootView root(*h.repository, model);
        root.resize(window);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        auto *onboarding = qobject_cast<OnboardingView *>(root.screen());
        QVERIFY(onboarding);
        auto *area = onboarding->findChild<QScrollArea *>();
        auto *version = onboarding->findChild<VersionLabel *>();
        QVERIFY(area && version);
        // The short wait lets the layout settle at the new size before anything is measured.
        QTest::qWait(20);
        QCOMPARE(root.size(), window);
        QScrollBar *bar = area->verticalScrollBar();
        // Scrolls to the end; processEvents applies the move before the mapping below.
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        // Scrolled to the end, the version line and the page's bottom margin close the view.
        const int versionBottom = version->mapTo(area->viewport(), QPoint(0, version->height())).y();
        const int below = area->viewport()->height() - versionBottom;
        QVERIFY2(below >= 0, qPrintable(QString::number(below)));
        // The 30 px bottom margin can only be measured when the page scrolls; when it fits, the
        // viewport may leave more room below the label.
        if (bar->maximum() > 0)
            QVERIFY2(qAbs(below - 30) <= 1,
                     qPrintable(QStringLiteral("%1 px of page below the version line, scroll range %2")
                                    .arg(below)
                                    .arg(bar->maximum())));
        QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
        // Spaces in the data tag become dashes in the file name, so "wider and taller" becomes
        // "screens-onboarding-end-wider-and-taller.png".
        root.grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/screens-onboarding-end-%1.png")
                             .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
        // The page is as tall as its content, not taller.
        QVERIFY(area->widget()->height() <= qMax(area->viewport()->height(),
                                                 version->mapTo(area->widget(), QPoint(0, version->height())).y() + 31));
    }

    void onboardingBannerIsTheFirstItem()
    {
        RepositoryHarness h(StoredState{}, true);
        AppModel model(*h.repository, h.timings);
        // The update is set before the view is built, so the banner has to exist from the start.
        model.setUpdate(MacUpdate{QStringLiteral("2.0"), QUrl(QStringLiteral("https://example.com/get"))});
        OnboardingView view(*h.repository, model);
        view.show();
        QVERIFY(view.banner());
        view.banner()->laterButton()->click();
        QCOMPARE(model.update(), std::nullopt);
        // banner() returns null after "Later", possibly only after an event-loop turn, so this
        // polls.
        QTRY_VERIFY(!view.banner());
    }

    void screenshots()
    {
        // Both themes are captured, and init's light theme is set again after the loop.
        for (const bool dark : {false, true}) {
            Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
            const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
            {
                RepositoryHarness h(Fixtures::onboarded(), true);
                h.session->expire();
                AppModel model(*h.repository, h.timings);
                FakeGoogle google;
                SignInView view(*h.repository, model, google.factories());
                // Starting Google first captures the busy, waiting-for-browser state in the first
                // shot.
                view.continueWithGoogle();
                saveShot(&view, QStringLiteral("screens-signin") + suffix);
                // The refusal then fills the problem sentence for the second sign-in shot and for
                // the review sheet's shot.
                google.fail(GoogleSignIn::Failure::refused(QStringLiteral("Google sign-in didn't finish. Try again.")));
                QTRY_VERIFY(!view.isBusy());
                view.openReviewSheet();
                QTest::keyClicks(view.reviewCodeField(), QStringLiteral("ABC"));
                QTest::qWait(50);
                view.reviewSheet()->grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/screens-reviewsheet") + suffix +
                                                QStringLiteral(".png"));
                saveShot(&view, QStringLiteral("screens-signin-problem") + suffix);
                // Closes the sheet before the view and harness go at the end of the scope.
                view.reviewSheet()->reject();
            }
            {
                RepositoryHarness h(StoredState{}, true);
                AppModel model(*h.repository, h.timings);
                // The zh_TW locale makes the picker show Chinese in the onboarding shot.
                OnboardingView view(*h.repository, model, {}, nullptr, QLocale(QStringLiteral("zh_TW")));
                type(view.nameField()->lineEdit(), QStringLiteral("安娜"));
                type(view.languagesField()->lineEdit(), QStringLiteral("Spanish, 日本語"));
                saveShot(&view, QStringLiteral("screens-onboarding") + suffix);
            }
        }
        Theme::instance()->setChoice(ThemeChoice::light);
    }
};

VERBLY_TEST_MAIN(ScreensTest)
#include "tst_screens.moc"
