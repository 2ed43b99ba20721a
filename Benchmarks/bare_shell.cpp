// The yardstick of the start-up benchmark: a bare Qt Widgets program with what the shell shows
// at a normal start, a 1100 x 760 window and a tray icon, and nothing else.
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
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
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1100, 760);
    window.show();
    return app.exec();
}
