// The controls on a real X display: hover follows the pointer, and rounded floating windows
// show what lies behind their corners with and without a compositing manager.
#include "Theme/Chip.h"
#include "Theme/FloatingWindow.h"
#include "Theme/IconButton.h"
#include "Theme/PrimaryButton.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include "AppTestMain.h"

namespace {

bool xdotool(const QStringList &arguments)
{
    // QProcess::execute gives -2 when the program cannot be started and -1 when it crashes, so a
    // missing xdotool reads as a failure here.
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// The real X pointer is moved, so hover comes from the server's enter and leave events rather than
// from synthesised Qt events. A failing QVERIFY only returns from this helper, but the failure is
// still recorded for the test.
void movePointer(QPoint global)
{
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())}));
}

QColor screenPixel(QPoint global)
{
    // Window id 0 grabs from the whole screen. The 1×1 grab therefore reads what is actually
    // displayed there, including other windows and anything a compositor draws.
    return QGuiApplication::primaryScreen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixelColor(0, 0);
}

// A plain window of one colour.
class Backdrop : public QWidget {
public:
    explicit Backdrop(QColor color) : m_color(color) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_color); }

private:
    QColor m_color;
};

// A red card with 20 px corners, as the notification cards and the translation panel are made.
class Card : public QWidget {
public:
    // The window is frameless and a tool window so the corners are the widget's own.
    // WA_ShowWithoutActivating stops the card from taking focus when it is shown.
    Card() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        prepareFloatingWindow(this);
        // keepFloatingShape receives the same path that paintEvent fills, so the shape it keeps
        // always matches the painted card, whatever the current size.
        keepFloatingShape(this, [this] { return shape(); });
    }
    QPainterPath shape() const { return continuousRoundedRect(QRectF(rect()), 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Only the rounded path is painted; outside it this method draws nothing, so the corners
        // must show whatever lies behind the window.
        p.fillPath(shape(), Qt::red);
    }
};

} // namespace

class ThemeWindowsTest : public QObject {
    Q_OBJECT
private slots:
    void hoverFollowsThePointer()
    {
        QWidget window;
        auto *row = new QHBoxLayout(&window);
        auto *chip = new Chip(QStringLiteral("Travel"));
        auto *icon = new IconButton(30, false);
        icon->setSymbol(Symbol::gearshape);
        row->addWidget(chip);
        row->addWidget(icon);
        // Fixed screen geometry, so the global points computed below land on the intended widgets.
        window.move(300, 300);
        window.resize(300, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // This starting point inside the window is expected to be outside both controls. Before
        // it, the pointer may have been anywhere.
        movePointer(window.mapToGlobal(QPoint(290, 75)));
        QTRY_VERIFY(!chip->isHovering() && !icon->isHovering());

        movePointer(chip->mapToGlobal(chip->rect().center()));
        QTRY_VERIFY(chip->isHovering());
        QCOMPARE(chip->backgroundColor(), Theme::instance()->palette().fill);
        // The pointer moves straight from chip to icon without leaving the window, so the chip
        // must drop its hover on its own leave event.
        movePointer(icon->mapToGlobal(icon->rect().center()));
        QTRY_VERIFY(icon->isHovering());
        QTRY_VERIFY(!chip->isHovering());
        QCOMPARE(icon->backgroundColor(), Theme::instance()->palette().fill);
        movePointer(window.mapToGlobal(QPoint(290, 75)));
        QTRY_VERIFY(!icon->isHovering());

        // A click by the pointer reaches the chip.
        QSignalSpy clicked(chip, &QAbstractButton::clicked);
        movePointer(chip->mapToGlobal(chip->rect().center()));
        // This presses and releases button 1 wherever the pointer now is, which is over the chip's
        // centre.
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE(clicked.size(), 1);
    }

    void floatingCornersShowWhatIsBehind()
    {
        // The grey 0x80 in each channel is what the corner checks below compare against as
        // "#808080".
        Backdrop backdrop(QColor(0x80, 0x80, 0x80));
        backdrop.setWindowFlag(Qt::FramelessWindowHint);
        backdrop.move(200, 200);
        backdrop.resize(400, 300);
        backdrop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&backdrop));

        // The card's top-left sits at (300,300), well inside the backdrop's 200..600 by 200..500
        // area.
        const QPoint at(300, 300);
        // Each call builds and destroys its own Card, so the second card's window is created while
        // the compositor is already running.
        auto checkCard = [&](const char *situation) {
            Card card;
            card.move(at);
            card.resize(120, 80);
            card.show();
            QVERIFY(QTest::qWaitForWindowExposed(&card));
            // The centre (60,40) of the 120×80 card must turn red within 3 s. This ensures the
            // card is really on screen before its corners are read.
            QTRY_COMPARE_WITH_TIMEOUT(screenPixel(at + QPoint(60, 40)).name(), QStringLiteral("#ff0000"), 3000);
            // Point (1,1) is inside the cut-away of the 20 px corner, so it must show the
            // backdrop. The situation text in the failure message says which run failed.
            const QColor corner = screenPixel(at + QPoint(1, 1));
            QVERIFY2(corner.name() == QStringLiteral("#808080"), qPrintable(QLatin1String(situation) + corner.name()));
            // The opposite corner is checked the same way.
            QCOMPARE(screenPixel(at + QPoint(118, 78)).name(), QStringLiteral("#808080"));
        };

        QVERIFY(!compositorActive());
        checkCard("without a compositor: ");

        QProcess compositor;
        compositor.start(QStringLiteral("xcompmgr"), {QStringLiteral("-n")});
        // waitForStarted fails when the program cannot be launched. The test then skips, after the
        // run without a compositor has already passed.
        if (!compositor.waitForStarted(5000))
            QSKIP("xcompmgr is not installed (scripts/setup installs it)");
        QTRY_VERIFY_WITH_TIMEOUT(compositorActive(), 5000);
        checkCard("with xcompmgr -n: ");
        // The test waits for the compositor to exit and to be no longer detected, so the display
        // is left without one.
        compositor.terminate();
        QVERIFY(compositor.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!compositorActive(), 5000);
    }

    void keyboardFocusShowsARing()
    {
        QWidget window;
        auto *row = new QHBoxLayout(&window);
        auto *first = new PrimaryButton(QStringLiteral("First"));
        auto *chip = new Chip(QStringLiteral("Second"));
        row->addWidget(first);
        row->addWidget(chip);
        window.move(300, 500);
        window.show();
        window.activateWindow();
        // Focus only counts once the window is active; hasFocus stays false in an inactive window.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // TabFocusReason makes this look like keyboard focus, which is the case the focus ring is
        // for.
        first->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(first->hasFocus());
        QTest::keyClick(&window, Qt::Key_Tab);
        QTRY_VERIFY(chip->hasFocus());
        QSignalSpy clicked(chip, &QAbstractButton::clicked);
        // keyClick sends both press and release, and a button clicks on Space release, so the
        // count is 1 before the call returns.
        QTest::keyClick(chip, Qt::Key_Space);
        QCOMPARE(clicked.size(), 1);
        // grab renders the chip off screen, including the ring it paints while focused.
        const QImage image = chip->grab().toImage();
        const QColor accent = Theme::instance()->palette().accent;
        const QColor top = image.pixelColor(image.width() / 2, 1);
        // The pixel one row from the top, at the middle, must be within 30 of the accent in red
        // and blue to allow for antialiasing. Green is not checked.
        QVERIFY2(qAbs(top.blue() - accent.blue()) < 30 && qAbs(top.red() - accent.red()) < 30, qPrintable(top.name()));
    }
};

VERBLY_TEST_MAIN(ThemeWindowsTest)
#include "tst_themewindows.moc"
