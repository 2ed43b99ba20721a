// Tells a screen reader that a control which opens and closes in place (a disclosure) opened or
// closed.
//
// Qt 6.4's bridge to AT-SPI passes on a state change only for the checked, active and enabled
// states: a QAccessibleStateChangeEvent for `expanded` goes nowhere. A screen reader then says
// nothing when the control opens or closes, and it keeps reading the state it read before from
// its copy of the control's states (libatspi keeps one, and updates a state only when it is told
// of that state's change): Orca's "where am I" says "expanded" after the control has closed.
// Here the change is told as Qt's event (for whatever handles it in the program) and, on the
// connection the bridge itself uses, as the AT-SPI signal `object:state-changed:expanded` of
// the control's object on the bus, which the bridge would send if it passed the change on.
#pragma once

class QWidget;

namespace ExpandedStateEvent {

// `widget` presents itself as expandable and now is expanded or not.
void tell(QWidget *widget, bool expanded);

} // namespace ExpandedStateEvent
