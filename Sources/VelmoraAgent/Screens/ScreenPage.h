// Pieces shared by the scrolling screens (sign-in, onboarding): the page on the canvas colour
// and a row that centres a widget at a capped width.
#pragma once

#include "Theme/AppColors.h"

#include <functional>

class QScrollArea;
class QWidget;

namespace ScreenPage {

// A vertical scroll area (no frame, no horizontal scrolling) around content, on the canvas colour.
QScrollArea *scrollArea(QWidget *content);
// Keeps the widget's background filled with a palette colour that follows the theme.
void fillBackground(QWidget *widget, std::function<QColor(const AppColors &)> role);
// A row that holds the widget centred, as wide as the row but at most maxWidth.
QWidget *centred(QWidget *widget, int maxWidth);

} // namespace ScreenPage
