// Renders every shared control in every state in the light and the dark palette, saves the
// pictures for people to look at, and checks colours at chosen points (fills, borders, check
// marks) rather than whole images, so that font updates break nothing.
#include "ThemeGallery.h"

#include "Theme/Icons.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"

#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QTest>
#include "AppTestMain.h"

namespace {

// Blends an opaque result from `top` laid over an opaque `bottom` by `top`'s alpha, one channel at
// a time. For example, the accent at alpha 0.4 over the canvas gives 0.4 × accent + 0.6 × canvas
// in each channel.
QColor over(const QColor &top, const QColor &bottom)
{
    const qreal a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// Largest per-channel difference on the 0–255 scale; alpha is ignored. For example, (10,20,30)
// against (14,18,30) gives 4, which just passes the default tolerance of 4.
int distance(const QColor &a, const QColor &b)
{
    return qMax(qAbs(a.red() - b.red()), qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

} // namespace

class ThemeGalleryTest : public QObject {
    Q_OBJECT
private:
    // Replaced by each render; cleanup deletes its root and clears it after every test function.
    ThemeGallery m_gallery;
    // Every colour check reads this grab, so it must be taken again after anything repaints, as
    // switchingRepaintsInPlace does.
    QImage m_image;

    QColor at(QWidget *widget, QPointF point) const
    {
        // The point is mapped into root coordinates, so points outside the widget (such as below a
        // button) sample whatever the root shows there. toPoint rounds, so 1.5 becomes 2.
        const QPoint p = widget->mapTo(m_gallery.root, point.toPoint());
        // The grab is in device pixels. At ratio 2, root point (106,71) reads pixel (212,142).
        return m_image.pixelColor(p * m_image.devicePixelRatio());
    }

    void expect(QWidget *widget, QPointF point, const QColor &expected, const char *what, int tolerance = 4) const
    {
        const QColor actual = at(widget, point);
        // On failure QVERIFY2 returns only from expect. The message names the check and both
        // colours.
        QVERIFY2(distance(actual, expected) <= tolerance,
                 qPrintable(QStringLiteral("%1: %2 instead of %3").arg(QLatin1String(what), actual.name(), expected.name())));
    }

    // True when some pixel in the box is close to the colour (a check mark, a glyph).
    bool anyNear(QWidget *widget, QRect box, const QColor &color, int tolerance) const
    {
        // Bounds are inclusive, since QRect's bottom() is top + height − 1. The scan stops at the
        // first close pixel; an empty box yields false.
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (distance(at(widget, QPointF(x, y)), color) <= tolerance)
                    return true;
        return false;
    }

    void render(ThemeChoice choice, const QString &name)
    {
        // The choice and the frozen clock must be set before build so the widgets start in that
        // palette and at animation time 0. The ring check in checkColours depends on time 0.
        Theme::instance()->setChoice(choice);
        BrandClock::setClock([] { return qint64(0); });
        m_gallery = ThemeGallery::build();
        // A fixed size keeps widget positions, and the saved pictures, the same on every run.
        m_gallery.root->resize(1180, 980);
        m_gallery.root->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_gallery.root));
        // Hovering happens only after the window is exposed, so the hovered looks are in the grab.
        ThemeGallery::hover(m_gallery.iconHovered);
        ThemeGallery::hover(m_gallery.chipHovered);
        // Wait for the primary button's press animation to end, however slow the machine.
        QTRY_COMPARE(m_gallery.primaryPressed->pressProgress(), 1.0);
        m_image = m_gallery.root->grab().toImage();
        const QString dir = QStringLiteral(VERBLY_SCREENSHOT_DIR);
        // mkpath creates the directory when it is missing; a failed save fails the test.
        QDir().mkpath(dir);
        QVERIFY(m_image.save(dir + QStringLiteral("/theme-gallery-") + name + QStringLiteral(".png")));
    }

    void checkColours(const AppColors &c)
    {
        const ThemeGallery &g = m_gallery;
        const QColor canvas = c.canvas;
        expect(g.root, {4, 4}, canvas, "window");

        // Vertical sample point inside the button bodies. Looser tolerances below allow for
        // antialiased edges, shadows and scaling.
        const qreal mid = 21;
        expect(g.primary, {6, mid}, c.accent, "primary fill");
        // (the shadow below darkens the lightened fill a little)
        expect(g.primaryPressed, {8, mid}, over(withAlpha(c.accent, 0.8), canvas), "pressed primary fill", 14);
        expect(g.primaryDisabled, {6, mid}, over(withAlpha(c.accent, 0.4), canvas), "disabled primary fill");
        // The enabled primary's shadow shows below it; the disabled one has none.
        const QColor shadowed = at(g.primary, {g.primary->width() / 2.0, 44.0});
        QVERIFY2(distance(shadowed, canvas) >= 3, qPrintable(shadowed.name()));
        expect(g.primaryDisabled, {g.primaryDisabled->width() / 2.0, 44.0}, canvas, "no shadow when disabled", 1);
        // The pressed button is scaled about its centre: its edge has moved in.
        expect(g.primaryPressed, {0.0, mid}, canvas, "pressed primary scaled", 40);

        expect(g.secondary, {5, 18}, c.fill, "secondary fill");
        expect(g.secondary, {g.secondary->width() / 2.0, 0.0}, c.stroke, "secondary border", 6);
        expect(g.secondaryPressed, {5, 18}, over(withAlpha(c.fill, 0.7), canvas), "pressed secondary fill");
        expect(g.destructive, {5, 18}, c.fill, "destructive fill");
        // The box is inset 16 px at each side, so only the label area is searched for the danger
        // colour.
        QVERIFY(anyNear(g.destructive, QRect(16, 8, g.destructive->width() - 32, 20), c.danger, 30));

        expect(g.iconFilled, {15, 3}, c.accent, "filled icon");
        expect(g.iconFilledDisabled, {15, 3}, over(withAlpha(c.accent, 0.35), canvas), "disabled filled icon");
        expect(g.iconHovered, {15, 3}, c.fill, "hovered icon");
        QVERIFY(anyNear(g.iconFilled, QRect(10, 10, 10, 10), Qt::white, 10));

        expect(g.chipPlain, {g.chipPlain->width() / 2.0, 0.0}, c.stroke, "chip border", 6);
        expect(g.chipPlain, {g.chipPlain->width() / 2.0, 4.0}, canvas, "chip without background");
        expect(g.chipHovered, {g.chipHovered->width() / 2.0, 4.0}, c.fill, "hovered chip");
        expect(g.chipSelected, {g.chipSelected->width() / 2.0, 4.0}, over(withAlpha(c.accent, 0.18), canvas),
               "selected chip");
        expect(g.chipSelected, {g.chipSelected->width() / 2.0, 0.0}, c.accent, "selected chip border", 30);
        QVERIFY2(anyNear(g.chipSelected, QRect(12, 10, 10, 10), c.accent, 40), "check mark");
        // The C1 level colour is asked for with false in both palettes, while A1 below follows
        // c.dark.
        const QColor c1 = levelColor(CefrLevel::c1, false);
        expect(g.chipTintedSelected, {g.chipTintedSelected->width() / 2.0, 4.0}, over(withAlpha(c1, 0.18), canvas),
               "tinted selected chip");

        const QColor a1 = levelColor(CefrLevel::a1, c.dark);
        expect(g.levelTag, {1.5, g.levelTag->height() / 2.0}, over(withAlpha(a1, 0.16), canvas), "level tag");
        QVERIFY(anyNear(g.levelTag, QRect(4, 2, g.levelTag->width() - 8, g.levelTag->height() - 4), a1, 40));

        // The avatar's red is fixed and does not follow the palette.
        expect(g.avatar, {22, 3}, QColor(0xDB, 0x26, 0x26), "avatar circle");
        QVERIFY(anyNear(g.avatar, QRect(10, 14, 24, 16), Qt::white, 10));

        expect(g.brandMark, {54, 2}, Qt::black, "mark square", 12);
        expect(g.brandMark, {54, 40}, Qt::white, "mark bubble");
        // The dots sit at 12 and 3 units from (54,54), scaled by 1.3. The left dot is sampled at
        // (38.4, 50.1), which rounds to (38,50).
        expect(g.brandMark, {54 - 12 * 1.3, 54 - 3 * 1.3}, QColor(0x26, 0x6B, 0xEB), "left dot");
        expect(g.brandMark, {54 + 12 * 1.3, 54 - 3 * 1.3}, QColor(0xDB, 0x26, 0x26), "right dot");
        // At clock 0 the first ring (diameter 72) lies just outside the 68 px mark.
        const QColor ring = at(g.pulsingMark, {60 + 36, 60});
        QVERIFY2(distance(ring, canvas) >= 20, qPrintable(ring.name()));
        expect(g.pulsingMark, {60 + 42, 60}, canvas, "between the rings", 2);
        // The motto starts with the first motto colour.
        QColor first;
        // Scans the first ten columns for the first pixel more than 120 away from the canvas.
        // break leaves only the inner loop; the outer condition stops once a colour is found.
        for (int x = 0; x < 10 && !first.isValid(); ++x)
            for (int y = 0; y < g.motto->height(); ++y)
                if (distance(at(g.motto, QPointF(x, y)), canvas) > 120) {
                    first = at(g.motto, QPointF(x, y));
                    break;
                }
        QVERIFY(first.isValid());
        const QList<QColor> &motto = mottoColors();
        // The found colour must be strictly nearer the first motto colour than any other. With a
        // single motto colour the loop does not run.
        for (int i = 1; i < motto.size(); ++i)
            QVERIFY2(distance(first, motto[0]) < distance(first, motto[i]), qPrintable(first.name()));

        QWidget *frame = g.field->frame();
        expect(frame, {frame->width() / 2.0, 0.0}, c.stroke, "field border", 6);
        expect(frame, {4, frame->height() / 2.0}, c.card, "field fill");

        expect(g.banner, {g.banner->width() / 2.0, 3.0}, c.accentSoft, "banner");
        // The notice is inverted against the palette: light grey in dark mode and dark grey in
        // light mode.
        const QColor noticeFill = c.dark ? QColor(0xE5, 0xE7, 0xEB) : QColor(0x1F, 0x29, 0x37);
        expect(g.notice, {g.notice->width() / 2.0, 3.0}, noticeFill, "notice");
        expect(g.glass, {3, 3}, over(TranslucentBackground::tint(TranslucentBackground::Material::hudWindow), canvas),
               "glass");
    }

private slots:
    void cleanup()
    {
        // Runs after each test function. Clearing the struct and restoring the default clock keeps
        // one test's gallery and frozen time out of the next.
        delete m_gallery.root;
        m_gallery = {};
        BrandClock::setClock({});
    }

    void light()
    {
        render(ThemeChoice::light, QStringLiteral("light"));
        checkColours(AppColors::light());
    }

    void dark()
    {
        render(ThemeChoice::dark, QStringLiteral("dark"));
        checkColours(AppColors::darkPalette());
    }

    void iconSheet()
    {
        // Every symbol at the sizes the screens use, and large, for people to look at; and each
        // one draws something in its colour inside its box.
        const int sides[] = {12, 16, 20, 48};
        // Symbols are drawn as every enum value from 0 through chevronDown.
        const int count = int(Symbol::chevronDown) + 1;
        // Each symbol gets a 60 px column and each size a 60 px row, with a 10 px margin, doubled
        // for ratio 2. With 10 symbols the sheet is 620×260 logical, or 1240×520 pixels.
        QImage sheet(QSize(count * 60 + 20, 4 * 60 + 20) * 2, QImage::Format_ARGB32_Premultiplied);
        sheet.setDevicePixelRatio(2);
        sheet.fill(AppColors::light().canvas);
        QPainter p(&sheet);
        for (int i = 0; i < count; ++i) {
            for (int s = 0; s < 4; ++s) {
                // Centres the square in its cell: a 12 px side sits 24 px in from the cell edge.
                const QRectF box(10 + i * 60 + (60 - sides[s]) / 2.0, 10 + s * 60 + (60 - sides[s]) / 2.0, sides[s], sides[s]);
                drawSymbol(p, Symbol(i), box, AppColors::light().text, 1.3);
            }
            // The symbol is redrawn red at 20 px on transparent. It must ink more than 12 pixels
            // above alpha 128 and leave the top-left corner nearly clear, so it draws inside its
            // box rather than filling it.
            QImage one(QSize(20, 20), QImage::Format_ARGB32_Premultiplied);
            one.fill(Qt::transparent);
            QPainter q(&one);
            drawSymbol(q, Symbol(i), QRectF(0, 0, 20, 20), Qt::red);
            // The painter is ended before the pixels are counted.
            q.end();
            int inked = 0;
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 20; ++x)
                    inked += qAlpha(one.pixel(x, y)) > 128;
            QVERIFY2(inked > 12, qPrintable(QString::number(i)));
            QVERIFY2(qAlpha(one.pixel(0, 0)) < 40, qPrintable(QString::number(i)));
        }
        p.end();
        QVERIFY(sheet.save(QStringLiteral(VERBLY_SCREENSHOT_DIR) + QStringLiteral("/theme-icons.png")));
    }

    void switchingRepaintsInPlace()
    {
        render(ThemeChoice::light, QStringLiteral("switch-before"));
        // The widgets are not rebuilt, so the dark checks show that the same widgets repaint in
        // the new palette.
        Theme::instance()->setChoice(ThemeChoice::dark);
        // Windows take the new application palette on the next turn of the event loop.
        QCoreApplication::processEvents();
        // The earlier light grab is stale and has to be taken again.
        m_image = m_gallery.root->grab().toImage();
        checkColours(AppColors::darkPalette());
    }
};

VERBLY_TEST_MAIN(ThemeGalleryTest)
#include "tst_themegallery.moc"
