#include "ToggleTags.h"

#include "Chip.h"
#include "FlowLayout.h"
#include "StarterBots.h"

#include <QSet>

ToggleTags::ToggleTags(QWidget *parent) : QWidget(parent), m_layout(new FlowLayout(this, 8, 8)) {}

void ToggleTags::setTips(const QStringList &tips)
{
    if (tips == m_tips)
        return;
    QList<Chip *> chips;
    QList<Chip *> old = m_chips;
    for (const QString &tip : tips) {
        Chip *chip = nullptr;
        for (qsizetype i = 0; i < old.size(); ++i) {
            if (old[i]->title() == tip) {
                chip = old.takeAt(i);
                break;
            }
        }
        if (!chip) {
            chip = new Chip(tip, this);
            connect(chip, &Chip::clicked, this, [this, tip] { emit valueEdited(StarterBots::toggleListItem(m_value, tip)); });
            m_layout->addWidget(chip);
        }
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
    for (const QString &item : StarterBots::parseList(m_value))
        items.insert(item.toLower());
    for (Chip *chip : m_chips)
        chip->setSelected(items.contains(chip->title().toLower()));
    m_layout->invalidate();
}
