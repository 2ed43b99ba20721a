// Colours stored as text: "#" and six hexadecimal digits.
#pragma once

#include <QColor>
#include <QStringView>
#include <optional>

// The colour of a "#RRGGBB" text, or nothing when the text is anything else. Everything that is
// not a letter or a digit is trimmed from both ends first ("#", spaces, a trailing ";").
std::optional<QColor> colorFromHex(QStringView text);
