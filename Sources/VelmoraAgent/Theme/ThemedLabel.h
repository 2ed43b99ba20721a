// A plain-text label in one of the palette's colours, following the theme.
#pragma once

#include "AppColors.h"

#include <QLabel>
#include <functional>

class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    using ColorRole = std::function<QColor(const AppColors &)>;
    ThemedLabel(const QString &text, const QFont &font, ColorRole color, QWidget *parent = nullptr);

    QColor textColor() const;

private:
    void applyColor();

    ColorRole m_color;
};
