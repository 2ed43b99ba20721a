#include "ChipChoices.h"

#include "Chip.h"
#include "FlowLayout.h"

ChipChoices::ChipChoices(QWidget *parent) : QWidget(parent), m_layout(new FlowLayout(this, 8, 8))
{
}

void ChipChoices::setOptions(const QList<ChipOption> &options)
{
    if (options == m_options)
        return;
    // Keep the chip of every id that stays; make chips for new ids and drop the rest.
    QList<Chip *> chips;
    QList<Chip *> old = m_chips;
    for (const ChipOption &option : options) {
        Chip *chip = nullptr;
        for (qsizetype i = 0; i < old.size(); ++i) {
            if (old[i]->property("optionId").toString() == option.id) {
                chip = old.takeAt(i);
                break;
            }
        }
        if (!chip) {
            chip = new Chip(option.label, this);
            chip->setProperty("optionId", option.id);
            const QString id = option.id;
            connect(chip, &Chip::clicked, this, [this, id] { emit optionSelected(id); });
            m_layout->addWidget(chip);
        }
        chip->setTitle(option.label);
        chips.append(chip);
    }
    for (Chip *chip : old) {
        m_layout->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    for (int i = 0; i < chips.size(); ++i)
        m_layout->moveItem(m_layout->indexOf(chips[i]), i);
    m_chips = chips;
    m_options = options;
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
    m_layout->invalidate();
}
