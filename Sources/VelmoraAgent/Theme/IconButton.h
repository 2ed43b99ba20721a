// The round button that holds a symbol (or a short text): side `size`, the symbol at 0.42 of
// it. Filled: a white symbol on an accent circle. Plain: the symbol in the text colour on a
// fill circle that shows while hovered or pressed. Pressing shrinks it to 94 %. The tool tip
// is also the button's accessible name.
#pragma once

#include "AccessibleWidget.h"
#include "Icons.h"

#include <QAbstractButton>
#include <optional>

class IconButton : public QAbstractButton, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit IconButton(qreal size = 30, bool filled = false, QWidget *parent = nullptr);

    void setSymbol(Symbol symbol);
    std::optional<Symbol> symbol() const { return m_symbol; }
    // A short text in place of the symbol; its own font and colour, when given, win over the
    // button's (font size × 0.42 semibold, the foreground colour).
    void setLabelText(const QString &text);
    void setLabelFont(const QFont &font);
    void setLabelColor(const QColor &color);

    void setFilled(bool filled);
    bool isFilled() const { return m_filled; }
    void setDiameter(qreal size);
    qreal diameter() const { return m_size; }

    // The side of the symbol's box, and the font of a text label.
    qreal symbolSide() const { return m_size * 0.42; }
    QFont labelFont() const;
    bool isHovering() const { return m_hovering; }
    QColor foregroundColor() const;
    // The circle's colour, transparent when none shows.
    QColor backgroundColor() const;
    qreal currentScale() const { return isDown() ? 0.94 : 1.0; }

    QSize sizeHint() const override;

    // A name that stays when the tool tip changes, for a button whose tool tip says what a press
    // does next ("Show ..."/"Hide ..."): a screen reader says nothing when the focused control is
    // renamed. The tool tip is then neither its name nor its description.
    void setFixedAccessibleName(const QString &name);
    bool hasFixedAccessibleName() const { return m_fixedName; }

    // A checkable button (one that switches something on and off, and shows it by its colour)
    // is a check box to a screen reader, which then says whether it is on, and says it again as
    // it changes (a push button's state is not spoken); it also offers the Toggle action, which
    // clicks it.
    QAccessible::Role accessibleRole() const override
    {
        return isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
    }
    QString accessibleText() const override { return toolTip(); }
    std::optional<bool> accessibleChecked() const override
    {
        return isCheckable() ? std::optional<bool>(isChecked()) : std::nullopt;
    }
    bool toolTipDescribes() const override { return !m_fixedName; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    bool event(QEvent *event) override;

private:
    qreal m_size;
    bool m_filled;
    bool m_hovering = false;
    std::optional<Symbol> m_symbol;
    QString m_labelText;
    std::optional<QFont> m_labelFont;
    std::optional<QColor> m_labelColor;
    bool m_fixedName = false;
};
