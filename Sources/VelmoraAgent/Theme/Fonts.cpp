#include "Fonts.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

qreal logicalDpi()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        return screen->logicalDotsPerInchY();
    return 96.0;
}

QFont::Weight qtWeight(FontWeight weight)
{
    switch (weight) {
    case FontWeight::regular: return QFont::Normal;
    case FontWeight::medium: return QFont::Medium;
    case FontWeight::semibold: return QFont::DemiBold;
    case FontWeight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

const QStringList &families()
{
    // The colour emoji face comes before the CJK face, which has monochrome forms of some
    // emoji; Inter covers digits and Latin punctuation, which the emoji face also claims.
    static const QStringList list{QStringLiteral("Inter"),           QStringLiteral("Noto Color Emoji"),
                                  QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans Thai"),
                                  QStringLiteral("Noto Sans"),        QStringLiteral("Loma")};
    return list;
}

} // namespace

QFont uiFont(qreal px, FontWeight weight, qreal letterSpacing)
{
    QFont font;
    font.setFamilies(families());
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(px * 72.0 / logicalDpi());
    font.setWeight(qtWeight(weight));
    font.setKerning(true);
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

qreal uiFontPixelSize(const QFont &font)
{
    if (font.pixelSize() > 0)
        return font.pixelSize();
    return font.pointSizeF() * logicalDpi() / 72.0;
}
