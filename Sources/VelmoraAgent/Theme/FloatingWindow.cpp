#include "FloatingWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QTransform>
#include <QWidget>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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
    if (!window->windowFlags().testFlag(Qt::WindowTransparentForInput))
        setInputShape(window, shape);
}

namespace {

void sendInputShape(xcb_connection_t *connection, QWindow *handle, const QPainterPath &shape)
{
    // The X window counts in device pixels.
    const qreal ratio = handle->devicePixelRatio();
    const QPainterPath scaled = ratio == 1 ? shape : QTransform::fromScale(ratio, ratio).map(shape);
    const QRegion region(scaled.toFillPolygon().toPolygon());
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(size_t(region.rectCount()));
    for (const QRect &r : region)
        rectangles.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(handle->winId()), 0, 0, uint32_t(rectangles.size()), rectangles.data());
    xcb_flush(connection);
}

// A window manager that frames the window (openbox) reads its input shape only from changes made
// while it manages the window: a shape set before the window is mapped leaves the frame taking
// every click. The shape goes to the server again whenever the window is exposed.
class InputShapeKeeper : public QObject {
public:
    InputShapeKeeper(xcb_connection_t *connection, QWindow *handle)
        : QObject(handle), m_connection(connection), m_handle(handle)
    {
        setObjectName(QStringLiteral("inputShapeKeeper"));
        handle->installEventFilter(this);
    }

    void setShape(const QPainterPath &shape)
    {
        m_shape = shape;
        sendInputShape(m_connection, m_handle, m_shape);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_handle && event->type() == QEvent::Expose && m_handle->isExposed())
            sendInputShape(m_connection, m_handle, m_shape);
        return false;
    }

private:
    xcb_connection_t *m_connection;
    QWindow *m_handle;
    QPainterPath m_shape;
};

} // namespace

void setInputShape(QWidget *window, const QPainterPath &shape)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    QWindow *handle = window ? window->windowHandle() : nullptr;
    if (!connection || !handle || !handle->handle())
        return;
    static const bool hasShape = [connection] {
        const xcb_query_extension_reply_t *shapeExtension = xcb_get_extension_data(connection, &xcb_shape_id);
        return shapeExtension && shapeExtension->present;
    }();
    if (!hasShape)
        return;
    auto *keeper = dynamic_cast<InputShapeKeeper *>(
        handle->findChild<QObject *>(QStringLiteral("inputShapeKeeper"), Qt::FindDirectChildrenOnly));
    if (!keeper)
        keeper = new InputShapeKeeper(connection, handle);
    keeper->setShape(shape);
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
