// The program on small laptop screens, 1280 x 800 and 1366 x 768, each on an X display of its
// own with openbox: the main window's first frame shows whole, and the floating panels (the text
// panel, the globe and the translation panel) stay inside the screen's work area, without a
// compositing manager and with one, their glass drawn and their corners showing what is beneath.
// Checked from outside (xwininfo, xprop, the screen's pixels); screenshots of each go to the
// screenshot folder. The executable runs itself once per screen size.
#include "../App/ShellHarness.h"
#include "AppTestMain.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/ConversationView.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/SelectionTranslationWindows.h"
#include "Conversation/TextSettingsPanel.h"
#include "Fixtures.h"
#include "Shell/ChatWindowController.h"
#include "Theme/FloatingWindow.h"
#include "Theme/IconButton.h"
#include "XTools.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace xtools;

namespace {

const char screenVariable[] = "VERBLY_TEST_SCREEN";

QString screenName()
{
    return qEnvironmentVariable(screenVariable);
}

QString rectText(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QImage wholeScreen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// A compositing manager for the length of a case, ended by its pid.
struct Compositor {
    QProcess process;
    bool start()
    {
        process.start(QStringLiteral("xcompmgr"), {QStringLiteral("-n")});
        return process.waitForStarted(5000) && QTest::qWaitFor([] { return compositorActive(); }, 5000);
    }
    ~Compositor()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        process.waitForFinished(5000);
    }
};

// The glass of the translation panel (black at 82 %) as it comes out over colour.
QColor panelGlassOver(const QColor &beneath)
{
    return QColor::fromRgbF(float(beneath.redF() * 0.18), float(beneath.greenF() * 0.18), float(beneath.blueF() * 0.18));
}

bool near(const QColor &a, const QColor &b, int tolerance = 3)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class SmallScreensTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        const QSize screen = QGuiApplication::primaryScreen()->size();
        QCOMPARE(QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()), screenName());
    }

    void init() { QFile::remove(ChatWindowController::settingsPath()); }

    void theFirstWindowShowsWholeWithItsFrame()
    {
        BuiltProgram program;
        QTRY_VERIFY_WITH_TIMEOUT(!visibleMainWindow().isEmpty(), 20000);
        const QString id = visibleMainWindow();
        const QRect area = workArea();
        QVERIFY(!area.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(frameRect(id) != windowRect(id), 5000);
        // Whole on the work area, as large as the area lets the default 1100 x 760 be, centred
        // with its frame: what is wrong with the window's place now, or nothing. The program
        // fits the window once it knows the frame, and the window manager moves it then, each on
        // its own time.
        const auto misplaced = [&]() -> QString {
            const QRect frame = frameRect(id);
            const QRect client = windowRect(id);
            if (!area.contains(frame))
                return rectText(frame) + QStringLiteral(" on ") + rectText(area);
            const QSize size = QSize(1100, 760).boundedTo(area.size() - (frame.size() - client.size()));
            if (client.size() != size)
                return QStringLiteral("%1x%2, not %3x%4")
                    .arg(client.width())
                    .arg(client.height())
                    .arg(size.width())
                    .arg(size.height());
            if (qAbs(frame.center().x() - area.center().x()) > 1 || qAbs(frame.center().y() - area.center().y()) > 1)
                return rectText(frame) + QStringLiteral(" is not centred on ") + rectText(area);
            return QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(misplaced(), QString(), 5000);
        screenshot(QStringLiteral("small-%1-first-run.png").arg(screenName()));
        ::kill(pid_t(program.process.processId()), SIGTERM);
        QVERIFY(program.endsWithin(20000));
    }

    void textPanelPlacement_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QRect>("window");
        QTest::addColumn<int>("height");
        QTest::addColumn<QPoint>("expected");
        const QRect wide(90, 20, 1100, 760);
        QTest::newRow("room all round: centred below") << QRect(500, 100, 36, 36) << wide << 200 << QPoint(368, 142);
        QTest::newRow("near the window's right edge: moved in over the window")
            << QRect(1100, 100, 36, 36) << wide << 200 << QPoint(1190 - 300, 142);
        QTest::newRow("window past the screen's right edge: inside the screen")
            << QRect(1240, 100, 36, 36) << QRect(400, 20, 1100, 760) << 200 << QPoint(1280 - 4 - 300, 142);
        QTest::newRow("window narrower than the panel: inside the screen")
            << QRect(0, 100, 36, 36) << QRect(-100, 20, 200, 500) << 200 << QPoint(4, 142);
        QTest::newRow("no room below: above the anchor") << QRect(500, 700, 36, 36) << wide << 200
                                                         << QPoint(368, 700 - 6 - 200);
        QTest::newRow("room neither below nor above: from the area's top")
            << QRect(500, 150, 36, 36) << wide << 700 << QPoint(368, 0);
    }
    void textPanelPlacement()
    {
        QFETCH(QRect, anchor);
        QFETCH(QRect, window);
        QFETCH(int, height);
        QFETCH(QPoint, expected);
        const QRect screen(0, 0, 1280, 800);
        const QSize size(300, height);
        const QPoint at = TextSettingsPanel::placeBelow(anchor, size, window, screen);
        QCOMPARE(at, expected);
        QVERIFY(screen.contains(QRect(at, size)));
    }

    void panelsStayOnTheScreen_data()
    {
        QTest::addColumn<bool>("composited");
        QTest::newRow("no compositor") << false;
        QTest::newRow("xcompmgr") << true;
    }
    void panelsStayOnTheScreen()
    {
        QFETCH(bool, composited);
        Compositor compositor;
        if (composited)
            QVERIFY(compositor.start());
        else
            QVERIFY(!compositorActive());
        const QString suffix = composited ? QStringLiteral("-composited") : QString();

        // The whole program on its first run on this screen, a conversation open.
        ShellHarness h;
        const BotProfile lucia = Fixtures::contact(QStringLiteral("a"));
        h.writeState(Fixtures::onboarded(
            {lucia}, {Fixtures::message(QStringLiteral("m1"), lucia.id,
                                        QStringLiteral("Hola Ana, hoy cocino paella con mi familia. ¿Y tú?"), 1000,
                                        MessageRole::assistant)}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        ConversationView *conversation = nullptr;
        QTRY_VERIFY((conversation = window->findChild<ConversationView *>()) && conversation->isVisible());
        const QString id = QString::number(window->winId());
        const QRect area = workArea();
        QTRY_VERIFY2(area.contains(frameRect(id)), qPrintable(rectText(frameRect(id))));
        const QRect frame = frameRect(id);

        // The text panel from the "Aa" button near the header's right end: over the window.
        IconButton *aa = conversation->header()->textSettingsButton();
        clickAt(aa->mapToGlobal(aa->rect().center()));
        TextSettingsPanel *text = nullptr;
        QTRY_VERIFY((text = window->findChild<TextSettingsPanel *>()) && text->isVisible());
        QTest::qWait(300);
        const QRect textRect = windowRect(QString::number(text->winId()));
        QVERIFY2(area.contains(textRect) && frame.contains(textRect),
                 qPrintable(rectText(textRect) + QStringLiteral(" over ") + rectText(frame)));
        screenshot(QStringLiteral("small-%1-text-panel%2.png").arg(screenName(), suffix));
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(!window->findChild<TextSettingsPanel *>() || !window->findChild<TextSettingsPanel *>()->isVisible());
        QTest::qWait(200);

        // A drag over the message's first words: the globe, then the translation panel.
        MessageTextView *message = nullptr;
        for (MessageTextView *view : window->findChildren<MessageTextView *>())
            if (view->isVisible())
                message = view;
        QVERIFY(message);
        const QImage beforeSelection = wholeScreen();
        const std::optional<QRectF> words = message->rangeRect(WordRange{0, 8});
        QVERIFY(words);
        const QPoint from = message->mapToGlobal(QPointF(words->left() + 1, words->center().y()).toPoint());
        const QPoint to = message->mapToGlobal(QPointF(words->right() - 1, words->center().y()).toPoint());
        xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
        xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
        xdotool({QStringLiteral("mousemove"), QString::number((from.x() + to.x()) / 2), QString::number(from.y())});
        xdotool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
        xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
        auto *selection = SelectionTranslationCoordinator::instance();
        QTRY_VERIFY(selection->globe() && selection->globe()->isVisible());
        QTest::qWait(300);
        const QImage beforePanel = wholeScreen();
        const QRect globe = windowRect(QString::number(selection->globe()->winId()));
        clickAt(globe.center());
        QTRY_VERIFY(selection->panel() && selection->panel()->isVisible());
        QTRY_VERIFY(!selection->panel()->model().isLoading);
        QTest::qWait(400);
        const QRect panel = windowRect(QString::number(selection->panel()->winId()));
        for (const QRect &r : {globe, panel})
            QVERIFY2(area.contains(r), qPrintable(rectText(r) + QStringLiteral(" on ") + rectText(area)));
        screenshot(QStringLiteral("small-%1-translation%2.png").arg(screenName(), suffix));

        // Their corners show what was there before; their glass is dark, never the black of a
        // translucent window that nothing blends.
        const QImage shot = wholeScreen();
        const QPoint panelCorner = panel.topLeft() + QPoint(1, 1);
        QVERIFY2(near(shot.pixelColor(panelCorner), beforePanel.pixelColor(panelCorner)),
                 qPrintable(shot.pixelColor(panelCorner).name()));
        if (!panel.contains(globe.topLeft() + QPoint(1, 1))) {
            const QPoint globeCorner = globe.topLeft() + QPoint(1, 1);
            QVERIFY2(near(shot.pixelColor(globeCorner), beforeSelection.pixelColor(globeCorner)),
                     qPrintable(shot.pixelColor(globeCorner).name()));
        }
        // A compositor blends the glass with what lies beneath; without one the panel lays it over
        // the program's window colour itself.
        const QPoint glass = QPoint(panel.left() + 6, panel.center().y());
        const QColor expected = panelGlassOver(composited ? beforePanel.pixelColor(glass)
                                                          : selection->panel()->palette().color(QPalette::Window));
        QVERIFY2(near(shot.pixelColor(glass), expected, 8),
                 qPrintable(shot.pixelColor(glass).name() + QStringLiteral(" for ") + expected.name()));

        selection->clear();
        c.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 10000);
    }
};

// One run on an X server and window manager of its own, both ended before the process ends.
static int runOnOwnScreen(int argc, char **argv)
{
    const QStringList size = screenName().split(QLatin1Char('x'));
    OwnDisplay display;
    if (size.size() != 2 || !display.start(QSize(size[0].toInt(), size[1].toInt()))) {
        fprintf(stderr, "could not start Xvfb and openbox\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    SmallScreensTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

// Runs itself once for each screen size; each run starts its own X server and window manager.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty(screenVariable)) {
        int failed = 0;
        for (const char *size : {"1280x800", "1366x768"}) {
            const pid_t child = fork();
            if (child == 0) {
                setenv(screenVariable, size, 1);
                execv("/proc/self/exe", argv);
                _exit(127);
            }
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "tst_smallscreens: the run on %s failed\n", size);
                failed = 1;
            }
        }
        return failed;
    }
    leaveProcess(runOnOwnScreen(argc, argv));
}

#include "tst_smallscreens.moc"
