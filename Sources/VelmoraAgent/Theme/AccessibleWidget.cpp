#include "AccessibleWidget.h"

#include "ScreenReaderKeys.h"
#include "ThemedLabel.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace {

constexpr char tiedToProperty[] = "verblyTiedTo";
constexpr char textRoleProperty[] = "verblyTextRole";

// The control a text was tied to, while it exists.
QWidget *tiedControl(const QWidget *text)
{
    return qobject_cast<QWidget *>(text->property(tiedToProperty).value<QObject *>());
}

// The relation of a tied text: it labels its control.
void addTie(const QWidget *text, QAccessible::Relation match,
            QList<QPair<QAccessibleInterface *, QAccessible::Relation>> &relations)
{
    if (!(match & QAccessible::Labelled))
        return;
    if (QWidget *control = tiedControl(text))
        if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control))
            relations.append({iface, QAccessible::Labelled});
}

// The program's labels: each one's text is its name, as Qt's own label presents it, and a label
// tied to a control or read as a heading or a paragraph says so. (Made for every themed label
// from the start: Qt makes a label's interface as soon as its first text is set, before a tie
// or a role can be given to it.)
class PlainText : public QAccessibleWidget {
public:
    explicit PlainText(QLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QAccessible::Role role() const override
    {
        const QVariant role = widget()->property(textRoleProperty);
        return role.isValid() ? QAccessible::Role(role.toInt()) : QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }

    QList<QPair<QAccessibleInterface *, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        auto found = QAccessibleWidget::relations(match);
        QWidget *buddy = static_cast<QLabel *>(widget())->buddy();
        if ((match & QAccessible::Labelled) && buddy)
            if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(buddy))
                found.append({iface, QAccessible::Labelled});
        if (!buddy || tiedControl(widget()) != buddy)
            addTie(widget(), match, found);
        return found;
    }
};

class PresentedWidget : public QAccessibleWidget {
public:
    PresentedWidget(QWidget *widget, const AccessiblePresentation *presentation)
        : QAccessibleWidget(widget, presentation->accessibleRole())
    {
    }

    // Asked each time: a widget may tell what it is only after it was first looked at.
    QAccessible::Role role() const override
    {
        return presentation() ? presentation()->accessibleRole() : QAccessibleWidget::role();
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            QString name = widget()->accessibleName();
            if (name.isEmpty() && presentation())
                name = presentation()->accessibleText();
            if (name.isEmpty() && button())
                name = button()->text();
            return name;
        }
        // The tool tip tells more only where it is not the name already (an icon's button is
        // named by its tool tip).
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
            if (presentation() && !presentation()->toolTipDescribes())
                return {};
            return widget()->toolTip() != text(QAccessible::Name) ? widget()->toolTip() : QString();
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (const std::optional<bool> checked = presentation() ? presentation()->accessibleChecked() : std::nullopt) {
            s.checkable = true;
            s.checked = *checked;
        }
        if (button() && button()->isDown())
            s.pressed = true;
        // A container that hands its focus to a control inside it is not itself the focus
        // (QWidget::hasFocus() says it is): a screen reader looking for the focused object
        // would stop at a nameless container.
        if (widget()->focusProxy()) {
            s.focused = false;
            s.focusable = false;
        }
        if (presentation())
            presentation()->addAccessibleState(s);
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (button() && widget()->isEnabled()) {
            names << pressAction();
            if (isChoice())
                names << toggleAction();
        } else if (presentation() && presentation()->acceptsAccessiblePress() && widget()->isEnabled()) {
            names << pressAction();
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (button() && (action == pressAction() || (action == toggleAction() && isChoice()))) {
            if (widget()->isEnabled())
                button()->click();
            return;
        }
        if (!button() && action == pressAction() && presentation() && presentation()->acceptsAccessiblePress()) {
            if (widget()->isEnabled())
                mutablePresentation()->accessiblePress();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

    QList<QPair<QAccessibleInterface *, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        auto found = QAccessibleWidget::relations(match);
        addTie(widget(), match, found);
        return found;
    }

    QStringList keyBindingsForAction(const QString &action) const override
    {
        if ((button() || (presentation() && presentation()->acceptsAccessiblePress())) &&
            (action == pressAction() || action == toggleAction()))
            return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(action);
    }

private:
    const AccessiblePresentation *presentation() const
    {
        return dynamic_cast<const AccessiblePresentation *>(widget());
    }
    AccessiblePresentation *mutablePresentation() const { return dynamic_cast<AccessiblePresentation *>(widget()); }
    // A button that acts; one presented as a picture does not.
    QAbstractButton *button() const
    {
        auto *b = qobject_cast<QAbstractButton *>(widget());
        return b && presentation() && presentation()->accessibleRole() != QAccessible::Graphic ? b : nullptr;
    }
    bool isChoice() const { return presentation() && presentation()->accessibleChecked().has_value(); }
};

// A stack of pages that only holds them (no name of its own): Qt presents it as a layered pane,
// which a screen reader speaks at every crossing. As a plain container a reader passes it by.
class PlainStack : public QAccessibleWidget {
public:
    explicit PlainStack(QWidget *widget) : QAccessibleWidget(widget, QAccessible::Client) {}

    QAccessible::Role role() const override
    {
        return widget()->accessibleName().isEmpty() ? QAccessible::Client : QAccessible::LayeredPane;
    }
};

QAccessibleInterface *presentedWidgetFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (const auto *presentation = dynamic_cast<const AccessiblePresentation *>(widget))
        return new PresentedWidget(widget, presentation);
    if (qobject_cast<QStackedWidget *>(widget))
        return new PlainStack(widget);
    if (auto *label = qobject_cast<QLabel *>(widget);
        label && (qobject_cast<ThemedLabel *>(label) || label->property(tiedToProperty).isValid() ||
                  label->property(textRoleProperty).isValid()))
        return new PlainText(label);
    return nullptr;
}

// ---- quiet until shown ----------------------------------------------------------------------

void holdBackQuietWindows(QAccessibleEvent *event);

// The windows being built whose events are held back, and the update handler that was in place
// when the first of them went quiet.
struct QuietWindows {
    QList<const QObject *> windows;
    QAccessible::UpdateHandler previous = nullptr;
    // Whether ours is in the chain: from the first quiet window on, and after the last one while
    // another handler, installed over ours meanwhile, may still pass events on to it.
    bool installed = false;

    void begin(const QObject *window)
    {
        if (!installed) {
            previous = QAccessible::installUpdateHandler(&holdBackQuietWindows);
            installed = true;
        }
        windows.append(window);
    }

    void end(const QObject *window)
    {
        if (!windows.removeOne(window) || !windows.isEmpty() || !installed)
            return;
        const QAccessible::UpdateHandler top = QAccessible::installUpdateHandler(previous);
        if (top == &holdBackQuietWindows) {
            previous = nullptr;
            installed = false;
        } else {
            // Another handler went in over ours meanwhile: it stays, and ours, beneath it, passes
            // everything on.
            QAccessible::installUpdateHandler(top);
        }
    }
};

QuietWindows &quietWindows()
{
    static QuietWindows quiet;
    return quiet;
}

// Whether an event is held back: one of a quiet window or of an object in it, or of a widget that
// is in no window yet (the parts a sheet builds on their own before it puts them in). No reader
// can reach the latter: Qt presents the program's windows, and a widget without a window of its
// own is in none. Only pointers are compared on the way up: a window that is being destroyed is
// never looked into.
bool heldBack(QAccessibleEvent *event)
{
    const QObject *object = event->object();
    // An interface without an object of its own (a list's item) belongs where its nearest
    // ancestor with one does.
    for (QAccessibleInterface *iface = object ? nullptr : event->accessibleInterface(); iface && !object;
         iface = iface->parent())
        object = iface->object();
    const QList<const QObject *> &windows = quietWindows().windows;
    const QObject *root = nullptr;
    for (; object; object = object->parent()) {
        if (windows.contains(object))
            return true;
        root = object;
    }
    const auto *unplaced = qobject_cast<const QWidget *>(root);
    return unplaced && !unplaced->windowHandle() && !unplaced->isVisible();
}

void holdBackQuietWindows(QAccessibleEvent *event)
{
    QuietWindows &quiet = quietWindows();
    // (Taken first: the end of the last quiet below puts it back in place of ours.)
    const QAccessible::UpdateHandler previous = quiet.previous;
    if (!quiet.windows.isEmpty()) {
        // Qt tells that a window shows once it has shown its children, run its show event (where
        // a sheet loads its values) and mapped it: the quiet ends there, and this is told.
        if (event->type() == QAccessible::ObjectShow && quiet.windows.contains(event->object()))
            quiet.end(event->object());
        else if (heldBack(event))
            return;
    }
    if (previous) {
        previous(event);
        return;
    }
    // What QAccessible::updateAccessibility() does without a handler.
    if (QPlatformIntegration *platform = QGuiApplicationPrivate::platformIntegration())
        if (QPlatformAccessibility *accessibility = platform->accessibility())
            accessibility->notifyAccessibilityUpdate(event);
}

// Ends a window's quiet at the latest when the window has been shown (when Qt told no handler of
// ours that it shows: accessibility off then, or another handler that passes nothing on), or when
// it goes unshown. A child of the window, made first thing in its constructor.
class QuietUntilShown : public QObject {
public:
    explicit QuietUntilShown(QWidget *window) : QObject(window), m_window(window)
    {
        quietWindows().begin(window);
        window->installEventFilter(this);
    }
    ~QuietUntilShown() override { quietWindows().end(m_window); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show) {
            m_window->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { quietWindows().end(m_window); });
        }
        return false;
    }

private:
    QWidget *const m_window;
};

} // namespace

AccessiblePresentation::AccessiblePresentation()
{
    Accessibility::install();
}

namespace Accessibility {

void install()
{
    static const bool installed = [] {
        QAccessible::installFactory(presentedWidgetFactory);
        return true;
    }();
    Q_UNUSED(installed);
    ScreenReaderKeys::install();
}

void nameChanged(QWidget *widget)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void checkedChanged(QWidget *widget)
{
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

void setName(QWidget *widget, const QString &name)
{
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

void setDescription(QWidget *widget, const QString &description)
{
    if (widget->accessibleDescription() != description)
        widget->setAccessibleDescription(description);
}

void tieText(QWidget *text, QWidget *control)
{
    install();
    text->setProperty(tiedToProperty, QVariant::fromValue(static_cast<QObject *>(control)));
    QObject::connect(control, &QObject::destroyed, text, [text] { text->setProperty(tiedToProperty, QVariant()); });
}

void setTextRole(QLabel *text, QAccessible::Role role)
{
    install();
    text->setProperty(textRoleProperty, int(role));
}

void quietUntilShown(QWidget *window)
{
    if (!window->isVisible())
        new QuietUntilShown(window);
}

} // namespace Accessibility
