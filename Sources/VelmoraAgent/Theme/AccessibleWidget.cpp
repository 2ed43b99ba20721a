#include "AccessibleWidget.h"

#include "ScreenReaderKeys.h"
#include "ThemedLabel.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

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

} // namespace Accessibility
