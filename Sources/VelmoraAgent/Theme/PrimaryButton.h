// The accent-filled button of a main action: 14 px semibold white label, 20 px side padding,
// at least 42 px high, radius 12, soft accent shadow; pressing shrinks it to 98 % and lightens
// the fill to 80 % over 0.12 s. Busy shows a small white spinner in place of the label.
#pragma once

#include "Icons.h"

#include <QAbstractButton>
#include <optional>

class QVariantAnimation;
class ShapeShadowEffect;
class Spinner;

class PrimaryButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PrimaryButton(const QString &title = {}, QWidget *parent = nullptr);

    // The label, shown as written ("&" included, no mnemonic).
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    // A symbol before the title.
    void setSymbol(std::optional<Symbol> symbol);
    // Take all the width offered instead of the label's.
    void setFullWidth(bool fullWidth);
    bool isFullWidth() const { return m_fullWidth; }
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

    // The button's outline in its own coordinates, at the current pressed scale.
    QPainterPath shapePath() const;
    // 0 when released, 1 when fully pressed; the scale and the fill follow it.
    qreal pressProgress() const { return m_progress; }
    qreal currentScale() const;
    qreal currentFillOpacity() const;
    bool paintsShadow() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void updateLook();
    void followPressed();
    QSizeF labelSize() const;

    QString m_title;
    std::optional<Symbol> m_symbol;
    bool m_fullWidth = false;
    bool m_busy = false;
    qreal m_progress = 0;
    qreal m_target = 0;
    QVariantAnimation *m_animation;
    ShapeShadowEffect *m_shadow;
    Spinner *m_spinner;
};
