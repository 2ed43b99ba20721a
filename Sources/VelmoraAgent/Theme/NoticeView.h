// One transient sentence as a floating capsule: 13 px medium text, the inverse of the window
// (white on "#1F2937" in light, black on "#E5E7EB" in dark), 16/10 px padding, a soft shadow.
// It wraps within the width it is given and has no width of its own. A screen reader is told of
// it when it shows and when its sentence changes, without the focus moving to it.
#pragma once

#include "AccessibleWidget.h"

#include <QWidget>
#include <chrono>

class QAbstractAnimation;
class ShapeShadowEffect;

class NoticeView : public QWidget, public AccessiblePresentation {
    Q_OBJECT
    Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
public:
    explicit NoticeView(const QString &text = {}, QWidget *parent = nullptr);

    // The sentence, shown as written.
    void setText(const QString &text);
    QString text() const { return m_text; }
    // The whole capsule's opacity (its fade).
    void setOpacity(qreal opacity);
    qreal opacity() const { return m_opacity; }
    QColor backgroundColor() const;
    QColor textColor() const;
    QFont textFont() const;

    // The transition of the placing screen: entering, the notice slides up from below its
    // parent's bottom edge to rest while it fades in; leaving, it slides from rest down out of
    // view while it fades out. The caller chooses the duration and starts the animation.
    static QAbstractAnimation *transition(NoticeView *notice, bool entering, QPoint rest,
                                          std::chrono::milliseconds duration);

    QAccessible::Role accessibleRole() const override { return QAccessible::Notification; }
    QString accessibleText() const override { return m_text; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRectF textBoxFor(int width) const;

    QString m_text;
    qreal m_opacity = 1;
    ShapeShadowEffect *m_shadow;
};
