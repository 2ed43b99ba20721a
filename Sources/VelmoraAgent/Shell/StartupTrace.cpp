#include "StartupTrace.h"

#ifdef VERBLY_STARTUP_TIMESTAMPS

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

// Paints are synchronous: when the event loop next turns after the first paint event of any
// widget in the window, that frame has been flushed to the X server. (The window itself gets
// no paint event when its children cover it, so the whole application is watched.)
class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(QWidget *window) : QObject(window), m_window(window) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || m_seen || !watched->isWidgetType() ||
            static_cast<QWidget *>(watched)->window() != m_window)
            return false;
        m_seen = true;
        qApp->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            StartupTrace::mark("first-paint");
            deleteLater();
        });
        return false;
    }

private:
    QPointer<QWidget> m_window;
    bool m_seen = false;
};

} // namespace

void StartupTrace::mark(const char *name)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    std::fprintf(stderr, "verbly-startup %s %lld %lld\n", name,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                 static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
    std::fflush(stderr);
}

void StartupTrace::markFirstPaint(QWidget *window)
{
    qApp->installEventFilter(new FirstPaintWatch(window));
}

#else

void StartupTrace::mark(const char *) {}
void StartupTrace::markFirstPaint(QWidget *) {}

#endif
