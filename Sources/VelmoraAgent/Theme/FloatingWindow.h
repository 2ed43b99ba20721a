// Rounded floating windows (notification cards, the translation panel and its globe, the word
// tooltip): translucent where a compositing manager runs, otherwise masked to their shape and
// painted opaque, so that neither their corners nor their glass show black. Either way only the
// shape takes clicks; the transparent rest lets them through to what lies beneath.
#pragma once

#include <QPainterPath>
#include <functional>

class QColor;
class QPainter;
class QWidget;
struct xcb_connection_t;

// Whether a compositing manager owns the _NET_WM_CM_S<screen> selection of the window's screen
// (X11 only), asked of the X server when made and answered by answer(), so that the caller can
// work while the question travels. The selection's atom is looked up once per screen.
class CompositorQuestion {
public:
    explicit CompositorQuestion(const QWidget *window = nullptr);
    ~CompositorQuestion();
    CompositorQuestion(const CompositorQuestion &) = delete;
    CompositorQuestion &operator=(const CompositorQuestion &) = delete;

    // Waits for the answer; false without X11. Once only.
    bool answer();

private:
    xcb_connection_t *m_connection = nullptr;
    unsigned int m_sequence = 0;
};

// True when a compositing manager owns the _NET_WM_CM_S<screen> selection (X11 only).
bool compositorActive(const QWidget *window = nullptr);

// Call before the window's native window exists (in the constructor): makes it translucent.
void prepareFloatingWindow(QWidget *window);

// Call at every show and resize with the window's visible shape in its own coordinates:
// clears the mask under a compositor, sets the shape as the mask otherwise, and makes the shape
// the window's input region (a window that takes no input at all keeps its empty one). The
// answer is kept for painting (drawnComposited()).
void applyFloatingShape(QWidget *window, const QPainterPath &shape);
// The same for a caller that has just asked the compositor itself.
void applyFloatingShape(QWidget *window, const QPainterPath &shape, bool composited);

// Whether the window's shape was last applied under a compositing manager.
bool drawnComposited(const QWidget *window);

// A colour of the window's glass as it comes out: itself under a compositor, which blends it
// with what lies beneath; otherwise, where its translucent pixels would show black, laid opaque
// over the program's window background.
QColor floatingColor(const QWidget *window, const QColor &color);

// Clears the window and fills its shape with color (see floatingColor()). Without a compositor
// the whole window is filled, so that no half-covered pixel along the edge shows black; the
// mask cuts the shape out.
void paintFloatingBackground(QPainter &painter, const QWidget *window, const QPainterPath &shape,
                             const QColor &color);

// Sets the region of the window that takes mouse input to shape, in the window's coordinates
// (X11 only; the native window must exist; kept for its later shows). Clicks elsewhere reach
// the window beneath, also where a compositor shows the window's transparent pixels.
void setInputShape(QWidget *window, const QPainterPath &shape);

// Calls applyFloatingShape() with shape() at every show and resize of window, and whenever a
// compositing manager starts or ends while it shows (then repainting it).
void keepFloatingShape(QWidget *window, std::function<QPainterPath()> shape);

// For a window whose layout differs with and without a compositing manager: calls follow with
// whether one runs whenever one starts or ends while the window shows, in place of giving the
// window its last shape again; follow lays the window out and applies its shape itself. Kept as
// long as the window.
void followCompositor(QWidget *window, std::function<void(bool composited)> follow);
