// The window tests' X display: a window manager manages our windows and a tray host is there.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include "AppTestMain.h"

class X11HarnessTest : public QObject {
    Q_OBJECT
private slots:
    void runsOnXcbWithTray()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 5000);
        QWidget window;
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QTRY_VERIFY(window.isActiveWindow());
    }
};

VERBLY_TEST_MAIN(X11HarnessTest)
#include "tst_x11harness.moc"
