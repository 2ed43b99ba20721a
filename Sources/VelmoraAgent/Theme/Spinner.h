// A small indeterminate progress indicator: an arc that turns while it is visible.
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget *parent = nullptr, int side = 16);

    void setColor(const QColor &color);
    QColor color() const { return m_color; }
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_side;
    QColor m_color = Qt::white;
    QTimer *m_timer;
    qint64 m_started = 0;
};
