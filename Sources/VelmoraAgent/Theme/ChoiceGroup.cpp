#include "ChoiceGroup.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>

namespace {

bool isChosen(const QAbstractButton *button)
{
    if (const auto *presentation = dynamic_cast<const AccessiblePresentation *>(button)) {
        if (const std::optional<bool> checked = presentation->accessibleChecked())
            return *checked;
    }
    return button->isCheckable() && button->isChecked();
}

} // namespace

ChoiceGroup::ChoiceGroup(QObject *parent) : QObject(parent) {}

void ChoiceGroup::setButtons(const QList<QAbstractButton *> &buttons)
{
    for (const QPointer<QAbstractButton> &button : std::as_const(m_buttons)) {
        if (button && !buttons.contains(button.data()))
            button->removeEventFilter(this);
    }
    m_buttons.clear();
    for (QAbstractButton *button : buttons) {
        m_buttons.append(button);
        button->removeEventFilter(this);
        button->installEventFilter(this);
    }
    update();
}

QList<QAbstractButton *> ChoiceGroup::buttons() const
{
    QList<QAbstractButton *> list;
    for (const QPointer<QAbstractButton> &button : m_buttons) {
        if (button)
            list.append(button);
    }
    return list;
}

bool ChoiceGroup::takesPart(const QAbstractButton *button) const
{
    // Hidden by its owner or switched off; a button hidden with a whole page still counts.
    return button && !button->isHidden() && button->isEnabled();
}

QAbstractButton *ChoiceGroup::chosen() const
{
    for (QAbstractButton *button : buttons()) {
        if (takesPart(button) && isChosen(button))
            return button;
    }
    return nullptr;
}

QAbstractButton *ChoiceGroup::tabStop() const
{
    if (QAbstractButton *button = chosen())
        return button;
    if (takesPart(m_lastFocused) && buttons().contains(m_lastFocused.data()))
        return m_lastFocused;
    for (QAbstractButton *button : buttons()) {
        if (takesPart(button))
            return button;
    }
    return nullptr;
}

void ChoiceGroup::update()
{
    // As with Qt's radio buttons, the others still take the focus from a click.
    QAbstractButton *stop = tabStop();
    for (QAbstractButton *button : buttons()) {
        const Qt::FocusPolicy policy = button == stop ? Qt::StrongFocus : Qt::ClickFocus;
        if (button->focusPolicy() != policy)
            button->setFocusPolicy(policy);
    }
}

void ChoiceGroup::move(QAbstractButton *from, bool forward)
{
    const QList<QAbstractButton *> list = buttons();
    QAbstractButton *target = nullptr;
    for (qsizetype i = list.indexOf(from) + (forward ? 1 : -1); i >= 0 && i < list.size(); i += forward ? 1 : -1) {
        if (takesPart(list.at(i))) {
            target = list.at(i);
            break;
        }
    }
    if (!target)
        return;
    // Clicked first, so that the button is chosen by the time a reader hears of the focus.
    QPointer<QAbstractButton> guard(target);
    if (chosen())
        target->click();
    if (guard)
        guard->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool ChoiceGroup::eventFilter(QObject *watched, QEvent *event)
{
    auto *button = qobject_cast<QAbstractButton *>(watched);
    if (!button)
        return false;
    if (event->type() == QEvent::FocusIn) {
        m_lastFocused = button;
        update();
    } else if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent ||
               event->type() == QEvent::EnabledChange) {
        // A button that comes (a new one shows only once its layout has run) or goes.
        update();
    } else if (event->type() == QEvent::KeyPress) {
        // Whatever the modifiers, as Qt's radio buttons: an arrow never leaves the set.
        auto *key = static_cast<QKeyEvent *>(event);
        bool forward = false;
        switch (key->key()) {
        case Qt::Key_Right:
        case Qt::Key_Down:
            forward = true;
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
            break;
        default:
            return false;
        }
        // Left and Right follow the direction the buttons are laid out in.
        if ((key->key() == Qt::Key_Left || key->key() == Qt::Key_Right) && button->isRightToLeft())
            forward = !forward;
        move(button, forward);
        // Taken at the ends too: the page around must not scroll or move the focus instead.
        return true;
    }
    return false;
}
