// The yardstick of the start-up benchmark: a bare Qt Widgets program with what the shell shows
// at a normal start, a 1100 x 760 window and a tray icon, and nothing else. It prints the same
// start-up marks as verbly built with VERBLY_STARTUP_TIMESTAMPS, so both are measured alike.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

namespace {

// The same lines as the program's own start-up trace, kept here so that the yardstick links
// nothing but Qt: linking the application library would load its libraries into the reference.
void mark(const char *name)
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

// The first frame is on its way to the X server once the event loop turns after the first paint.
class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_painted)
            return;
        m_painted = true;
        QTimer::singleShot(0, this, [] { mark("first-paint"); });
    }

private:
    bool m_painted = false;
};

} // namespace

int main(int argc, char **argv)
{
    mark("main");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    mark("application");
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(2, 2, 18, 16));
    }
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setToolTip(QStringLiteral("bare"));
    tray.show();
    Window window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1100, 760);
    window.show();
    mark("launched");
    return app.exec();
}
