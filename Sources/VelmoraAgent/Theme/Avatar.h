// A contact's initials in white on a circle of the contact's colour (the fallback blue when
// its colour text does not parse). The same in light and dark. A picture named by the contact's
// name to a screen reader.
#pragma once

#include "AccessibleWidget.h"
#include "Models.h"

#include <QColor>
#include <QWidget>

class Avatar : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit Avatar(qreal size = 44, QWidget *parent = nullptr);

    void setBot(const BotProfile &bot);
    void setDiameter(qreal size);
    qreal diameter() const { return m_size; }
    QString initials() const { return m_initials; }
    QColor circleColor() const { return m_color; }
    QFont initialsFont() const;

    QSize sizeHint() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
    QString m_initials = QStringLiteral("?");
    QColor m_color;
};
