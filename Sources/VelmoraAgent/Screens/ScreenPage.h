// Pieces shared by the scrolling screens (sign-in, onboarding): the page on the canvas colour
// and a row that centres a widget at a capped width.
#pragma once

#include "UiState/UrlOpener.h"
#include "Theme/AppColors.h"

#include <QPointer>
#include <functional>

class AppModel;
class QBoxLayout;
class QScrollArea;
class QWidget;
class UpdateBanner;

namespace ScreenPage {

// A vertical scroll area (no frame, no horizontal scrolling) around content, on the canvas colour.
QScrollArea *scrollArea(QWidget *content);
// Keeps the widget's background filled with a palette colour that follows the theme.
void fillBackground(QWidget *widget, std::function<QColor(const AppColors &)> role);
// A row that holds the widget centred, as wide as the row but at most maxWidth.
QWidget *centred(QWidget *widget, int maxWidth);

// Shows the update the model offers in `row`, as a banner added to `layout` (centred at most
// maxWidth wide, or as wide as the row with maxWidth 0) whose "Later" puts the offer away; a
// later offer updates the same banner; no offer removes it and hides the row.
void presentUpdate(AppModel &model, const UrlOpener &opener, QPointer<UpdateBanner> &banner, QWidget *row,
                   QBoxLayout *layout, int maxWidth);

} // namespace ScreenPage
