/*
 * Lays out one oneOf Chip per level in a flow layout and hands the chips to a ChoiceGroup. A click
 * only emits levelSelected; the chips' tint and selected state change only in refresh(), which
 * runs on setSelected() and on each palette change.
 */
#include "LevelChoices.h"

#include "Chip.h"
#include "FlowLayout.h"
#include "Theme.h"

namespace {
constexpr CefrLevel allLevels[] = {CefrLevel::a1, CefrLevel::a2, CefrLevel::b1,
                                   CefrLevel::b2, CefrLevel::c1, CefrLevel::c2};
}

LevelChoices::LevelChoices(QWidget *parent) : GroupingWidget(parent), m_group(new ChoiceGroup(this))
{
    auto *layout = new FlowLayout(this, 8, 8);
    for (CefrLevel level : allLevels) {
        auto *chip = new Chip(rawValue(level), this);
        chip->setKind(Chip::Kind::oneOf);
        // The level is captured by value, so each chip reports its own level.
        connect(chip, &Chip::clicked, this, [this, level] { emit levelSelected(level); });
        layout->addWidget(chip);
        m_chips.append(chip);
    }
    m_group->setButtons({m_chips.cbegin(), m_chips.cend()});
    connect(Theme::instance(), &Theme::paletteChanged, this, &LevelChoices::refresh);
    refresh();
}

void LevelChoices::setSelected(std::optional<CefrLevel> level)
{
    m_selected = level;
    refresh();
}

Chip *LevelChoices::chip(CefrLevel level) const
{
    // m_chips was filled in allLevels order, so the level's integer value indexes it; value()
    // gives nullptr for an index outside the list.
    return m_chips.value(int(level));
}

void LevelChoices::refresh()
{
    const bool dark = Theme::instance()->palette().dark;
    for (CefrLevel level : allLevels) {
        Chip *chip = m_chips[int(level)];
        chip->setTint(levelColor(level, dark));
        chip->setSelected(m_selected == level);
    }
    m_group->update();
}
