// A capsule-shaped choice button, 30 px high: the title (13 px, medium, semibold when selected
// or tinted) with 12 px side padding; selected untinted chips show a check mark before it.
// It never changes its selection itself: clicked() tells the owner, which sets it.
#pragma once

#include "AccessibleWidget.h"

#include <QAbstractButton>
#include <optional>

class Chip : public QAbstractButton, public AccessiblePresentation {
    Q_OBJECT
public:
    // What the chip is to a screen reader: a button that acts, one of a set of exclusive
    // choices (a radio button), or an item that is on or off by itself (a check box). A choice
    // shows its selection as its checked state; its Press and Toggle actions are a click.
    enum class Kind { action, oneOf, onOff };

    explicit Chip(const QString &title = {}, QWidget *parent = nullptr);

    void setKind(Kind kind) { m_kind = kind; }
    Kind kind() const { return m_kind; }

    // The label, shown as written ("&" included, no mnemonic).
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // A colour of its own in place of the palette's accent.
    void setTint(std::optional<QColor> tint);
    std::optional<QColor> tint() const { return m_tint; }

    bool isHovering() const { return m_hovering; }
    bool showsCheckMark() const { return m_selected && !m_tint; }
    QFont titleFont() const;
    // The colours in effect: label, background (transparent for none), border and its width.
    QColor labelColor() const;
    QColor backgroundColor() const;
    QColor borderColor() const;
    qreal borderWidth() const { return m_selected ? 1.5 : 1.0; }

    static constexpr qreal height = 30;
    static constexpr qreal padding = 12;
    static constexpr qreal checkMarkSide = 10;
    static constexpr qreal gap = 5;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    QAccessible::Role accessibleRole() const override;
    QString accessibleText() const override { return m_title; }
    std::optional<bool> accessibleChecked() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    bool event(QEvent *event) override;

private:
    QString m_title;
    bool m_selected = false;
    bool m_hovering = false;
    std::optional<QColor> m_tint;
    Kind m_kind = Kind::action;
};
