// Clicks as the window system brings them when they come faster than the program handles them:
// queued, then all handled in one go before the event loop's next turn (which runs what was
// posted meanwhile, deferred deletes among it).
#pragma once

#include <QEventLoop>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

// A point of the bar's window on its track just below the upper arrow: above the handle until
// the bar is at its top.
inline QPoint trackPointAboveHandle(const QScrollBar *bar)
{
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    const QRect track = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSubPage, bar);
    return bar->mapTo(bar->window(), QPoint(track.center().x(), track.top() + 3));
}

// Left clicks at a point of the window, 8 ms apart by their time stamps, all handled at once.
inline void floodClicks(QWidget *window, QPoint at, int count)
{
    static ulong time = 1000;
    QWindow *handle = window->windowHandle();
    const QPointF local(at);
    const QPointF global(window->mapToGlobal(at));
    for (int i = 0; i < count; ++i) {
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, time, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, time + 2, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
        time += 8;
    }
    QWindowSystemInterface::sendWindowSystemEvents(QEventLoop::AllEvents);
}
