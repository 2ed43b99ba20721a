// The quieter bordered button: 13.5 px semibold label in the text colour (the danger colour
// when destructive), 16 px side padding, at least 36 px high, fill and a 1 px stroke border,
// radius 10; pressing lowers the fill to 70 % without scaling.
#pragma once

#include <QAbstractButton>

class SecondaryButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SecondaryButton(const QString &title = {}, QWidget *parent = nullptr);

    // The label, shown as written ("&" included, no mnemonic).
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    void setFullWidth(bool fullWidth);
    bool isFullWidth() const { return m_fullWidth; }
    void setDestructive(bool destructive);
    bool isDestructive() const { return m_destructive; }

    QPainterPath shapePath() const;
    qreal currentFillOpacity() const { return isDown() ? 0.7 : 1.0; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QString m_title;
    bool m_fullWidth = false;
    bool m_destructive = false;
};
