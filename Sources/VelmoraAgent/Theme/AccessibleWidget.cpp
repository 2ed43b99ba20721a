#include "AccessibleWidget.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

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
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty())
            return widget()->toolTip() != text(QAccessible::Name) ? widget()->toolTip() : QString();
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

QAccessibleInterface *presentedWidgetFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return nullptr;
    if (const auto *presentation = dynamic_cast<const AccessiblePresentation *>(widget))
        return new PresentedWidget(widget, presentation);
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

} // namespace Accessibility
