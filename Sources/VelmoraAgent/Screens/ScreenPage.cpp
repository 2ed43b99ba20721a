#include "ScreenPage.h"

#include "Theme/Theme.h"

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
    QObject::connect(Theme::instance(), &Theme::paletteChanged, widget, apply);
    apply();
}

QScrollArea *scrollArea(QWidget *content)
{
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
    layout->addWidget(widget, 1000);
    layout->addStretch(1);
    return row;
}

} // namespace ScreenPage
