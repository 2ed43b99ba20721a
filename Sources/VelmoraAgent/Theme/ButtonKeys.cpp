/*
 * Lets Return or Enter click a button that has focus and is enabled, unless leaveReturnToShortcut
 * marked it with a dynamic property. handleReturn takes the button's ShortcutOverride and KeyPress
 * events and returns true for those it handled.
 */
#include "ButtonKeys.h"

#include <QAbstractButton>
#include <QKeyEvent>

namespace ButtonKeys {

namespace {
constexpr const char *returnGoesToShortcut = "verblyReturnGoesToShortcut";
}

void leaveReturnToShortcut(QAbstractButton *button)
{
    button->setProperty(returnGoesToShortcut, true);
}

bool handleReturn(QAbstractButton *button, QEvent *event)
{
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // The keypad modifier is dropped, so keypad Enter counts as plain Enter.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (!isReturn || modifiers != Qt::NoModifier || !button->isEnabled() || !button->hasFocus() ||
        button->property(returnGoesToShortcut).toBool())
        return false;
    // Accepting the ShortcutOverride keeps a window shortcut from taking the key, so the KeyPress
    // reaches the button.
    event->accept();
    // Only a first KeyPress clicks: holding the key clicks once.
    if (event->type() == QEvent::KeyPress && !key->isAutoRepeat())
        button->click();
    return true;
}

} // namespace ButtonKeys
