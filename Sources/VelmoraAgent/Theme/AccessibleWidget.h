// What a painted widget is to assistive technology (a screen reader over AT-SPI).
//
// Qt presents a QWidget it knows nothing about as an unnamed filler, and a QAbstractButton as a
// push button whose Toggle action flips the state without a click. A widget that paints its own
// text, stands for a picture, or is a choice derives from AccessiblePresentation next to its
// widget class; it is then presented with the role, name and state it gives here, and, when it
// is a button, with Press (and Toggle for a choice) actions that run click(): the same path as
// the mouse and the keyboard, so that an action saves exactly what a click saves.
#pragma once

#include <QAccessible>
#include <QString>

#include <optional>

class QLabel;
class QWidget;

class AccessiblePresentation {
public:
    AccessiblePresentation();
    virtual ~AccessiblePresentation() = default;
    AccessiblePresentation(const AccessiblePresentation &) = delete;
    AccessiblePresentation &operator=(const AccessiblePresentation &) = delete;

    virtual QAccessible::Role accessibleRole() const = 0;
    // What a reader reads when the widget has no accessible name set.
    virtual QString accessibleText() const { return {}; }
    // Whether the tool tip tells a reader more (as the description) where it is not the name.
    virtual bool toolTipDescribes() const { return true; }
    // Whether a choice is on; nothing for a widget that is not a choice.
    virtual std::optional<bool> accessibleChecked() const { return std::nullopt; }
    // Further states (selected, expanded, ...) a reader is told.
    virtual void addAccessibleState(QAccessible::State &state) const { Q_UNUSED(state); }
    // A widget that is no button but acts when pressed (a list's row) offers Press through these.
    virtual bool acceptsAccessiblePress() const { return false; }
    virtual void accessiblePress() {}
};

namespace Accessibility {

// Installs the interface factory for AccessiblePresentation widgets (done by the first one made).
void install();
// Tells assistive technology that a widget's name, or the checked state of a choice, changed.
void nameChanged(QWidget *widget);
void checkedChanged(QWidget *widget);
// Sets a widget's accessible name or description only when it differs: Qt tells assistive
// technology of every set, and a screen reader handed a "change" of the focused control's name
// says nothing at all.
void setName(QWidget *widget, const QString &name);
void setDescription(QWidget *widget, const QString &description);

// A text shown with a control that names or explains it: the control carries the text (as its
// name or description, which the caller sets), and the text is told as the control's label, not
// as a loose text of the window (a screen reader collects those into a dialog's description,
// spoken on opening it and put before every braille line in it). For a themed label, a painted
// text that presents itself, or a label not yet shown.
void tieText(QWidget *text, QWidget *control);
// A label that stands for itself where it is, read in place: a heading or a paragraph, not a
// loose label. For a themed label, or a label not yet shown.
void setTextRole(QLabel *text, QAccessible::Role role);

// Holds back from assistive technology the events of a window that is being built (those of the
// window and of every object in it) until the window is first shown. A sheet names, describes,
// lays out and shows its hundreds of widgets before its window appears, and Qt tells each of
// those steps: a screen reader then works through hundreds of events for a second before it says
// the window, and a key meant for it meanwhile reaches the window. The quiet ends where Qt tells
// that the window shows (after its children showed and its own show event ran): that, its
// activation and the focus in it are told as usual. Meanwhile the events of widgets that are in
// no window yet (the parts a sheet builds on their own before it puts them in; no reader can
// reach them) are held back too, and every other window is heard all along. Called first thing
// in the window's constructor; the quiet also ends when the window goes without ever being
// shown, and windows built at the same time are each quiet until their own show. (It stands in
// Qt's one accessibility update handler while a window is quiet, passing every other event on to
// the handler that was there before, or to the platform's bridge.)
void quietUntilShown(QWidget *window);

} // namespace Accessibility
