/*
 * Keeps a set of chips in step with a list of options and a selected id. setOptions reuses chips
 * by their optionId property through reconcileWidgets, makes oneOf chips whose clicks become
 * optionSelected, retitles them and hands them to the ChoiceGroup. refresh then marks the chip
 * whose id equals the selection and moves the Tab stop to it.
 */
#include "ChipChoices.h"

#include "Chip.h"
#include "FlowLayout.h"

ChipChoices::ChipChoices(QWidget *parent)
    : GroupingWidget(parent), m_layout(new FlowLayout(this, 8, 8)), m_group(new ChoiceGroup(this))
{
}

void ChipChoices::setOptions(const QList<ChipOption> &options)
{
    // An identical list skips all work, including the refresh.
    if (options == m_options)
        return;
    // Keep the chip of every id that stays; make chips for new ids and drop the rest.
    QList<QString> ids;
    for (const ChipOption &option : options)
        ids.append(option.id);
    const QList<Chip *> chips = reconcileWidgets(
        m_layout, m_chips, ids, [](Chip *chip) { return chip->property("optionId").toString(); },
        [this](const QString &id) {
            auto *chip = new Chip(QString(), this);
            chip->setKind(Chip::Kind::oneOf);
            chip->setProperty("optionId", id);
            connect(chip, &Chip::clicked, this, [this, id] { emit optionSelected(id); });
            return chip;
        });
    // Titles are set on every pass, so a kept chip takes a changed label.
    for (qsizetype i = 0; i < chips.size(); ++i)
        chips[i]->setTitle(options[i].label);
    m_chips = chips;
    m_options = options;
    m_group->setButtons({chips.cbegin(), chips.cend()});
    refresh();
}

void ChipChoices::setSelected(const QString &id)
{
    m_selected = id;
    refresh();
}

Chip *ChipChoices::chip(const QString &id) const
{
    for (Chip *chip : m_chips)
        if (chip->property("optionId").toString() == id)
            return chip;
    return nullptr;
}

void ChipChoices::refresh()
{
    for (Chip *chip : m_chips)
        chip->setSelected(chip->property("optionId").toString() == m_selected);
    // Run after the marks change, so the Tab stop moves to the newly chosen chip.
    m_group->update();
    // Selected chips change size, so the wrapping rows must be laid out again.
    m_layout->invalidate();
}
