#include "ColorHex.h"

namespace {

int hexDigit(char16_t u)
{
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// Letters, combining marks and numbers of any script stay; everything else is trimmed.
bool isAlphanumeric(char32_t ucs4)
{
    switch (QChar::category(ucs4)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// The code point ending at index end (exclusive) and its length in UTF-16 units.
std::pair<char32_t, qsizetype> codePointBefore(QStringView text, qsizetype end)
{
    const QChar last = text[end - 1];
    if (last.isLowSurrogate() && end >= 2 && text[end - 2].isHighSurrogate())
        return {QChar::surrogateToUcs4(text[end - 2], last), 2};
    return {last.unicode(), 1};
}

std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype begin)
{
    const QChar first = text[begin];
    if (first.isHighSurrogate() && begin + 1 < text.size() && text[begin + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(first, text[begin + 1]), 2};
    return {first.unicode(), 1};
}

} // namespace

std::optional<QColor> colorFromHex(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        const auto [ucs4, length] = codePointAt(text, begin);
        if (isAlphanumeric(ucs4))
            break;
        begin += length;
    }
    while (end > begin) {
        const auto [ucs4, length] = codePointBefore(text, end);
        if (isAlphanumeric(ucs4))
            break;
        end -= length;
    }
    // Six hexadecimal digits are six UTF-16 units; any other text of six perceived
    // characters holds a character that is not a digit and fails below anyway.
    const QStringView digits = text.mid(begin, end - begin);
    if (digits.size() != 6)
        return std::nullopt;
    int value = 0;
    for (QChar c : digits) {
        const int d = hexDigit(c.unicode());
        if (d < 0)
            return std::nullopt;
        value = value * 16 + d;
    }
    return QColor((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}
