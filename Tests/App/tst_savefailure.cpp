// Saving the state while the disk refuses it, through the program's own wiring: the main view
// tells the user once, and the message sent meanwhile reaches the state file once the way is
// clear: by the store's retries, at the controller's stop(), and before a quit as the login
// service hands over to the service manager.
#include "Fixtures.h"
#include "ModelJson.h"
#include "Screens/MainView.h"
#include "Shell/ChatWindowController.h"
#include "ShellHarness.h"
#include "Theme/NoticeView.h"

#include <QSignalSpy>
#include <QTest>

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

} // namespace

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
        c.repository().flush();
        QTest::qWait(50);
        QCOMPARE(sentences(), QStringList{expected}); // once for the stretch
        QVERIFY(QFileInfo(h.statePath()).isDir());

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
        // The good write ends the stretch without a word.
        QTest::qWait(50);
        QCOMPARE(sentences(), QStringList{expected});
    }
};

VERBLY_TEST_MAIN(SaveFailureTest)
#include "tst_savefailure.moc"
