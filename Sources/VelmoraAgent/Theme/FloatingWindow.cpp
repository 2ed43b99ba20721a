#include "FloatingWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

bool compositorActive(const QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    int screenNumber = 0;
    if (window && window->screen())
        screenNumber = qMax(0, int(QGuiApplication::screens().indexOf(window->screen())));
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.c_str()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

void prepareFloatingWindow(QWidget *window)
{
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_NoSystemBackground);
}

void applyFloatingShape(QWidget *window, const QPainterPath &shape)
{
    if (compositorActive(window))
        window->clearMask();
    else
        window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

namespace {

class FloatingShapeKeeper : public QObject {
public:
    FloatingShapeKeeper(QWidget *window, std::function<QPainterPath()> shape)
        : QObject(window), m_window(window), m_shape(std::move(shape))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_shape && watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            applyFloatingShape(m_window, m_shape());
        return false;
    }

private:
    QWidget *m_window;
    std::function<QPainterPath()> m_shape;
};

} // namespace

void keepFloatingShape(QWidget *window, std::function<QPainterPath()> shape)
{
    if (window->isVisible() && shape)
        applyFloatingShape(window, shape());
    new FloatingShapeKeeper(window, std::move(shape));
}
