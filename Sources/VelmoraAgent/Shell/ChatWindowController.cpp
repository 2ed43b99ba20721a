#include "ChatWindowController.h"

#include "AppIdentity.h"
#include "UiState/AppModel.h"
#include "ChatRepository.h"
#include "StartupTrace.h"
#include "X11Support.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QKeyEvent>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// True when a big enough piece of the frame lies on some screen for the user to grab it.
bool reachable(const QRect &frame)
{
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect overlap = frame.intersected(screen->availableGeometry());
        if (overlap.width() >= 120 && overlap.height() >= 60)
            return true;
    }
    return false;
}

} // namespace

ChatAppWindow::ChatAppWindow(QWidget *parent) : QWidget(parent) {}

void ChatAppWindow::closeEvent(QCloseEvent *event)
{
    // The program lives on in the tray: closing the window only hides it.
    event->ignore();
    hide();
}

void ChatAppWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    emit frameChanged();
}

void ChatAppWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    emit frameChanged();
}

ChatWindowController::ChatWindowController(ChatRepository &repository, AppModel &model,
                                           std::function<void()> onQuit, Timings timings, QObject *parent)
    : QObject(parent), m_repository(repository), m_model(model), m_onQuit(std::move(onQuit))
{
    m_window = new ChatAppWindow;
    m_window->setObjectName(QStringLiteral("VerblyMainWindow"));
    m_window->setWindowTitle(AppIdentity::displayName);
    m_window->setMinimumSize(minimumSize);
    StartupTrace::markFirstPaint(m_window);
    auto *layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);

    restoreFrame();

    m_frameSave.setSingleShot(true);
    m_frameSave.setInterval(timings.frameSaveDelay);
    connect(&m_frameSave, &QTimer::timeout, this, &ChatWindowController::saveFrame);
    connect(m_window, &ChatAppWindow::frameChanged, this, [this] {
        if (m_window->isVisible())
            m_frameSave.start();
    });

    qApp->installEventFilter(this);
}

ChatWindowController::~ChatWindowController()
{
    if (qApp)
        qApp->removeEventFilter(this);
    delete m_window;
}

void ChatWindowController::setRootView(QWidget *root)
{
    if (m_root == root)
        return;
    if (m_root) {
        m_root->hide();
        m_window->layout()->removeWidget(m_root);
        m_root->deleteLater();
    }
    m_root = root;
    if (root)
        m_window->layout()->addWidget(root);
}

QString ChatWindowController::settingsPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("verbly/verbly.conf"));
}

QRect ChatWindowController::firstPlacement(const QRect &available, const QMargins &frame)
{
    const QSize room = available.size().shrunkBy(frame);
    const QSize size = defaultSize.boundedTo(room).expandedTo(minimumSize);
    QRect outer(QPoint(), size.grownBy(frame));
    outer.moveCenter(available.center());
    // What does not fit keeps its title bar on screen.
    outer.moveLeft(std::max(outer.left(), available.left()));
    outer.moveTop(std::max(outer.top(), available.top()));
    return outer.marginsRemoved(frame);
}

void ChatWindowController::restoreFrame()
{
    // The default size first; a frame saved in an earlier run replaces it. Without one the window
    // is fitted to its screen when it first shows, once the window manager's frame is known.
    m_window->resize(defaultSize);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), defaultSize);
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    const QPoint centred = m_window->pos();
    m_fitOnFirstShow = true;
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.beginGroup(frameGroup);
    const QByteArray saved = settings.value(QStringLiteral("geometry")).toByteArray();
    if (saved.isEmpty() || !m_window->restoreGeometry(saved)) {
        m_window->resize(defaultSize);
        m_window->move(centred);
        return;
    }
    m_window->resize(m_window->size().expandedTo(minimumSize));
    if (!reachable(m_window->frameGeometry())) {
        m_window->resize(defaultSize);
        m_window->move(centred);
        return;
    }
    m_fitOnFirstShow = false;
}

void ChatWindowController::fitToScreen()
{
    // Elsewhere (offscreen, a Wayland compositor) the window system places windows itself.
    const QScreen *screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    if (!screen || !X11Support::connection())
        return;
    // Where the window manager does not say, a frame as most draw it: a title bar and thin sides.
    const QMargins frame = X11Support::frameExtents(m_window).value_or(QMargins(4, 30, 4, 4));
    // The client's own rectangle: the window manager puts its frame around it.
    m_window->setGeometry(firstPlacement(screen->availableGeometry(), frame));
}

void ChatWindowController::saveFrame()
{
    if (!m_window)
        return;
    m_frameSave.stop();
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.beginGroup(frameGroup);
    settings.setValue(QStringLiteral("geometry"), m_window->saveGeometry());
    settings.endGroup();
    settings.sync();
}

void ChatWindowController::showAppWindow(quint32 userTime)
{
    if (!m_window)
        return;
    // Never via showMinimized(): its stale iconic hint would bring the window back minimised.
    if (m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    if (m_fitOnFirstShow && !m_window->isVisible()) {
        m_fitOnFirstShow = false;
        fitToScreen();
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    X11Support::requestActivation(m_window, userTime);
    // Changes that cannot be saved are told whenever the user comes to the window.
    m_model.remindOfSaveProblem();
}

bool ChatWindowController::handleKey(QKeyEvent *event, bool inMainWindow, bool act)
{
    if (event->modifiers() != Qt::ControlModifier)
        return false;
    const int key = event->key();
    // Ctrl+Q quits from every window of the program (a sheet, an alert, a menu); Ctrl+K and
    // Ctrl+W belong to the main window.
    if (key != Qt::Key_Q && (!inMainWindow || (key != Qt::Key_K && key != Qt::Key_W)))
        return false;
    if (!act)
        return true;
    if (key == Qt::Key_K)
        m_model.requestSearchFocus();
    else if (key == Qt::Key_W)
        m_window->hide();
    else if (m_onQuit)
        m_onQuit();
    return true;
}

bool ChatWindowController::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !m_window)
        return false;
    const bool inMainWindow = widget->window() == m_window;
    auto *key = static_cast<QKeyEvent *>(event);
    if (type == QEvent::ShortcutOverride) {
        // Claimed here so that no shortcut of a child takes it; the key press follows.
        if (handleKey(key, inMainWindow, false)) {
            key->accept();
            return true;
        }
        return false;
    }
    return handleKey(key, inMainWindow, true);
}
