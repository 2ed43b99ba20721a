// A notification card should appear as fast as a plain window: the time from show() on the stack
// to the card's window mapped by the X server, beside a bare frameless tool window of the same
// size made and shown the same way, each after a quiet spell, on one stack as in the program.
// Needs an X display (run it under the X test harness);
// elsewhere it says so and ends.
#include "Notifications/NotificationCoordinator.h"
#include "Notifications/NotificationPanelController.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Notes when the X server reports any window of ours mapped.
class MapWatcher : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
            mapped.push_back(static_cast<xcb_map_notify_event_t *>(message)->window);
        return false;
    }
    std::vector<xcb_window_t> mapped;
};

// Microseconds from the start of show to the window mapped.
double timeToMapped(MapWatcher &watcher, const std::function<QWidget *()> &show)
{
    watcher.mapped.clear();
    const auto start = Clock::now();
    QWidget *window = show();
    const xcb_window_t id = xcb_window_t(window->winId());
    while (std::find(watcher.mapped.begin(), watcher.mapped.end(), id) == watcher.mapped.end())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

NotificationPayload payload(int i)
{
    NotificationPayload p;
    p.id = QUuid::createUuid();
    p.botID = QStringLiteral("b%1").arg(i);
    p.title = QStringLiteral("Lucía Gómez");
    p.initials = QStringLiteral("LG");
    p.subtitle = QStringLiteral("Spanish \u00B7 B1");
    p.body = QStringLiteral("¿Qué tal tu fin de semana? Cuéntame qué hiciste y con quién.");
    p.accentHex = QStringLiteral("#FF8800");
    p.duration = 60;
    p.createdAt = QDateTime::currentDateTime();
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::printf("cards: skipped (needs an X display; run under the X test harness)\n");
        return 0;
    }
    MapWatcher watcher;
    app.installNativeEventFilter(&watcher);

    const int runs = 30;
    std::vector<double> cards;
    std::vector<double> bare;
    QSize cardSize;
    // One stack for the whole run, as in the program. Each card goes before the next one comes,
    // so that every card is a new window in the same place. Both windows are shown after a
    // quarter of a second of idleness, as a card comes after a quiet spell in the program (the
    // stack makes the next card's window in such a spell).
    NotificationCoordinator stack({});
    const auto idle = [](const QPointer<NotificationPanelController> &going) {
        QElapsedTimer quiet;
        quiet.start();
        while (going || quiet.elapsed() < 250)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    };
    for (int i = 0; i < runs + 3; ++i) {
        const double card = timeToMapped(watcher, [&] {
            stack.show(payload(i));
            return stack.activePanels().first()->panel();
        });
        QPointer<NotificationPanelController> shown = stack.activePanels().first();
        cardSize = shown->panel()->size();
        idle({});

        std::unique_ptr<QWidget> plain;
        const double window = timeToMapped(watcher, [&] {
            plain = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
            plain->resize(cardSize);
            plain->move(24, 74);
            plain->show();
            return plain.get();
        });
        if (i >= 3) { // the first runs warm caches and fonts
            cards.push_back(card);
            bare.push_back(window);
        }

        plain.reset();
        stack.dismiss(shown->id());
        idle(shown);
    }
    const double c = median(cards);
    const double b = median(bare);
    std::printf("cards: show() to mapped %.2f ms, bare frameless tool window %.2f ms (%dx%d), ratio %.2f "
                "(goal at most 1.5)\n",
                c / 1000, b / 1000, cardSize.width(), cardSize.height(), c / b);
    return 0;
}
