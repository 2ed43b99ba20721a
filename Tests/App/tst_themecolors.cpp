// Hex colours, the two palettes, level and motto colours, the theme choice and the palette of
// the stock widgets.
#include "Theme/AppColors.h"
#include "Theme/ColorHex.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include "AppTestMain.h"

// Checks how colours come from text and from the theme. colorFromHex accepts exactly six hex
// digits, even with spaces, symbols or emoji around them, and returns an opaque colour whose name
// is lower case. The light and dark palettes, the level colours and the motto colours hold fixed
// values, and none of them equals the fallback accent. A Theme built with nullptr and false starts
// on the system choice, reads as light when no desktop portal answers, and emits paletteChanged
// only when its palette really changes. The shared Theme instance sets its palette on the stock
// Fusion widgets, and the slot that switches it to dark puts it back to light at its end.
class ThemeColorsTest : public QObject {
    Q_OBJECT
private slots:
    void hexColours_data()
    {
        QTest::addColumn<QString>("text");
        // An empty expected string means colorFromHex must return no value at all.
        QTest::addColumn<QString>("expected"); // "" for none
        QTest::newRow("upper with #") << QStringLiteral("#5BB6FF") << QStringLiteral("#5bb6ff");
        QTest::newRow("lower without #") << QStringLiteral("5bb6ff") << QStringLiteral("#5bb6ff");
        QTest::newRow("spaces around") << QStringLiteral(" #5BB6FF ") << QStringLiteral("#5bb6ff");
        QTest::newRow("trailing semicolon") << QStringLiteral("#5BB6FF;") << QStringLiteral("#5bb6ff");
        // Non-hex characters around the six digits, here an emoji outside the basic plane and
        // brackets, are skipped rather than refused.
        QTest::newRow("emoji and punctuation around") << QStringLiteral("\U0001F600(#5BB6FF)!") << QStringLiteral("#5bb6ff");
        QTest::newRow("black") << QStringLiteral("000000") << QStringLiteral("#000000");
        QTest::newRow("white") << QStringLiteral("FFFFFF") << QStringLiteral("#ffffff");
        // Digits split by a space are not joined, so the text is refused.
        QTest::newRow("inner space") << QStringLiteral("#5B B6FF") << QString();
        // Only the six-digit form passes: three digits and eight digits with alpha are both
        // refused.
        QTest::newRow("three digits") << QStringLiteral("#FFF") << QString();
        QTest::newRow("eight digits") << QStringLiteral("#5BB6FF80") << QString();
        QTest::newRow("not hex") << QStringLiteral("#GGGGGG") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("only symbols") << QStringLiteral("#;# ") << QString();
        // A 0x prefix is not read as a marker, so the text is refused.
        QTest::newRow("0x prefix") << QStringLiteral("0x12AB") << QString();
        // Digits outside ASCII count as non-hex, even where Unicode gives them a digit value.
        QTest::newRow("full-width digits") << QStringLiteral("#\uFF15\uFF22\uFF22\uFF16\uFF26\uFF26") << QString();
        QTest::newRow("Arabic-Indic digits") << QStringLiteral("\u0661\u0662\u0663\u0664\u0665\u0666") << QString();
        // A sign between the digits makes the whole text invalid.
        QTest::newRow("sign inside") << QStringLiteral("1+2AB3") << QString();
    }
    void hexColours()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const std::optional<QColor> color = colorFromHex(text);
        // Rows with an empty expectation only check that no colour came back, and the failing text
        // is printed.
        if (expected.isEmpty()) {
            QVERIFY2(!color, qPrintable(text));
        } else {
            QVERIFY2(color, qPrintable(text));
            QCOMPARE(color->name(), expected);
            // Every accepted colour is fully opaque, because six digits carry no alpha.
            QCOMPARE(color->alpha(), 255);
        }
    }

    void exactComponents()
    {
        // Each pair of digits becomes one 8-bit component in red, green, blue order: 0x5B = 91,
        // 0xB6 = 182, 0xFF = 255.
        const QColor c = *colorFromHex(u"#5BB6FF");
        QCOMPARE(c.red(), 91);
        QCOMPARE(c.green(), 182);
        QCOMPARE(c.blue(), 255);
    }

    void palettesAndLevels()
    {
        const AppColors &light = AppColors::light();
        const AppColors &dark = AppColors::darkPalette();
        QVERIFY(!light.dark);
        QVERIFY(dark.dark);
        QCOMPARE(light.card, QColor(Qt::white));
        QCOMPARE(light.stroke.name(), QStringLiteral("#e3e7ee"));
        QCOMPARE(dark.accentSoft.name(), QStringLiteral("#1e2a47"));
        // Level colours reuse palette roles: B1 is the accent and C2 the danger colour, and the
        // second argument picks the dark palette.
        QCOMPARE(levelColor(CefrLevel::b1, false), light.accent);
        QCOMPARE(levelColor(CefrLevel::c2, false), light.danger);
        QCOMPARE(levelColor(CefrLevel::c2, true), dark.danger);
        QCOMPARE(levelColor(CefrLevel::a1, true).name(), QStringLiteral("#4ade80"));

        // No colour of the palettes, levels or motto falls back.
        QList<QColor> all;
        // Gathers every named role of both palettes so that each can be compared with the fallback
        // accent below.
        for (const AppColors *p : {&light, &dark})
            all << p->canvas << p->card << p->fill << p->stroke << p->text << p->secondary << p->accent
                << p->accentSoft << p->danger;
        for (CefrLevel level : {CefrLevel::a1, CefrLevel::a2, CefrLevel::b1, CefrLevel::b2, CefrLevel::c1, CefrLevel::c2})
            all << levelColor(level, false) << levelColor(level, true);
        all << mottoColors();
        QCOMPARE(mottoColors().size(), 5);
        QCOMPARE(mottoColors().first().name(), QStringLiteral("#266beb"));
        // If any of these colours equalled the fallback accent, a colour that fell back could not
        // be told apart from a real one.
        for (const QColor &c : all)
            QVERIFY2(c != fallbackAccentColor(), qPrintable(c.name()));
    }

    void choiceSwitchesThePalette()
    {
        // A separate Theme object, so its signals are counted apart from the shared instance that
        // other slots change.
        Theme theme(nullptr, false);
        QSignalSpy changed(&theme, &Theme::paletteChanged);
        QCOMPARE(theme.palette(), AppColors::light());
        theme.setChoice(ThemeChoice::dark);
        QCOMPARE(theme.palette(), AppColors::darkPalette());
        // Choosing dark a second time emits nothing, so the count is one here and two after the
        // switch back to light.
        theme.setChoice(ThemeChoice::dark);
        QCOMPARE(changed.size(), 1);
        theme.setChoice(ThemeChoice::light);
        QCOMPARE(theme.palette(), AppColors::light());
        QCOMPARE(changed.size(), 2);
    }

    void withoutPortalSystemIsLight()
    {
        // The test session bus has no desktop portal (or there is no bus at all).
        Theme theme(nullptr, false);
        QSignalSpy changed(&theme, &Theme::paletteChanged);
        QCOMPARE(theme.choice(), ThemeChoice::system);
        // The 200 ms wait gives a portal answer time to arrive; none may, so the palette stays
        // light and no signal fires.
        QTest::qWait(200);
        QVERIFY(!theme.systemDark());
        QCOMPARE(theme.palette(), AppColors::light());
        QCOMPARE(changed.size(), 0);
    }

    void stockWidgetsFollowTheTheme()
    {
        Theme *theme = Theme::instance();
        // The palette checks below rely on the Fusion style, which draws with the widget palette.
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        QWidget window;
        QLineEdit &edit = *new QLineEdit(&window);
        theme->setChoice(ThemeChoice::light);
        // The field's Base colour, behind its text, is the card colour, and it changes with the
        // choice without the field being touched.
        QCOMPARE(edit.palette().color(QPalette::Base), AppColors::light().card);
        theme->setChoice(ThemeChoice::dark);
        QCOMPARE(QApplication::palette().color(QPalette::Window), AppColors::darkPalette().canvas);
        QCOMPARE(edit.palette().color(QPalette::Base), AppColors::darkPalette().card);
        QCOMPARE(edit.palette().color(QPalette::Text), AppColors::darkPalette().text);
        QCOMPARE(edit.palette().color(QPalette::PlaceholderText), AppColors::darkPalette().secondary);
        QCOMPARE(edit.palette().color(QPalette::Highlight), AppColors::darkPalette().accent);
        // Disabled text is dimmer than enabled text.
        QVERIFY(edit.palette().color(QPalette::Disabled, QPalette::Text) != edit.palette().color(QPalette::Text));
        // Back to light, so later slots start from the light palette.
        theme->setChoice(ThemeChoice::light);
    }
};

VERBLY_TEST_MAIN(ThemeColorsTest)
#include "tst_themecolors.moc"
