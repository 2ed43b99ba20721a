// The shared controls: flow layout, chips and choices, buttons, small views, the labeled
// field, the update banner and the notice.
#include "Theme/Avatar.h"
#include "Theme/BrandMark.h"
#include "Theme/Chip.h"
#include "Theme/ChipChoices.h"
#include "Theme/FlowLayout.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/LevelTag.h"
#include "Theme/NoticeView.h"
#include "Theme/PlainButton.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/SectionLabel.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"
#include "Theme/UpdateBanner.h"
#include "Theme/VersionLabel.h"
#include "AppIdentity.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QtMath>
#include "AppTestMain.h"

namespace {

// Builds child sizes from the given widths and one shared height, 30 by default, in the form that
// flowRows and flowSize take.
QList<QSizeF> widths(std::initializer_list<qreal> list, qreal height = 30)
{
    QList<QSizeF> sizes;
    for (qreal w : list)
        sizes.append(QSizeF(w, height));
    return sizes;
}

// Reduces each FlowRow to its child indices, so whole layouts compare as nested lists.
QList<QList<int>> rowIndices(const QList<FlowRow> &rows)
{
    QList<QList<int>> result;
    for (const FlowRow &row : rows)
        result.append(row.indices);
    return result;
}

// A plain widget fixed at w by h, so the flow layout can neither stretch nor shrink it.
QWidget *fixedBox(int w, int h, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setFixedSize(w, h);
    return box;
}

} // namespace

// Tests each shared control mostly through its own accessors (colours, sizes, scale, opacity),
// with real windows only where focus, layout or animation need them.
class ThemeControlsTest : public QObject {
    Q_OBJECT
private slots:
    // Several slots leave the shared Theme on dark, so each slot first goes back to the light
    // palette its expectations are measured against.
    void init() { Theme::instance()->setChoice(ThemeChoice::light); }

    // ---- flow layout

    void flowRowsBreakWhereTheWidthEnds_data()
    {
        QTest::addColumn<QList<QSizeF>>("sizes");
        QTest::addColumn<qreal>("width");
        QTest::addColumn<QList<QList<int>>>("rows");
        // With spacing 8, three 50-wide children need 50+8+50+8+50 = 166, so a width of 166 holds
        // them on one row.
        QTest::newRow("equal width fits") << widths({50, 50, 50}) << 166.0 << QList<QList<int>>{{0, 1, 2}};
        // At 165 the third child is one short: 50+8+50 = 108 fits, but adding 8+50 gives 166 >
        // 165, so the row breaks.
        QTest::newRow("one short") << widths({50, 50, 50}) << 165.0 << QList<QList<int>>{{0, 1}, {2}};
        // At width 0 each child still gets a row of its own; a child that does not fit is never
        // dropped.
        QTest::newRow("width 0") << widths({50, 50, 50}) << 0.0 << QList<QList<int>>{{0}, {1}, {2}};
        // The 200-wide child cannot share a 100 row with its neighbours, so it gets a row of its
        // own and overflows it.
        QTest::newRow("too wide alone") << widths({50, 200, 50}) << 100.0 << QList<QList<int>>{{0}, {1}, {2}};
        // An overflowing first child does not leave an empty row in front of it.
        QTest::newRow("too wide first") << widths({200, 50}) << 100.0 << QList<QList<int>>{{0}, {1}};
        // No children give no rows.
        QTest::newRow("none") << QList<QSizeF>{} << 100.0 << QList<QList<int>>{};
    }
    void flowRowsBreakWhereTheWidthEnds()
    {
        QFETCH(QList<QSizeF>, sizes);
        QFETCH(qreal, width);
        QFETCH(QList<QList<int>>, rows);
        // The 8 is the gap between neighbours on a row.
        QCOMPARE(rowIndices(flowRows(sizes, width, 8)), rows);
    }

    void flowSizes()
    {
        // No proposed width: one row as wide as the children and their spacing.
        QCOMPARE(flowSize(widths({50, 50, 50}), std::nullopt, 8, 8), QSizeF(166, 30));
        // Width 0: one child a row; the reported width stays 0.
        QCOMPARE(flowSize(widths({50, 50, 50}), 0.0, 8, 8), QSizeF(0, 3 * 30 + 2 * 8));
        // Two rows of 30 with row spacing 8.
        QCOMPARE(flowSize(widths({50, 50, 50}), 110.0, 8, 8), QSizeF(110, 68));
        // A too-wide child: the proposed width is still reported.
        QCOMPARE(flowSize(widths({300}), 100.0, 8, 8), QSizeF(100, 30));
        // The two 8s are the gaps between children and between rows; with no children the height
        // is 0, but a proposed width is still reported.
        QCOMPARE(flowSize({}, 100.0, 8, 8), QSizeF(100, 0));
        // With no children and no proposed width, the size is empty.
        QCOMPARE(flowSize({}, std::nullopt, 8, 8), QSizeF(0, 0));
    }

    void flowLayoutPlacesChildren()
    {
        QWidget container;
        // 8 px between children on a row and 8 px between rows.
        auto *layout = new FlowLayout(&container, 8, 8);
        QWidget *tall = fixedBox(50, 30, &container);
        QWidget *low = fixedBox(50, 20, &container);
        QWidget *wide = fixedBox(400, 30, &container);
        layout->addWidget(tall);
        layout->addWidget(low);
        layout->addWidget(wide);
        QVERIFY(layout->hasHeightForWidth());
        // The height is taken from heightForWidth, as a parent layout would ask for it, before the
        // geometry is set.
        layout->setGeometry(QRect(0, 0, 200, layout->heightForWidth(200)));
        // The lower child is centred in the 30 px row; the first in its row never moves on.
        QCOMPARE(tall->geometry(), QRect(0, 0, 50, 30));
        // The 20 px child is centred in the 30 px row, (30-20)/2 = 5 down, and sits 50+8 = 58
        // across.
        QCOMPARE(low->geometry(), QRect(58, 5, 50, 20));
        // The 400 px child does not fit in 200, so it starts the second row at 30+8 = 38 and keeps
        // its full width.
        QCOMPARE(wide->geometry(), QRect(0, 38, 400, 30));
        // Two rows of 30 plus one gap of 8 give 68.
        QCOMPARE(layout->heightForWidth(200), 68);
        // The size hint is all children on one row: 50+8+50+8+400 = 516 wide and as tall as the
        // tallest child, 30.
        QCOMPARE(layout->sizeHint(), QSize(50 + 8 + 50 + 8 + 400, 30));

        // A hidden child takes no place.
        low->hide();
        // At 500 wide the hidden box leaves no gap, so the wide child follows the first at 50+8 =
        // 58.
        layout->setGeometry(QRect(0, 0, 500, layout->heightForWidth(500)));
        QCOMPARE(wide->pos(), QPoint(58, 0));

        QWidget empty;
        auto *none = new FlowLayout(&empty);
        // An empty layout asks for no height and no size.
        QCOMPARE(none->heightForWidth(300), 0);
        QCOMPARE(none->sizeHint(), QSize(0, 0));
    }

    void chipsWrapInsideAColumn()
    {
        // In a box layout the flow gets a height for the width it is given.
        QWidget window;
        // The box column gives the tags a width and must take their height from heightForWidth.
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        ToggleTags tags;
        tags.setTips({QStringLiteral("One"), QStringLiteral("Two"), QStringLiteral("Three"), QStringLiteral("Four"),
                      QStringLiteral("Five"), QStringLiteral("Six")});
        column->addWidget(&tags);
        column->addStretch();
        // At 130 px the six chips wrap, and the column must give the tags more than two 30 px
        // rows.
        window.resize(130, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // QTRY waits because the layout settles through posted events after the window is shown.
        QTRY_VERIFY(tags.height() > 2 * 30);
        // The last chip lies within the tags' height, so no wrapped row is cut off.
        QVERIFY(tags.chip(QStringLiteral("Six"))->geometry().bottom() < tags.height());
        // Detaches the stack-owned tags from the window before either is destroyed.
        tags.setParent(nullptr);
    }

    // ---- chips

    void chipWidths()
    {
        const QString title = QStringLiteral("Cooking");
        Chip chip(title);
        // Unselected titles are measured in the medium weight and selected ones in semibold, so
        // the two widths differ.
        const qreal medium = QFontMetricsF(uiFont(13, FontWeight::medium)).horizontalAdvance(title);
        const qreal semibold = QFontMetricsF(uiFont(13, FontWeight::semibold)).horizontalAdvance(title);
        // 24 px of padding is added to the title width and the sum is ceiled; the height is a
        // fixed 30.
        QCOMPARE(chip.sizeHint(), QSize(qCeil(24 + medium), 30));
        chip.setSelected(true);
        QVERIFY(chip.showsCheckMark());
        // The check mark and its 5 px gap come in front of the (now semibold) title.
        QCOMPARE(chip.sizeHint(), QSize(qCeil(24 + Chip::checkMarkSide + 5 + semibold), 30));

        Chip tinted(title);
        // A tinted chip shows selection by colour and has no check mark, so selecting it leaves
        // its width as it was.
        tinted.setTint(QColor(Qt::red));
        const QSize unselected = tinted.sizeHint();
        tinted.setSelected(true);
        QVERIFY(!tinted.showsCheckMark());
        QCOMPARE(tinted.sizeHint(), unselected);
        QCOMPARE(tinted.labelColor(), QColor(Qt::red));
        QCOMPARE(tinted.borderColor(), QColor(Qt::red));
        // The tint colours both the label and the border, which is 1.5 px wide.
        QCOMPARE(tinted.borderWidth(), 1.5);
    }

    void chipColoursAndHover()
    {
        const AppColors &palette = AppColors::light();
        Chip chip(QStringLiteral("Travel"));
        // Unselected and not hovered, the chip has a fully transparent background.
        QCOMPARE(chip.backgroundColor().alpha(), 0);
        QCOMPARE(chip.borderColor(), palette.stroke);
        QCOMPARE(chip.labelColor(), palette.text);
        QEvent enter(QEvent::Enter);
        // Enter and Leave are sent directly, so hover is tested without a real pointer.
        QCoreApplication::sendEvent(&chip, &enter);
        QCOMPARE(chip.backgroundColor(), palette.fill);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&chip, &leave);
        QCOMPARE(chip.backgroundColor().alpha(), 0);
        chip.setSelected(true);
        QCOMPARE(chip.labelColor(), palette.accent);
        // Selected, the background is the accent's RGB at about 18 % opacity and the label is the
        // accent.
        QCOMPARE(chip.backgroundColor().rgb(), palette.accent.rgb());
        QVERIFY(qAbs(chip.backgroundColor().alphaF() - 0.18) < 0.01);
    }

    void chipTitlesAreShownAsWritten()
    {
        // A & in a title stays a character and does not become a mnemonic: no shortcut is made and
        // the button's own text stays empty.
        Chip chip(QStringLiteral("R&B"));
        QCOMPARE(chip.title(), QStringLiteral("R&B"));
        QCOMPARE(chip.accessibleName(), QStringLiteral("R&B"));
        QVERIFY(chip.shortcut().isEmpty());
        QVERIFY(chip.text().isEmpty());
        PrimaryButton button(QStringLiteral("Rock & Roll"));
        QVERIFY(button.shortcut().isEmpty());
        SecondaryButton secondary(QStringLiteral("&Delete"));
        QVERIFY(secondary.shortcut().isEmpty());
        // "&" is measured as a character of its own.
        Chip plain(QStringLiteral("RB"));
        // The & is drawn and measured, so "R&B" is wider than "RB".
        QVERIFY(chip.sizeHint().width() > plain.sizeHint().width());
    }

    void chipChoicesReportAndUpdateInPlace()
    {
        ChipChoices choices;
        choices.setOptions({{QStringLiteral("short"), QStringLiteral("Short")},
                            {QStringLiteral("long"), QStringLiteral("Long")}});
        // An unknown id selects no chip rather than failing.
        choices.setSelected(QStringLiteral("none of them"));
        Chip *shortChip = choices.chip(QStringLiteral("short"));
        Chip *longChip = choices.chip(QStringLiteral("long"));
        QVERIFY(!shortChip->isSelected() && !longChip->isSelected());

        QSignalSpy selected(&choices, &ChipChoices::optionSelected);
        longChip->click();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().first().toString(), QStringLiteral("long"));
        // A click only reports the id; the chip changes only when the owner calls setSelected.
        QVERIFY(!longChip->isSelected()); // only the owner selects
        choices.setSelected(QStringLiteral("long"));
        QVERIFY(longChip->isSelected());

        // New labels and order keep the chips of the same ids.
        choices.setOptions({{QStringLiteral("long"), QStringLiteral("Longer")},
                            {QStringLiteral("short"), QStringLiteral("Shorter")},
                            {QStringLiteral("medium"), QStringLiteral("Medium")}});
        // setOptions matches chips by id, so the same objects are kept, relabelled and reordered,
        // and their selection stays.
        QCOMPARE(choices.chip(QStringLiteral("long")), longChip);
        QCOMPARE(choices.chip(QStringLiteral("short")), shortChip);
        QCOMPARE(longChip->title(), QStringLiteral("Longer"));
        QVERIFY(longChip->isSelected());
        // Replacing the options emits no optionSelected.
        QCOMPARE(selected.size(), 1);
    }

    void levelChoicesAreTintedWithTheirLevel()
    {
        LevelChoices levels;
        levels.setSelected(CefrLevel::b2);
        // Each level chip is tinted with its level's light colour, so selection shows without a
        // check mark.
        QCOMPARE(levels.chip(CefrLevel::a1)->tint(), levelColor(CefrLevel::a1, false));
        QVERIFY(levels.chip(CefrLevel::b2)->isSelected());
        QVERIFY(!levels.chip(CefrLevel::b2)->showsCheckMark());
        QSignalSpy selected(&levels, &LevelChoices::levelSelected);
        levels.chip(CefrLevel::c1)->click();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().first().value<CefrLevel>(), CefrLevel::c1);
        // The click reports C1, but B2 stays selected because the owner has not called
        // setSelected.
        QVERIFY(levels.chip(CefrLevel::b2)->isSelected());
        Theme::instance()->setChoice(ThemeChoice::dark);
        // Tints follow the theme, so after the switch to dark the chip shows the level's dark
        // colour.
        QCOMPARE(levels.chip(CefrLevel::a1)->tint(), levelColor(CefrLevel::a1, true));
    }

    // A set of choices is one stop of Tab, the chosen chip; the arrows choose the previous or the
    // next chip, by the same click as the mouse, and stop at the ends. With nothing chosen they
    // only move the focus, and the stop follows it.
    void choicesAreOneTabStopAndTheArrowsChooseWithin()
    {
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *before = new QLineEdit(&window);
        auto *choices = new ChipChoices(&window);
        choices->setAccessibleName(QStringLiteral("Reply length"));
        choices->setOptions({{QStringLiteral("a"), QStringLiteral("Short")},
                             {QStringLiteral("b"), QStringLiteral("Medium")},
                             {QStringLiteral("c"), QStringLiteral("Long")}});
        // Created after the chips, so it comes after them in the focus chain.
        auto *after = new QLineEdit(&window); // after the chips in the focus chain too
        column->addWidget(before);
        column->addWidget(choices);
        column->addWidget(after);
        choices->setSelected(QStringLiteral("b"));
        QSignalSpy selected(choices, &ChipChoices::optionSelected);
        // The owner passes every choice back, as the program's owners do.
        connect(choices, &ChipChoices::optionSelected, choices, &ChipChoices::setSelected);
        window.show();
        // Keyboard focus and the key clicks sent to the focus widget need an active window.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            // Keys go to whatever holds the focus, as a real keyboard's would.
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        };
        const auto chip = [choices](const char *id) -> QWidget * { return choices->chip(QLatin1String(id)); };

        QAccessibleInterface *group = QAccessible::queryAccessibleInterface(choices);
        // The set is one Grouping with its accessible name, and each chip in it is a radio button.
        QCOMPARE(group->role(), QAccessible::Grouping);
        QCOMPARE(group->text(QAccessible::Name), QStringLiteral("Reply length"));
        QCOMPARE(group->child(0)->role(), QAccessible::RadioButton);

        before->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        // Tab from the field lands on the chosen chip, b, not on the first chip.
        QCOMPARE(QApplication::focusWidget(), chip("b"));
        press(Qt::Key_Tab);
        // A second Tab leaves the whole set, because the other chips are not Tab stops.
        QCOMPARE(QApplication::focusWidget(), after);
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), chip("b"));

        const struct {
            Qt::Key key;
            const char *focus;
            const char *chosen; // nullptr: no choice was reported
        } steps[] = {
            {Qt::Key_Right, "c", "c"}, {Qt::Key_Right, "c", nullptr}, {Qt::Key_Down, "c", nullptr},
            {Qt::Key_Left, "b", "b"},  {Qt::Key_Up, "a", "a"},         {Qt::Key_Left, "a", nullptr},
            {Qt::Key_Down, "b", "b"},
        };
        // Each step clears the spy, presses a key and checks the focus, the report and the
        // selection. Right at c and Left at a do nothing, because the arrows stop at the ends.
        // Down works like Right and Up like Left.
        for (const auto &step : steps) {
            selected.clear();
            press(step.key);
            QCOMPARE(QApplication::focusWidget(), chip(step.focus));
            QCOMPARE(selected.size(), step.chosen ? 1 : 0);
            if (step.chosen)
                QCOMPARE(selected.first().first().toString(), QLatin1String(step.chosen));
            // After a report the selection is that chip; without one it stays as it was, which is
            // the chip already focused.
            QCOMPARE(choices->selected(), QLatin1String(step.chosen ? step.chosen : step.focus));
        }
        // The stop went with the choice: Tab leaves the set, Shift+Tab comes back to "b".
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), after);
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), chip("b"));

        // Nothing chosen: the arrows move the focus only, and the stop stays where it went.
        choices->setSelected(QStringLiteral("something else"));
        selected.clear();
        // With an unknown selection, Right moves the focus from b to c but reports nothing, and
        // the selection is unchanged.
        press(Qt::Key_Right);
        QCOMPARE(QApplication::focusWidget(), chip("c"));
        QCOMPARE(selected.size(), 0);
        QCOMPARE(choices->selected(), QStringLiteral("something else"));
        press(Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), after);
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        // With no chip chosen, the Tab stop stays on c, where the focus last went.
        QCOMPARE(QApplication::focusWidget(), chip("c"));

        // A chip that goes takes its place in the set with it; a new one joins it.
        choices->setSelected(QStringLiteral("a"));
        choices->setOptions({{QStringLiteral("a"), QStringLiteral("Short")}, {QStringLiteral("c"), QStringLiteral("Long")},
                             {QStringLiteral("d"), QStringLiteral("Chatty")}});
        // Removed chips are deleted later; flushing DeferredDelete and the event queue lets the
        // set settle before the focus moves.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        chip("a")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Right);
        press(Qt::Key_Right);
        // From a, two presses of Right go to c and then d, passing over the removed b; each step
        // is reported and passed back, so d ends up chosen.
        QCOMPARE(QApplication::focusWidget(), chip("d"));
        QCOMPARE(choices->selected(), QStringLiteral("d"));
        // A chip that comes already chosen is the stop once it shows.
        choices->setOptions({{QStringLiteral("a"), QStringLiteral("Short")}, {QStringLiteral("e"), QStringLiteral("Flirty")}});
        // Selected after setOptions, the new chip e becomes the Tab stop once it is shown.
        choices->setSelected(QStringLiteral("e"));
        QCoreApplication::processEvents();
        QVERIFY(chip("e")->isVisible());
        // The chosen chip takes StrongFocus and can be reached with Tab; the others take
        // ClickFocus only.
        QCOMPARE(chip("e")->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(chip("a")->focusPolicy(), Qt::ClickFocus);
    }

    // Suggestions stay check boxes of their own, each a stop of Tab, inside a grouping named by
    // the question.
    void toggleTagsAreCheckBoxesInANamedGroup()
    {
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *tags = new ToggleTags(&window);
        tags->setAccessibleName(QStringLiteral("Things you like"));
        tags->setTips({QStringLiteral("Cooking"), QStringLiteral("Travel")});
        auto *after = new QLineEdit(&window);
        column->addWidget(tags);
        column->addWidget(after);
        tags->setValue(QStringLiteral("Travel"));
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QAccessibleInterface *group = QAccessible::queryAccessibleInterface(tags);
        QCOMPARE(group->role(), QAccessible::Grouping);
        QCOMPARE(group->text(QAccessible::Name), QStringLiteral("Things you like"));
        // Suggestions are check boxes rather than radio buttons, because several of them can be on
        // at once.
        QCOMPARE(group->child(0)->role(), QAccessible::CheckBox);
        tags->chip(QStringLiteral("Cooking"))->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // Each tag is a Tab stop of its own: Tab goes from Cooking to Travel and then to the
        // field.
        QCOMPARE(QApplication::focusWidget(), tags->chip(QStringLiteral("Travel")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), after);
    }

    void toggleTagsEditTheList()
    {
        ToggleTags tags;
        tags.setTips({QStringLiteral("Cooking"), QStringLiteral("Travel")});
        QSignalSpy edited(&tags, &ToggleTags::valueEdited);
        // setValue is the owner's write and emits nothing; matching ignores case, so "cooking"
        // selects the Cooking chip, while "Music" has no chip.
        tags.setValue(QStringLiteral("Music, cooking"));
        QCOMPARE(edited.size(), 0);
        Chip *cooking = tags.chip(QStringLiteral("Cooking"));
        Chip *travel = tags.chip(QStringLiteral("Travel"));
        QVERIFY(cooking->isSelected());
        QVERIFY(!travel->isSelected());

        travel->click();
        // A click appends the tip, as the tip spells it, to the end of the value, joined with ",
        // ".
        QCOMPARE(edited.takeFirst().first().toString(), QStringLiteral("Music, cooking, Travel"));
        QVERIFY(!travel->isSelected()); // not until the owner sets the value
        tags.setValue(QStringLiteral("Music, cooking, Travel"));
        QVERIFY(travel->isSelected());
        cooking->click();
        // Clicking a selected tip removes its entry, whatever its case in the value, and keeps the
        // other entries in order.
        QCOMPARE(edited.takeFirst().first().toString(), QStringLiteral("Music, Travel"));
        tags.setValue(QStringLiteral("Music, Travel"));
        // Setting the value again keeps the existing chip objects.
        QCOMPARE(tags.chip(QStringLiteral("Cooking")), cooking);
        QCOMPARE(edited.size(), 0);

        tags.setTips({QStringLiteral("Art")});
        // Spaces are trimmed, empty entries are dropped and a repeat that differs only in case is
        // dropped, so the click gives "Music, Art".
        tags.setValue(QStringLiteral(" Music ,, music"));
        tags.chip(QStringLiteral("Art"))->click();
        QCOMPARE(edited.takeFirst().first().toString(), QStringLiteral("Music, Art"));

        ToggleTags empty;
        empty.setTips({});
        // With no tips the tags take no height at all.
        QCOMPARE(empty.sizeHint().height(), 0);
        QCOMPARE(empty.heightForWidth(300), 0);
    }

    // ---- buttons

    void primaryButtonSizes()
    {
        const QString title = QStringLiteral("Start chatting");
        PrimaryButton button(title);
        // The label is measured in the semibold font of size 14; 40 px of padding is added and the
        // sum is ceiled.
        const qreal label = QFontMetricsF(uiFont(14, FontWeight::semibold)).horizontalAdvance(title);
        QCOMPARE(button.sizeHint().width(), qCeil(label + 40));
        // The height is at least 42, whatever the font gives.
        QVERIFY(button.sizeHint().height() >= 42);
        // By default the button keeps its own width; setFullWidth lets it stretch across the
        // layout.
        QCOMPARE(button.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

        QWidget window;
        auto *column = new QVBoxLayout(&window);
        auto *full = new PrimaryButton(title);
        full->setFullWidth(true);
        column->addWidget(full);
        window.resize(500, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // At full width the button fills the layout minus its left and right margins.
        QCOMPARE(full->width(), 500 - column->contentsMargins().left() - column->contentsMargins().right());
    }

    void primaryButtonPressAndDisable()
    {
        QWidget window;
        auto *button = new PrimaryButton(QStringLiteral("Download"), &window);
        button->move(20, 20);
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // An enabled button draws a shadow and starts at scale 1.
        QVERIFY(button->paintsShadow());
        QCOMPARE(button->currentScale(), 1.0);

        QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
        // A press animates the scale down to 0.98, so QTRY waits for it, while the fill drops to
        // 80 % at once.
        QTRY_COMPARE(button->currentScale(), 0.98);
        QCOMPARE(button->currentFillOpacity(), 0.8);
        QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
        QTRY_COMPARE(button->currentScale(), 1.0);
        QCOMPARE(button->currentFillOpacity(), 1.0);

        button->setEnabled(false);
        // A disabled button has a 40 % fill and no shadow.
        QCOMPARE(button->currentFillOpacity(), 0.4);
        QVERIFY(!button->paintsShadow());
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
        // After 200 ms the scale is still 1, so a disabled button never starts the press
        // animation, and the release emits no click.
        QTest::qWait(200);
        QCOMPARE(button->currentScale(), 1.0);
        QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().center());
        QCOMPARE(clicked.size(), 0);
        button->setEnabled(true);
        QVERIFY(button->paintsShadow());
    }

    void secondaryButton()
    {
        SecondaryButton button(QStringLiteral("Delete"));
        const qreal label = QFontMetricsF(uiFont(13.5, FontWeight::semibold)).horizontalAdvance(QStringLiteral("Delete"));
        // The label is measured at 13.5 semibold and 32 px of padding is added; the height is
        // fixed at 36.
        QCOMPARE(button.sizeHint(), QSize(qCeil(label + 32), 36));
        QCOMPARE(button.currentFillOpacity(), 1.0);
        button.setDown(true);
        // While the button is down its fill is dimmed to 70 %.
        QCOMPARE(button.currentFillOpacity(), 0.7);
    }

    void iconButton()
    {
        // A 30 px square button without fill, whose symbol is 12.6 px on a side, that is 42 % of
        // 30.
        IconButton button(30, false);
        button.setSymbol(Symbol::plus);
        QCOMPARE(button.size(), QSize(30, 30));
        QCOMPARE(button.symbolSide(), 12.6);
        QCOMPARE(button.backgroundColor().alpha(), 0);
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(&button, &enter);
        QCOMPARE(button.backgroundColor(), AppColors::light().fill);
        button.setEnabled(false);
        // Disabled, the symbol is drawn in the secondary colour at half opacity.
        QCOMPARE(button.foregroundColor().rgb(), AppColors::light().secondary.rgb());
        QVERIFY(qAbs(button.foregroundColor().alphaF() - 0.5) < 0.01);

        IconButton filled(30, true);
        filled.setEnabled(false);
        // A filled button that is disabled keeps a white foreground on a background at 35 %
        // opacity.
        QCOMPARE(filled.foregroundColor(), QColor(Qt::white));
        QVERIFY(qAbs(filled.backgroundColor().alphaF() - 0.35) < 0.01);

        button.setToolTip(QStringLiteral("New contact"));
        // Setting the tool tip also gives the button that accessible name.
        QCOMPARE(button.accessibleName(), QStringLiteral("New contact"));

        // A text label's own font and colour win.
        IconButton text(30, false);
        text.setLabelText(QStringLiteral("Abc"));
        QFont own = uiFont(11, FontWeight::bold);
        text.setLabelFont(own);
        QCOMPARE(text.labelFont(), own);
        // Without a font of its own, the label uses uiFont at 12.6 semibold, the same size as a 30
        // px button's symbol side.
        QCOMPARE(IconButton(30, false).labelFont().pointSizeF(), uiFont(12.6, FontWeight::semibold).pointSizeF());
    }

    void clicksOutsideTheShapeDoNothing()
    {
        QWidget window;
        auto *primary = new PrimaryButton(QStringLiteral("Continue"), &window);
        auto *secondary = new SecondaryButton(QStringLiteral("Cancel"), &window);
        auto *icon = new IconButton(30, true, &window);
        auto *chip = new Chip(QStringLiteral("Music"), &window);
        primary->move(10, 10);
        secondary->move(10, 70);
        icon->move(10, 120);
        chip->move(10, 160);
        window.resize(300, 220);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // For each kind of button, clicks in the corners fall outside the rounded shape and emit
        // nothing, while a click in the centre and a Space press emit one each.
        for (QAbstractButton *button : QList<QAbstractButton *>{primary, secondary, icon, chip}) {
            QSignalSpy clicked(button, &QAbstractButton::clicked);
            // (QTest takes the point 0,0 for "the centre".)
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
            QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 1, button->height() - 1));
            QVERIFY2(clicked.isEmpty(), button->metaObject()->className());
            QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
            QCOMPARE(clicked.size(), 1);
            // Space presses a focused button.
            QTest::keyClick(button, Qt::Key_Space);
            QCOMPARE(clicked.size(), 2);
            // QTest sends Space straight to the button; the focus policy check shows that Tab can
            // reach it as well.
            QVERIFY(button->focusPolicy() & Qt::TabFocus);
        }
    }

    // ---- small views and marks

    void avatar()
    {
        Avatar avatar(44);
        // The initials are drawn at 36 % of the 44 px side: 0.36 × 44 = 15.84 px.
        QCOMPARE(uiFontPixelSize(avatar.initialsFont()), 15.84);
        BotProfile bot;
        bot.displayName = QStringLiteral("Lena Park");
        bot.accent = QStringLiteral("#DB2626");
        avatar.setBot(bot);
        // A two-word name gives the first letter of each word, here LP.
        QCOMPARE(avatar.initials(), QStringLiteral("LP"));
        QCOMPARE(avatar.circleColor().name(), QStringLiteral("#db2626"));
        bot.accent = QStringLiteral("teal");
        bot.displayName = QStringLiteral("   ");
        avatar.setBot(bot);
        // An accent that is not a hex colour falls back to the fallback accent, and a blank name
        // gives "?".
        QCOMPARE(avatar.circleColor(), fallbackAccentColor());
        QCOMPARE(avatar.initials(), QStringLiteral("?"));
        QCOMPARE(avatar.size(), QSize(44, 44));
    }

    void labelsAndTags()
    {
        VersionLabel version;
        // The label puts the program name before the build's version, as plain text, so markup is
        // never rendered.
        QCOMPARE(version.text(), QStringLiteral("Verbly ") + AppIdentity::version());
        if (AppIdentity::version() == QStringLiteral("dev"))
            QCOMPARE(version.text(), QStringLiteral("Verbly dev"));
        QCOMPARE(version.textFormat(), Qt::PlainText);
        QCOMPARE(version.textColor(), AppColors::light().secondary);

        SectionLabel section(QStringLiteral("Languages to practice"));
        // Section labels are shown in upper case and stretch across their row.
        QCOMPARE(section.text(), QStringLiteral("LANGUAGES TO PRACTICE"));
        QCOMPARE(section.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        // 0.7 px of letter spacing, with one storage step allowed as error.
        QVERIFY(qAbs(section.font().letterSpacing() - 0.7) <= 1.0 / 64); // stored in 1/64 px

        LevelTag tag(CefrLevel::a1);
        QCOMPARE(tag.color().name(), QStringLiteral("#16a34a"));
        Theme::instance()->setChoice(ThemeChoice::dark);
        // The tag and the section label follow the switch to dark without being rebuilt.
        QCOMPARE(tag.color().name(), QStringLiteral("#4ade80"));
        QCOMPARE(section.textColor(), AppColors::darkPalette().secondary);
        QCOMPARE(section.palette().color(QPalette::WindowText), AppColors::darkPalette().secondary);
    }

    void brandMarkGeometry()
    {
        // The corner radius is 28 % of the side, 0.28 × 108 = 30.24; 48 units come to 62.4 px, so
        // one unit is 1.3 px at this size.
        QCOMPARE(BrandMark::cornerRadius(108), 30.24);
        QCOMPARE(BrandMark::unit(108) * 48, 62.4);
        BrandMark mark(108);
        QCOMPARE(mark.size(), QSize(108, 108));
        // The pulsing mark takes 120 × 120 px, room for a ring at its largest.
        QCOMPARE(PulsingMark().size(), QSize(120, 120));

        // pulseRing takes the time and the ring index: ring 0 starts at 72 px and 0.35 opacity,
        // and ring 1 is halfway through its growth, at 96 px and half that opacity.
        const PulseRing first = pulseRing(0, 0), second = pulseRing(0, 1);
        QCOMPARE(first.diameter, 72.0);
        QCOMPARE(first.opacity, 0.35);
        QCOMPARE(second.diameter, 96.0);
        QCOMPARE(second.opacity, 0.175);
        // The phase comes from the clock modulo the cycle.
        QCOMPARE(pulseRing(2400 * 1000 + 600, 0).diameter, pulseRing(600, 0).diameter);
        // Just before the 2400 ms cycle ends a ring is almost 120 px wide and almost invisible.
        const PulseRing late = pulseRing(2399, 0);
        QVERIFY(late.diameter > 119.9 && late.opacity < 0.001);
    }

    void mottoGradientLoops()
    {
        // The motto's phase runs from 0 to 1 over 9000 ms and repeats: 3 whole cycles plus 4500 ms
        // give 0.5.
        QCOMPARE(mottoPhase(0), 0.0);
        QCOMPARE(mottoPhase(9000 * 3 + 4500), 0.5);
        const QRectF bounds(0, 0, 200, 14);
        const QLinearGradient gradient = mottoGradient(0, bounds);
        // At phase 0 on a 200 px box the gradient runs from -200 to 200, twice the width, with 11
        // stops.
        QCOMPARE(gradient.start().x(), -200.0);
        QCOMPARE(gradient.finalStop().x(), 200.0);
        QCOMPARE(gradient.stops().size(), 11);
        // The leading edge (halfway along the gradient) and the trailing edge (its end) both
        // show the first motto colour.
        QCOMPARE(gradient.stops().at(5).first, 0.5);
        QCOMPARE(gradient.stops().at(5).second, mottoColors().first());
        QCOMPARE(gradient.stops().last().second, mottoColors().first());

        // A motto of size 10 is bold, with 1.4 px letter spacing and 10 px type.
        Motto motto(10);
        QVERIFY(qAbs(motto.mottoFont().letterSpacing() - 1.4) <= 1.0 / 64);
        QCOMPARE(motto.mottoFont().weight(), QFont::Bold);
        QCOMPARE(uiFontPixelSize(motto.mottoFont()), 10.0);
    }

    void mottoOverflowsRatherThanShrinks()
    {
        QWidget narrow;
        auto *row = new QHBoxLayout(&narrow);
        auto *motto = new Motto(11);
        row->addWidget(motto);
        narrow.setFixedWidth(40);
        narrow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&narrow));
        // In a 40 px window the motto keeps its size hint and overflows the window rather than
        // shrinking.
        QCOMPARE(motto->size(), motto->sizeHint());
        QVERIFY(motto->width() > 40);
    }

    void marksAnimateOnlyWhileVisible()
    {
        qint64 now = 1000;
        // A fixed clock keeps the animation apart from real time; it is cleared at the end.
        BrandClock::setClock([&now] { return now; });
        PulsingMark mark;
        Motto motto;
        auto *timer = mark.findChild<QTimer *>(QStringLiteral("frameTimer"));
        QVERIFY(timer);
        // The frame timer runs at most 30 times a second.
        QVERIFY(timer->interval() >= 1000 / 30);
        QSignalSpy ticks(timer, &QTimer::timeout);
        QVERIFY(!mark.isAnimating() && !motto.isAnimating());
        QTest::qWait(120);
        // While the mark is not shown, the timer does not tick.
        QCOMPARE(ticks.size(), 0);

        mark.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mark));
        QVERIFY(mark.isAnimating());
        QTRY_VERIFY(ticks.size() > 0);
        mark.hide();
        QVERIFY(!mark.isAnimating());
        const qsizetype seen = ticks.size();
        QTest::qWait(120);
        // Once the mark is hidden the timer stops and the tick count holds.
        QCOMPARE(ticks.size(), seen);
        // An empty function brings back the real clock, which counts milliseconds of wall time.
        BrandClock::setClock({});
        QVERIFY(BrandClock::nowMs() > 700'000'000'000); // well after 2001 + 22 years
    }

    // ---- labeled field

    void fieldRows()
    {
        LabeledField plain(QStringLiteral("Name"), QStringLiteral("Your name"));
        // Without a note argument the field holds only the caption and the edit; an empty note
        // string still adds a note row.
        QCOMPARE(plain.layout()->count(), 2);
        QVERIFY(!plain.noteLabel());
        LabeledField emptyNote(QStringLiteral("Name"), QStringLiteral("Your name"), QString());
        QCOMPARE(emptyNote.layout()->count(), 3);
        QVERIFY(emptyNote.noteLabel());
        // The rows are 6 px apart.
        QCOMPARE(emptyNote.layout()->spacing(), 6);
        LabeledField noted(QStringLiteral("Interests"), QStringLiteral("Music, travel"), QStringLiteral("Comma-separated"));
        QCOMPARE(noted.noteLabel()->text(), QStringLiteral("Comma-separated"));
        // The caption is plain text, so markup in it is shown as written.
        QCOMPARE(noted.captionLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(noted.lineEdit()->placeholderText(), QStringLiteral("Music, travel"));
    }

    void fieldReportsEveryEditAndKeepsTheCursor()
    {
        LabeledField field(QStringLiteral("Name"), QStringLiteral("Your name"));
        QSignalSpy edited(&field, &LabeledField::textEdited);
        QSignalSpy returned(&field, &LabeledField::returnPressed);
        QTest::keyClicks(field.lineEdit(), QStringLiteral(" Ana "));
        // Every key is reported: five characters give five textEdited signals, the last carrying
        // the whole text with its spaces.
        QCOMPARE(edited.size(), 5);
        QCOMPARE(edited.last().first().toString(), QStringLiteral(" Ana "));
        QTest::keyClick(field.lineEdit(), Qt::Key_Return);
        QCOMPARE(returned.size(), 1);

        field.setText(QStringLiteral("Hello"));
        // setText reports no edit.
        QCOMPARE(edited.size(), 5);
        field.lineEdit()->setSelection(1, 3);
        field.setText(QStringLiteral("Hello"));
        // Setting the same text again keeps the selection.
        QCOMPARE(field.lineEdit()->selectedText(), QStringLiteral("ell"));
    }

    void multilineFieldGrowsFromThreeToSixLines()
    {
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        // The last argument chooses a multi-line editor, and std::nullopt gives no note row.
        auto *field = new LabeledField(QStringLiteral("Notes"), QStringLiteral("Anything"), std::nullopt, true);
        column->addWidget(field);
        column->addStretch();
        window.resize(360, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // An empty multi-line field shows three lines.
        QCOMPARE(field->visibleLines(), 3);
        const int threeLines = field->plainTextEdit()->height();

        QSignalSpy edited(field, &LabeledField::textEdited);
        QTest::keyClicks(field->plainTextEdit(), QStringLiteral("a"));
        QCOMPARE(edited.size(), 1);
        QCOMPARE(edited.last().first().toString(), QStringLiteral("a"));

        QStringList ten;
        for (int i = 1; i <= 10; ++i)
            ten << QStringLiteral("line %1").arg(i);
        field->setText(ten.join(QLatin1Char('\n')));
        QCOMPARE(edited.size(), 1);
        // Ten lines grow the field to six visible lines, the most it shows; the rest scroll, so
        // the scroll bar gets a range.
        QTRY_COMPARE(field->visibleLines(), 6);
        QVERIFY(field->plainTextEdit()->height() > threeLines);
        QTRY_VERIFY(field->plainTextEdit()->verticalScrollBar()->maximum() > 0);

        field->setText(QString());
        // Once cleared, the field shrinks back to three lines.
        QTRY_COMPARE(field->visibleLines(), 3);
    }

    // ---- banner and notice

    void bannerShowsTheVersionAndDownloads()
    {
        QList<QUrl> opened;
        int later = 0;
        // The banner takes the version, the download address, a callback for later, an opener that
        // reports success, a parent and the service address.
        UpdateBanner banner(
            QStringLiteral("2.0"), QUrl(QStringLiteral("https://verbly.app/download/Verbly-2.0.deb")), [&later] { ++later; },
            [&opened](QUrl url) {
                opened.append(url);
                return true;
            },
            nullptr, QUrl(QStringLiteral("https://api.verbly.app/")));
        QCOMPARE(banner.versionLabel()->text(), QStringLiteral("Verbly 2.0"));
        QCOMPARE(banner.versionLabel()->textFormat(), Qt::PlainText);
        banner.downloadButton()->click();
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://verbly.app/download/Verbly-2.0.deb"))});
        // Download opens the address through the opener and does not call the later callback.
        QCOMPARE(later, 0);
        banner.laterButton()->click();
        QCOMPARE(later, 1);

        // A version line from the service is plain text.
        banner.setUpdate(QStringLiteral("<b>3</b>"), QUrl(QStringLiteral("https://verbly.app/3")));
        // The version is shown as plain text, so "<b>3</b>" appears with its tags.
        QCOMPARE(banner.versionLabel()->text(), QStringLiteral("Verbly <b>3</b>"));
    }

    // In the chat list's width the buttons keep their size and the two lines wrap, never cut.
    void bannerFitsANarrowList()
    {
        QWidget list;
        auto *column = new QVBoxLayout(&list);
        // The same margins as the chat list.
        column->setContentsMargins(12, 0, 12, 8);
        auto *banner = new UpdateBanner(QStringLiteral("12.34.5-beta"), QUrl(QStringLiteral("https://verbly.app/get")),
                                        [] {}, [](QUrl) { return true; }, &list,
                                        QUrl(QStringLiteral("https://api.verbly.app/")));
        column->addWidget(banner);
        column->addStretch(1);
        // 340 is the chat list's width.
        for (const int width : {1100, 460, 340, 300}) {
            list.resize(width, 300);
            list.show();
            // Events are processed and the layout is activated, so the banner has its geometry at
            // this width before it is measured.
            QCoreApplication::processEvents();
            list.layout()->activate();
            const auto inBanner = [banner](QWidget *w) { return QRect(w->mapTo(banner, QPoint()), w->size()); };
            for (QLabel *label : {banner->titleLabel(), banner->versionLabel()}) {
                // A label is cut off if it needs more height for its width than it has.
                QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                         qPrintable(QStringLiteral("%1 cut at %2 px").arg(label->text()).arg(width)));
                QVERIFY(banner->rect().contains(inBanner(label)));
                // No single word is wider than its label, so wrapping never has to break inside a
                // word.
                for (const QString &word : label->text().split(QLatin1Char(' ')))
                    QVERIFY2(label->fontMetrics().horizontalAdvance(word) <= label->width(), qPrintable(word));
            }
            for (QWidget *button : {static_cast<QWidget *>(banner->laterButton()),
                                    static_cast<QWidget *>(banner->downloadButton())}) {
                // The buttons never shrink below their size hint.
                QVERIFY(button->width() >= button->sizeHint().width());
                QVERIFY(banner->rect().contains(button->geometry()));
            }
            // The two lines stay 2 px apart, centred beside the buttons.
            const QRect title = inBanner(banner->titleLabel());
            const QRect version = inBanner(banner->versionLabel());
            // A QRect's bottom is top + height - 1, so version.top - title.bottom - 1 is the true
            // gap of 2 px.
            QCOMPARE(version.top() - title.bottom() - 1, 2);
            // Whatever height the labels get, the title's text sits at its bottom and the
            // version's at its top.
            QCOMPARE(banner->titleLabel()->alignment() & Qt::AlignVertical_Mask, Qt::AlignBottom);
            QCOMPARE(banner->versionLabel()->alignment() & Qt::AlignVertical_Mask, Qt::AlignTop);
            // The space above the title matches the space below the version within 2 px, so the
            // pair is centred.
            QVERIFY(qAbs(title.top() - (banner->height() - 1 - version.bottom())) <= 2);
            // Never taller than it needs to be.
            QVERIFY(banner->height() <= std::max(title.height() + version.height() + 2,
                                                 banner->downloadButton()->height()) + 16 + 1);
            // The picture at the chat list's width is saved to be looked at.
            if (width == 340)
                list.grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/theme-banner-narrow.png"));
        }
    }

    void bannerOpensOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("opened");
        // The service address decides which scheme passes: with an https service only https
        // passes, and with an http service http passes too.
        const QString https = QStringLiteral("https://api.verbly.app/");
        const QString local = QStringLiteral("http://127.0.0.1:8080/");
        QTest::newRow("https") << QStringLiteral("https://verbly.app/get") << https << true;
        // The scheme is matched without regard to case.
        QTest::newRow("HTTPS upper case") << QStringLiteral("HTTPS://verbly.app/get") << https << true;
        QTest::newRow("http, https service") << QStringLiteral("http://verbly.app/get") << https << false;
        QTest::newRow("http, http service") << QStringLiteral("http://127.0.0.1:8080/get") << local << true;
        QTest::newRow("file") << QStringLiteral("file:///usr/bin/xterm") << https << false;
        QTest::newRow("file, http service") << QStringLiteral("file:///usr/bin/xterm") << local << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << https << false;
        QTest::newRow("custom scheme") << QStringLiteral("verbly://open") << https << false;
        QTest::newRow("other program") << QStringLiteral("steam://run/1") << https << false;
        // An address with no host is refused, even with https.
        QTest::newRow("no host") << QStringLiteral("https:///path") << https << false;
        QTest::newRow("relative") << QStringLiteral("/download") << https << false;
        QTest::newRow("empty") << QString() << https << false;
    }
    void bannerOpensOnlyWebAddresses()
    {
        QFETCH(QString, url);
        QFETCH(QString, service);
        QFETCH(bool, opened);
        // The rule is checked both directly and through the banner's download button.
        QCOMPARE(isOpenableDownloadUrl(QUrl(url), QUrl(service)), opened);
        int calls = 0;
        int laters = 0;
        QWidget screen;
        auto *layout = new QVBoxLayout(&screen);
        auto *banner = new UpdateBanner(
            QStringLiteral("1.5.0"), QUrl(url), [&laters] { ++laters; },
            [&calls](QUrl) {
                ++calls;
                return true;
            },
            nullptr, QUrl(service));
        layout->addWidget(banner);
        screen.show();
        // The banner is visible first, so the check after Download shows whether the click hid it.
        QVERIFY(banner->isVisible());
        banner->downloadButton()->click();
        // The opener runs only for an address that passes.
        QCOMPARE(calls, opened ? 1 : 0);
        // Download leaves the offer where it is, whether the address was opened or not.
        QCoreApplication::processEvents();
        QVERIFY(banner->isVisible());
        QCOMPARE(laters, 0);
    }

    void noticeColoursAndTransition()
    {
        NoticeView notice(QStringLiteral("Couldn't send. Try again."));
        QCOMPARE(notice.backgroundColor().name(), QStringLiteral("#1f2937"));
        QCOMPARE(notice.textColor(), QColor(Qt::white));
        QCOMPARE(notice.accessibleName(), QStringLiteral("Couldn't send. Try again."));
        const QSize hint = notice.sizeHint();
        // The height is the text's line height plus 20 px, ceiled.
        QCOMPARE(hint.height(), qCeil(QFontMetricsF(notice.textFont()).height() + 20));
        // A narrow width wraps the sentence onto more lines.
        QVERIFY(notice.heightForWidth(hint.width() / 2) > hint.height());
        Theme::instance()->setChoice(ThemeChoice::dark);
        // In dark the colours turn around: a light background with black text.
        QCOMPARE(notice.backgroundColor().name(), QStringLiteral("#e5e7eb"));
        QCOMPARE(notice.textColor(), QColor(Qt::black));

        QWidget screen;
        screen.resize(400, 300);
        auto *placed = new NoticeView(QStringLiteral("Saved"), &screen);
        placed->resize(placed->sizeHint());
        const QPoint rest(100, 240);
        // The transition moves the notice to its resting place and fades it in; 40 ms keeps the
        // test short.
        QAbstractAnimation *in = NoticeView::transition(placed, true, rest, std::chrono::milliseconds(40));
        in->start(QAbstractAnimation::DeleteWhenStopped);
        // Coming in, the notice starts fully transparent and below the screen's 300 px bottom
        // edge.
        QCOMPARE(placed->opacity(), 0.0);
        QVERIFY(placed->y() >= 300);
        QTRY_COMPARE(placed->pos(), rest);
        QTRY_COMPARE(placed->opacity(), 1.0);
        QAbstractAnimation *out = NoticeView::transition(placed, false, rest, std::chrono::milliseconds(40));
        out->start(QAbstractAnimation::DeleteWhenStopped);
        // Going out, it fades to 0 and slides back below the screen.
        QTRY_COMPARE(placed->opacity(), 0.0);
        QVERIFY(placed->y() >= 300);
    }
};

VERBLY_TEST_MAIN(ThemeControlsTest)
#include "tst_themecontrols.moc"
