#include "AppDelegate.h"

#include "UiState/AppModel.h"
#include "Screens/GoogleSignIn.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

AppDelegate::AppDelegate(LaunchContext launch, AppController::Options options, QObject *parent)
    : QObject(parent), m_launch(launch), m_options(std::move(options))
{
    m_options.launchAgent = m_launch.launchAgent;
    m_signIn = [](const QUrl &url) { return GoogleSignIn::instance()->handle(url); };
    m_awayTimer.setSingleShot(true);
    m_awayTimer.setInterval(m_options.timings.activationSettle);
    connect(&m_awayTimer, &QTimer::timeout, this, [this] { m_away = true; });
}

AppDelegate::~AppDelegate()
{
    if (m_controller)
        m_controller->stop();
}

void AppDelegate::applicationDidFinishLaunching(const QStringList &arguments)
{
    if (m_controller)
        return;
    m_controller = std::make_unique<AppController>(m_options);
    // The stop runs once the event loop has ended (a quit, Ctrl+Q, a signal).
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_controller)
            m_controller->stop();
    });
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this, &AppDelegate::applicationStateChanged);
    QCoreApplication::instance()->installEventFilter(this);
    m_controller->start(m_launch.launchedAtLogin());
    if (!arguments.isEmpty())
        handleSecondStart(arguments);
}

void AppDelegate::endProgram()
{
    if (!m_controller) {
        QCoreApplication::exit(0);
        return;
    }
    // exit() rather than quit(): quit() first asks every window to close, and the main window
    // only hides when asked.
    m_controller->endProgram([] { QCoreApplication::exit(0); });
}

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance() || !m_controller)
        return false;
    // The Quit goes on as it came, unless an upload has to come first: then it is taken here, and
    // the event loop ends once the upload is over.
    auto asking = std::make_shared<bool>(true);
    auto atOnce = std::make_shared<bool>(false);
    m_controller->endProgram([asking, atOnce] {
        if (*asking)
            *atOnce = true;
        else
            QCoreApplication::exit(0);
    });
    *asking = false;
    return !*atOnce;
}

void AppDelegate::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive) {
        if (!m_away)
            m_awayTimer.start();
        return;
    }
    m_awayTimer.stop();
    if (!m_away)
        return;
    m_away = false;
    if (m_controller)
        m_controller->didBecomeActive();
}

void AppDelegate::handleSecondStart(const QStringList &arguments)
{
    if (arguments.isEmpty()) {
        reopen();
        return;
    }
    // The scheme is compared on the text as it came: a QUrl keeps its scheme in lower case only,
    // and the sign-in's scheme is matched in its exact letters.
    QList<QUrl> urls;
    for (const QString &argument : arguments) {
        if (GoogleSignIn::hasRedirectScheme(argument))
            urls.append(QUrl(argument, QUrl::StrictMode));
    }
    openUrls(urls);
}

void AppDelegate::openUrls(const QList<QUrl> &urls)
{
    const QString scheme = GoogleSignIn::scheme();
    for (const QUrl &url : urls) {
        // Only the sign-in's own redirects are looked at; anything else is ignored.
        if (!url.isValid() || url.scheme() != scheme || !m_signIn || !m_signIn(url))
            continue;
        if (m_controller)
            m_controller->showAppWindowAndFocus();
        return;
    }
}

void AppDelegate::reopen()
{
    if (m_controller)
        m_controller->showAppWindowAndFocus();
}
