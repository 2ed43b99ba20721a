// Colours stored as text: "#" and six hexadecimal digits.
#pragma once

#include <QColor>
#include <QStringView>
#include <optional>

// The colour of a "#RRGGBB" text (the "#" optional, white space around it ignored),
// or nothing when the text is anything else.
std::optional<QColor> colorFromHex(QStringView text);
