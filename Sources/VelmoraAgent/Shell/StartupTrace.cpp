#include "StartupTrace.h"

#ifdef VERBLY_STARTUP_TIMESTAMPS

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

// Paints are synchronous: when the event loop next turns after the window's first paint
// event, that frame has been flushed to the X server.
class FirstPaintWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                StartupTrace::mark("first-paint");
                deleteLater();
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

void StartupTrace::mark(const char *name)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "verbly-startup %s %lld\n", name,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

void StartupTrace::markFirstPaint(QWidget *window)
{
    window->installEventFilter(new FirstPaintWatch(window));
}

#else

void StartupTrace::mark(const char *) {}
void StartupTrace::markFirstPaint(QWidget *) {}

#endif
