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

} // namespace

QFont uiFont(qreal px, FontWeight weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans Thai"),
                      QStringLiteral("Loma"), QStringLiteral("Noto Color Emoji")});
    font.setPointSizeF(px * 72.0 / logicalDpi());
    font.setWeight(qtWeight(weight));
    return font;
}
