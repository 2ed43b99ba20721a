// Saving the state while the disk refuses it, through the program's own wiring: the main view
// tells the user, again whenever the window is shown while it lasts, and the message sent
// meanwhile reaches the state file once the way is clear: by the store's retries, at the
// controller's stop(), and before a quit as the login service hands over to the service
// manager. A quit from the program asks first; the built program ended by a signal says what it
// could not save and ends with a failure status.
#include "Fixtures.h"
#include "CredentialStore.h"
#include "ModelJson.h"
#include "Screens/MainView.h"
#include "Screens/RootView.h"
#include "Screens/SignInView.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsYouSection.h"
#include "Theme/LabeledField.h"
#include "Shell/AppDelegate.h"
#include "Shell/ChatWindowController.h"
#include "Shell/StatusItemController.h"
#include "ShellHarness.h"
#include "Theme/NoticeView.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "UiState/AppModel.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTextLayout>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

#include "AppTestMain.h"

using namespace std::chrono_literals;

namespace {

// The user's messages that the bytes of a state file hold, by text.
QStringList userTexts(const QByteArray &bytes)
{
    QStringList texts;
    JsonResult<StoredState> state = decodeStoredState(bytes);
    if (!state)
        return texts;
    for (const ChatMessage &message : state->messages) {
        if (message.role == MessageRole::user)
            texts.append(message.text);
    }
    return texts;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns once every call queued to the context before now has run: what the state store's
// thread told the repository before a flush returned has then arrived.
bool queuedCallsHaveRun(QObject *context)
{
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(context, [ran] { *ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([ran] { return *ran; }, 5000);
}

// A folder where the state file belongs: no write can replace it, not even root's. The writes
// under way (the start's own) are waited for first, or one of them would put the file back.
void refuseTheStateFile(const ShellHarness &h, ChatRepository &repository)
{
    repository.flush();
    QFile::remove(h.statePath());
    QVERIFY(QDir().mkpath(h.statePath() + QStringLiteral("/inside")));
}

// Only flushes write the state again: the store's own retries wait far longer than any test.
void noWriteRetries(ShellHarness &h)
{
    h.options.timings.stateWriteRetryFirst = std::chrono::hours(1);
    h.options.timings.stateWriteRetryLongest = std::chrono::hours(1);
}

// The warning of the state store once the state file is refused: expected before the file is
// refused, since a write still under way from the start may be the one that meets it.
void expectSavingToFail()
{
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Saving the state failed: .*: Is a directory$")));
}

// Starts the built program offscreen on a support folder and a service; with diskRefuses, under a
// file size limit it inherits (SIGXFSZ ignored), so that no state file can be written. Its error
// output is gathered in errors.
void startProgram(QProcess &program, const QString &support, const QString &service, bool diskRefuses,
                  QByteArray &errors)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VERBLY_API_URL"), service);
    env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), support);
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    program.setProcessEnvironment(env);
    program.setProgram(QStringLiteral(VERBLY_BINARY_PATH));
    if (diskRefuses) {
        program.setChildProcessModifier([] {
            const struct rlimit small {512, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::signal(SIGXFSZ, SIG_IGN);
        });
    }
    QObject::connect(&program, &QProcess::readyReadStandardError, &program,
                     [&program, &errors] { errors += program.readAllStandardError(); });
    program.start();
}

QString saveSentence(const ShellHarness &h)
{
    return QStringLiteral("Couldn't save your changes in the folder %1 (Is a directory). Verbly keeps trying.")
        .arg(h.dir.path());
}

// The texts of the labels of a widget, in order.
QStringList labelTexts(QWidget *widget)
{
    QStringList texts;
    for (QLabel *label : widget->findChildren<QLabel *>())
        texts.append(label->text());
    return texts;
}

// The texts as read: the marks that keep a path on one line are left out.
QStringList readable(QStringList texts)
{
    for (QString &text : texts)
        text.remove(QChar(0x2060)).replace(QChar(0x00A0), u' ');
    return texts;
}

QAction *trayQuit(AppController &c)
{
    for (QAction *action : c.statusItem()->menu()->actions()) {
        if (action->text() == QStringLiteral("Quit Verbly"))
            return action;
    }
    return nullptr;
}

QAbstractButton *buttonTitled(ConfirmationDialog *dialog, const QString &title)
{
    for (QAbstractButton *button : dialog->buttonWidgets()) {
        if (auto *primary = qobject_cast<PrimaryButton *>(button); primary && primary->title() == title)
            return button;
        if (auto *secondary = qobject_cast<SecondaryButton *>(button); secondary && secondary->title() == title)
            return button;
    }
    return nullptr;
}

// Gathers the sentence of every notice capsule at the moment it shows: what the user saw,
// however soon its time was up afterwards.
class NoticeShows : public QObject {
public:
    QStringList texts;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto *notice = qobject_cast<NoticeView *>(watched))
                texts.append(notice->text());
        }
        return false;
    }
};

} // namespace

// Where the quit comes from.
enum class QuitFrom { ctrlQInWindow, ctrlQInSheet, trayQuit };
Q_DECLARE_METATYPE(QuitFrom)
// What the user answers.
enum class Answer { returnKey, escapeKey, quitAnyway };
Q_DECLARE_METATYPE(Answer)
// When the save problem's notice was missed.
enum class Missed { windowInTray, replacedBySentence, onOnboarding };
Q_DECLARE_METATYPE(Missed)

// What the account holds when the user quits anyway.
enum class Held { already, notYet, serviceHangs, behindADownload };
Q_DECLARE_METATYPE(Held)

// How the unsaved message reaches the disk once the way is clear.
enum class Recovery { retryTimer, stop, loginServiceQuit };
Q_DECLARE_METATYPE(Recovery)

class SaveFailureTest : public QObject {
    Q_OBJECT

private slots:
    void aMessageSentWhileSavingFailsIsWrittenLater_data()
    {
        QTest::addColumn<Recovery>("recovery");
        QTest::newRow("retry timer") << Recovery::retryTimer;
        QTest::newRow("the controller's stop") << Recovery::stop;
        QTest::newRow("quit as the login service") << Recovery::loginServiceQuit;
    }
    void aMessageSentWhileSavingFailsIsWrittenLater()
    {
        QFETCH(Recovery, recovery);
        ShellHarness h;
        // Only the way under test may write: the retries wait far longer than the test otherwise.
        if (recovery != Recovery::retryTimer)
            noWriteRetries(h);
        h.options.launchAgent = recovery == Recovery::loginServiceQuit;
        h.options.timings.noticeDuration = 60s;
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        MainView *view = nullptr;
        QTRY_VERIFY((view = c.windowController()->rootView()->findChild<MainView *>()));
        QSignalSpy raised(&c.repository(), &ChatRepository::errorRaised);
        auto sentences = [&] {
            QStringList all;
            for (const QList<QVariant> &arguments : raised)
                all.append(arguments.constFirst().toString());
            return all;
        };

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        const QString text = QStringLiteral("¿Dónde está la estación?");
        c.repository().send(QStringLiteral("a"), text);
        // The contact's answer is one more change that cannot be saved.
        QTRY_COMPARE(c.repository().state().messages.size(), 2);

        const QString expected = QStringLiteral("Couldn't save your changes in the folder %1 (Is a directory). "
                                                "Verbly keeps trying.")
                                     .arg(h.dir.path());
        QTRY_VERIFY(view->notice()->isVisible());
        QCOMPARE(view->notice()->text(), expected);
        QCOMPARE(c.model().notice(), std::optional(expected));
        QVERIFY(!c.repository().flush());
        QVERIFY(queuedCallsHaveRun(&c.repository()));
        QCOMPARE(sentences(), QStringList{expected}); // once for the stretch
        QVERIFY(QFileInfo(h.statePath()).isDir());
        QSignalSpy problemChanged(&c.repository(), &ChatRepository::saveProblemChanged);

        QVERIFY(QDir(h.statePath()).removeRecursively());
        switch (recovery) {
        case Recovery::retryTimer:
            // Within the longest wait between two attempts (scaled down to 300 ms).
            QTRY_COMPARE_WITH_TIMEOUT(userTexts(readFile(h.statePath())), QStringList{text}, 2000);
            c.repository().flush();
            break;
        case Recovery::stop:
            c.stop();
            break;
        case Recovery::loginServiceQuit:
            c.quitCompletely();
            QCOMPARE(h.commands.size(), 1);
            QCOMPARE(userTexts(h.commands.constFirst().stateFileThen), QStringList{text});
            break;
        }
        const JsonResult<StoredState> saved = decodeStoredState(readFile(h.statePath()));
        QVERIFY(saved.ok());
        QCOMPARE(saved.value(), c.repository().state());
        QCOMPARE(userTexts(readFile(h.statePath())), QStringList{text});
        // The good write ends the stretch without a word: told after any sentence it raised.
        QTRY_COMPARE(problemChanged.size(), 1);
        QVERIFY(!c.repository().saveProblem());
        QCOMPARE(sentences(), QStringList{expected});
        QCOMPARE(c.exitStatus(), 0);
    }

    // The whole support folder refuses for a while, the session file as well as the state file,
    // while a message is sent and the contact's reply fails: once the folder takes writes again,
    // both files become current by themselves (the session vouching for the state file on disk)
    // and the program ends with nothing lost.
    void theSessionRefusedWithTheStateIsWrittenAgainByItself()
    {
        ShellHarness h;
        // Nothing but the retries writes once the folder is back: no upload or refresh changes the session.
        h.options.timings.uploadDebounce = 1h;
        h.options.timings.refreshInterval = 1h;
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        QTRY_VERIFY_WITH_TIMEOUT(h.service.stateBytes(ShellHarness::email) && !c.repository().isAccountBusy(), 20000);
        const QString session = h.dir.filePath(QStringLiteral("session.json"));
        QVERIFY(c.repository().flush());

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        QVERIFY(QFile::remove(session));
        QVERIFY(QDir().mkpath(session + QStringLiteral("/inside")));
        h.service.script("POST", QStringLiteral("/v1/reply"), QList<TestHttpServer::Answer>(6, TestHttpServer::Answer(503)));
        const QString text = QStringLiteral("Sin disco y sin respuesta");
        c.repository().send(QStringLiteral("a"), text);
        QTRY_VERIFY(c.repository().typing().isEmpty() && c.repository().saveProblem());
        QVERIFY(!c.repository().flush());

        QVERIFY(QDir(h.statePath()).removeRecursively());
        QVERIFY(QDir(session).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().saveProblem(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(session).isFile() &&
                                     SessionStore(session, h.credentials)
                                         .vouchesForStateFile(StateStore::fingerprintOf(readFile(h.statePath()))),
                                 10000);
        QCOMPARE(userTexts(readFile(h.statePath())), QStringList{text});
        c.stop();
        QCOMPARE(c.exitStatus(), 0);
    }

    // The notice is missed (the window was in the tray, another sentence took its place, the
    // onboarding screen showed no notice), and comes back while saving still fails.
    void theNoticeComesBackWhileSavingFails_data()
    {
        QTest::addColumn<Missed>("missed");
        QTest::newRow("the window was in the tray") << Missed::windowInTray;
        QTest::newRow("another sentence took its place") << Missed::replacedBySentence;
        QTest::newRow("the onboarding screen was on") << Missed::onOnboarding;
    }
    void theNoticeComesBackWhileSavingFails()
    {
        QFETCH(Missed, missed);
        ShellHarness h;
        noWriteRetries(h);
        h.options.timings.noticeDuration = 1s;
        StoredState state = Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))});
        if (missed == Missed::onOnboarding)
            state.profile.setupCompleted = false;
        h.writeState(state);
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(window->isVisible());
        QCOMPARE(RootView::kindFor(c.repository()),
                 missed == Missed::onOnboarding ? RootView::Kind::onboarding : RootView::Kind::main);
        if (missed == Missed::windowInTray)
            window->hide();
        // Every notice in turn ("" for none).
        QStringList notices;
        connect(&c.model(), &AppModel::noticeChanged, this,
                [&] { notices.append(c.model().notice().value_or(QString())); });

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(!c.repository().flush());
        const QString expected = saveSentence(h);
        QTRY_COMPARE(notices.value(0), expected);
        const QString other = QStringLiteral("Verbly is busy right now. Try again in a moment.");
        NoticeShows shows;
        qApp->installEventFilter(&shows);
        switch (missed) {
        case Missed::windowInTray:
            QTRY_COMPARE(notices, (QStringList{expected, QString()}));
            c.showAppWindowAndFocus();
            break;
        case Missed::replacedBySentence:
            c.model().show(other);
            break; // the save problem's notice takes its place back when the other's time is up
        case Missed::onOnboarding:
            QTRY_COMPARE(notices, (QStringList{expected, QString()}));
            c.repository().completeOnboarding(QStringLiteral("Ana"), QStringLiteral("English"),
                                              {QStringLiteral("Spanish")}, {});
            break;
        }
        MainView *view = nullptr;
        QTRY_VERIFY((view = c.windowController()->rootView()->findChild<MainView *>()));
        QTRY_VERIFY(notices.size() >= 3);
        QCOMPARE(notices.mid(0, 3), (QStringList{expected, missed == Missed::replacedBySentence ? other : QString(),
                                                  expected}));
        QVERIFY(window->isVisible());
        // Seen on the screen when it came back (looked at as it showed: its second of time may be
        // up before a busy machine lets the test look again).
        QTRY_VERIFY(shows.texts.contains(expected));

        // Once its time is up, it is not shown again by itself.
        QTRY_COMPARE(notices.size(), 4);
        QCOMPARE(notices.constLast(), QString());
        // Once saving works again, showing the window brings no notice.
        QVERIFY(QDir(h.statePath()).removeRecursively());
        QVERIFY(c.repository().flush());
        QVERIFY(queuedCallsHaveRun(&c.model()));
        c.showAppWindowAndFocus();
        QVERIFY(!c.model().notice());
        QCOMPARE(notices.size(), 4);
    }

    // A sign-out while the disk refuses the signed-out state: the sign-in screen that follows says
    // so, as the main window would, until saving works again.
    void aSignOutWhileSavingFailsIsSaidOnTheSignInScreen()
    {
        ShellHarness h;
        noWriteRetries(h);
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        QCOMPARE(RootView::kindFor(c.repository()), RootView::Kind::main);

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        const auto signedOut = awaitTask(c.repository().signOut());
        QVERIFY(signedOut.finished);
        QVERIFY(!c.repository().flush());
        SignInView *view = nullptr;
        QTRY_VERIFY((view = c.windowController()->rootView()->findChild<SignInView *>()));
        QTRY_VERIFY(view->problemLabel()->isVisibleTo(view));
        QCOMPARE(readable({view->problemLabel()->text()}), QStringList{saveSentence(h)});
        // Nothing of the account is on the screen.
        QVERIFY(c.repository().state().bots.isEmpty());

        QVERIFY(QDir(h.statePath()).removeRecursively());
        QVERIFY(c.repository().flush());
        QTRY_VERIFY(!view->problemLabel()->isVisibleTo(view));
    }

    // Ctrl+Q in the window or in a sheet, or Quit in the tray menu, while changes cannot be
    // saved: the program asks over its window; the default keeps it open, trying. (The account's
    // part of the question is looked at by quittingAnywaySendsTheAccountWhatItLacks.)
    void quittingWhileSavingFailsAsksFirst_data()
    {
        QTest::addColumn<QuitFrom>("from");
        QTest::addColumn<Answer>("answer");
        QTest::newRow("Ctrl+Q in the window, Return") << QuitFrom::ctrlQInWindow << Answer::returnKey;
        QTest::newRow("Ctrl+Q in the settings, Escape") << QuitFrom::ctrlQInSheet << Answer::escapeKey;
        QTest::newRow("tray's Quit with the window in the tray, Return") << QuitFrom::trayQuit << Answer::returnKey;
        QTest::newRow("Ctrl+Q in the window, Quit anyway") << QuitFrom::ctrlQInWindow << Answer::quitAnyway;
        QTest::newRow("tray's Quit, Quit anyway") << QuitFrom::trayQuit << Answer::quitAnyway;
    }
    void quittingWhileSavingFailsAsksFirst()
    {
        QFETCH(QuitFrom, from);
        QFETCH(Answer, answer);
        ShellHarness h;
        h.options.timings.stateWriteRetryFirst = 10ms;
        h.options.timings.stateWriteRetryLongest = 20ms;
        h.options.timings.uploadDebounce = 1h; // the account has not been sent the change
        h.options.timings.finalUploadLimit = 20s;
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        MainView *view = c.windowController()->rootView()->findChild<MainView *>();

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(!c.repository().flush());

        QWidget *target = window;
        switch (from) {
        case QuitFrom::ctrlQInWindow:
            break;
        case QuitFrom::ctrlQInSheet:
            c.model().setSheet(AppModel::Sheet::settings());
            QTRY_VERIFY(view->sheetDialog() && view->sheetDialog()->isVisible());
            target = view->sheetDialog();
            break;
        case QuitFrom::trayQuit:
            window->hide();
            break;
        }
        if (from == QuitFrom::trayQuit) {
            QVERIFY(trayQuit(c));
            trayQuit(c)->trigger();
        } else {
            QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        }

        auto *question = qobject_cast<ConfirmationDialog *>(c.quitQuestion());
        QVERIFY(question);
        QTRY_VERIFY(question->isVisible());
        QVERIFY(window->isVisible()); // the question comes with the window
        QVERIFY(question->isModal());
        QCOMPARE(question->parentWidget()->window(), target);
        QCOMPARE(readable(labelTexts(question)),
                 (QStringList{QStringLiteral("Quit without saving your changes?"),
                              QStringLiteral("Verbly couldn't save your changes in the folder %1 (Is a directory). "
                                             "If you quit now, Verbly first tries to send them to your account; what "
                                             "doesn't reach it, and changes to settings kept on this computer, are "
                                             "lost. While Verbly stays open, it keeps trying.")
                                  .arg(h.dir.path())}));
        QCOMPARE(question->buttonWidgets().size(), 2);
        QAbstractButton *quitAnyway = buttonTitled(question, QStringLiteral("Quit anyway"));
        QVERIFY(quitAnyway);
        QVERIFY(static_cast<SecondaryButton *>(quitAnyway)->isDestructive());
        // The default, which Return presses.
        QVERIFY(qobject_cast<PrimaryButton *>(buttonTitled(question, QStringLiteral("Keep Verbly open"))));
        QCOMPARE(h.quits, 0);
        // A second quit command while it is open brings the same question forward, with its
        // window when that has gone to the tray since.
        QTest::keyClick(question, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(c.quitQuestion(), question);
        QCOMPARE(h.quits, 0);
        window->hide();
        trayQuit(c)->trigger();
        QCOMPARE(c.quitQuestion(), question);
        QVERIFY(window->isVisible());
        QTRY_VERIFY(question->isVisible());
        QCOMPARE(h.quits, 0);

        QPointer<ConfirmationDialog> asked(question);
        switch (answer) {
        case Answer::returnKey:
            QTest::keyClick(question, Qt::Key_Return);
            break;
        case Answer::escapeKey:
            QTest::keyClick(question, Qt::Key_Escape);
            break;
        case Answer::quitAnyway:
            QTest::mouseClick(buttonTitled(question, QStringLiteral("Quit anyway")), Qt::LeftButton);
            break;
        }
        QTRY_VERIFY(!asked);
        QVERIFY(!c.quitQuestion());

        if (answer == Answer::quitAnyway) {
            QTRY_COMPARE(h.quits, 1);
            // The way out says what is lost; the user chose it, so the program ends normally.
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("^Quitting without saving: \\d+ changes? made "
                                                                   "since .+ could not be written to .*/state\\.json "
                                                                   "\\(Is a directory\\); the account on the "
                                                                   "service .+$")));
            c.stop();
            QCOMPARE(c.exitStatus(), 0);
            return;
        }
        // Kept open, and still trying: the state reaches the disk once the way is clear.
        QVERIFY(queuedCallsHaveRun(window));
        QCOMPARE(h.quits, 0);
        QVERIFY(window->isVisible());
        QVERIFY(QDir(h.statePath()).removeRecursively());
        QTRY_VERIFY(readFile(h.statePath()).contains("\"DARK\""));
        // Now nothing is left to lose: the next quit asks nothing.
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(h.quits, 1);
        QVERIFY(!c.quitQuestion());
    }

    // Quit anyway with an account signed in: the question says what the account holds, and the
    // program ends only once the account holds the changes the disk refused (the debounced
    // upload's quiet period not over yet), or once the time limit is up when the service does
    // not answer; the log says which.
    void quittingAnywaySendsTheAccountWhatItLacks_data()
    {
        QTest::addColumn<Held>("held");
        QTest::newRow("the account already holds them") << Held::already;
        QTest::newRow("within the upload's quiet period") << Held::notYet;
        QTest::newRow("the service does not answer the upload") << Held::serviceHangs;
        QTest::newRow("a download under way does not answer") << Held::behindADownload;
    }
    void quittingAnywaySendsTheAccountWhatItLacks()
    {
        QFETCH(Held, held);
        ShellHarness h;
        noWriteRetries(h);
        h.options.timings.finalUploadLimit = held == Held::serviceHangs ? 400ms : held == Held::behindADownload ? 10s : 20s;
        h.options.timings.refreshInterval = 1h; // only the way out uploads
        if (held != Held::already)
            h.options.timings.uploadDebounce = 1h;
        if (held == Held::behindADownload) {
            // A line as slow as a real one may be: a download that gets no answer runs on for a
            // long while before its time is up.
            const Timings real;
            h.options.timings.serviceRequestTimeout = real.serviceRequestTimeout;
            h.options.timings.serviceRequestDeadline = real.serviceRequestDeadline;
            h.options.timings.stateTransferCeiling = real.stateTransferCeiling;
        }
        // What the service held when the program ended; the event loop ends there, and the
        // controller stops.
        std::optional<QByteArray> heldAtQuit;
        h.options.quit = [&h, &heldAtQuit] {
            ++h.quits;
            heldAtQuit = h.service.stateBytes(ShellHarness::email);
            h.controller->stop();
        };
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        // The start's synchronisation has given the service the file's state.
        QTRY_VERIFY_WITH_TIMEOUT(h.service.stateBytes(ShellHarness::email) && !c.repository().isAccountBusy(), 20000);
        QVERIFY(c.repository().flush());
        const QString lastWritten = StateStore::fingerprintOf(readFile(h.statePath()));
        const qint64 stampThen = h.service.stateStamp(ShellHarness::email);

        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        const QString text = QStringLiteral("Mañana voy a la playa");
        c.repository().send(QStringLiteral("a"), text);
        QTRY_COMPARE(c.repository().state().messages.size(), 2); // the contact's answer too
        if (held == Held::already)
            QTRY_VERIFY(h.service.stateBytes(ShellHarness::email)->contains(text.toUtf8()) &&
                        h.service.stateBytes(ShellHarness::email)->contains("Hola") &&
                        !c.repository().isAccountBusy());
        else
            QVERIFY(!h.service.stateBytes(ShellHarness::email)->contains(text.toUtf8()));
        if (held == Held::serviceHangs)
            h.service.script("PUT", QStringLiteral("/v1/state"), {TestHttpServer::Answer::hang()});
        const qsizetype uploads = h.service.requests("PUT", QStringLiteral("/v1/state")).size();
        if (held == Held::behindADownload) {
            // A refresh's download on a line that gives nothing back (it would run to its ceiling).
            const qsizetype downloads = h.service.requests("GET", QStringLiteral("/v1/state")).size();
            h.service.script("GET", QStringLiteral("/v1/state"), {TestHttpServer::Answer::hang()});
            const auto refreshing = startTask(c.repository().refresh());
            QTRY_COMPARE(h.service.requests("GET", QStringLiteral("/v1/state")).size(), downloads + 1);
            QVERIFY(c.repository().isAccountBusy());
        }

        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        auto *question = qobject_cast<ConfirmationDialog *>(c.quitQuestion());
        QVERIFY(question);
        const QString consequence =
            held == Held::already
                ? QStringLiteral("Your account already has your chats, contacts and profile; if you quit now, only "
                                 "changes to settings kept on this computer are lost.")
                : QStringLiteral("If you quit now, Verbly first tries to send them to your account; what doesn't "
                                 "reach it, and changes to settings kept on this computer, are lost.");
        QCOMPARE(readable(labelTexts(question)).value(1),
                 QStringLiteral("Verbly couldn't save your changes in the folder %1 (Is a directory). %2 While "
                                "Verbly stays open, it keeps trying.")
                     .arg(h.dir.path(), consequence));

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(
                QStringLiteral("^Quitting without saving: \\d+ changes? made since .+ could not be written to "
                               ".*/state\\.json \\(Is a directory\\); the account on the service %1$")
                    .arg(held == Held::serviceHangs
                             ? QStringLiteral("does not hold them either")
                             : QStringLiteral("holds them, except settings kept only on this computer"))));
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(buttonTitled(question, QStringLiteral("Quit anyway")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(h.quits, 1, 20000);
        const qint64 waited = clock.elapsed();
        QVERIFY(heldAtQuit);
        switch (held) {
        case Held::already:
            QCOMPARE(h.service.requests("PUT", QStringLiteral("/v1/state")).size(), uploads);
            QVERIFY(heldAtQuit->contains(text.toUtf8()));
            break;
        case Held::notYet:
            QCOMPARE(h.service.requests("PUT", QStringLiteral("/v1/state")).size(), uploads + 1);
            QVERIFY(heldAtQuit->contains(text.toUtf8()));
            break;
        case Held::behindADownload:
            // The download was given up for the upload, which went first, within the limit.
            QCOMPARE(h.service.requests("PUT", QStringLiteral("/v1/state")).size(), uploads + 1);
            QVERIFY(heldAtQuit->contains(text.toUtf8()));
            break;
        case Held::serviceHangs:
            QCOMPARE(h.service.requests("PUT", QStringLiteral("/v1/state")).size(), uploads + 1);
            QVERIFY(!heldAtQuit->contains(text.toUtf8()));
            // Not before the limit, and not long after it.
            QVERIFY2(waited >= 400 && waited < 5000, qPrintable(QString::number(waited)));
            break;
        }
        QVERIFY(c.isStopped());
        QCOMPARE(c.exitStatus(), 0);
        // The session vouches only for the file last written, with the marks that file holds, not
        // the later ones of the state that never reached the disk: that file, brought back, is
        // merged with what changed since before anything is sent.
        SessionStore next(h.dir.filePath(QStringLiteral("session.json")), h.credentials);
        const std::optional<SessionStore::Marks> record = next.stateFileRecord(lastWritten);
        QVERIFY(record);
        QCOMPARE(record->syncedAt, stampThen);
        if (held != Held::serviceHangs)
            QVERIFY(next.syncedAt() > stampThen);
    }

    // A name typed in the open settings sheet is written before the quit decides whether all is
    // on disk: when the disk refuses it, the program asks instead of ending without it.
    void theSettingsSheetsTextIsPartOfTheQuitsDecision()
    {
        ShellHarness h;
        noWriteRetries(h);
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        MainView *view = nullptr;
        QTRY_VERIFY((view = c.windowController()->rootView()->findChild<MainView *>()));
        QVERIFY(c.repository().flush());
        c.model().setSheet(AppModel::Sheet::settings());
        SettingsView *sheet = nullptr;
        QTRY_VERIFY((sheet = qobject_cast<SettingsView *>(view->sheetDialog())) && sheet->isVisible());
        refuseTheStateFile(h, c.repository());
        QLineEdit *name = sheet->you()->nameField()->lineEdit();
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Marta"));

        expectSavingToFail();
        QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier);
        QVERIFY(c.quitQuestion());
        QCOMPARE(h.quits, 0);
        QCOMPARE(c.repository().state().profile.displayName, QStringLiteral("Marta"));
        // Kept open: the sheet still writes what is typed later.
        QTest::keyClick(c.quitQuestion(), Qt::Key_Escape);
        QTRY_VERIFY(!c.quitQuestion());
        QVERIFY(sheet->isVisible());
        QTest::keyClicks(name, QStringLiteral(" Ruiz"));
        QVERIFY(QDir(h.statePath()).removeRecursively());
        sheet->doneButton()->click();
        QVERIFY(c.repository().flush());
        QVERIFY(readFile(h.statePath()).contains("Marta Ruiz"));
    }

    // The folder in the question stays on one line whatever the width of the sentence around
    // it: whole when it fits, shortened in its middle when it does not.
    void theQuestionKeepsTheFolderOnOneLine_data()
    {
        QTest::addColumn<QString>("below"); // the support folder, under the temporary folder
        QTest::addColumn<bool>("shortened");
        QTest::newRow("short") << QStringLiteral("v") << false;
        QTest::newRow("with a space and a hyphen") << QStringLiteral("a b/c-d") << false;
        QTest::newRow("longer than a line")
            << QStringLiteral("a-rather-long-folder-name/another-long-folder-name/and-one-more-to-be-sure/"
                              "verbly-support-folder")
            << true;
    }
    void theQuestionKeepsTheFolderOnOneLine()
    {
        QFETCH(QString, below);
        QFETCH(bool, shortened);
        ShellHarness h;
        noWriteRetries(h);
        const QString folder = h.dir.filePath(below);
        QVERIFY(QDir().mkpath(folder));
        qputenv("VERBLY_SUPPORT_DIR", folder.toUtf8());
        writeStateFile(folder + QStringLiteral("/state.json"), Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(false);
        c.start(false);
        QVERIFY(QFile::remove(folder + QStringLiteral("/state.json")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/state.json/inside")));
        expectSavingToFail();
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(!c.repository().flush());
        c.quitCompletely();
        auto *question = qobject_cast<ConfirmationDialog *>(c.quitQuestion());
        QVERIFY(question);
        QTRY_VERIFY(question->isVisible());
        QLabel *message = question->findChildren<QLabel *>().value(1);
        QVERIFY(message);

        // The folder as shown: from "folder " to " (Is a directory)".
        const QString text = message->text();
        const qsizetype start = text.indexOf(QStringLiteral("folder ")) + 7;
        const qsizetype end = text.indexOf(QStringLiteral(" (Is a directory)"));
        QVERIFY(start > 7 && end > start);
        const QString shown = readable({text.mid(start, end - start)}).constFirst();
        QVERIFY(QFontMetrics(message->font()).horizontalAdvance(shown) < message->contentsRect().width());
        if (!shortened) {
            QCOMPARE(shown, folder);
        } else {
            QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
            const QStringList ends = shown.split(QChar(0x2026));
            QVERIFY(folder.startsWith(ends.constFirst()) && folder.endsWith(ends.constLast()));
            QVERIFY(ends.constFirst().size() >= 10 && ends.constLast().size() >= 10);
        }
        // Laid out as the label lays it out, at its width: no line ends inside the folder.
        QTextLayout layout(text, message->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QList<qsizetype> lineStarts;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(message->contentsRect().width());
            lineStarts.append(line.textStart());
        }
        layout.endLayout();
        QVERIFY(lineStarts.size() >= 2);
        for (const qsizetype lineStart : lineStarts)
            QVERIFY2(lineStart <= start || lineStart >= end, qPrintable(text.mid(lineStart)));
    }

    // Ended from outside while changes cannot be saved (the unit's stop or the session's end,
    // both a signal): the controller writes once more, says what is lost and tells the process
    // to end with a failure status.
    void stoppingWhileSavingFailsSaysWhatIsLost()
    {
        ShellHarness h;
        noWriteRetries(h);
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(false); // nothing but the test changes the state
        c.start(false);
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(c.repository().flush());
        expectSavingToFail();
        refuseTheStateFile(h, c.repository());
        c.repository().setTheme(ThemeChoice::light);
        c.repository().setTheme(ThemeChoice::system);
        QVERIFY(!c.repository().flush());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Quitting without saving: 2 changes made since "
                                                               "\\d{4}-\\d\\d-\\d\\dT\\S+ could not be written "
                                                               "to .*/state\\.json \\(Is a directory\\)$")));
        c.stop();
        QCOMPARE(c.exitStatus(), AppController::unsavedExitStatus);
    }

    // The built program, ended by a signal: with the disk refusing its state (a file size limit
    // the program inherits, SIGXFSZ ignored) it says what is lost on its error output and ends
    // with the status that says so; with the state saved it ends with 0.
    void theProgramEndedByASignalTellsItsStatus_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("diskRefuses");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM, the disk refuses") << int(SIGTERM) << true << AppController::unsavedExitStatus;
        QTest::newRow("SIGHUP (the session ends), the disk refuses")
            << int(SIGHUP) << true << AppController::unsavedExitStatus;
        QTest::newRow("SIGTERM, all saved") << int(SIGTERM) << false << 0;
    }
    void theProgramEndedByASignalTellsItsStatus()
    {
        QFETCH(int, signal);
        QFETCH(bool, diskRefuses);
        QFETCH(int, status);
        QTemporaryDir support;
        // A contact that may write first: the program schedules it at start, a change to save.
        StoredState state = Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))});
        state.botsCanStartConversations = true;
        const QString statePath = support.filePath(QStringLiteral("state.json"));
        writeStateFile(statePath, state);
        QVERIFY(QFileInfo(statePath).size() > 512);

        QProcess program;
        QByteArray errors;
        startProgram(program, support.path(), QStringLiteral("http://127.0.0.1:9"), diskRefuses, errors);
        QVERIFY(program.waitForStarted());
        if (diskRefuses) {
            QVERIFY2(QTest::qWaitFor([&] { return errors.contains("Saving the state failed: "); }, 60000),
                     errors.constData());
        } else {
            QVERIFY(QTest::qWaitFor(
                [&] { return readFile(statePath).contains("\"nextNudgeAt\":{\"a\""); }, 60000));
        }
        QVERIFY(program.state() == QProcess::Running);
        ::kill(pid_t(program.processId()), signal);
        QVERIFY(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000));
        errors += program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == status, errors.constData());
        const bool saysSo = QRegularExpression(QStringLiteral("Quitting without saving: 1 change made since the "
                                                              "start could not be written to .*/state\\.json "
                                                              "\\(File too large\\)"))
                                .match(QString::fromUtf8(errors))
                                .hasMatch();
        QVERIFY2(saysSo == diskRefuses, errors.constData());
        // The file the program started with is whole.
        QVERIFY(decodeStoredState(readFile(statePath)).ok());
    }

    // The built program with an account, ended by SIGTERM while the disk refuses its state (a
    // file size limit the program inherits): the message a contact wrote first at start, which
    // the account lacks when the signal comes, reaches the account before the program ends; the
    // error output says that the account holds it, and the status still says that the disk
    // refused it.
    void aSignalSendsTheAccountWhatTheDiskRefused()
    {
        QTemporaryDir support;
        FakeService service;
        const QString email = QStringLiteral("ana@example.com");
        const QString token = service.signIn(email, QStringLiteral("Ana"));
        StoredState state = Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))});
        state.botsCanStartConversations = true;
        state.nextNudgeAt.insert(QStringLiteral("a"), 1); // due at start
        const QString statePath = support.filePath(QStringLiteral("state.json"));
        writeStateFile(statePath, state);
        QVERIFY(QFileInfo(statePath).size() > 512);
        // Signed in as the program keeps it: the session file, the token in the keyring.
        auto keyring = std::make_shared<SecretServiceCredentialStore>();
        {
            SessionStore session(support.filePath(QStringLiteral("session.json")), keyring);
            session.signedIn(VerblySession{token, service.account(email)});
            session.flush();
        }
        {
            // The keyring answers on a thread of its own.
            SessionStore session(support.filePath(QStringLiteral("session.json")), keyring);
            QTRY_VERIFY(!session.isAskingKeyring());
            QCOMPARE(session.token(), token);
        }
        const auto forgetToken = qScopeGuard([keyring] { keyring->remove(); });

        // Whichever upload carries the contact's message first (the start's own synchronisation
        // on a slow start, or the one after the quiet period), the service turns it away until the
        // signal is on its way: the account lacks the message then, however busy the computer.
        const QByteArray contactWrote = "Hola, ";
        service.refuseUploadsHolding(contactWrote);
        const auto uploadsHoldingIt = [&service, &contactWrote] {
            const QList<FakeService::Request> uploads = service.requests("PUT", QStringLiteral("/v1/state"));
            return std::count_if(uploads.cbegin(), uploads.cend(), [&contactWrote](const FakeService::Request &r) {
                return r.body.contains(contactWrote);
            });
        };

        QProcess program;
        QByteArray errors;
        startProgram(program, support.path(), service.url().toString(), true, errors);
        QVERIFY(program.waitForStarted());
        // The start's synchronisation, then the contact writes first, and an upload of its message,
        // turned away, shows that the program holds it.
        QVERIFY2(QTest::qWaitFor([&] { return uploadsHoldingIt() > 0; }, 60000), errors.constData());
        QVERIFY(!service.requests("POST", QStringLiteral("/v1/reply")).isEmpty());
        QVERIFY(program.state() == QProcess::Running);
        QVERIFY(service.stateBytes(email)); // the start's upload of the file's state
        QVERIFY(!service.stateBytes(email)->contains(contactWrote));
        // Nothing is handled between these two lines: no upload lands before the signal is sent.
        service.refuseUploadsHolding({});
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000));
        errors += program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == AppController::unsavedExitStatus, errors.constData());
        QVERIFY2(service.stateBytes(email)->contains(contactWrote), errors.constData());
        QVERIFY2(QRegularExpression(QStringLiteral("Quitting without saving: .* could not be written to "
                                                   ".*/state\\.json \\(File too large\\); the account on the "
                                                   "service holds them"))
                     .match(QString::fromUtf8(errors))
                     .hasMatch(),
                 errors.constData());
    }

    // Kept last: it runs and ends the application's event loop. The session manager's Quit while
    // the disk refuses the state and the account lacks the last change: the event loop ends once
    // the account holds it.
    void theSessionsEndSendsTheAccountWhatTheDiskRefused()
    {
        ShellHarness h;
        h.options.timings.uploadDebounce = 1h;
        noWriteRetries(h);
        h.options.timings.finalUploadLimit = 20s;
        h.options.timings.refreshInterval = 1h;
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppDelegate delegate(LaunchContext{false, false}, h.options);
        h.make(true); // signs in
        h.controller.reset();
        delegate.applicationDidFinishLaunching();
        AppController *c = delegate.controller();
        QTRY_VERIFY_WITH_TIMEOUT(h.service.stateBytes(ShellHarness::email) && !c->repository().isAccountBusy(), 20000);
        expectSavingToFail();
        refuseTheStateFile(h, c->repository());
        const QString text = QStringLiteral("Hasta mañana");
        c->repository().send(QStringLiteral("a"), text);
        QTRY_COMPARE(c->repository().state().messages.size(), 2);
        QVERIFY(!h.service.stateBytes(ShellHarness::email)->contains(text.toUtf8()));

        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Quitting without saving: .*; the account on the "
                                                               "service holds them, except settings kept only on "
                                                               "this computer$")));
        QTimer::singleShot(0, qApp, [] {
            QEvent quit(QEvent::Quit);
            QCoreApplication::sendEvent(qApp, &quit);
        });
        // Only so that a failure ends the test instead of hanging it.
        QTimer::singleShot(std::chrono::seconds(30), qApp, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(c->isStopped());
        QVERIFY(h.service.stateBytes(ShellHarness::email)->contains(text.toUtf8()));
        QCOMPARE(c->exitStatus(), AppController::unsavedExitStatus);
    }
};

VERBLY_TEST_MAIN(SaveFailureTest)
#include "tst_savefailure.moc"
