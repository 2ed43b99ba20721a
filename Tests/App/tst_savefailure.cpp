// Saving the state while the disk refuses it, through the program's own wiring: the main view
// tells the user, again whenever the window is shown while it lasts, and the message sent
// meanwhile reaches the state file once the way is clear: by the store's retries, at the
// controller's stop(), and before a quit as the login service hands over to the service
// manager. A quit from the program asks first; the built program ended by a signal says what it
// could not save and ends with a failure status.
#include "Fixtures.h"
#include "ModelJson.h"
#include "Screens/MainView.h"
#include "Screens/RootView.h"
#include "Settings/ConfirmationDialog.h"
#include "Shell/ChatWindowController.h"
#include "Shell/StatusItemController.h"
#include "ShellHarness.h"
#include "Theme/NoticeView.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "UiState/AppModel.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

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

// A folder where the state file belongs: no write can replace it, not even root's.
void refuseTheStateFile(const ShellHarness &h)
{
    QFile::remove(h.statePath());
    QVERIFY(QDir().mkpath(h.statePath() + QStringLiteral("/inside")));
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
        if (recovery != Recovery::retryTimer) {
            h.options.timings.stateWriteRetryFirst = 1h;
            h.options.timings.stateWriteRetryLongest = 1h;
        }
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

        // A folder where the state file belongs: no write can replace it, not even root's.
        QVERIFY(QFile::remove(h.statePath()));
        QVERIFY(QDir().mkpath(h.statePath() + QStringLiteral("/inside")));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Saving the state failed: .*: Is a directory$")));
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
        h.options.timings.stateWriteRetryFirst = 1h; // only flushes write again
        h.options.timings.stateWriteRetryLongest = 1h;
        h.options.timings.noticeDuration = 1s; // long enough to be seen on a busy machine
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

        refuseTheStateFile(h);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Saving the state failed: .*: Is a directory$")));
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(!c.repository().flush());
        const QString expected = saveSentence(h);
        QTRY_COMPARE(notices.value(0), expected);
        const QString other = QStringLiteral("Verbly is busy right now. Try again in a moment.");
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
        QTRY_VERIFY(view->notice()->isVisible() && view->notice()->text() == expected);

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

    // Ctrl+Q in the window or in a sheet, or Quit in the tray menu, while changes cannot be
    // saved: the program asks over its window; the default keeps it open, trying.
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
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        MainView *view = c.windowController()->rootView()->findChild<MainView *>();

        refuseTheStateFile(h);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Saving the state failed: .*: Is a directory$")));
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
            QAction *quit = nullptr;
            for (QAction *action : c.statusItem()->menu()->actions()) {
                if (action->text() == QStringLiteral("Quit Verbly"))
                    quit = action;
            }
            QVERIFY(quit);
            quit->trigger();
        } else {
            QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        }

        auto *question = qobject_cast<ConfirmationDialog *>(c.quitQuestion());
        QVERIFY(question);
        QTRY_VERIFY(question->isVisible());
        QVERIFY(window->isVisible()); // the question comes with the window
        QVERIFY(question->isModal());
        QCOMPARE(question->parentWidget()->window(), target);
        QCOMPARE(labelTexts(question),
                 (QStringList{QStringLiteral("Quit without saving your changes?"),
                              QStringLiteral("Verbly couldn't save your changes in the folder %1 (Is a directory). "
                                             "If you quit now, they are lost. While Verbly stays open, it keeps trying.")
                                  .arg(h.dir.path())}));
        QCOMPARE(question->buttonWidgets().size(), 2);
        QAbstractButton *quitAnyway = buttonTitled(question, QStringLiteral("Quit anyway"));
        QVERIFY(quitAnyway);
        QVERIFY(static_cast<SecondaryButton *>(quitAnyway)->isDestructive());
        // The default, which Return presses.
        QVERIFY(qobject_cast<PrimaryButton *>(buttonTitled(question, QStringLiteral("Keep Verbly open"))));
        QCOMPARE(h.quits, 0);
        // A second quit command while it is open brings the same question forward.
        QTest::keyClick(question, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(c.quitQuestion(), question);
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
                                                                   "\\(Is a directory\\)$")));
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

    // Ended from outside while changes cannot be saved (the unit's stop or the session's end,
    // both a signal): the controller writes once more, says what is lost and tells the process
    // to end with a failure status.
    void stoppingWhileSavingFailsSaysWhatIsLost()
    {
        ShellHarness h;
        h.options.timings.stateWriteRetryFirst = 1h;
        h.options.timings.stateWriteRetryLongest = 1h;
        h.writeState(Fixtures::onboarded({Fixtures::contact(QStringLiteral("a"))}));
        AppController &c = h.make(false); // nothing but the test changes the state
        c.start(false);
        c.repository().setTheme(ThemeChoice::dark);
        QVERIFY(c.repository().flush());
        refuseTheStateFile(h);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Saving the state failed: .*: Is a directory$")));
        c.repository().setTheme(ThemeChoice::light);
        c.repository().setTheme(ThemeChoice::system);
        QVERIFY(!c.repository().flush());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Quitting without saving: 2 changes made since "
                                                               "\\d{4}-\\d\\d-\\d\\dT\\S+ could not be written "
                                                               "to .*/state\\.json \\(Is a directory\\)$")));
        c.stop();
        QCOMPARE(c.exitStatus(), 1);
    }

    // The built program, ended by a signal: with the disk refusing its state (a file size limit
    // the program inherits, SIGXFSZ ignored) it says what is lost on its error output and ends
    // with status 1; with the state saved it ends with 0.
    void theProgramEndedByASignalTellsItsStatus_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("diskRefuses");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM, the disk refuses") << int(SIGTERM) << true << 1;
        QTest::newRow("SIGHUP (the session ends), the disk refuses") << int(SIGHUP) << true << 1;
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VERBLY_API_URL"), QStringLiteral("http://127.0.0.1:9"));
        env.insert(QStringLiteral("VERBLY_SUPPORT_DIR"), support.path());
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
        QByteArray errors;
        connect(&program, &QProcess::readyReadStandardError, this,
                [&] { errors += program.readAllStandardError(); });
        program.start();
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
};

VERBLY_TEST_MAIN(SaveFailureTest)
#include "tst_savefailure.moc"
