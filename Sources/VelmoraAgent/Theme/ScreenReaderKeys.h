// Keeps a screen reader's own commands out of the program.
//
// A screen reader's command is a key pressed while its modifier is held (Orca: Insert, or Caps
// Lock in its laptop layout). Under a screen reader Qt's accessibility bridge holds every key
// until the reader has said whether it took it, but waits only about 100 ms and then passes the
// key on anyway; a busy reader's Orca+Return then reaches the program as Return (which presses a
// sheet's default button) and Orca+O types an "o". The guard watches the keyboard as the X server
// reports it, before the bridge's wait, and drops a key the bridge hands on late when it was
// pressed while the modifier was down. The modifier itself, and every other key, passes.
//
// Only on X11; elsewhere it lets everything through.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QObject>

struct xcb_connection_t;

class ScreenReaderKeys : public QObject, public QAbstractNativeEventFilter {
public:
    // Installs the one guard of the application (on the first call; later calls do nothing).
    static void install();

    ~ScreenReaderKeys() override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ScreenReaderKeys(xcb_connection_t *connection);

    // One key event as the X server sent it, and whether a screen reader's modifier was down.
    struct Stroke {
        quint8 keycode;
        bool press;
        bool command;
    };

    bool isModifier(quint8 keycode) const { return m_modifiers.contains(keycode); }
    // Finds the X event a key event that reaches the program stands for and takes it (with the
    // ones before it, which the screen reader kept) off the list; whether it was a command.
    bool takeCommand(quint32 keycode, bool press);

    // The keys a screen reader uses as its modifier, on this keyboard.
    QList<quint8> m_modifiers;
    bool m_modifierDown = false;
    QList<Stroke> m_strokes;
};
