// The application controller: the first window at start, the tray badge, notification cards,
// the tray's settings command, the overlays' lookups, quitting and the hand-over of a later start.
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Fixtures.h"
#include "Screens/GoogleSignIn.h"
#include "Notifications/NotificationCoordinator.h"
#include "ShellHarness.h"
#include "Shell/AppDelegate.h"
#include "UiState/AppModel.h"
#include "Screens/MainView.h"
#include "Shell/ChatWindowController.h"
#include "Shell/StatusItemController.h"
#include "Screens/RootView.h"
#include "Screens/SignInView.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsConversationsSection.h"
#include "Theme/SecondaryButton.h"
#include "Settings/SettingsView.h"
#include "Settings/SwitchRow.h"
#include "StatePayload.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace std::chrono_literals;

namespace {

// Builds a message with the assistant role, that is a contact's reply; the badge test counts three
// of these as unread before any conversation has been opened.
ChatMessage reply(const QString &id, const QString &botId, const QString &text, qint64 at)
{
    return message(id, botId, text, at, MessageRole::assistant);
}

// The window controller's top-level window; the tests read its visibility as whether the program
// showed itself.
QWidget *mainWindow(AppController &c)
{
    return c.windowController()->window();
}

// Shows the word tooltip at once (with a gloss), as pointing at a word does.
void showTooltip()
{
    // A static object, so every call passes the same owner and it outlives each test that uses it.
    static QObject owner;
    WordHoverCoordinator *hover = WordHoverCoordinator::instance();
    // Hiding first means a tooltip left visible by an earlier call cannot satisfy the wait below
    // on its own.
    hover->hide();
    hover->show(&owner, QStringLiteral("0"), QStringLiteral("m-1"), QStringLiteral("hola"), QStringLiteral("hello"),
                QStringLiteral("Spanish"), QRectF(100, 100, 40, 20));
    // QVERIFY in a void helper returns only from the helper when it fails; the failure is recorded
    // and the calling test goes on to its next line.
    QVERIFY(QTest::qWaitFor([hover] { return hover->isTooltipVisible(); }));
}

} // namespace

// Each slot builds its own ShellHarness, so nothing carries over between slots except process-wide
// singletons such as the word-hover and selection-translation coordinators.
class AppControllerTest : public QObject {
    Q_OBJECT
private slots:
    // The rows combine a login start, a signed-in account, completed setup and when a tray host
    // appears; the last column is whether the main window ends up shown.
    void decidesTheFirstWindow_data()
    {
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("setUp");
        QTest::addColumn<int>("trayAfter"); // ms; 0 = at once, -1 = never
        QTest::addColumn<bool>("shown");
        QTest::newRow("normal start") << false << true << true << 0 << true;
        // The one case that stays hidden at once: a login start with an account, finished setup
        // and a tray to live in.
        QTest::newRow("login, account, set up, tray") << true << true << true << 0 << false;
        QTest::newRow("login, signed out") << true << false << true << 0 << true;
        QTest::newRow("login, setup incomplete") << true << true << false << 0 << true;
        // No tray host ever appears, so the window is shown once the 250 ms tray wait set below
        // runs out.
        QTest::newRow("login, no tray host: shown after the wait") << true << true << true << -1 << true;
        // The tray appears after 20 ms, inside the 250 ms wait, so the window stays hidden.
        QTest::newRow("login, tray host a moment late") << true << true << true << 20 << false;
    }
    void decidesTheFirstWindow()
    {
        QFETCH(bool, atLogin);
        QFETCH(bool, signedIn);
        QFETCH(bool, setUp);
        QFETCH(int, trayAfter);
        QFETCH(bool, shown);
        ShellHarness h;
        StoredState state = onboarded({contact(QStringLiteral("a"))});
        state.profile.setupCompleted = setUp;
        h.writeState(state);
        // Bounds how long a login start waits for a tray host; the 3000 ms limit on the decision
        // below covers it.
        h.options.timings.trayWait = std::chrono::milliseconds(250);
        // Only the rows with 0 have a tray from the start; -1 never gets one, and 20 gets one from
        // the timer below.
        h.trayAvailable = trayAfter == 0;
        if (trayAfter > 0)
            QTimer::singleShot(trayAfter, [&h] { h.trayAvailable = true; });
        AppController &c = h.make(signedIn);
        // Set up before start so that a decision emitted during start itself is also caught.
        QSignalSpy decided(&c, &AppController::firstWindowDecided);
        c.start(atLogin);
        // Exactly one decision is emitted, at the latest after the tray wait.
        QTRY_COMPARE_WITH_TIMEOUT(decided.size(), 1, 3000);
        // The signal's argument says whether the window was shown, and it must agree with the
        // window's actual visibility.
        QCOMPARE(decided.first().first().toBool(), shown);
        QCOMPARE(mainWindow(c)->isVisible(), shown);
        if (shown)
            QCOMPARE(c.model().selectedBotId(), std::optional<QString>(QStringLiteral("a")));
        // The tray, the timers and the start-up work are there either way.
        QVERIFY(c.statusItem());
        if (signedIn)
            QTRY_VERIFY(!h.service.requests("GET", QStringLiteral("/v1/account")).isEmpty());
    }

    // Three unread replies, one from a and two from b, give a starting total of 3.
    void theBadgeFollowsTheUnreadTotal()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"))},
                               {reply(QStringLiteral("m1"), QStringLiteral("a"), QStringLiteral("Hola"), 1000),
                                reply(QStringLiteral("m2"), QStringLiteral("b"), QStringLiteral("Hej"), 2000),
                                reply(QStringLiteral("m3"), QStringLiteral("b"), QStringLiteral("Då"), 3000)}));
        AppController &c = h.make(false);
        c.start(false);
        QCOMPARE(c.statusItem()->unread(), 3);
        QSignalSpy badge(c.statusItem(), &StatusItemController::unreadSet);
        // Two changes with the same total: no new badge.
        c.repository().setTheme(ThemeChoice::dark);
        c.repository().setTheme(ThemeChoice::light);
        QCOMPARE(badge.size(), 0);
        // Opening b reads its two replies: 3 − 2 = 1, sent as one badge update.
        c.repository().openConversation(QStringLiteral("b"));
        QCOMPARE(badge.size(), 1);
        QCOMPARE(badge.first().first().toInt(), 1);
    }

    void badgeTexts_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        // Zero and negative counts give no badge text.
        QTest::newRow("0") << 0 << "";
        QTest::newRow("-1") << -1 << "";
        QTest::newRow("1") << 1 << "1";
        QTest::newRow("12") << 12 << "12";
        QTest::newRow("99") << 99 << "99";
        // Counts above 99 are capped: 120 reads "99+", while 99 still reads "99".
        QTest::newRow("120") << 120 << "99+";
    }
    void badgeTexts()
    {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(StatusItemController::badgeText(count), text);
        // A plain icon for no badge, a different one with a badge.
        const QImage plain = StatusItemController::iconPixmap(0).toImage();
        QCOMPARE(StatusItemController::iconPixmap(count).toImage() == plain, text.isEmpty());
    }

    void trayMenuHasItsCommands()
    {
        ShellHarness h;
        AppController &c = h.make(false);
        c.start(false);
        QStringList texts;
        QString quitKey;
        // Separators are recorded as "-"; the text of an action that has a shortcut is kept as the
        // quit key.
        for (QAction *action : c.statusItem()->menu()->actions()) {
            texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            if (!action->shortcut().isEmpty())
                quitKey = action->shortcut().toString();
        }
        // The menu order: open, settings, a separator, then quit.
        QCOMPARE(texts, (QStringList{QStringLiteral("Open Verbly"), QStringLiteral("Settings\u2026"),
                                     QStringLiteral("-"), QStringLiteral("Quit Verbly")}));
        QCOMPARE(quitKey, QStringLiteral("Ctrl+Q"));
        QCOMPARE(c.statusItem()->trayIcon()->toolTip(), QStringLiteral("Verbly"));
    }

    void notifiesWithAFilledCard()
    {
        ShellHarness h;
        // The two-word name gives the card's initials "LG".
        BotProfile lucia = contact(QStringLiteral("a"), QStringLiteral("Lucía Gómez"));
        lucia.accent = QStringLiteral("#FF8800");
        BotProfile any = contact(QStringLiteral("b"), QStringLiteral("Sam"), anyLanguage);
        // A speaking value of only spaces; Sam's card below must still read "Any language · A1".
        any.speaking = QStringLiteral("  ");
        StoredState state = onboarded({lucia, any});
        LanguageSettings spanish;
        spanish.language = QStringLiteral("Spanish");
        spanish.level = CefrLevel::b1;
        // The profile's B1 level for Spanish is what makes Lucía's subtitle "Spanish · B1".
        state.profile.languages = {spanish};
        h.writeState(state);
        // A fixed clock, so the card's creation time is exactly 1700000000000 ms.
        h.options.clock = [] { return qint64(1700000000000); };
        // The cards stay through the whole test; how long is the timings' card duration.
        h.options.timings.cardDuration = std::chrono::seconds(60);
        AppController &c = h.make(false);
        c.start(false);
        // With the window hidden, replies raise cards.
        mainWindow(c)->hide();

        // A notification with no messages raises no card.
        c.notify(lucia, {});
        QVERIFY(!c.existingNotifications());

        const QList<ChatMessage> three{reply(QStringLiteral("m1"), QStringLiteral("a"), QStringLiteral("uno"), 1),
                                       reply(QStringLiteral("m2"), QStringLiteral("a"), QStringLiteral("dos"), 2),
                                       reply(QStringLiteral("m3"), QStringLiteral("a"), QStringLiteral("tres"), 3)};
        // For three replies the body is the last one ("tres") and the hint counts all three.
        c.notify(lucia, three);
        NotificationPayload card = c.notifications().activePayloads().first();
        QCOMPARE(card.botID, QStringLiteral("a"));
        QCOMPARE(card.title, QStringLiteral("Lucía Gómez"));
        QCOMPARE(card.initials, QStringLiteral("LG"));
        QCOMPARE(card.subtitle, QStringLiteral("Spanish \u00B7 B1"));
        QCOMPARE(card.body, QStringLiteral("tres"));
        QCOMPARE(card.hint, std::optional<QString>(QStringLiteral("3 new messages")));
        QCOMPARE(card.accentHex, QStringLiteral("#FF8800"));
        // The card's duration is given in seconds: the 60 s set above, not the default 9 s checked
        // on the next line.
        QCOMPARE(card.duration, 60.0);
        QCOMPARE(Timings{}.cardDuration, std::chrono::seconds(9));
        QCOMPARE(card.createdAt.toMSecsSinceEpoch(), qint64(1700000000000));
        QVERIFY(!card.id.isNull());

        c.notify(any, {reply(QStringLiteral("m4"), QStringLiteral("b"), QStringLiteral("hi"), 4)});
        // first() now gives Sam's card, so the newest card comes first in the list.
        card = c.notifications().activePayloads().first();
        QCOMPARE(card.subtitle, QStringLiteral("Any language \u00B7 A1"));
        // A single message gets no "new messages" hint.
        QCOMPARE(card.hint, std::nullopt);

        // The window in front of the user: no card.
        c.showAppWindowAndFocus();
        QVERIFY(QTest::qWaitForWindowActive(mainWindow(c)));
        c.notify(lucia, three);
        // Still two cards: with the window active in front, the third notify adds none.
        QCOMPARE(c.notifications().activePayloads().size(), 2);
    }

    void aCardClickOpensItsConversation()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"))}));
        AppController &c = h.make(true);
        c.start(false);
        // Hidden with the settings sheet open, to check that opening a card clears that sheet.
        mainWindow(c)->hide();
        c.model().setSheet(AppModel::Sheet::settings());
        c.notify(contact(QStringLiteral("b")), {reply(QStringLiteral("m"), QStringLiteral("b"), QStringLiteral("x"), 1)});
        // Opens the card by its id, as a click on it does.
        c.notifications().openNotification(c.notifications().activePayloads().first().id);
        // The conversation opens once the card has faded out.
        QTRY_COMPARE(c.model().selectedBotId(), std::optional<QString>(QStringLiteral("b")));
        QVERIFY(mainWindow(c)->isVisible());
        // The settings sheet that was open before is gone once the conversation shows.
        QCOMPARE(c.model().sheet(), std::nullopt);
    }

    void settingsOpenOnlyForASetUpAccount_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("setUp");
        QTest::addColumn<bool>("sheet");
        // Signed out, the window comes forward but no settings sheet opens.
        QTest::newRow("signed out") << false << true << false;
        // Signed in but not set up: no sheet either.
        QTest::newRow("before onboarding") << true << false << false;
        QTest::newRow("set up") << true << true << true;
    }
    void settingsOpenOnlyForASetUpAccount()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, setUp);
        QFETCH(bool, sheet);
        ShellHarness h;
        StoredState state = onboarded({contact(QStringLiteral("a"))});
        state.profile.setupCompleted = setUp;
        h.writeState(state);
        AppController &c = h.make(signedIn);
        c.start(false);
        mainWindow(c)->hide();
        c.openSettings();
        // openSettings brings the window forward in every row; only a set-up account gets the
        // sheet.
        QVERIFY(mainWindow(c)->isVisible());
        QCOMPARE(c.model().sheet().has_value(), sheet);
    }

    // Deletes the selected contact while its contact sheet is open; closing the sheet must then
    // select the remaining contact, b.
    void closingASheetFocusesTheMostRelevantChat()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"))}));
        AppController &c = h.make(true);
        c.start(false);
        // The main view, which hosts the sheets, is on screen.
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        // The order matters: a is selected and its sheet opened before it is deleted, and the
        // selection is only repaired when the sheet closes.
        c.model().setSelectedBotId(QStringLiteral("a"));
        c.model().setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        c.repository().deleteBot(QStringLiteral("a"));
        c.model().setSheet(std::nullopt);
        QCOMPARE(c.model().selectedBotId(), std::optional<QString>(QStringLiteral("b")));
    }

    // A start whose keyring is locked (its prompt up, then dismissed), as the program wires it: the
    // main view shows the account while the keyring is asked; once it answers locked, the sign-in
    // screen says so with the account's e-mail; once unlocked, the window brought forward shows the
    // main view again, without a sign-in.
    void aLockedKeyringAtTheStartKeepsTheAccountUntilItIsUnlocked()
    {
        ShellHarness h;
        // An hour, so the answer limit cannot cut short the prompt held below.
        h.options.timings.keyringAnswerLimit = 1h;
        h.credentials->onItsOwnThread = true;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        // The first controller signs in; resetting it writes the token to the keyring on the way
        // out.
        h.make(true);
        QVERIFY(h.controller->repository().flush());
        h.controller.reset(); // the token stored on the way out
        QVERIFY(h.credentials->secret);

        // From here the keyring reports itself locked, and its answer is held back until release.
        h.credentials->locked = true;
        h.credentials->hold(); // the unlock prompt is up
        AppController &c = h.make(false);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        // One request waiting on the keyring is the unlock prompt being up.
        QTRY_COMPARE(h.credentials->waiting(), 1);
        // The account comes from the stored state while the keyring is still being asked, and
        // nothing has been sent to the service yet.
        QVERIFY(c.repository().account());
        QVERIFY(h.service.requests().isEmpty());

        // The prompt dismissed: the keyring answers locked, and the sign-in screen replaces the
        // main view.
        h.credentials->release(); // dismissed
        SignInView *signIn = nullptr;
        QTRY_VERIFY((signIn = c.windowController()->rootView()->findChild<SignInView *>()));
        QTRY_COMPARE(signIn->returningLabel()->text(),
                     QStringLiteral("Your keyring is locked. Unlock it to pick up where you left off as %1, or sign "
                                    "in again.")
                         .arg(ShellHarness::email));
        QVERIFY(signIn->returningLabel()->isVisibleTo(signIn));

        // Unlocked now; bringing the window forward asks the keyring again and returns to the main
        // view.
        h.credentials->locked = false;
        c.showAppWindowAndFocus();
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        QTRY_VERIFY(!c.windowController()->rootView()->findChild<SignInView *>());
        QCOMPARE(c.repository().account()->email, ShellHarness::email);
        // Once the token is read, the account's state is downloaded.
        QTRY_VERIFY(!h.service.requests("GET", QStringLiteral("/v1/state")).isEmpty());
    }

    // A sign-out from the settings sheet while the service cannot confirm an earlier version's keyring
    // item: the sheet goes, the notice says the sign-out did not happen, and the account stays with
    // everything it holds.
    void aSignOutWithoutItsTokenIsToldAndForgetsNothing()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.make(true);
        QVERIFY(h.controller->repository().flush());
        h.controller.reset();
        // Replaces the stored secret with a bare token from the fake service, standing for an
        // earlier version's item.
        h.credentials->secret = h.service.signIn(ShellHarness::email); // an earlier version's bare item
        FakeService::Answer unavailable(503, "{}");
        // Twenty 503 answers for the account check, so the service cannot confirm the token during
        // the sign-out.
        h.service.script("GET", QStringLiteral("/v1/account"), QList<FakeService::Answer>(20, unavailable));
        AppController &c = h.make(false);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        QVERIFY(c.repository().account());

        c.openSettings();
        SettingsView *settings = nullptr;
        QTRY_VERIFY((settings = c.windowController()->window()->findChild<SettingsView *>()));
        QTRY_VERIFY(settings->account());
        QTest::mouseClick(settings->account()->signOutButton(), Qt::LeftButton);
        ConfirmationDialog *alert = nullptr;
        QTRY_VERIFY((alert = settings->findChild<ConfirmationDialog *>()));
        // Return accepts the confirmation, starting the sign-out.
        QTest::keyClick(alert, Qt::Key_Return);
        // The notice shows the sign-out-failed sentence instead of signing out.
        QTRY_COMPARE(c.model().notice(), std::optional<QString>(ChatRepository::signOutFailedSentence()));
        // The account, its contact and the keyring secret all remain.
        QVERIFY(c.repository().account());
        QVERIFY(c.windowController()->rootView()->findChild<MainView *>());
        QVERIFY(c.repository().state().bot(QStringLiteral("a")));
        QVERIFY(h.credentials->secret);
    }

    void wordHoverFollowsEveryPublishedState()
    {
        ShellHarness h;
        StoredState state = onboarded({contact(QStringLiteral("a"))});
        // Stored with word translations off.
        state.wordTranslations = false;
        h.writeState(state);
        AppController &c = h.make(true);
        // Turned on before start, so the check after start shows that start applies the stored
        // value.
        WordHoverCoordinator::instance()->setEnabled(true);
        c.start(false);
        QVERIFY(!WordHoverCoordinator::instance()->isEnabled());
        // Start installs the lookup handler used by the tooltip.
        QVERIFY(WordHoverCoordinator::instance()->lookupHandler());
        WordHoverCoordinator *hover = WordHoverCoordinator::instance();
        c.repository().setWordTranslations(true);
        QVERIFY(hover->isEnabled());

        // A state synchronised from another computer turns it off and hides the tooltip on screen.
        showTooltip();
        StoredState elsewhere = c.repository().state();
        elsewhere.wordTranslations = false;
        // The service now holds a state with the switch off, and a refresh downloads it.
        h.service.putState(h.email, accountPayload(elsewhere).bytes);
        QVERIFY(awaitTask(c.repository().refresh()).succeeded());
        QVERIFY(!c.repository().state().wordTranslations);
        QVERIFY(!hover->isEnabled());
        QVERIFY(!hover->isTooltipVisible());

        // Sign-out publishes the signed-out state, whose switch is on.
        awaitTask(c.repository().signOut());
        QVERIFY(hover->isEnabled());

        // Signing in again brings the account's state back, switch off included.
        h.service.addReviewCode(QStringLiteral("R-ana"), h.email, QStringLiteral("Ana"));
        // Shown again so the sign-in can be seen to hide it.
        showTooltip();
        QVERIFY(awaitTask(c.repository().signInWithReviewCode(QStringLiteral("R-ana"))).succeeded());
        QVERIFY(!c.repository().state().wordTranslations);
        QVERIFY(!hover->isEnabled());
        QVERIFY(!hover->isTooltipVisible());
    }

    // The settings' switch reaches the tooltip through the published state.
    void settingsWordSwitchDrivesTheHover()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        WordHoverCoordinator *hover = WordHoverCoordinator::instance();
        QVERIFY(hover->isEnabled());
        c.model().setSheet(AppModel::Sheet::settings());
        // A settings view built directly on the controller's repository and model; reject at the
        // end closes it.
        SettingsView settings(&c.repository(), &c.model());
        settings.open();
        SwitchRow *words = settings.conversations()->wordsRow();
        QVERIFY(words->isOn());

        showTooltip();
        // Clicking the switch turns the setting off in the state, the hover off and the tooltip
        // away.
        QTest::mouseClick(words->switchButton(), Qt::LeftButton);
        QVERIFY(!c.repository().state().wordTranslations);
        QVERIFY(!hover->isEnabled());
        QVERIFY(!hover->isTooltipVisible());

        // A state published elsewhere turns it back on, and the switch follows.
        c.repository().setWordTranslations(true);
        QVERIFY(hover->isEnabled());
        // The switch follows the published state asynchronously, hence the waiting check.
        QTRY_VERIFY(words->isOn());
        QTest::mouseClick(words->switchButton(), Qt::LeftButton);
        QVERIFY(!hover->isEnabled());
        settings.reject();
    }

    void lookupsFailAsUnavailableOnceTheControllerIsGone()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.make(false).start(false);
        // The handlers are copied while the controller lives, then called after it is destroyed.
        const auto lookup = WordHoverCoordinator::instance()->lookupHandler();
        const auto translate = SelectionTranslationCoordinator::instance()->translateHandler();
        QVERIFY(lookup && translate);
        h.controller.reset();
        // Each call must finish with a FreeTranslatorException whose error is unavailable; any
        // other outcome fails.
        for (auto outcome : {awaitTask(lookup(QStringLiteral("m"), QStringLiteral("hola"), QStringLiteral("Spanish"))),
                             awaitTask(translate(QStringLiteral("hola"), QStringLiteral("Spanish")))}) {
            QVERIFY(outcome.finished);
            QVERIFY(outcome.error);
            try {
                std::rethrow_exception(outcome.error);
            } catch (const FreeTranslatorException &e) {
                QCOMPARE(e.error(), FreeTranslatorError::unavailable);
            } catch (...) {
                QFAIL("another error");
            }
        }
    }

    void quitsNormallyWhenStartedNormally()
    {
        ShellHarness h;
        AppController &c = h.make(false);
        c.start(false);
        c.quitCompletely();
        // A normal start quits once and runs no service-manager command.
        QCOMPARE(h.quits, 1);
        QVERIFY(h.commands.isEmpty());
    }

    void quitsTheLoginServiceAfterWritingTheState()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        // Started as a login agent: quitting must stop the user service.
        h.options.launchAgent = true;
        AppController &c = h.make(false);
        c.start(false);
        // A pending change that must be written before the stop command runs.
        c.repository().setTheme(ThemeChoice::dark);
        c.quitCompletely();
        QCOMPARE(h.commands.size(), 1);
        QCOMPARE(h.commands[0].program, QStringLiteral("systemctl"));
        QCOMPARE(h.commands[0].arguments, (QStringList{QStringLiteral("--user"), QStringLiteral("--no-block"),
                                                       QStringLiteral("stop"),
                                                       QStringLiteral("app.verbly.agent.service")}));
        // stateFileThen is the state file's contents when the command ran; "DARK" there shows the
        // state was written first.
        QVERIFY(h.commands[0].stateFileThen.contains("\"DARK\""));
        QVERIFY(c.isStopped());
        // systemd ends us with SIGTERM; without it the program quits by itself a little later.
        QCOMPARE(h.quits, 0);
        QTRY_COMPARE(h.quits, 1);
    }

    void quitsNormallyWhenTheServiceManagerFails()
    {
        ShellHarness h;
        h.options.launchAgent = true;
        // The service-manager command fails, so the program quits by itself at once instead of
        // waiting.
        h.commandSucceeds = false;
        AppController &c = h.make(false);
        c.start(false);
        c.quitCompletely();
        QCOMPARE(h.commands.size(), 1);
        QCOMPARE(h.quits, 1);
    }

    void stopWritesThePendingState()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        AppController &c = h.make(false);
        c.start(false);
        c.repository().setTheme(ThemeChoice::dark);
        c.stop();
        QFile file(h.statePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // stop wrote the pending theme change to the state file.
        QVERIFY(file.readAll().contains("\"DARK\""));
        c.stop(); // a second stop does nothing
    }

    // A slow line: every state answer trickles in, so one synchronisation spans about three
    // refresh intervals. The refreshes that come meanwhile join the one synchronisation waiting
    // for its turn instead of queueing one each, and a sign-out after ten of them runs after the
    // synchronisation under way: within about two synchronisation times, no further download.
    void refreshesOnASlowLineDoNotHoldUpASignOut()
    {
        using Clock = TestHttpServer::Clock;
        ShellHarness h;
        // Room for the account checks on a loaded machine; the refresh every 100 ms.
        h.options.timings = Timings{}.scaled(0.05);
        h.options.timings.refreshInterval = 100ms;
        h.options.timings.nudgeInterval = 1h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        // {"unchanged":true,"updatedAt":<13 digits>}: 44 bytes, about 350 ms.
        h.service.trickleAnswers("GET", QStringLiteral("/v1/state"), 1, 8ms);
        AppController &c = h.make(true);
        c.start(false);
        // The first synchronisation (the download at start, then the upload) brings the stamp.
        QTRY_VERIFY_WITH_TIMEOUT(!h.service.requests("PUT", QStringLiteral("/v1/state")).isEmpty(), 20000);
        // The account checks counted so far are the baseline for the ten more that are awaited
        // next.
        const qsizetype accountChecks = h.service.requests("GET", QStringLiteral("/v1/account")).size();
        // At least ten further account checks and three state downloads before the sign-out
        // starts.
        QTRY_VERIFY_WITH_TIMEOUT(
            h.service.requests("GET", QStringLiteral("/v1/account")).size() >= accountChecks + 10 &&
                h.service.requests("GET", QStringLiteral("/v1/state")).size() >= 3,
            20000);

        // One synchronisation time: the longest gap between two downloads, which run back to back.
        const QList<TestHttpServer::Request> before = h.service.requests("GET", QStringLiteral("/v1/state"));
        Clock::duration oneSync{};
        // The largest gap between the arrivals of consecutive downloads, taken as one
        // synchronisation time.
        for (qsizetype i = 1; i < before.size(); ++i)
            oneSync = std::max(oneSync, before.at(i).arrivedAt - before.at(i - 1).arrivedAt);
        // With the trickle, one download takes about 350 ms, so the gap must be at least 200 ms.
        QVERIFY(oneSync >= 200ms);

        const Clock::time_point signOutAt = Clock::now();
        // Started without blocking, so the time it takes can be measured while the event loop
        // turns.
        const auto signingOut = startTask(c.repository().signOut());
        QTRY_VERIFY_WITH_TIMEOUT(signingOut->finished, 60000);
        const Clock::duration took = Clock::now() - signOutAt;
        QVERIFY(!c.repository().account());
        qsizetype downloadsSince = 0;
        // Counts the downloads that arrived at or after the moment of the sign-out.
        for (const TestHttpServer::Request &request : h.service.requests("GET", QStringLiteral("/v1/state")))
            downloadsSince += request.arrivedAt >= signOutAt ? 1 : 0;
        // The one under way may have been sent without having arrived yet.
        QVERIFY2(downloadsSince <= 1, qPrintable(QString::number(downloadsSince)));
        // The sign-out must finish within 2.5 synchronisation times: with a 360 ms synchronisation
        // that allows 900 ms.
        QVERIFY2(took <= oneSync * 5 / 2,
                 qPrintable(QStringLiteral("sign-out took %1 ms, one synchronisation %2 ms")
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
                                .arg(std::chrono::duration_cast<std::chrono::milliseconds>(oneSync).count())));
    }

    void routesWhatALaterStartHandsOver_data()
    {
        // A redirect on the sign-in scheme with the path the handler below accepts.
        const QString redirect = GoogleSignIn::scheme() + QStringLiteral(":/oauthredirect?code=1&state=s");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("offered"); // what reached the sign-in
        QTest::addColumn<bool>("forward");
        QTest::newRow("bare") << QStringList{} << QStringList{} << true;
        QTest::newRow("sign-in redirect") << QStringList{redirect} << QStringList{redirect} << true;
        // A URL on another scheme is not offered to the sign-in and does not bring the window
        // forward.
        QTest::newRow("other URL") << QStringList{QStringLiteral("https://example.com/")} << QStringList{} << false;
        QTest::newRow("file and option") << QStringList{QStringLiteral("/etc/passwd"), QStringLiteral("--reverse")}
                                         << QStringList{} << false;
        QTest::newRow("two URLs, second is the redirect")
            << QStringList{QStringLiteral("mailto:x@example.com"), redirect} << QStringList{redirect} << true;
        QTest::newRow("first redirect taken, the rest not looked at")
            << QStringList{redirect, redirect + QStringLiteral("2")} << QStringList{redirect} << true;
        // A URL on the sign-in scheme with another path is offered, refused by the handler, and
        // the window stays hidden.
        QTest::newRow("redirect not awaited")
            << QStringList{GoogleSignIn::scheme() + QStringLiteral(":/other")}
            << QStringList{GoogleSignIn::scheme() + QStringLiteral(":/other")} << false;
    }
    void routesWhatALaterStartHandsOver()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, offered);
        QFETCH(bool, forward);
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.trayAvailable = true;
        AppDelegate delegate(LaunchContext{false, true}, h.options);
        QStringList seen;
        // Records every URL offered and accepts only the redirect path, so the offered and forward
        // columns can differ.
        delegate.setSignInHandler([&seen](const QUrl &url) {
            seen.append(url.toString());
            return url.path() == QLatin1String("/oauthredirect");
        });
        // Signs the fake account in and stores it, so the delegate's own controller starts signed
        // in.
        h.make(true); // signs the fake account in for the delegate's controller to find
        h.controller.reset();
        delegate.applicationDidFinishLaunching();
        AppController *c = delegate.controller();
        QVERIFY(!mainWindow(*c)->isVisible()); // a login start with a tray stays hidden
        // The arguments of a later start are handed to the running program.
        delegate.handleSecondStart(arguments);
        QCOMPARE(seen, offered);
        QCOMPARE(mainWindow(*c)->isVisible(), forward);
        if (forward) {
            QCOMPARE(c->model().selectedBotId(), std::optional<QString>(QStringLiteral("a")));
            // Also when already visible.
            c->model().setSelectedBotId(std::nullopt);
            delegate.handleSecondStart({});
            QCOMPARE(c->model().selectedBotId(), std::optional<QString>(QStringLiteral("a")));
        }
    }

    void theSignInSchemeFollowsTheClientId()
    {
        // The client id's ".apps.googleusercontent.com" suffix is reversed into a scheme in front
        // of its first part.
        QCOMPARE(GoogleSignIn::schemeFor(QStringLiteral("1234-abc.apps.googleusercontent.com")),
                 QStringLiteral("com.googleusercontent.apps.1234-abc"));
        // An id without the apps part gives no scheme.
        QCOMPARE(GoogleSignIn::schemeFor(QStringLiteral("no-apps-part")), QString());
        QVERIFY(GoogleSignIn::scheme().startsWith(QStringLiteral("com.googleusercontent.apps.")));
        // handle refuses a bare redirect here.
        QVERIFY(!GoogleSignIn::instance()->handle(QUrl(GoogleSignIn::scheme() + QStringLiteral(":/oauthredirect"))));
    }

    // Kept last: it runs and ends the application's event loop. A session manager ends the
    // program by sending the application a Quit event; the main window only hides when it is
    // closed, yet the program must end, and stop (the last write) on its way out.
    void aQuitSentToTheApplicationEndsTheProgramWithItsWindowShown()
    {
        ShellHarness h;
        h.writeState(onboarded({contact(QStringLiteral("a"))}));
        h.trayAvailable = true;
        AppDelegate delegate(LaunchContext{false, false}, h.options);
        h.make(true);
        h.controller.reset();
        delegate.applicationDidFinishLaunching();
        AppController *c = delegate.controller();
        c->showAppWindowAndFocus();
        QVERIFY(QTest::qWaitForWindowExposed(mainWindow(*c)));
        // Posted with a zero delay so the Quit event is sent only once exec below is running.
        QTimer::singleShot(0, qApp, [] {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &quit);
        });
        // Only so that a failure ends the test instead of hanging it.
        QTimer::singleShot(std::chrono::seconds(20), qApp, [] { QCoreApplication::exit(99); });
        // exec returns 0 only if the Quit event ended the event loop.
        QCOMPARE(QCoreApplication::exec(), 0);
        // The controller stopped, with its last write, on the way out.
        QVERIFY(c->isStopped());
    }
};

VERBLY_TEST_MAIN(AppControllerTest)
#include "tst_appcontroller.moc"
