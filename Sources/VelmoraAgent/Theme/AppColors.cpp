/*
 * Builds the program's colours from hex texts, each falling back to the fallback accent when its
 * text does not parse. The two palettes and the motto list are function-local statics, built on
 * first call and handed out by reference after that. Level colours are made anew on each call.
 */
#include "AppColors.h"

#include "ColorHex.h"

namespace {

QColor hex(const char16_t *text)
{
    // Any text colorFromHex rejects gives the fallback accent rather than an invalid colour.
    return colorFromHex(QStringView(text)).value_or(fallbackAccentColor());
}

} // namespace

QColor fallbackAccentColor()
{
    return QColor::fromRgbF(0.36f, 0.71f, 1.0f);
}

const AppColors &AppColors::light()
{
    // The braced values follow the field order of AppColors: canvas, card, fill, stroke, text,
    // secondary, accent, accentSoft, danger, then the dark flag.
    static const AppColors palette{hex(u"#F4F6FA"), QColor(Qt::white), hex(u"#EEF1F6"), hex(u"#E3E7EE"),
                                   hex(u"#0F172A"), hex(u"#64748B"), hex(u"#2563EB"), hex(u"#E3ECFE"),
                                   hex(u"#DC2626"), false};
    return palette;
}

const AppColors &AppColors::darkPalette()
{
    static const AppColors palette{hex(u"#111215"), hex(u"#1C1E23"), hex(u"#2A2D34"), hex(u"#30333A"),
                                   hex(u"#F3F4F6"), hex(u"#9CA3AF"), hex(u"#5B8CFF"), hex(u"#1E2A47"),
                                   hex(u"#F87171"), true};
    return palette;
}

QColor levelColor(CefrLevel level, bool dark)
{
    switch (level) {
    // Each level has one text for a dark palette and another for a light one.
    case CefrLevel::a1: return hex(dark ? u"#4ADE80" : u"#16A34A");
    case CefrLevel::a2: return hex(dark ? u"#2DD4BF" : u"#0D9488");
    case CefrLevel::b1: return hex(dark ? u"#60A5FA" : u"#2563EB");
    case CefrLevel::b2: return hex(dark ? u"#A78BFA" : u"#7C3AED");
    case CefrLevel::c1: return hex(dark ? u"#FBBF24" : u"#D97706");
    case CefrLevel::c2: return hex(dark ? u"#F87171" : u"#DC2626");
    }
    // Reached only for a value outside the six enumerators, such as an integer cast to CefrLevel.
    return fallbackAccentColor();
}

const QList<QColor> &mottoColors()
{
    // mottoGradient indexes this list with i % 5, so it needs at least five entries.
    static const QList<QColor> colors{hex(u"#266BEB"), hex(u"#1AA369"), hex(u"#FABD24"),
                                      hex(u"#F5731C"), hex(u"#DB2626")};
    return colors;
}
