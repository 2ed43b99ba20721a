// Ctrl+Shift+Space from anywhere on the desktop: a key grab on the X root window. Only on X11
// (under Wayland, XWayland passes the key only while one of its windows has focus).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <functional>

class GlobalHotKeyController : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // The action gets the X time of the key press; it runs on the next turn of the event loop.
    explicit GlobalHotKeyController(std::function<void(quint32 time)> onHotKey, QObject *parent = nullptr);
    ~GlobalHotKeyController() override;

    // Grabs Ctrl+Shift+Space with every Caps Lock / Num Lock variant. False when there is no X
    // connection or another program holds the key (which is logged, nothing else).
    bool registerHotKey();
    // Releases every grabbed variant; safe to call more than once.
    void teardown();
    [[nodiscard]] bool isRegistered() const { return !m_grabbed.isEmpty(); }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    std::function<void(quint32)> m_onHotKey;
    quint8 m_keycode = 0;
    quint32 m_root = 0;
    QList<quint16> m_grabbed;
    quint16 m_numLock = 0;
    bool m_filterInstalled = false;
};
