// The two fixed palettes of the program, the CEFR level colours and the motto colours.
#pragma once

#include "Models.h"

#include <QColor>
#include <QList>

struct AppColors {
    QColor canvas;
    QColor card;
    QColor fill;
    QColor stroke;
    QColor text;
    QColor secondary;
    QColor accent;
    QColor accentSoft;
    QColor danger;
    bool dark = false;

    static const AppColors &light();
    static const AppColors &darkPalette();

    friend bool operator==(const AppColors &, const AppColors &) = default;
};

// The colour used wherever a stored colour text does not parse.
QColor fallbackAccentColor();

QColor levelColor(CefrLevel level, bool dark);
const QList<QColor> &mottoColors();
