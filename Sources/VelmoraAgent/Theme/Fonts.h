// The program's one way to make a font: a size in logical pixels and a weight.
#pragma once

#include <QFont>

enum class FontWeight { regular, medium, semibold, bold };

// Inter first, then the Noto faces for CJK and Thai and the colour emoji face. The size is in
// logical pixels (turned into points at the logical DPI, fractions kept).
QFont uiFont(qreal px, FontWeight weight = FontWeight::regular);
