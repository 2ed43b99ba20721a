/*
 * Shows one selectable chip per tip in a flow layout, mirroring a comma-separated value. setTips
 * rebuilds the chips only when the list differs, and setValue stores the text. Both end in
 * refresh, which marks each chip selected when the parsed value holds its title, ignoring case.
 */
#include "ToggleTags.h"

#include "Chip.h"
#include "FlowLayout.h"
#include "StarterBots.h"

#include <QSet>

ToggleTags::ToggleTags(QWidget *parent) : GroupingWidget(parent), m_layout(new FlowLayout(this, 8, 8)) {}

void ToggleTags::setTips(const QStringList &tips)
{
    if (tips == m_tips)
        return;
    // reconcileWidgets gets each chip's title as its key and a factory for chips it must create.
    const QList<Chip *> chips = reconcileWidgets(m_layout, m_chips, tips, [](Chip *chip) { return chip->title(); },
                                                 [this](const QString &tip) {
                                                     auto *chip = new Chip(tip, this);
                                                     chip->setKind(Chip::Kind::onOff);
                                                     // Only the tip is captured; m_value is read when the
                                                     // click happens, so the toggle applies to the value
                                                     // set last.
                                                     connect(chip, &Chip::clicked, this, [this, tip] {
                                                         emit valueEdited(StarterBots::toggleListItem(m_value, tip));
                                                     });
                                                     return chip;
                                                 });
    m_chips = chips;
    m_tips = tips;
    refresh();
}

void ToggleTags::setValue(const QString &value)
{
    m_value = value;
    refresh();
}

Chip *ToggleTags::chip(const QString &tip) const
{
    for (Chip *chip : m_chips)
        if (chip->title() == tip)
            return chip;
    return nullptr;
}

void ToggleTags::refresh()
{
    QSet<QString> items;
    // Lower-cased on both sides: a value "Go, tea" selects the chips "go" and "Tea".
    for (const QString &item : StarterBots::parseList(m_value))
        items.insert(item.toLower());
    for (Chip *chip : m_chips)
        chip->setSelected(items.contains(chip->title().toLower()));
    m_layout->invalidate();
}
