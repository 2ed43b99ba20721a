// Controls that answer one question, kept together for the keyboard and for a screen reader.
//
// `GroupingWidget` is the box that holds them: a screen reader finds it as a grouping named by
// its accessible name (the question), so that moving the focus into it says what the choices
// answer, as a titled group box does.
//
// `ChoiceGroup` makes a set of exclusive choices behave as Qt's group of radio buttons does:
// the set is one stop of Tab (the chosen button; with none chosen, the one that had the focus
// last, else the first), and the arrow keys move within it, Left and Up to the previous button,
// Right and Down to the next, never past either end and never out of the set. While a choice
// is made, the button the arrows reach is clicked: the same click as the mouse's, so the owner
// saves exactly what a click saves. A button counts as chosen when it presents itself as checked
// (AccessiblePresentation::accessibleChecked, else its checked state).
#pragma once

#include "AccessibleWidget.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QAbstractButton;

class GroupingWidget : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit GroupingWidget(QWidget *parent = nullptr) : QWidget(parent) {}
    QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }
};

class ChoiceGroup : public QObject {
    Q_OBJECT
public:
    explicit ChoiceGroup(QObject *parent = nullptr);

    // The buttons in their order on screen. Buttons that leave the set are left as they are.
    void setButtons(const QList<QAbstractButton *> &buttons);
    QList<QAbstractButton *> buttons() const;

    // Gives the stop of Tab to the chosen button; call after the choice changed.
    void update();
    // The button Tab stops at (none while the set has no button that can take the focus).
    QAbstractButton *tabStop() const;
    QAbstractButton *chosen() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool takesPart(const QAbstractButton *button) const;
    void move(QAbstractButton *from, bool forward);

    QList<QPointer<QAbstractButton>> m_buttons;
    // The button that had the focus last, the stop while none is chosen.
    QPointer<QAbstractButton> m_lastFocused;
};
