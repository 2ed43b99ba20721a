// The labelled switch row: what it shows, how it is flipped, and how it grows with its text.
#include "Settings/SwitchRow.h"
#include "Theme/Fonts.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include "AppTestMain.h"

using namespace Qt::StringLiterals;

namespace {

const QString longSubtitle =
    u"Verbly opens by itself in the menu of the tray when you log in, so that a contact who writes "
    "to you is never missed, and it stays out of the way until you open it."_s;

// A card of the given width holding rows one under the other, laid out at its preferred height.
class Card : public QWidget {
public:
    explicit Card(int width) {
        setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 8, 16, 8);
        layout->setSpacing(8);
        m_width = width;
        paint();
    }
    SwitchRow *add(SwitchRow *row) {
        static_cast<QVBoxLayout *>(layout())->addWidget(row);
        return row;
    }
    void fit() {
        layout()->activate();
        resize(m_width, heightForWidth(m_width));
        layout()->setGeometry(rect()); // also while hidden

    }
    void paint() {
        QPalette p = palette();
        p.setColor(QPalette::Window, Theme::instance()->palette().card);
        setPalette(p);
    }

private:
    int m_width = 0;
};

bool showActive(QWidget &window) {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

// Whether some pixel of the region has (nearly) the colour: solid stems of glyphs reach it.
bool holdsColor(const QImage &image, const QRect &region, const QColor &color) {
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - color.red()) <= 6 && qAbs(c.green() - color.green()) <= 6 &&
                qAbs(c.blue() - color.blue()) <= 6)
                return true;
        }
    }
    return false;
}

} // namespace

class TestSwitchRow : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { Theme::instance()->setChoice(ThemeChoice::light); }

    void theSetterEmitsNothing() {
        SwitchRow row(u"Word translations"_s);
        QSignalSpy flips(&row, &SwitchRow::toggledByUser);
        QSignalSpy toggles(row.switchButton(), &QAbstractButton::toggled);
        row.setOn(true);
        QVERIFY(row.isOn());
        row.setOn(false);
        QVERIFY(!row.isOn());
        QCOMPARE(flips.size(), 0);
        QCOMPARE(toggles.size(), 0);
    }

    void theUserFlipsWithAClickOrSpace() {
        Card card(360);
        // Another control holds the focus, as in a sheet.
        auto *field = new QLineEdit(&card);
        card.layout()->addWidget(field);
        SwitchRow *row = card.add(new SwitchRow(u"Open at login"_s));
        card.fit();
        QVERIFY(showActive(card));
        field->setFocus();
        QVERIFY(field->hasFocus());
        QSignalSpy flips(row, &SwitchRow::toggledByUser);

        QTest::mouseClick(row->switchButton(), Qt::LeftButton);
        QCOMPARE(flips.size(), 1);
        QCOMPARE(flips.at(0).at(0).toBool(), true);
        QVERIFY(row->isOn());
        QVERIFY(field->hasFocus()); // a click does not take the focus

        row->switchButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(row->switchButton()->hasFocus());
        QTest::keyClick(row->switchButton(), Qt::Key_Space);
        QCOMPARE(flips.size(), 2);
        QCOMPARE(flips.at(1).at(0).toBool(), false);
        QVERIFY(!row->isOn());

        // Return is not a flip: it belongs to the sheet around the row.
        QTest::keyClick(row->switchButton(), Qt::Key_Return);
        QCOMPARE(flips.size(), 2);

        // The caller may refuse the flip and show its own value again.
        row->setOn(true);
        QCOMPARE(flips.size(), 2);
        QVERIFY(row->isOn());
    }

    void aDisabledSwitchIgnoresTheUser() {
        Card card(360);
        SwitchRow *row = card.add(new SwitchRow(u"Open at login"_s));
        card.fit();
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        row->setEnabled(false);
        QSignalSpy flips(row, &SwitchRow::toggledByUser);
        QTest::mouseClick(row->switchButton(), Qt::LeftButton);
        QTest::keyClick(row->switchButton(), Qt::Key_Space);
        QCOMPARE(flips.size(), 0);
        QVERIFY(!row->isOn());
    }

    void withoutSubtitleThereIsNoSecondLine_data() {
        QTest::addColumn<std::optional<QString>>("subtitle");
        QTest::newRow("none") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
    }
    void withoutSubtitleThereIsNoSecondLine() {
        QFETCH(std::optional<QString>, subtitle);
        Card card(360);
        SwitchRow *plain = card.add(new SwitchRow(u"Word translations"_s, subtitle));
        SwitchRow *explained = card.add(new SwitchRow(u"Word translations"_s, u"Hover a word"_s));
        card.fit();
        QCOMPARE(plain->subtitle(), std::nullopt);
        // Padded by 4 above and below around the taller of caption and switch: nothing else.
        const int inner = qMax(QFontMetrics(uiFont(14)).height(), plain->switchButton()->sizeHint().height());
        QVERIFY2(plain->height() <= inner + 8 + 1, qPrintable(QString::number(plain->height())));
        QVERIFY(explained->height() > plain->height() - 1);
    }

    // Without a subtitle, the caption's line and the switch share one centre line; the caption
    // of a row with a subtitle starts at the row's top.
    void captionAndSwitchShareACentreLine() {
        Card card(360);
        SwitchRow *plain = card.add(new SwitchRow(u"Grow difficulty slowly"_s));
        SwitchRow *explained = card.add(new SwitchRow(u"Word translations"_s, longSubtitle));
        card.fit();
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        const auto caption = [](SwitchRow *row) {
            for (QWidget *child : row->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                if (child != row->switchButton() && !child->isHidden())
                    return child;
            return static_cast<QWidget *>(nullptr);
        };
        QWidget *title = caption(plain);
        QVERIFY(title);
        // The caption block is one line high: its centre is the centre of its text.
        QCOMPARE(title->height(), QFontMetrics(uiFont(14)).height());
        const qreal titleCentre = QRectF(title->geometry()).center().y();
        const qreal switchCentre = QRectF(plain->switchButton()->geometry()).center().y();
        QVERIFY2(qAbs(titleCentre - switchCentre) <= 0.5,
                 qPrintable(u"caption centre %1, switch centre %2"_s.arg(titleCentre).arg(switchCentre)));
        QCOMPARE(caption(explained)->y(), 4);
    }

    void aLongSubtitleWrapsAndTheSwitchStaysTrailing_data() {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("left to right") << Qt::LeftToRight << longSubtitle;
        QTest::newRow("right to left") << Qt::RightToLeft << longSubtitle;
        QTest::newRow("one long word") << Qt::LeftToRight
                                       << u"https://example.com/"_s + QString(200, u'x') + u"/end"_s;
    }
    void aLongSubtitleWrapsAndTheSwitchStaysTrailing() {
        QFETCH(Qt::LayoutDirection, direction);
        QFETCH(QString, subtitle);
        Card card(320);
        card.setLayoutDirection(direction);
        SwitchRow *shortRow = card.add(new SwitchRow(u"Open at login"_s, u"Short"_s));
        SwitchRow *longRow = card.add(new SwitchRow(u"Open at login"_s, subtitle));
        card.fit();
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));

        QCOMPARE(longRow->width(), shortRow->width());
        QVERIFY(longRow->width() <= 320 - 32);
        // Several lines more than the short one.
        const int line = QFontMetrics(uiFont(12)).height();
        QVERIFY2(longRow->height() >= shortRow->height() + 2 * line,
                 qPrintable(u"%1 vs %2"_s.arg(longRow->height()).arg(shortRow->height())));
        QVERIFY(longRow->height() >= longRow->heightForWidth(longRow->width()));

        const QRect switchBox = longRow->switchButton()->geometry();
        if (direction == Qt::LeftToRight)
            QCOMPARE(switchBox.right(), longRow->width() - 1);
        else
            QCOMPARE(switchBox.left(), 0);
        // The text never runs under the switch.
        for (QWidget *text : longRow->findChildren<QWidget *>()) {
            if (text == longRow->switchButton() || !text->isVisible())
                continue;
            QVERIFY(!text->geometry().intersects(switchBox));
            QVERIFY(text->geometry().left() >= 0 && text->geometry().right() < longRow->width());
        }
    }

    // The caption keeps the text colour of the appearance; the subtitle takes its secondary
    // colour, in both appearances. Saved as pictures to look at.
    void colorsInLightAndDark_data() {
        QTest::addColumn<ThemeChoice>("choice");
        QTest::newRow("light") << ThemeChoice::light;
        QTest::newRow("dark") << ThemeChoice::dark;
    }
    void colorsInLightAndDark() {
        QFETCH(ThemeChoice, choice);
        Card card(380);
        SwitchRow *plain = card.add(new SwitchRow(u"Word translations"_s));
        SwitchRow *focused = card.add(new SwitchRow(u"Open at login"_s, u"Verbly starts when you log in."_s));
        SwitchRow *wrapped = card.add(new SwitchRow(u"Send with Return"_s, longSubtitle));
        SwitchRow *disabled = card.add(new SwitchRow(u"Disabled and on"_s, u"Not available here"_s));
        plain->setOn(false);
        focused->setOn(true);
        wrapped->setOn(true);
        disabled->setOn(true);
        disabled->setEnabled(false);
        card.fit();
        QVERIFY(showActive(card));
        focused->switchButton()->setFocus(Qt::TabFocusReason);
        QVERIFY(focused->switchButton()->hasFocus());

        // Created in light, then switched: the rows follow the palette.
        Theme::instance()->setChoice(choice);
        card.paint();
        const AppColors &colors = Theme::instance()->palette();
        QCOMPARE(colors.dark, choice == ThemeChoice::dark);
        const QImage image = card.grab().toImage();

        const QString folder = QStringLiteral(VERBLY_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        const QString name = choice == ThemeChoice::dark ? u"switchrow-dark.png"_s : u"switchrow-light.png"_s;
        QVERIFY(image.save(folder + u'/' + name));

        const qreal ratio = image.devicePixelRatio();
        auto region = [&](QWidget *w) {
            const QRect r(w->mapTo(&card, QPoint(0, 0)), w->size());
            return QRect((r.topLeft() * ratio), r.size() * ratio);
        };
        const QList<QWidget *> texts = focused->findChildren<QWidget *>();
        QWidget *caption = nullptr;
        QWidget *subtitle = nullptr;
        for (QWidget *w : texts) {
            if (w == focused->switchButton())
                continue;
            (caption ? subtitle : caption) = w;
        }
        QVERIFY(caption && subtitle);
        QVERIFY(holdsColor(image, region(caption), colors.text));
        QVERIFY(!holdsColor(image, region(caption), colors.secondary));
        QVERIFY(holdsColor(image, region(subtitle), colors.secondary));
        QVERIFY(!holdsColor(image, region(subtitle), colors.text));
        // On: the accent track; the focus ring is drawn in the accent too.
        QVERIFY(holdsColor(image, region(focused->switchButton()), colors.accent));
        QVERIFY(!holdsColor(image, region(plain->switchButton()), colors.accent));
    }
};

VERBLY_TEST_MAIN(TestSwitchRow)
#include "tst_switchrow.moc"
