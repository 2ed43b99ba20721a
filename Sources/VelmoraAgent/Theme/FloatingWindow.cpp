#include "FloatingWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// The selection's atom, made once per screen (an atom lives as long as the X server).
xcb_atom_t compositorSelection(xcb_connection_t *connection, int screen)
{
    static std::map<int, xcb_atom_t> atoms;
    auto known = atoms.find(screen);
    if (known != atoms.end())
        return known->second;
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    if (atom != XCB_ATOM_NONE)
        atoms.emplace(screen, atom);
    return atom;
}

} // namespace

CompositorQuestion::CompositorQuestion(const QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return;
    int screen = 0;
    if (window && window->screen())
        screen = qMax(0, int(QGuiApplication::screens().indexOf(window->screen())));
    const xcb_atom_t selection = compositorSelection(connection, screen);
    if (selection == XCB_ATOM_NONE)
        return;
    m_connection = connection;
    m_sequence = xcb_get_selection_owner(connection, selection).sequence;
    xcb_flush(connection);
}

CompositorQuestion::~CompositorQuestion()
{
    if (m_connection)
        xcb_discard_reply(m_connection, m_sequence);
}

bool CompositorQuestion::answer()
{
    if (!m_connection)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner_cookie_t{m_sequence}, nullptr);
    m_connection = nullptr;
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

bool compositorActive(const QWidget *window)
{
    return CompositorQuestion(window).answer();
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
