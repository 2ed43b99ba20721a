// The built program under a real X server with a window manager and a tray host: the window,
// its keys, the global hot key, a later start, the frame between runs and quitting by signal.
#include "RepositoryHarness.h"
#include "Fixtures.h"
#include "UiState/AppModel.h"
#include "Shell/ChatWindowController.h"
#include "XTools.h"

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include "AppTestMain.h"

using namespace xtools;

namespace {

// A later start of the program; true when it handed over and ended with 0.
bool secondStart(const QStringList &arguments = {})
{
    BuiltProgram later(arguments);
    return later.endsWithin(20000) && later.process.exitStatus() == QProcess::NormalExit &&
           later.process.exitCode() == 0;
}

} // namespace

class ShellWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // Each case starts from a first run.
        QFile::remove(ChatWindowController::settingsPath());
    }

    void opensCentredAndComesBackByHotKeyAndSecondStart()
    {
        BuiltProgram program;
        QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
        const QString id = visibleMainWindow();
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);
        // 1100 x 760 with its frame (1 px sides, 22 px title, 5 px bottom) centred on the 1920 x 1080
        // screen.
        const QPoint at = clientPosition(id);
        QCOMPARE(windowRect(id).size(), QSize(1100, 760));
        QVERIFY2(qAbs(at.x() - ((1920 - 1102) / 2 + 1)) <= 1 && qAbs(at.y() - ((1080 - 787) / 2 + 22)) <= 1,
                 qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
        screenshot(QStringLiteral("shell-first-run.png"));

        // Ctrl+W hides; Ctrl+Space and Shift+Space do nothing; Ctrl+Shift+Space brings it back.
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
        QTRY_VERIFY_WITH_TIMEOUT(visibleMainWindow().isEmpty(), 5000);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+space")});
        xdotool({QStringLiteral("key"), QStringLiteral("shift+space")});
        QTest::qWait(500);
        QVERIFY(visibleMainWindow().isEmpty());
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
        QTRY_COMPARE_WITH_TIMEOUT(visibleMainWindow(), id, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);

        // With Num Lock and with Caps Lock on.
        for (const QString &lock : {QStringLiteral("Num_Lock"), QStringLiteral("Caps_Lock")}) {
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
            QTRY_VERIFY_WITH_TIMEOUT(visibleMainWindow().isEmpty(), 5000);
            xdotool({QStringLiteral("key"), lock});
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
            QTRY_COMPARE_WITH_TIMEOUT(visibleMainWindow(), id, 5000);
            xdotool({QStringLiteral("key"), lock});
        }

        // From another client with the focus, and minimised.
        OtherClient other;
        QVERIFY(other.open());
        const QString otherId = other.id;
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);

        xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), id});
        QTRY_VERIFY_WITH_TIMEOUT(visibleMainWindow().isEmpty(), 5000);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
        QTRY_COMPARE_WITH_TIMEOUT(visibleMainWindow(), id, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);

        // A bare later start brings the window forward, also from behind another client.
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), otherId});
        QVERIFY(secondStart());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);
        // A URL that is not the sign-in's is ignored.
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
        QTRY_VERIFY_WITH_TIMEOUT(visibleMainWindow().isEmpty(), 5000);
        QVERIFY(secondStart({QStringLiteral("https://example.com/")}));
        QTest::qWait(500);
        QVERIFY(visibleMainWindow().isEmpty());
        other.process.kill();
        other.process.waitForFinished();

        // Ctrl+Q quits with status 0 and leaves the hot key free for others: another client can
        // grab it only then.
        {
            KeyGrab whileRunning;
            QVERIFY(!whileRunning.grab());
        }
        QVERIFY(secondStart());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
        QVERIFY(program.endsWithin(20000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        KeyGrab afterQuit;
        QVERIFY(afterQuit.grab());
    }

    void theFrameIsKeptBetweenRuns()
    {
        QPoint moved(300, 200);
        {
            BuiltProgram program;
            QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
            const QString id = visibleMainWindow();
            xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), id, QStringLiteral("900"),
                     QStringLiteral("650")});
            xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), id, QString::number(moved.x()),
                     QString::number(moved.y())});
            QTest::qWait(300);
            moved = clientPosition(id);
            ::kill(pid_t(program.process.processId()), SIGTERM);
            QVERIFY(program.endsWithin(20000));
            QCOMPARE(program.process.exitCode(), 0);
        }
        {
            BuiltProgram program;
            QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
            const QString id = visibleMainWindow();
            QTRY_COMPARE_WITH_TIMEOUT(clientPosition(id), moved, 5000);
            // Smaller than the minimum is not possible.
            xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), id, QStringLiteral("400"),
                     QStringLiteral("300")});
            QTest::qWait(300);
            const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
            QVERIFY2(info.contains(QLatin1String("Width: 860")) && info.contains(QLatin1String("Height: 600")),
                     qPrintable(info));
            ::kill(pid_t(program.process.processId()), SIGINT);
            QVERIFY(program.endsWithin(20000));
            QCOMPARE(program.process.exitCode(), 0);
        }
        // A frame far off every screen comes back to the default, centred.
        QSettings settings(ChatWindowController::settingsPath(), QSettings::IniFormat);
        settings.beginGroup(ChatWindowController::frameGroup);
        QWidget probe;
        probe.setGeometry(5000, 4000, 900, 700);
        settings.setValue(QStringLiteral("geometry"), probe.saveGeometry());
        settings.sync();
        {
            BuiltProgram program;
            QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
            const QPoint at = clientPosition(visibleMainWindow());
            QVERIFY2(at.x() >= 0 && at.x() < 1920 - 100 && at.y() >= 0 && at.y() < 1080 - 100,
                     qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
            ::kill(pid_t(program.process.processId()), SIGHUP);
            QVERIFY(program.endsWithin(20000));
            QCOMPARE(program.process.exitCode(), 0);
        }
        // An unreadable frame: the default.
        settings.setValue(QStringLiteral("geometry"), QByteArray("garbage"));
        settings.sync();
        {
            BuiltProgram program;
            QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
            const QPoint at = clientPosition(visibleMainWindow());
            QVERIFY(qAbs(at.x() - (1920 - 1100) / 2) <= 2);
            ::kill(pid_t(program.process.processId()), SIGTERM);
            QVERIFY(program.endsWithin(20000));
        }
    }

    void windowKeysComeBeforeTheFocusedField()
    {
        RepositoryHarness h(Fixtures::onboarded());
        AppModel model(*h.repository, h.timings);
        int quits = 0;
        ChatWindowController controller(*h.repository, model, [&quits] { ++quits; }, h.timings);
        auto *field = new QLineEdit;
        controller.setRootView(field);
        controller.showAppWindow();
        QVERIFY(QTest::qWaitForWindowActive(controller.window()));
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        xdotool({QStringLiteral("type"), QStringLiteral("hello")});
        QTRY_COMPARE(field->text(), QStringLiteral("hello"));
        for (int i = 0; i < 3; ++i)
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+k")});
        QTRY_COMPARE(model.searchFocusRequest(), 3);
        QCOMPARE(field->text(), QStringLiteral("hello"));

        // The text keys of the field itself still work.
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+z")});
        QTRY_VERIFY(field->text() != QStringLiteral("hello"));
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+z")});
        QTRY_COMPARE(field->text(), QStringLiteral("hello"));

        // Other modifiers are not the window's.
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+k")});
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+w")});
        xdotool({QStringLiteral("key"), QStringLiteral("super+q")});
        QTest::qWait(300);
        QCOMPARE(model.searchFocusRequest(), 3);
        QVERIFY(controller.window()->isVisible());
        QCOMPARE(quits, 0);

        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")});
        QTRY_COMPARE(quits, 1);
        xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")});
        QTRY_VERIFY(!controller.window()->isVisible());
    }
};

VERBLY_TEST_MAIN(ShellWindowTest)
#include "tst_shellwindow.moc"
