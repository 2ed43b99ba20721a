/*
 * Gives frameless windows a painted shape on X11 and keeps it right whether or not a compositing
 * manager runs. A compositor counts as running when the X server reports an owner for the
 * _NET_WM_CM_S<screen> selection. applyFloatingShape then either clears the window mask so painted
 * alpha edges show, or masks the window to the shape's polygon. It also sets the X input shape
 * unless the window ignores input. The shape is stored on the window, and a process-wide native
 * event filter reacts to changes of the selection's owner by applying it again, or by calling a
 * follower's callback instead. The painting helpers read the stored composited flag to choose
 * between an antialiased translucent fill and an opaque blend.
 */
#include "FloatingWindow.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QTransform>
#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// The selection's atom, made once per screen (an atom lives as long as the X server).
xcb_atom_t compositorSelection(xcb_connection_t *connection, int screen)
{
    // Keyed by screen index; a failed lookup (XCB_ATOM_NONE) is not cached, so it is asked again
    // next time.
    static std::map<int, xcb_atom_t> atoms;
    auto known = atoms.find(screen);
    if (known != atoms.end())
        return known->second;
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    // A blocking round trip; only_if_exists is 0, so the server creates the atom if it does not
    // exist yet.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    if (atom != XCB_ATOM_NONE)
        atoms.emplace(screen, atom);
    return atom;
}

} // namespace

// Sends the request here and reads the reply only in answer(), so the round trip can overlap with
// the caller's other work.
CompositorQuestion::CompositorQuestion(const QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    // Without an X11 connection nothing is asked, and answer() returns false.
    if (!connection)
        return;
    int screen = 0;
    // The screen is the window's position in Qt's screen list; indexOf gives -1 when it is absent,
    // which is clamped to 0.
    if (window && window->screen())
        screen = qMax(0, int(QGuiApplication::screens().indexOf(window->screen())));
    const xcb_atom_t selection = compositorSelection(connection, screen);
    if (selection == XCB_ATOM_NONE)
        return;
    m_connection = connection;
    // Only the sequence number is kept; answer() rebuilds the cookie from it.
    m_sequence = xcb_get_selection_owner(connection, selection).sequence;
    // Flushed so the request leaves the output buffer now, rather than with some later request.
    xcb_flush(connection);
}

CompositorQuestion::~CompositorQuestion()
{
    // A question never answered still has a reply on its way; discarding it lets xcb drop the
    // reply when it arrives.
    if (m_connection)
        xcb_discard_reply(m_connection, m_sequence);
}

bool CompositorQuestion::answer()
{
    if (!m_connection)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner_cookie_t{m_sequence}, nullptr);
    // Cleared so the destructor does not discard a reply already read, and a second answer()
    // returns false.
    m_connection = nullptr;
    // Both an error (null reply) and a selection with no owner mean no compositor.
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

bool compositorActive(const QWidget *window)
{
    // Asks and waits at once, a full round trip per call.
    return CompositorQuestion(window).answer();
}

void prepareFloatingWindow(QWidget *window)
{
    // Lets unpainted pixels stay transparent where a compositor blends the window.
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_NoSystemBackground);
}

namespace {

// Dynamic property holding whether the window was last set up for a compositor.
const char composedProperty[] = "verblyFloatingComposited";

// The shape a floating window was last given, for a compositor that comes or goes while it shows.
class LastShape : public QObject {
public:
    // The object name lets of() find it among the window's direct children. applyFloatingShape
    // creates one only when of() finds none, so each window keeps a single LastShape.
    explicit LastShape(QWidget *window) : QObject(window) { setObjectName(name()); }
    static QString name() { return QStringLiteral("floatingLastShape"); }
    static LastShape *of(const QWidget *window)
    {
        // The dynamic_cast returns null for any other child that happens to carry the same name.
        return dynamic_cast<LastShape *>(window->findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
    }
    QPainterPath shape;
};

// What a window that lays itself out anew for a compositor's start or end wants done then.
class CompositorFollower : public QObject {
public:
    CompositorFollower(QWidget *window, std::function<void(bool)> follow)
        : QObject(window), follow(std::move(follow))
    {
        setObjectName(name());
    }
    static QString name() { return QStringLiteral("floatingCompositorFollower"); }
    static CompositorFollower *of(const QWidget *window)
    {
        return dynamic_cast<CompositorFollower *>(window->findChild<QObject *>(name(), Qt::FindDirectChildrenOnly));
    }
    std::function<void(bool)> follow;
};

// Qt asks the X server (XFixes) to tell it whenever the owner of a _NET_WM_CM_S<screen> selection
// changes, that is whenever a compositing manager starts or ends. This filter sees those events
// on their way to Qt and gives every floating window on show its shape and look again, or lets
// one that follows the compositor lay itself out anew.
class CompositorWatch : public QAbstractNativeEventFilter {
public:
    static void ensure()
    {
        // A static local runs once: the filter is installed only when XFIXES is present, otherwise
        // null is kept and later calls do nothing.
        static CompositorWatch *watch = [] {
            auto *w = new CompositorWatch;
            if (w->m_selectionNotify < 0) {
                delete w;
                return static_cast<CompositorWatch *>(nullptr);
            }
            QCoreApplication::instance()->installNativeEventFilter(w);
            return w;
        }();
        Q_UNUSED(watch);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The high bit of response_type marks events sent by another client; it is masked off
        // before comparing event codes.
        if ((event->response_type & 0x7f) != m_selectionNotify)
            return false;
        // XFixesSelectionNotify: the selection's atom follows the window and its new owner.
        struct SelectionNotify {
            uint8_t responseType, subtype;
            uint16_t sequence;
            uint32_t window, owner, selection, timestamp, selectionTimestamp;
        };
        const auto *notify = reinterpret_cast<const SelectionNotify *>(event);
        // Owner changes of other selections, such as the clipboard, are ignored.
        if (!isCompositorSelection(notify->selection))
            return false;
        // Later, once Qt has seen the event too; each window asks the server itself.
        QMetaObject::invokeMethod(qApp, [] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (!window->isVisible())
                    continue;
                // A follower takes the place of reshaping. Hidden windows are skipped; a
                // FloatingShapeKeeper reshapes them on their next Show.
                if (CompositorFollower *follower = CompositorFollower::of(window))
                    follower->follow(compositorActive(window));
                else if (LastShape *last = LastShape::of(window))
                    applyFloatingShape(window, last->shape);
            }
        }, Qt::QueuedConnection);
        // Never consumes the event; Qt still needs it.
        return false;
    }

private:
    CompositorWatch()
    {
        auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        m_connection = x11 ? x11->connection() : nullptr;
        if (!m_connection)
            return;
        static const char name[] = "XFIXES";
        xcb_query_extension_reply_t *reply = xcb_query_extension_reply(
            m_connection, xcb_query_extension(m_connection, uint16_t(sizeof name - 1), name), nullptr);
        // first_event is the base code of the extension's events; without XFIXES the value stays
        // -1 and the watch is never installed.
        if (reply && reply->present)
            m_selectionNotify = reply->first_event; // XFixesSelectionNotify is its first event
        std::free(reply);
    }

    bool isCompositorSelection(xcb_atom_t atom)
    {
        const int screens = int(QGuiApplication::screens().size());
        // Screen 0 is checked even when Qt lists no screens.
        for (int screen = 0; screen < std::max(1, screens); ++screen) {
            if (compositorSelection(m_connection, screen) == atom)
                return true;
        }
        return false;
    }

    xcb_connection_t *m_connection = nullptr;
    int m_selectionNotify = -1;
};

} // namespace

void applyFloatingShape(QWidget *window, const QPainterPath &shape)
{
    applyFloatingShape(window, shape, compositorActive(window));
}

void applyFloatingShape(QWidget *window, const QPainterPath &shape, bool composited)
{
    // Starting the watch on the first shape lets later compositor changes reach this window.
    CompositorWatch::ensure();
    LastShape *last = LastShape::of(window);
    if (!last)
        last = new LastShape(window);
    last->shape = shape;
    // The flag and a repaint change only when the mode changes; the painting helpers read the
    // flag.
    if (composited != drawnComposited(window)) {
        window->setProperty(composedProperty, composited);
        window->update();
    }
    // Composited: no mask, so the antialiased edge painted with alpha shows. Otherwise the mask
    // cuts the window to the shape's polygon, with hard edges.
    if (composited)
        window->clearMask();
    else
        window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    // Windows that let input pass through get no input shape.
    if (!window->windowFlags().testFlag(Qt::WindowTransparentForInput))
        setInputShape(window, shape);
}

bool drawnComposited(const QWidget *window)
{
    return window && window->property(composedProperty).toBool();
}

QColor floatingColor(const QWidget *window, const QColor &color)
{
    // Composited windows and opaque colours need no blending.
    if (drawnComposited(window) || color.alpha() == 255)
        return color;
    // Source over an opaque backdrop.
    const QColor backdrop = window ? window->palette().color(QPalette::Window) : QColor(Qt::white);
    // Blends by hand onto the window colour: black at alpha 0.5 over a white backdrop gives opaque
    // mid grey (0.5, 0.5, 0.5).
    const qreal a = color.alphaF();
    return QColor::fromRgbF(float(color.redF() * a + backdrop.redF() * (1 - a)),
                            float(color.greenF() * a + backdrop.greenF() * (1 - a)),
                            float(color.blueF() * a + backdrop.blueF() * (1 - a)));
}

void paintFloatingBackground(QPainter &painter, const QWidget *window, const QPainterPath &shape,
                             const QColor &color)
{
    painter.save();
    // Source mode replaces old pixels with full transparency; SourceOver with a transparent colour
    // would leave them unchanged.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(window->rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (drawnComposited(window)) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(shape, color);
    } else {
        // Without a compositor, the whole rectangle is filled opaque and the mask trims it to the
        // shape.
        painter.fillRect(window->rect(), floatingColor(window, color));
    }
    painter.restore();
}

namespace {

void sendInputShape(xcb_connection_t *connection, QWindow *handle, const QPainterPath &shape)
{
    // The X window counts in device pixels.
    const qreal ratio = handle->devicePixelRatio();
    // At ratio 2, a shape 100 px wide becomes 200 device pixels.
    const QPainterPath scaled = ratio == 1 ? shape : QTransform::fromScale(ratio, ratio).map(shape);
    const QRegion region(scaled.toFillPolygon().toPolygon());
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(size_t(region.rectCount()));
    for (const QRect &r : region)
        rectangles.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    // SO_SET replaces the whole input shape; UNSORTED promises nothing about the order of the
    // rectangles.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(handle->winId()), 0, 0, uint32_t(rectangles.size()), rectangles.data());
    xcb_flush(connection);
}

// A window manager that frames the window (openbox) reads its input shape only from changes made
// while it manages the window: a shape set before the window is mapped leaves the frame taking
// every click. The shape goes to the server again whenever the window is exposed.
class InputShapeKeeper : public QObject {
public:
    // A child of the QWindow, so it is destroyed with the native window.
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
        // Each Expose while exposed, such as the one after mapping, sends the shape again so the
        // window manager sees it.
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
    // Nothing is done before the platform window exists; handle() stays null until then.
    if (!connection || !handle || !handle->handle())
        return;
    // Checked once per process, with the first connection seen.
    static const bool hasShape = [connection] {
        const xcb_query_extension_reply_t *shapeExtension = xcb_get_extension_data(connection, &xcb_shape_id);
        return shapeExtension && shapeExtension->present;
    }();
    if (!hasShape)
        return;
    // One keeper per native window, found again by its object name.
    auto *keeper = dynamic_cast<InputShapeKeeper *>(
        handle->findChild<QObject *>(QStringLiteral("inputShapeKeeper"), Qt::FindDirectChildrenOnly));
    if (!keeper)
        keeper = new InputShapeKeeper(connection, handle);
    keeper->setShape(shape);
}

namespace {

// Applies the shape again on every Show and Resize, so it follows the window's current size.
class FloatingShapeKeeper : public QObject {
public:
    FloatingShapeKeeper(QWidget *window, std::function<QPainterPath()> shape)
        : QObject(window), m_window(window), m_shape(std::move(shape))
    {
        window->installEventFilter(this);
    }

    void apply()
    {
        // An empty function applies nothing.
        if (m_shape)
            applyFloatingShape(m_window, m_shape());
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::Resize))
            apply();
        return false;
    }

private:
    QWidget *m_window;
    std::function<QPainterPath()> m_shape;
};

} // namespace

void keepFloatingShape(QWidget *window, std::function<QPainterPath()> shape)
{
    auto *keeper = new FloatingShapeKeeper(window, std::move(shape));
    // A window already visible has passed its Show event, so the shape is applied now.
    if (window->isVisible())
        keeper->apply();
}

void followCompositor(QWidget *window, std::function<void(bool composited)> follow)
{
    CompositorWatch::ensure();
    // Any earlier follower is deleted first, so only the latest callback runs.
    delete CompositorFollower::of(window);
    new CompositorFollower(window, std::move(follow));
}
