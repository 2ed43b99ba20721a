// A contact's initials in white on a circle of the contact's colour (the fallback blue when
// its colour text does not parse). The same in light and dark.
#pragma once

#include "Models.h"

#include <QColor>
#include <QWidget>

class Avatar : public QWidget {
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal m_size;
    QString m_initials = QStringLiteral("?");
    QColor m_color;
};
