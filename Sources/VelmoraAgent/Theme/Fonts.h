// The program's one way to make a font: a size in logical pixels and a weight.
#pragma once

#include <QFont>

enum class FontWeight { regular, medium, semibold, bold };

// Inter first, then the colour emoji face and the Noto faces for CJK and Thai. The size is in
// logical pixels (turned into points at the logical DPI, fractions kept); letterSpacing is
// extra space after every character, in logical pixels.
QFont uiFont(qreal px, FontWeight weight = FontWeight::regular, qreal letterSpacing = 0);

// The logical pixel size of a font made by uiFont().
qreal uiFontPixelSize(const QFont &font);
