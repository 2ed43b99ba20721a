// The one main window: built once at start, never destroyed; closing it only hides it. It hosts
// the root view of the screens, remembers its frame between runs and handles Ctrl+K (focus the
// chat list's search), Ctrl+W (hide) and Ctrl+Q (quit) before any focused widget sees them;
// Ctrl+Q also in every other window of the program that has the keyboard.
#pragma once

#include "Timings.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

class AppModel;
class ChatRepository;

// The window itself: hides instead of closing and reports moves and resizes.
class ChatAppWindow : public QWidget {
    Q_OBJECT
public:
    explicit ChatAppWindow(QWidget *parent = nullptr);

signals:
    void frameChanged();

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

class ChatWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1100, 760};
    static constexpr QSize minimumSize{860, 600};
    static inline const QString frameGroup = QStringLiteral("VerblyMainWindow");

    // onQuit runs for Ctrl+Q in any window of the program. The window starts hidden.
    ChatWindowController(ChatRepository &repository, AppModel &model, std::function<void()> onQuit,
                         Timings timings = {}, QObject *parent = nullptr);
    ~ChatWindowController() override;

    [[nodiscard]] ChatAppWindow *window() const { return m_window; }
    // The root view of the screens; replaces the one shown before (which is deleted later).
    void setRootView(QWidget *root);
    [[nodiscard]] QWidget *rootView() const { return m_root; }

    // Shows, de-iconifies, raises and activates the window. userTime is the X time of the user's
    // action that asked for it (a key press), 0 when it is not known.
    void showAppWindow(quint32 userTime = 0);

    // Writes the window's frame now (also done shortly after every move or resize).
    void saveFrame();

    // The first frame of the window on a screen with the given available area, when the window
    // manager's frame adds margins around the client: the default size, made smaller (never
    // below the minimum) so that the whole frame fits, centred with its frame. Its top left
    // corner stays in the area when even the minimum does not fit. Answers the client's rectangle.
    static QRect firstPlacement(const QRect &available, const QMargins &frame);
    // Where the frame is kept.
    static QString settingsPath();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void restoreFrame();
    // Gives the window its first size and place on its screen, with the window manager's frame.
    void fitToScreen();
    // True when the key is one of the window's own and was handled. inMainWindow: the key
    // went to a widget of the main window, not to another window of the program.
    bool handleKey(QKeyEvent *event, bool inMainWindow, bool act);

    ChatRepository &m_repository;
    AppModel &m_model;
    std::function<void()> m_onQuit;
    QPointer<ChatAppWindow> m_window;
    QPointer<QWidget> m_root;
    QTimer m_frameSave;
    // No frame was saved: the first show fits the window to its screen.
    bool m_fitOnFirstShow = false;
};
