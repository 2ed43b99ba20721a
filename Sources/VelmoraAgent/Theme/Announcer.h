// Tells a screen reader something without moving the focus: an object that takes no room and is
// never drawn, presented as a notification whose name is the sentence. Screen readers (Orca among
// them) speak a notification when it becomes showing, not when its name changes, so every
// announcement hides it and shows it again with the new sentence; it stays showing, with the
// last sentence, until the next one or until it goes with its window (or the view that holds
// it): a window that comes back does not say again what was said before it went.
#pragma once

#include "AccessibleWidget.h"

#include <QWidget>

class Announcer : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit Announcer(QWidget *parent);

    void announce(const QString &sentence);
    // The last sentence; empty before the first.
    QString sentence() const { return accessibleName(); }

    QAccessible::Role accessibleRole() const override { return QAccessible::Notification; }

protected:
    void hideEvent(QHideEvent *event) override;
};
