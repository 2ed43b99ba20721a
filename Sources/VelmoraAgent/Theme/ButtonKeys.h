// Return and Enter on a focused push button press it, as Space does, before any shortcut of the
// window (the sign-in's Return, a sheet's default button) can take the key.
#pragma once

class QAbstractButton;
class QEvent;

namespace ButtonKeys {

// Call first from the button's event(); true when the event was taken.
bool handleReturn(QAbstractButton *button, QEvent *event);

// Leaves Return on this button to the shortcut of the part that holds it (the listening bar
// sends with Return whichever of its buttons has the keyboard); Space still presses it.
void leaveReturnToShortcut(QAbstractButton *button);

} // namespace ButtonKeys
