/*
 * Asks the X server, over the connection Qt already holds, whether the window manager's active
 * window is none or a window the server no longer knows. It looks up the atom, reads that property
 * from the root window, then asks for the named window's attributes. Every reply and error is
 * released with std::free. It answers false when there is no X11 connection, no such atom, or no
 * readable single-window value.
 */
#include "ActiveWindow.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

bool activeWindowLost()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c)
        return false;
    const char name[] = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t activeAtom = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    if (activeAtom == XCB_ATOM_NONE)
        return false; // no window manager ever said
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Reads one 32-bit item of type WINDOW from offset 0 without deleting the property.
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // Anything but exactly one 32-bit window id (format 32, four bytes) is treated as the window
    // manager not saying.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) != 4) {
        std::free(reply);
        return false;
    }
    const xcb_window_t active = *static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
    std::free(reply);
    if (active == XCB_NONE)
        return true;
    // Only a window the X server no longer knows is lost; its map state does not matter.
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, active), &error);
    // Only a BadWindow error means gone; a reply, or any other error, leaves the window counted as
    // existing.
    const bool gone = !attributes && error && error->error_code == XCB_WINDOW;
    std::free(attributes);
    std::free(error);
    return gone;
}
