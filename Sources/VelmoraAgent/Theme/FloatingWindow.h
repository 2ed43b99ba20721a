// Rounded floating windows (notification cards, the translation panel): translucent where a
// compositing manager runs, otherwise masked to their shape so corners never show black. Either
// way only the shape takes clicks; the transparent rest lets them through to what lies beneath.
#pragma once

#include <QPainterPath>
#include <functional>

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
// the window's input region (a window that takes no input at all keeps its empty one).
void applyFloatingShape(QWidget *window, const QPainterPath &shape);

// Sets the region of the window that takes mouse input to shape, in the window's coordinates
// (X11 only; the native window must exist; kept for its later shows). Clicks elsewhere reach
// the window beneath, also where a compositor shows the window's transparent pixels.
void setInputShape(QWidget *window, const QPainterPath &shape);

// Calls applyFloatingShape() with shape() at every show and resize of window, so a compositor
// that starts or ends while the program runs is noticed the next time the window shows.
void keepFloatingShape(QWidget *window, std::function<QPainterPath()> shape);
