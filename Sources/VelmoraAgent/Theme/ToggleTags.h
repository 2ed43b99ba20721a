// Suggestion chips over a comma-separated list: a tip shows selected when the list holds it
// (case ignored). A click reports the list with that tip toggled through valueEdited(); the
// owner passes it back with setValue(), which emits nothing. Each chip is a check box of its own
// (a stop of Tab); the owner names the question they answer with setAccessibleName().
#pragma once

#include "ChoiceGroup.h"

#include <QStringList>

class Chip;
class FlowLayout;

class ToggleTags : public GroupingWidget {
    Q_OBJECT
public:
    explicit ToggleTags(QWidget *parent = nullptr);

    void setTips(const QStringList &tips);
    QStringList tips() const { return m_tips; }
    void setValue(const QString &value);
    QString value() const { return m_value; }
    Chip *chip(const QString &tip) const;

signals:
    void valueEdited(const QString &value);

private:
    void refresh();

    QStringList m_tips;
    QString m_value;
    QList<Chip *> m_chips;
    FlowLayout *m_layout;
};
