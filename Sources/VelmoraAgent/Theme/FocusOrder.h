// Tab order by layout: the controls of a page in the order its layouts place them, which is the
// order a person reads them in (top to bottom, and left to right within a row), whatever order
// they were made in.
#pragma once

#include <QList>
#include <Qt>

class QWidget;

// The visible, enabled controls under `root` that take the focus by Tab, in layout order.
// Controls outside every layout follow in the widgets' own focus order.
QList<QWidget *> tabStopsInLayoutOrder(QWidget *root);

// Moves the focus from `root`'s focused control to the next (or previous) one in layout order,
// round at the ends; false when `root` has no control to go to.
bool moveFocusInLayoutOrder(QWidget *root, bool next);

// Gives `target` the focus and scrolls the page that holds it (if any) to show it.
void focusIntoView(QWidget *target, Qt::FocusReason reason);
