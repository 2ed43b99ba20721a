// Message bubbles and the typing bubble: sides, colours and the small corner, light and dark.
#include "Conversation/BubbleShape.h"
#include "Conversation/MessageBubble.h"
#include "Conversation/TypingBubble.h"
#include "Theme/Theme.h"

#include <QDir>
#include <QTest>
#include "AppTestMain.h"

namespace {

// Checks how message bubbles and the typing bubble lay out and paint in the light and dark themes.
// The rendering tests paint a widget onto an image already filled with a background colour, then
// sample pixels and compare them with the theme palette, allowing a per-channel tolerance through
// near. The theme is a shared singleton, so each colour test sets its choice before it builds a
// widget or reads the palette. BubbleShape::path, TypingBubble::dot and TypingBubble::phaseAt are
// checked directly, without rendering.
bool near(QColor a, QColor b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Any pixel the widget leaves unpainted keeps the background colour given here, and the corner
// checks below depend on that; children are painted too.
QImage render(QWidget &widget, QColor background)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace

class BubblesTest : public QObject {
    Q_OBJECT
private slots:
    // Four rows, one for each theme with each sender side.
    void sidesColoursAndCorners_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("mine");
        QTest::newRow("light, mine") << false << true;
        QTest::newRow("light, contact") << false << false;
        QTest::newRow("dark, mine") << true << true;
        QTest::newRow("dark, contact") << true << false;
    }
    void sidesColoursAndCorners()
    {
        QFETCH(bool, dark);
        QFETCH(bool, mine);
        // The palette reference is taken only after the choice is set, and the comparison confirms
        // it belongs to the theme just chosen.
        Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
        const AppColors &palette = Theme::instance()->palette();
        QCOMPARE(palette.dark, dark);
        MessageBubble bubble;
        ChatMessage message;
        message.text = u"こんにちは、元気ですか"_qs;
        message.role = mine ? MessageRole::user : MessageRole::assistant;
        // The last argument, 300, is the width cap that the check on r.width() holds the bubble to
        // inside a 400 px row.
        bubble.apply(message, u"Japanese"_qs, TextSettings{}, true, true, 300);
        // Sized to its own height for the full 400 px width, so the whole bubble lies inside the
        // rendered image.
        bubble.resize(400, bubble.heightForWidth(400));
        const QRectF r = bubble.bubbleRect();
        // On the sender's side, never closer than 40 to the other edge.
        if (mine)
            QCOMPARE(r.right(), 400.0);
        else
            QCOMPARE(r.left(), 0.0);
        QVERIFY(r.width() <= 300);
        // The background matches the theme, so the outer corner can be told apart from the
        // bubble's fill.
        const QColor background = QColor(dark ? "#000000" : "#ffffff");
        const QImage image = render(bubble, background);
        // The picture is saved only for looking at; nothing reads it back.
        QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
        image.save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/bubble-%1-%2.png")
                       .arg(dark ? u"dark"_qs : u"light"_qs, mine ? u"mine"_qs : u"contact"_qs));
        // Fill inside, near the left edge's middle.
        const QColor fill = image.pixelColor(int(r.left()) + 4, int(r.center().y()));
        // On the user's side the fill is the accent colour, on the contact's side the card colour,
        // each within 6 per channel.
        QVERIFY2(near(fill, mine ? palette.accent : palette.card), qPrintable(fill.name()));
        // The small corner: a point 3 px in from the bottom corner on the sender's side is
        // inside the bubble; on the other side it is outside the round corner.
        const int bottom = int(r.bottom()) - 3;
        const QPoint senderCorner(mine ? int(r.right()) - 3 : int(r.left()) + 3, bottom);
        const QPoint otherCorner(mine ? int(r.left()) + 3 : int(r.right()) - 3, bottom);
        // The wide tolerance of 60 allows for blending at the small corner, while the rounded
        // corner on the other side must read as background within 20.
        QVERIFY(near(image.pixelColor(senderCorner), mine ? palette.accent : palette.card, 60));
        QVERIFY(near(image.pixelColor(otherCorner), background, 20));
        // The contact's bubble has its outline; the user's none.
        const QColor edge = image.pixelColor(int(r.center().x()), int(r.top()));
        // For the user's bubble the pixel one row below the top is already the accent, so there is
        // no outline; for the contact's the top pixel must differ from the card colour by more
        // than 2 on some channel.
        if (mine)
            QVERIFY(near(image.pixelColor(int(r.center().x()), int(r.top()) + 1), palette.accent, 10));
        else
            QVERIFY2(!near(edge, palette.card, 2), qPrintable(edge.name()));
    }

    void textWidthLimit()
    {
        MessageBubble bubble;
        ChatMessage message;
        message.text = u"hello"_qs;
        bubble.apply(message, u"English"_qs, TextSettings{}, true, true, 100);
        // The expected 72 follows from the cap of 100 given to apply, not from the 1000 passed
        // here; it is 28 less than the cap.
        QCOMPARE(bubble.textWidthLimit(1000), 72.0);
    }

    void shapeHasTheSmallCornerOnTheSendersSide()
    {
        // Each probe point lies 2 px in from a corner of the 100 by 60 rectangle: (98, 58) is
        // bottom right and (2, 58) is bottom left.
        const QRectF r(0, 0, 100, 60);
        const QPainterPath mine = BubbleShape{true}.path(r);
        const QPainterPath theirs = BubbleShape{false}.path(r);
        QVERIFY(mine.contains(QPointF(98, 58)));
        QVERIFY(!mine.contains(QPointF(2, 58)));
        QVERIFY(theirs.contains(QPointF(2, 58)));
        QVERIFY(!theirs.contains(QPointF(98, 58)));
        // Both top corners are round on both shapes, so the points 2 px in from them fall outside
        // the path.
        QVERIFY(!mine.contains(QPointF(2, 2)) && !theirs.contains(QPointF(98, 2)));
    }

    // Each row lists an opacity and a lift for each of the three dots, six numbers in all. The
    // table puts the peak, opacity 1.0 and lift 3, on dot 0 at 0.25, on dot 1 at 0.41 and on dot 2
    // at 0.57; a resting dot has 0.3 and 0.
    void typingDotsFollowTheClock_data()
    {
        QTest::addColumn<double>("phase");
        QTest::addColumn<QList<double>>("expected"); // opacity, lift for dots 0..2
        QTest::newRow("0.00") << 0.0 << QList<double>{0.3, 0, 0.3, 0, 0.3, 0};
        QTest::newRow("0.25") << 0.25 << QList<double>{1.0, 3, 0.675, 1.61, 0.3, 0};
        QTest::newRow("0.41") << 0.41 << QList<double>{0.675, 1.61, 1.0, 3, 0.675, 1.61};
        QTest::newRow("0.57") << 0.57 << QList<double>{0.3, 0, 0.675, 1.61, 1.0, 3};
        QTest::newRow("0.75") << 0.75 << QList<double>{0.3, 0, 0.3, 0, 0.598, 1.28};
    }
    void typingDotsFollowTheClock()
    {
        QFETCH(double, phase);
        QFETCH(QList<double>, expected);
        for (int i = 0; i < 3; ++i) {
            const TypingBubble::Dot dot = TypingBubble::dot(phase, i);
            // Entry 2 * i is dot i's opacity and entry 2 * i + 1 its lift, each compared within
            // 0.01.
            QVERIFY2(qAbs(dot.opacity - expected.at(2 * i)) < 0.01, qPrintable(QString::number(dot.opacity)));
            QVERIFY2(qAbs(dot.lift - expected.at(2 * i + 1)) < 0.01, qPrintable(QString::number(dot.lift)));
        }
        // 1.3 * 3 + 0.325 is 4.225 seconds. Three whole cycles of 1.3 drop out, and 0.325 / 1.3 =
        // 0.25, which the check expects within 1e-9.
        QVERIFY(qAbs(TypingBubble::phaseAt(1.3 * 3 + 0.325) - 0.25) < 1e-9);
    }

    void typingBubbleKeepsItsSizeAndAnimatesOnlyWhileVisible()
    {
        Theme::instance()->setChoice(ThemeChoice::dark);
        TypingBubble bubble;
        const QSize size = bubble.size();
        // The size is fixed at 63 by 37 before the bubble is shown, and it is compared again after
        // the phase is pinned.
        QCOMPARE(size, QSize(63, 37));
        QVERIFY(!bubble.isAnimating());
        // The animation follows visibility: it starts on show and stops on hide.
        bubble.show();
        QVERIFY(bubble.isAnimating());
        // Pins the phase at 0.25, the phase whose dots the table above gives, before the frame is
        // rendered.
        bubble.setFixedPhase(0.25);
        QCOMPARE(bubble.size(), size);
        const QImage image = render(bubble, Qt::black);
        const AppColors &palette = Theme::instance()->palette();
        // The point (4, 18) is on the left edge at about half the height and must show the dark
        // theme's card colour.
        QVERIFY(near(image.pixelColor(4, 18), palette.card));
        bubble.hide();
        QVERIFY(!bubble.isAnimating());
    }
};

VERBLY_TEST_MAIN(BubblesTest)
#include "tst_bubbles.moc"
