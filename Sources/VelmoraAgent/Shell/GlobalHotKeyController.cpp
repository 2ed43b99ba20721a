/*
 * Grabs Ctrl+Shift+Space on the X root window and turns each press into a queued call of the
 * action, carrying the press's X time. registerHotKey looks up the key codes, grabs one variant
 * for each Caps Lock and Num Lock combination and installs the native event filter.
 * nativeEventFilter then matches each press against that key code, root window and modifier set.
 * teardown removes the filter and releases every recorded grab. m_grabbed is non-empty only while
 * grabs are held, and the filter ignores every event while it is empty.
 */
#include "GlobalHotKeyController.h"

#include "X11Support.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcHotKey, "app.verbly.mac.hotkey", QtWarningMsg)

namespace {

constexpr xcb_keysym_t spaceKeysym = 0x20;
constexpr xcb_keysym_t numLockKeysym = 0xff7f;

// The modifier bit that Num Lock sets on this server (Mod2 almost everywhere).
quint16 numLockMask(xcb_connection_t *c, xcb_key_symbols_t *symbols)
{
    // Mod2 is kept when Num Lock has no key code, when the modifier map can't be fetched or when
    // no modifier row holds one of Num Lock's codes. Otherwise the mask is the bit of that row, so
    // row 4 gives 0x10.
    xcb_keycode_t *numLock = xcb_key_symbols_get_keycode(symbols, numLockKeysym);
    quint16 mask = XCB_MOD_MASK_2;
    xcb_get_modifier_mapping_reply_t *map =
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (numLock && map) {
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(map);
        const int perModifier = map->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (xcb_keycode_t *n = numLock; *n != XCB_NO_SYMBOL; ++n) {
                    if (code != 0 && code == *n)
                        mask = quint16(1 << modifier);
                }
            }
        }
    }
    // Both buffers came from xcb as malloc'd memory, so free() releases them, and free(nullptr)
    // does nothing.
    std::free(map);
    std::free(numLock);
    return mask;
}

} // namespace

GlobalHotKeyController::GlobalHotKeyController(std::function<void(quint32)> onHotKey, QObject *parent)
    : QObject(parent), m_onHotKey(std::move(onHotKey))
{
}

GlobalHotKeyController::~GlobalHotKeyController()
{
    teardown();
}

bool GlobalHotKeyController::registerHotKey()
{
    xcb_connection_t *c = X11Support::connection();
    if (!c || isRegistered())
        return isRegistered();
    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return false;
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, spaceKeysym);
    m_keycode = codes ? codes[0] : 0;
    std::free(codes);
    m_numLock = numLockMask(c, symbols);
    xcb_key_symbols_free(symbols);
    if (m_keycode == 0) {
        qCWarning(lcHotKey, "No key for Space on this keyboard; the hot key is off");
        return false;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

    const quint16 base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
    const quint16 variants[] = {0, XCB_MOD_MASK_LOCK, m_numLock, quint16(XCB_MOD_MASK_LOCK | m_numLock)};
    bool refused = false;
    // X only matches a grab against the exact modifier state, so every variant is needed: with
    // Caps Lock on, a grab of Ctrl+Shift alone would not fire.
    for (quint16 variant : variants) {
        const quint16 modifiers = base | variant;
        xcb_generic_error_t *error = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, m_root, modifiers, m_keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (error) {
            refused = true;
            std::free(error);
            continue;
        }
        m_grabbed.append(modifiers);
    }
    // A single refused variant also releases the variants already grabbed, so the key is either
    // fully held or not held at all.
    if (refused) {
        qCWarning(lcHotKey, "Ctrl+Shift+Space is held by another program; the hot key is off");
        teardown();
        return false;
    }
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    return true;
}

void GlobalHotKeyController::teardown()
{
    if (m_filterInstalled && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        m_filterInstalled = false;
    }
    xcb_connection_t *c = X11Support::connection();
    if (c) {
        for (quint16 modifiers : std::as_const(m_grabbed))
            xcb_ungrab_key(c, m_keycode, m_root, modifiers);
        xcb_flush(c);
    }
    m_grabbed.clear();
}

bool GlobalHotKeyController::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t" || m_grabbed.isEmpty())
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // tested.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
        return false;
    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
    if (key->detail != m_keycode || key->event != m_root)
        return false;
    // Exactly Ctrl+Shift, whatever Caps Lock and Num Lock say.
    const quint16 relevant = key->state & quint16(0xff) & ~quint16(XCB_MOD_MASK_LOCK | m_numLock);
    // The bits above the low eight carry mouse buttons and are dropped. For example,
    // Ctrl+Shift+Caps Lock+Num Lock (0x17 when Num Lock is Mod2) leaves 0x05 and passes, while
    // adding Alt leaves 0x0D and fails.
    if (relevant != (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT))
        return false;
    const quint32 time = key->time;
    // The action runs later through the event loop, and the guard skips it if the controller was
    // deleted in the meantime.
    QPointer<GlobalHotKeyController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, time] {
            if (self && self->m_onHotKey)
                self->m_onHotKey(time);
        },
        Qt::QueuedConnection);
    // Not swallowed: Qt must see the key's time, or its activation request carries an older one.
    return false;
}
