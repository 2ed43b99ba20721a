// One chip per CEFR level, A1 to C2, each tinted with its level colour; the selected level is
// marked. A click reports the level and changes nothing: the owner sets it back. The chips are
// one choice to the keyboard (see ChoiceGroup); the owner names the question with
// setAccessibleName().
#pragma once

#include "ChoiceGroup.h"
#include "Models.h"

#include <QList>
#include <optional>

class Chip;

class LevelChoices : public GroupingWidget {
    Q_OBJECT
public:
    explicit LevelChoices(QWidget *parent = nullptr);

    void setSelected(std::optional<CefrLevel> level);
    std::optional<CefrLevel> selected() const { return m_selected; }
    Chip *chip(CefrLevel level) const;
    ChoiceGroup *choiceGroup() const { return m_group; }

signals:
    void levelSelected(CefrLevel level);

private:
    void refresh();

    std::optional<CefrLevel> m_selected;
    QList<Chip *> m_chips;
    ChoiceGroup *m_group;
};
