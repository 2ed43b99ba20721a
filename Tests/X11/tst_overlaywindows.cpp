// The overlays on a real X display: the tooltip over a word lets clicks through, the globe and
// the panel never take the focus from the main window and stay when another window is active,
// rounded corners show what is beneath them and pass its clicks on, with and without a
// compositor. Screenshots of conversations in three scripts, light and dark, go to the
// screenshot folder.
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Theme/FloatingWindow.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QHash>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include "AppTestMain.h"
#include "XTools.h"

namespace {

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool pointerTo(QPoint point)
{
    return xdotool({u"mousemove"_qs, QString::number(point.x()), QString::number(point.y())});
}

QString activeWindow()
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), {u"getactivewindow"_qs});
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QImage screen()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// A plain window of one colour that counts the clicks it gets.
class Backdrop : public QWidget {
public:
    explicit Backdrop(QColor colour) : QWidget(nullptr, Qt::FramelessWindowHint), m_colour(colour) {}
    int clicks = 0;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_colour); }
    void mousePressEvent(QMouseEvent *) override { ++clicks; }

private:
    QColor m_colour;
};

// The mouse presses that reach each window of this process while it lives, counted where Qt
// first receives them (the native window), before any widget sees them.
class WindowPresses : public QObject {
public:
    WindowPresses() { QCoreApplication::instance()->installEventFilter(this); }
    ~WindowPresses() override { QCoreApplication::instance()->removeEventFilter(this); }
    int on(const QWidget *window) const
    {
        return window && window->windowHandle() ? m_presses.value(window->windowHandle()) : 0;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress && watched->isWindowType())
            ++m_presses[static_cast<QWindow *>(watched)];
        return false;
    }

private:
    QHash<const QWindow *, int> m_presses;
};

ChatMessage message(const QString &text, MessageRole role)
{
    ChatMessage m;
    m.id = QString::number(qHash(text));
    m.text = text;
    m.role = role;
    return m;
}

// A window with a message view and a line edit, active, its view at a known place.
struct MainWindow {
    QWidget window;
    MessageTextView *view = new MessageTextView(&window);
    QLineEdit *edit = new QLineEdit(&window);

    explicit MainWindow(const QString &text, const QString &language)
    {
        view->apply(MessageTextContent::build(message(text, MessageRole::assistant), language, TextSettings{},
                                              true, true, false, Theme::instance()->palette()));
        window.setGeometry(300, 300, 500, 220);
        view->setGeometry(20, 60, 400, 60);
        edit->setGeometry(20, 150, 200, 30);
    }

    bool showActive()
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        window.activateWindow();
        return QTest::qWaitFor([this] { return window.isActiveWindow(); }, 5000);
    }

    QPoint global(QPointF local) const { return view->mapToGlobal(local.toPoint()); }
};

} // namespace

class OverlayWindowsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), u"xcb"_qs);
        Theme::instance()->setChoice(ThemeChoice::light);
    }

    void cleanup()
    {
        WordHoverCoordinator::instance()->hide();
        WordHoverCoordinator::instance()->setLookupHandler({});
        SelectionTranslationCoordinator::instance()->clear();
        SelectionTranslationCoordinator::instance()->setTranslateHandler({});
        QTest::qWait(50);
    }

    void tooltipAboveTheWordLetsClicksThrough()
    {
        MainWindow main(u"привет мир"_qs, u"Russian"_qs);
        QVERIFY(main.showActive());
        const QString mainId = activeWindow();

        auto *hover = WordHoverCoordinator::instance();
        const std::optional<QRectF> word = main.view->screenRect(WordRange{0, 6});
        QVERIFY(word);
        QVERIFY(pointerTo(word->center().toPoint()));
        QTRY_VERIFY(hover->isTooltipVisible());
        QCOMPARE(hover->current()->word, u"привет"_qs);
        QRect tip = hover->tooltip()->geometry();
        QVERIFY2(tip.bottom() < word->top(), "the tooltip sits above the word");
        QCOMPARE(tip.bottom() + 1, qRound(word->top() - 6));
        // On screen: the tooltip's dark fill is where the window says it is.
        QTRY_VERIFY(screen().pixelColor(tip.center()).lightness() < 60);
        QCOMPARE(activeWindow(), mainId);

        // A click on the tooltip reaches the window beneath it; the tooltip stays above it.
        Backdrop beneath(QColor(0x80, 0x80, 0x80));
        beneath.setGeometry(tip.adjusted(-30, -30, 30, 30));
        beneath.setAttribute(Qt::WA_ShowWithoutActivating);
        beneath.show();
        QVERIFY(QTest::qWaitForWindowExposed(&beneath));
        hover->hide();
        hover->show(main.view, u"0"_qs, u"m"_qs, u"привет"_qs, std::nullopt, u"Russian"_qs, *word);
        QVERIFY(hover->isTooltipVisible());
        tip = hover->tooltip()->geometry();
        QTRY_VERIFY(screen().pixelColor(tip.center()).lightness() < 60);
        QVERIFY(xdotool({u"mousemove"_qs, QString::number(tip.center().x()), QString::number(tip.center().y()),
                         u"click"_qs, u"1"_qs}));
        QTRY_COMPARE(beneath.clicks, 1);
    }

    void globeAndPanelKeepTheFocus()
    {
        MainWindow main(u"Hola mundo, ¿qué tal?"_qs, u"Spanish"_qs);
        QVERIFY(main.showActive());
        const QString mainId = activeWindow();
        auto *selection = SelectionTranslationCoordinator::instance();

        // A drag over the first two words: the globe beside the selection, the focus kept.
        const std::optional<QRectF> words = main.view->rangeRect(WordRange{0, 10});
        QVERIFY(words);
        const QPoint from = main.global(QPointF(words->left() + 1, words->center().y()));
        const QPoint to = main.global(QPointF(words->right() - 1, words->center().y()));
        QVERIFY(pointerTo(from));
        QVERIFY(xdotool({u"mousedown"_qs, u"1"_qs}));
        QVERIFY(pointerTo((from + to) / 2));
        QVERIFY(pointerTo(to));
        QVERIFY(xdotool({u"mouseup"_qs, u"1"_qs}));
        QTRY_VERIFY(selection->globe() && selection->globe()->isVisible());
        QCOMPARE(main.view->selectedText(), u"Hola mundo"_qs);
        QCOMPARE(*selection->selectedText(), u"Hola mundo"_qs);
        QCOMPARE(activeWindow(), mainId);

        // A click on the globe opens the panel; the main window stays active and keys reach it.
        const QPoint globe = selection->globe()->geometry().center();
        QVERIFY(xdotool({u"mousemove"_qs, QString::number(globe.x()), QString::number(globe.y()), u"click"_qs,
                         u"1"_qs}));
        QTRY_VERIFY(selection->panel() && selection->panel()->isVisible());
        QTRY_COMPARE(selection->panel()->model().errorMessage, u"Meaning is not available right now."_qs);
        QVERIFY(selection->globe()->isVisible());
        QTest::qWait(200);
        QCOMPARE(activeWindow(), mainId);
        QVERIFY(main.window.isActiveWindow());
        QGuiApplication::clipboard()->clear();
        QVERIFY(xdotool({u"key"_qs, u"ctrl+c"_qs}));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), u"Hola mundo"_qs);

        // Another window becomes active: the globe and the panel stay.
        Backdrop other(Qt::white);
        other.setGeometry(1200, 100, 200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QTRY_VERIFY(activeWindow() != mainId);
        QTest::qWait(200);
        QVERIFY(selection->panel() && selection->panel()->isVisible());
        QVERIFY(selection->globe() && selection->globe()->isVisible());
        const QRect panel = selection->panel()->geometry();
        QTRY_VERIFY(screen().pixelColor(panel.center()).lightness() < 80);
    }

    void maskedCornersShowWhatIsBeneath_data()
    {
        QTest::addColumn<bool>("composited");
        QTest::newRow("no compositor") << false;
        QTest::newRow("xcompmgr -n") << true;
    }
    void maskedCornersShowWhatIsBeneath()
    {
        QFETCH(bool, composited);
        QProcess compositor;
        if (composited) {
            compositor.start(QStringLiteral("xcompmgr"), {u"-n"_qs});
            QVERIFY(compositor.waitForStarted());
            QTRY_VERIFY(compositorActive());
        } else {
            QVERIFY(!compositorActive());
        }

        const QColor grey(0x80, 0x80, 0x80);
        Backdrop beneath(grey);
        beneath.setGeometry(100, 100, 900, 700);
        beneath.setAttribute(Qt::WA_ShowWithoutActivating);
        beneath.show();
        QVERIFY(QTest::qWaitForWindowExposed(&beneath));

        auto *selection = SelectionTranslationCoordinator::instance();
        selection->translateNow(u"Un texto"_qs, u"Spanish"_qs, QRectF(200, 500, 120, 20));
        auto *hover = WordHoverCoordinator::instance();
        hover->show(this, u"0"_qs, u"m"_qs, u"texto"_qs, u"text"_qs, u"Spanish"_qs, QRectF(600, 300, 60, 20));
        QVERIFY(QTest::qWaitForWindowExposed(selection->panel()));
        QVERIFY(QTest::qWaitForWindowExposed(hover->tooltip()));

        const QRect panel = selection->panel()->geometry();
        const QRect tip = hover->tooltip()->geometry();
        QVERIFY(panel.intersects(beneath.geometry()) && tip.intersects(beneath.geometry()));
        // The panel's glass (black at 82 %): blended with the grey beneath by the compositor,
        // otherwise laid over the program's window colour by the panel itself, never black.
        const QPoint glass(panel.left() + 6, panel.center().y());
        const auto looksRight = [&](bool blended) {
            const QImage shot = screen();
            for (const QRect &frame : {panel, tip}) {
                for (const QPoint &corner : {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()}) {
                    if (shot.pixelColor(corner) != grey)
                        return u"corner %1,%2 is %3"_qs.arg(corner.x()).arg(corner.y()).arg(shot.pixelColor(corner).name());
                }
                if (shot.pixelColor(frame.center()).lightness() >= 80)
                    return u"the centre is light"_qs;
            }
            const QColor over = blended ? grey : selection->panel()->palette().color(QPalette::Window);
            const QColor expected = QColor::fromRgbF(float(over.redF() * 0.18), float(over.greenF() * 0.18),
                                                     float(over.blueF() * 0.18));
            const QColor seen = shot.pixelColor(glass);
            if (qAbs(seen.red() - expected.red()) > 2 || qAbs(seen.green() - expected.green()) > 2 ||
                qAbs(seen.blue() - expected.blue()) > 2)
                return u"the glass is %1, not %2"_qs.arg(seen.name(), expected.name());
            return QString();
        };
        // As soon as the screen shows them (the compositor blends them in on its own time).
        QTRY_COMPARE_WITH_TIMEOUT(looksRight(composited), QString(), 5000);
        if (composited) {
            // The compositor ends while they show: they take their mask and opaque look at once.
            compositor.terminate();
            compositor.waitForFinished(5000);
            QTRY_VERIFY(!compositorActive());
            QTRY_COMPARE_WITH_TIMEOUT(looksRight(false), QString(), 3000);
            selection->clear();
            hover->hide();
        }
    }

    void cornersPassClicksToTheWindowBeneath_data()
    {
        QTest::addColumn<bool>("composited");
        QTest::newRow("no compositor") << false;
        QTest::newRow("xcompmgr -n") << true;
    }
    void cornersPassClicksToTheWindowBeneath()
    {
        QFETCH(bool, composited);
        QProcess compositor;
        if (composited) {
            compositor.start(QStringLiteral("xcompmgr"), {u"-n"_qs});
            QVERIFY(compositor.waitForStarted());
            QTRY_VERIFY(compositorActive());
        }
        xtools::ButtonWitness beneath;
        QVERIFY(beneath.open(QRect(100, 100, 900, 700)));
        const QRect beneathRect = xtools::windowRect(beneath.id);

        // The globe beside a selection, and its panel.
        auto *selection = SelectionTranslationCoordinator::instance();
        selection->updateSelection(u"Un texto"_qs, u"Spanish"_qs, QRectF(300, 400, 120, 20));
        QVERIFY(selection->globe());
        QVERIFY(QTest::qWaitForWindowExposed(selection->globe()));
        selection->openTranslationPanel();
        QVERIFY(selection->panel());
        QVERIFY(QTest::qWaitForWindowExposed(selection->panel()));
        QTest::qWait(300);
        const QRect globe = selection->globe()->geometry();
        const QRect panel = selection->panel()->geometry();
        const QList<QPoint> corners{globe.topLeft() + QPoint(1, 1), panel.topLeft() + QPoint(1, 1),
                                    panel.bottomRight() - QPoint(1, 1)};
        for (const QPoint &p : corners)
            QVERIFY(beneathRect.contains(p));
        for (const QPoint &p : corners)
            xtools::clickAt(p);
        QTRY_COMPARE(beneath.presses(), corners);

        // Inside their shapes they take their clicks themselves. A click on the window beneath
        // follows them: the X server hands out the presses in order, so once it has arrived, any
        // of theirs that went through would have arrived before it. The panel above the selection
        // may cover the globe's top edge: the globe is clicked on a part of its disc left free.
        const int radius = globe.height() / 2;
        QPoint onGlobe(-1, -1);
        for (const QPoint &offset : {QPoint(0, 0), QPoint(0, radius / 2), QPoint(0, -radius / 2),
                                     QPoint(radius / 2, 0), QPoint(-radius / 2, 0)}) {
            if (!panel.contains(globe.center() + offset)) {
                onGlobe = globe.center() + offset;
                break;
            }
        }
        QVERIFY2(onGlobe != QPoint(-1, -1), "the panel covers the globe");
        WindowPresses taken;
        xtools::clickAt(panel.center());
        xtools::clickAt(onGlobe);
        const QPoint after = beneathRect.bottomLeft() + QPoint(20, -20);
        QVERIFY(!panel.contains(after) && !globe.contains(after));
        xtools::clickAt(after);
        QTRY_COMPARE(beneath.presses(), corners + QList<QPoint>{after});
        QTRY_COMPARE(taken.on(selection->panel()), 1);
        QTRY_COMPARE(taken.on(selection->globe()), 1);
        pointerTo(QPoint(1500, 900));
        if (composited) {
            selection->clear();
            compositor.terminate();
            compositor.waitForFinished(5000);
            QTRY_VERIFY(!compositorActive());
        }
    }

    void screenshots()
    {
        Theme::instance()->setChoice(ThemeChoice::light);
        QWidget window;
        window.setAutoFillBackground(true);
        auto *column = new QVBoxLayout(&window);
        column->setSpacing(8);
        const struct {
            QString text;
            QString language;
            MessageRole role;
        } rows[] = {
            {u"今日は友達と東京でおいしいラーメンを食べました。あなたは何が好きですか？"_qs, u"Japanese"_qs, MessageRole::assistant},
            {u"私はすしが好きです"_qs, u"Japanese"_qs, MessageRole::user},
            {u"你好！我今天和朋友一起去学校，然后喝了咖啡。你喜欢音乐吗？"_qs, u"Chinese"_qs, MessageRole::assistant},
            {u"我喜欢中国音乐"_qs, u"Chinese"_qs, MessageRole::user},
            {u"مرحبا! كيف حالك اليوم؟ أنا أحب القهوة العربية كثيرا."_qs, u"Arabic"_qs, MessageRole::assistant},
            {u"أنا بخير، شكرا"_qs, u"Arabic"_qs, MessageRole::user},
        };
        QList<MessageBubble *> bubbles;
        for (const auto &row : rows) {
            auto *bubble = new MessageBubble(&window);
            bubble->apply(message(row.text, row.role), row.language, TextSettings{}, true, true, 420);
            column->addWidget(bubble);
            bubbles.append(bubble);
        }
        column->addStretch(1);
        window.setGeometry(200, 120, 640, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The tooltip over a word of the Chinese message.
        MessageTextView *chinese = bubbles.at(2)->textView();
        const std::optional<QRectF> word = chinese->screenRect(WordRange{4, 2});
        QVERIFY(word);
        QVERIFY(pointerTo(word->center().toPoint()));
        auto *hover = WordHoverCoordinator::instance();
        QTRY_VERIFY(hover->isTooltipVisible());

        // Every message's lines, readings included, fit in its view.
        for (MessageBubble *bubble : bubbles) {
            MessageTextView *view = bubble->textView();
            QVERIFY(view->geometry().top() >= 0);
            QVERIFY(view->height() >= view->fittingSize(view->width()).height());
        }

        QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
        for (const bool dark : {false, true}) {
            Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
            QPalette background = window.palette();
            background.setColor(QPalette::Window, Theme::instance()->palette().canvas);
            window.setPalette(background);
            QTest::qWait(300);
            QVERIFY(hover->isTooltipVisible());
            const QRect area = window.frameGeometry().united(hover->tooltip()->geometry());
            const QImage shot = screen().copy(area);
            QVERIFY(shot.save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/conversation-%1.png")
                                  .arg(dark ? u"dark"_qs : u"light"_qs)));
            // The tooltip's corner shows the window beneath, not a black box.
            const QRect tip = hover->tooltip()->geometry().translated(-area.topLeft());
            QCOMPARE(shot.pixelColor(tip.topLeft()), shot.pixelColor(tip.topLeft() - QPoint(2, 2)));
        }
        hover->hide();
        Theme::instance()->setChoice(ThemeChoice::light);
    }
};

VERBLY_TEST_MAIN(OverlayWindowsTest)
#include "tst_overlaywindows.moc"
