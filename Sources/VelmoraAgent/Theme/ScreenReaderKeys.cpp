#include "ScreenReaderKeys.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

namespace {

// Insert, KP_Insert and Caps_Lock: the keys Orca offers as its modifier.
constexpr xcb_keysym_t modifierKeysyms[] = {0xff63, 0xffb0, 0xffe5};
// How many X key events are kept for matching (a screen reader answers long before).
constexpr qsizetype keptStrokes = 256;

} // namespace

void ScreenReaderKeys::install()
{
    static bool installed = false;
    if (installed || !qGuiApp)
        return;
    installed = true;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    auto *guard = new ScreenReaderKeys(connection);
    guard->setParent(qApp);
    qApp->installNativeEventFilter(guard);
    qApp->installEventFilter(guard);
}

ScreenReaderKeys::ScreenReaderKeys(xcb_connection_t *connection)
{
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(connection);
    if (!symbols)
        return;
    for (const xcb_keysym_t keysym : modifierKeysyms) {
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        for (xcb_keycode_t *code = codes; code && *code != XCB_NO_SYMBOL; ++code)
            m_modifiers.append(*code);
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
}

ScreenReaderKeys::~ScreenReaderKeys()
{
    if (qApp)
        qApp->removeNativeEventFilter(this);
}

bool ScreenReaderKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const quint8 type = event->response_type & ~0x80;
    // Without assistive technology nothing holds keys back, and nothing is dropped.
    if ((type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) || !QAccessible::isActive())
        return false;
    const quint8 keycode = reinterpret_cast<const xcb_key_press_event_t *>(event)->detail;
    const bool press = type == XCB_KEY_PRESS;
    if (isModifier(keycode)) {
        m_modifierDown = press;
        m_strokes.append({keycode, press, false});
    } else {
        m_strokes.append({keycode, press, m_modifierDown});
    }
    if (m_strokes.size() > keptStrokes)
        m_strokes.remove(0, m_strokes.size() - keptStrokes);
    return false;
}

bool ScreenReaderKeys::takeCommand(quint32 keycode, bool press)
{
    for (qsizetype i = 0; i < m_strokes.size(); ++i) {
        const Stroke stroke = m_strokes.at(i);
        if (stroke.keycode != keycode || stroke.press != press)
            continue;
        // The ones before it never came: the screen reader took them.
        m_strokes.remove(0, i + 1);
        return stroke.command;
    }
    // Not a key of this keyboard (a key event the program made itself): it passes.
    return false;
}

bool ScreenReaderKeys::eventFilter(QObject *watched, QEvent *event)
{
    // A key comes to the window first, which hands it to the focused widget (and that one to its
    // parents): it is judged once, at the window.
    if ((event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) || !watched->isWindowType())
        return QObject::eventFilter(watched, event);
    // While the accessibility bridge holds keys, the key as the X server sent it goes to the
    // bridge first, and what the program gets is the bridge's copy, handed on later (not
    // spontaneous).
    if (!QAccessible::isActive() || event->spontaneous())
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->nativeScanCode() == 0)
        return false;
    return takeCommand(key->nativeScanCode(), event->type() == QEvent::KeyPress);
}
