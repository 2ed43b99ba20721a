// One chip per option in wrapping rows (spacing 8, row spacing 8); the chip of the selected
// option is marked. A click reports the option's id and changes nothing: the owner passes the
// new selection back with setSelected(). Options and selection are updated in place, so the
// chips (and their hover and focus) survive. The chips are one choice to the keyboard (one stop
// of Tab, the arrows choose; see ChoiceGroup); the owner names the question with
// setAccessibleName().
#pragma once

#include "ChoiceGroup.h"

#include <QStringList>

class Chip;
class FlowLayout;

struct ChipOption {
    QString id;
    QString label;
    friend bool operator==(const ChipOption &, const ChipOption &) = default;
};

class ChipChoices : public GroupingWidget {
    Q_OBJECT
public:
    explicit ChipChoices(QWidget *parent = nullptr);

    void setOptions(const QList<ChipOption> &options);
    QList<ChipOption> options() const { return m_options; }
    // An id that matches no option marks none.
    void setSelected(const QString &id);
    QString selected() const { return m_selected; }

    // The chip of an option (tests and focus handling).
    Chip *chip(const QString &id) const;
    ChoiceGroup *choiceGroup() const { return m_group; }

signals:
    void optionSelected(const QString &id);

private:
    void refresh();

    QList<ChipOption> m_options;
    QString m_selected;
    QList<Chip *> m_chips;
    FlowLayout *m_layout;
    ChoiceGroup *m_group;
};
