/*
 * Helpers the scrolling screens use to build a page: a frameless vertical scroll area on the
 * canvas colour, a row that centres a width-capped widget, and showing, updating or removing the
 * update banner. Each background colour is reapplied on every Theme palette change, so it follows
 * the theme.
 */
#include "ScreenPage.h"

#include "UiState/AppModel.h"
#include "Theme/Theme.h"
#include "Theme/UpdateBanner.h"

#include <QHBoxLayout>
#include <QScrollArea>

namespace ScreenPage {

void fillBackground(QWidget *widget, std::function<QColor(const AppColors &)> role)
{
    auto apply = [widget, role] {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, role(Theme::instance()->palette()));
        widget->setPalette(palette);
    };
    widget->setAutoFillBackground(true);
    // The widget is the connection's context, so the connection ends when the widget is deleted.
    QObject::connect(Theme::instance(), &Theme::paletteChanged, widget, apply);
    apply();
}

QScrollArea *scrollArea(QWidget *content)
{
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFocusPolicy(Qt::NoFocus); // Tab goes from control to control, never to the frame
    area->setWidget(content);
    fillBackground(area->viewport(), [](const AppColors &c) { return c.canvas; });
    fillBackground(content, [](const AppColors &c) { return c.canvas; });
    return area;
}

QWidget *centred(QWidget *widget, int maxWidth)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    widget->setMaximumWidth(maxWidth);
    layout->addStretch(1);
    // A stretch of 1000 against 1 on each side gives almost all spare width to the widget, up to
    // its maximum; past that, the two equal stretches share the rest, which centres it.
    layout->addWidget(widget, 1000);
    layout->addStretch(1);
    return row;
}

void presentUpdate(AppModel &model, const UrlOpener &opener, QPointer<UpdateBanner> &banner, QWidget *row,
                   QBoxLayout *layout, int maxWidth)
{
    const std::optional<MacUpdate> &update = model.update();
    if (!update) {
        if (banner)
            (maxWidth > 0 ? banner->parentWidget() : banner.data())->deleteLater();
        banner = nullptr;
        row->setVisible(false);
        return;
    }
    if (banner) {
        banner->setUpdate(update->version, update->url);
    } else {
        banner = new UpdateBanner(update->version, update->url, [model = &model] { model->setUpdate(std::nullopt); },
                                  opener);
        layout->addWidget(maxWidth > 0 ? centred(banner, maxWidth) : banner.data());
    }
    row->setVisible(true);
}

} // namespace ScreenPage
