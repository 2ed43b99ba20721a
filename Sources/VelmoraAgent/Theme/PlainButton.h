// A frameless text button ("Later", "Reviewer access"): the label alone, in a palette colour.
#pragma once

#include "AppColors.h"
#include "Fonts.h"

#include <QAbstractButton>
#include <functional>

class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    using ColorRole = std::function<QColor(const AppColors &)>;
    PlainButton(const QString &title, qreal fontPx, FontWeight weight, ColorRole color, QWidget *parent = nullptr);

    // The label, shown as written ("&" included, no mnemonic).
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    QColor labelColor() const;

    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_title;
    QFont m_font;
    ColorRole m_color;
};
