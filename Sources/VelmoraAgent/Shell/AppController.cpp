#include "AppController.h"

#include "Settings/ConfirmationDialog.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"

#include "AppIdentity.h"
#include "UiState/AppModel.h"
#include "AppPaths.h"
#include "ChatRepository.h"
#include "Romanizer.h"
#include "ChatWindowController.h"
#include "Screens/ChatRow.h"
#include "Screens/RootView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "CredentialStore.h"
#include "FreeTranslator.h"
#include "GlobalHotKeyController.h"
#include "Screens/GoogleSignIn.h"
#include "Notifications/NotificationCoordinator.h"
#include "SessionStore.h"
#include "StateStore.h"
#include "StartupTrace.h"
#include "StatusItemController.h"
#include "UpdateCheck.h"
#include "VerblyAPI.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QDateTime>
#include <QLocale>
#include <QLoggingCategory>
#include <QSslConfiguration>
#include <QUuid>
#include <QWidget>

Q_LOGGING_CATEGORY(lcShell, "app.verbly.mac.shell", QtWarningMsg)

namespace {

// The lookups the overlays call; they fail as an unreachable translator once the controller is
// gone.
QCoro::Task<Meaning> lookupWord(QPointer<AppController> self, QString messageId, QString word, QString language)
{
    if (!self)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    self->repository().prefetchWords(messageId);
    Meaning meaning = co_await self->repository().translate(language, word);
    if (!self)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    co_return meaning;
}

QCoro::Task<Meaning> translateSelection(QPointer<AppController> self, QString text, QString language)
{
    if (!self)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    Meaning meaning = co_await self->repository().translate(language, text);
    if (!self)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    co_return meaning;
}

} // namespace

AppController::AppController(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    if (!m_options.credentials)
        m_options.credentials = std::make_shared<SecretServiceCredentialStore>();
    if (!m_options.translator)
        m_options.translator = std::make_shared<FreeTranslator>(FreeTranslator::Hosts::builtIn(), m_options.timings);
    if (!m_options.clock)
        m_options.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!m_options.urlOpener)
        m_options.urlOpener = defaultUrlOpener();
    if (!m_options.commandRunner)
        m_options.commandRunner = defaultCommandRunner();
    if (!m_options.trayAvailable)
        m_options.trayAvailable = [] { return StatusItemController::isTrayAvailable(); };
    if (!m_options.serviceURL)
        m_options.serviceURL = AppIdentity::apiBaseURL();

    // A failure here leaves the stores to cope with a missing folder as they do.
    QString error;
    if (!AppPaths::ensureSupportDirectories(&error))
        qCWarning(lcShell, "Preparing the support folder failed: %s", qUtf8Printable(error));
    m_session = std::make_unique<SessionStore>(AppPaths::sessionURL(), m_options.credentials, nullptr,
                                               DurableFile::systemCalls(), m_options.timings);
    m_store = std::make_unique<StateStore>(AppPaths::stateURL(), m_options.timings);
    m_api = std::make_unique<VerblyAPI>(*m_options.serviceURL, m_options.timings);
    m_repository =
        std::make_unique<ChatRepository>(*m_store, *m_session, *m_api, m_options.translator, m_options.timings);
    m_model = std::make_unique<AppModel>(*m_repository, m_options.timings);
    StartupTrace::mark("state-loaded");

    // ICU makes the chat list's date formatter and compiles the contacts' reading transforms
    // meanwhile, so that the list and the first conversation do not wait for them.
    QStringList languages;
    for (const BotProfile &bot : m_repository->state().bots)
        languages.append(bot.currentLanguage());
    // The formatter comes first: the list is built right away.
    m_icuWarmUp = std::jthread([languages] {
        prepareTimeLabels(QLocale());
        Romanizer::prepare(languages);
    });
    // With an account, the first layout of a conversation asks for the glosses of the messages on
    // screen: the TLS back end and OpenSSL are loaded for it meanwhile, not on the GUI thread then.
    if (m_repository->account())
        m_tlsWarmUp = std::jthread([] { QSslConfiguration::defaultConfiguration(); });

    QPointer<AppController> self(this);
    m_quit = std::make_unique<AppQuitCoordinator>(
        m_options.launchAgent,
        [self] {
            if (self)
                self->stop();
        },
        m_options.commandRunner, m_options.quit, m_options.timings);
}

AppController::~AppController()
{
    stop();
    if (WordHoverCoordinator *hover = WordHoverCoordinator::instance(); hover && m_started)
        hover->setLookupHandler({});
    if (m_started)
        SelectionTranslationCoordinator::instance()->setTranslateHandler({});
    if (m_repository)
        m_repository->setOnIncoming({});
}

int AppController::totalUnread(const StoredState &state)
{
    int total = 0;
    const QMap<QString, int> counts = state.unreadCounts();
    for (const BotProfile &bot : state.bots)
        total += counts.value(bot.id);
    return total;
}

void AppController::start(bool launchedAtLogin)
{
    if (m_started)
        return;
    m_started = true;
    QPointer<AppController> self(this);

    // The overlays: pointing at words follows the switch; both lookups go to the repository.
    applyWordSwitch();
    WordHoverCoordinator::instance()->setLookupHandler(
        [self](QString messageId, QString word, QString language) {
            return lookupWord(self, std::move(messageId), std::move(word), std::move(language));
        });
    SelectionTranslationCoordinator::instance()->setTranslateHandler([self](QString text, QString language) {
        return translateSelection(self, std::move(text), std::move(language));
    });

    m_repository->setOnIncoming([self](const BotProfile &bot, const QList<ChatMessage> &messages) {
        if (self)
            self->notify(bot, messages);
    });

    m_windowController = std::make_unique<ChatWindowController>(
        *m_repository, *m_model,
        [self] {
            if (self)
                self->quitCompletely();
        },
        m_options.timings);
    ScreenFactories screens;
    screens.opener = m_options.urlOpener;
    m_windowController->setRootView(new RootView(*m_repository, *m_model, screens));
    StartupTrace::mark("root-view");

    m_statusItem = std::make_unique<StatusItemController>(
        [self] {
            if (self)
                self->showAppWindowAndFocus();
        },
        [self] {
            if (self)
                self->openSettings();
        },
        [self] {
            if (self)
                self->quitCompletely();
        },
        m_options.timings);

    if (m_options.hotKey) {
        m_hotKey = std::make_unique<GlobalHotKeyController>([self](quint32 time) {
            if (self)
                self->showAppWindowAndFocus(time);
        });
        m_hotKey->registerHotKey();
    }

    // The badge: set once now, then only when the total changes.
    m_lastUnread = totalUnread(m_repository->state());
    m_statusItem->setUnread(*m_lastUnread);
    followPublishedState();

    m_nudgeTimer.setInterval(m_options.timings.nudgeInterval);
    connect(&m_nudgeTimer, &QTimer::timeout, this, [self] {
        if (self)
            nudgeTask(self);
    });
    m_nudgeTimer.start();
    m_refreshTimer.setInterval(m_options.timings.refreshInterval);
    connect(&m_refreshTimer, &QTimer::timeout, this, [self] {
        if (self)
            refreshTask(self);
    });
    m_refreshTimer.start();

    startupWork(self);
    checkForUpdate(self);

    if (!launchedAtLogin || !m_repository->account() || !m_repository->state().profile.setupCompleted) {
        showAppWindowAndFocus();
        emit firstWindowDecided(true);
        return;
    }
    // Started at login by a set-up account: the tray is enough, once a tray host is there. The
    // desktop's panel may come up a little after us; without one the window must show, or the
    // user would have no way to reach the program.
    if (m_options.trayAvailable()) {
        emit firstWindowDecided(false);
        return;
    }
    m_trayWaitClock.start();
    m_trayWait.setInterval(m_options.timings.trayPoll);
    connect(&m_trayWait, &QTimer::timeout, this, &AppController::decideFirstWindow);
    m_trayWait.start();
}

void AppController::decideFirstWindow()
{
    if (m_options.trayAvailable()) {
        m_trayWait.stop();
        emit firstWindowDecided(false);
        return;
    }
    if (m_trayWaitClock.elapsed() < m_options.timings.trayWait.count())
        return;
    m_trayWait.stop();
    showAppWindowAndFocus();
    emit firstWindowDecided(true);
}

void AppController::followPublishedState()
{
    // Every published state (sign-in, sign-out, synchronisation, the settings' switch) may
    // change the word-translation switch and the unread total.
    auto follow = [this] {
        if (m_stopped)
            return;
        applyWordSwitch();
        const StoredState &state = m_repository->state();
        const int total = totalUnread(state);
        if (m_statusItem && m_lastUnread != total) {
            m_lastUnread = total;
            m_statusItem->setUnread(total);
        }
    };
    connect(m_repository.get(), &ChatRepository::stateChanged, this, follow);
    connect(m_repository.get(), &ChatRepository::accountChanged, this, follow);
}

void AppController::applyWordSwitch()
{
    WordHoverCoordinator *hover = WordHoverCoordinator::instance();
    const bool on = m_repository->state().wordTranslations;
    if (hover->isEnabled() != on)
        hover->setEnabled(on);
}

QCoro::Task<> AppController::startupWork(QPointer<AppController> self)
{
    try {
        if (!self)
            co_return;
        co_await self->m_repository->refresh();
        if (!self || self->m_stopped)
            co_return;
        const qint64 now = self->m_options.clock();
        co_await self->m_repository->runScheduledNudges(now);
    } catch (const std::exception &e) {
        qCWarning(lcShell, "The start-up work failed: %s", e.what());
    } catch (...) {
        qCWarning(lcShell, "The start-up work failed");
    }
}

QCoro::Task<> AppController::checkForUpdate(QPointer<AppController> self)
{
    try {
        if (!self)
            co_return;
        const QUrl server = *self->m_options.serviceURL;
        const auto timeout = self->m_options.timings.updateCheckTimeout;
        const auto ceiling = self->m_options.timings.updateCheckCeiling;
        std::optional<MacUpdate> update =
            co_await UpdateCheck::newer(AppIdentity::version(), server, timeout, ceiling, &self->m_stopper);
        if (!self || self->m_stopped)
            co_return;
        self->m_model->setUpdate(update);
    } catch (...) {
        // The check is quiet: no update on offer.
    }
}

QCoro::Task<> AppController::refreshTask(QPointer<AppController> self)
{
    try {
        if (!self || self->m_stopped)
            co_return;
        co_await self->m_repository->refresh();
    } catch (...) {
        qCWarning(lcShell, "Refreshing the account failed");
    }
}

QCoro::Task<> AppController::nudgeTask(QPointer<AppController> self)
{
    try {
        if (!self || self->m_stopped)
            co_return;
        const qint64 now = self->m_options.clock();
        co_await self->m_repository->runScheduledNudges(now);
    } catch (...) {
        qCWarning(lcShell, "Letting contacts write first failed");
    }
}

void AppController::didBecomeActive()
{
    refreshTask(QPointer<AppController>(this));
}

void AppController::showAppWindowAndFocus(quint32 userTime)
{
    if (m_windowController)
        m_windowController->showAppWindow(userTime);
    m_model->focusMostRelevantChat();
    // The keyring could not be read for the account of this run: the user may have unlocked it
    // meanwhile, and sees at once whether the account is back.
    if (m_started && !m_stopped && m_repository->heldSession())
        refreshTask(QPointer<AppController>(this));
}

void AppController::openConversation(const QString &botId)
{
    if (m_windowController)
        m_windowController->showAppWindow();
    m_model->setSheet(std::nullopt);
    m_model->setSelectedBotId(botId);
}

void AppController::openSettings()
{
    showAppWindowAndFocus();
    if (m_repository->account() && m_repository->state().profile.setupCompleted)
        m_model->setSheet(AppModel::Sheet::settings());
}

void AppController::quitCompletely()
{
    if (m_quitQuestion) {
        // The question comes forward with its window, which may have gone to the tray since.
        if (m_windowController)
            m_windowController->showAppWindow();
        m_quitQuestion->show();
        m_quitQuestion->raise();
        m_quitQuestion->activateWindow();
        return;
    }
    // Text typed in an open settings sheet is part of what must be on disk.
    SettingsView::saveAllTyped();
    // One more attempt to write what is not on disk yet; the user decides when it fails too.
    if (m_stopped || m_quitAnyway || !m_windowController || m_repository->flush()) {
        m_quit->quitCompletely();
        return;
    }
    askBeforeQuitting();
}

void AppController::askBeforeQuitting()
{
    const std::optional<ChatRepository::SaveProblem> problem = m_repository->saveProblem();
    const QString folder = problem ? problem->folder : QFileInfo(AppPaths::stateURL()).absolutePath();
    const QString reason = problem ? problem->reason : QStringLiteral("unknown reason");
    // What quitting costs: all of it without an account; with one, what the account lacks and the
    // settings that stay on this computer.
    QString consequence;
    if (!m_repository->account())
        consequence = QStringLiteral("If you quit now, they are lost.");
    else if (m_repository->serviceHoldsState())
        consequence = QStringLiteral("Your account already has your chats, contacts and profile; if you quit now, "
                                     "only changes to settings kept on this computer are lost.");
    else
        consequence = QStringLiteral("If you quit now, Verbly first tries to send them to your account; what "
                                     "doesn't reach it, and changes to settings kept on this computer, are lost.");
    // Over the window, and over the sheet or question open in it.
    m_windowController->showAppWindow();
    QWidget *parent = QApplication::activeModalWidget();
    if (!parent)
        parent = m_windowController->window();
    QPointer<AppController> self(this);
    m_quitQuestion = ConfirmationDialog::ask(
        parent, QStringLiteral("Quit without saving your changes?"),
        QStringLiteral("Verbly couldn't save your changes in the folder %1 (%2). %3 While Verbly stays open, it "
                       "keeps trying.")
            .arg(ConfirmationDialog::unbroken(folder), reason, consequence),
        {ConfirmationDialog::Button{QStringLiteral("Quit anyway"), ConfirmationDialog::Role::destructive,
                                    [self] {
                                        if (!self)
                                            return;
                                        self->m_quitAnyway = true;
                                        self->endProgram([self] {
                                            if (self)
                                                self->m_quit->quitCompletely();
                                        });
                                    }},
         ConfirmationDialog::Button{QStringLiteral("Keep Verbly open"), ConfirmationDialog::Role::normal, {}}});
}

void AppController::endProgram(std::function<void()> end)
{
    // Asked again while the upload runs: the user (or the session) insists.
    if (m_ending || m_stopped || !m_started) {
        end();
        return;
    }
    SettingsView::saveAllTyped();
    if (!m_repository->account() || m_repository->serviceHoldsState() || m_repository->flush()) {
        end();
        return;
    }
    m_ending = true;
    sendThenEnd(QPointer<AppController>(this), std::move(end));
}

QCoro::Task<> AppController::sendThenEnd(QPointer<AppController> self, std::function<void()> end)
{
    // Whichever comes first ends the program: the upload's end or the time limit.
    auto ended = std::make_shared<bool>(false);
    auto finish = [ended, end = std::move(end)] {
        if (std::exchange(*ended, true))
            return;
        end();
    };
    QTimer::singleShot(self->m_options.timings.finalUploadLimit, self.data(), finish);
    try {
        co_await self->m_repository->sendBeforeQuitting();
    } catch (...) {
        // The upload logs its own failures; the stop says what the service holds.
    }
    if (self)
        self->m_ending = false;
    finish();
}

QWidget *AppController::quitQuestion() const
{
    return m_quitQuestion;
}

int AppController::exitStatus() const
{
    return m_unsavedAtStop && !m_quitAnyway ? unsavedExitStatus : 0;
}

NotificationCoordinator &AppController::notifications()
{
    if (!m_notifications) {
        QPointer<AppController> self(this);
        m_notifications = std::make_unique<NotificationCoordinator>([self](const NotificationPayload &payload) {
            if (self)
                self->openConversation(payload.botID);
        }, m_options.timings);
    }
    return *m_notifications;
}

void AppController::notify(const BotProfile &bot, const QList<ChatMessage> &messages)
{
    if (messages.isEmpty())
        return;
    // The user is looking at the window: no card.
    QWidget *window = m_windowController ? m_windowController->window() : nullptr;
    if (window && window->isVisible() && window->isActiveWindow())
        return;

    QString language = bot.targetLanguage;
    if (bot.isAnyLanguage())
        language = bot.speaking.trimmed().isEmpty() ? anyLanguage : bot.speaking;
    const CefrLevel level = m_repository->state().profile.level(bot);

    NotificationPayload payload;
    payload.id = QUuid::createUuid();
    payload.botID = bot.id;
    payload.title = bot.displayName;
    payload.initials = bot.initials();
    payload.subtitle = language + QStringLiteral(" \u00B7 ") + rawValue(level);
    payload.body = messages.constLast().text;
    if (messages.size() != 1)
        payload.hint = QString::number(messages.size()) + QStringLiteral(" new messages");
    payload.accentHex = bot.accent;
    payload.duration = std::chrono::duration<double>(m_options.timings.cardDuration).count();
    payload.createdAt = QDateTime::fromMSecsSinceEpoch(m_options.clock());
    notifications().show(payload);
}

void AppController::stop()
{
    if (m_stopped || !m_repository)
        return;
    m_stopped = true;
    if (m_hotKey)
        m_hotKey->teardown();
    m_nudgeTimer.stop();
    m_refreshTimer.stop();
    m_trayWait.stop();
    // The event loop may not turn again: work still waiting on it ends here, quietly. The update
    // check is abandoned; hiding the tooltip ends a lookup still waiting for the pointer to rest
    // (one asking the translator ends with the repository below); a sign-in waiting for the
    // browser ends as cancelled.
    m_stopper.stop();
    if (m_started) {
        SelectionTranslationCoordinator::instance()->clear();
        WordHoverCoordinator::instance()->hide();
    }
    if (GoogleSignIn *signIn = GoogleSignIn::existingInstance())
        signIn->stop();
    if (m_windowController)
        m_windowController->saveFrame();
    // Text typed in an open settings sheet is kept before the last write.
    SettingsView::saveAllBeforeQuit();
    // The event loop does not turn again: work still waiting for the service is ended here
    // (a reply on its way is given up; the user's message was saved when it was sent).
    m_repository->stop();
    if (m_repository->flush())
        return;
    m_unsavedAtStop = true;
    // The state file stays older than what the service may hold: the next start takes what changed
    // since that file's marks in before it uploads the file's.
    m_repository->endWithStateUnwritten();
    const std::optional<ChatRepository::SaveProblem> problem = m_repository->saveProblem();
    if (!problem) {
        qCWarning(lcShell, "Quitting without saving the last changes to %s", qUtf8Printable(AppPaths::stateURL()));
        return;
    }
    const QString since = problem->lastWritten > 0
                              ? QDateTime::fromMSecsSinceEpoch(problem->lastWritten).toString(Qt::ISODate)
                              : QStringLiteral("the start");
    const QString changes = problem->unsavedChanges == 1 ? QStringLiteral("1 change")
                                                         : QStringLiteral("%1 changes").arg(problem->unsavedChanges);
    QString account;
    if (m_repository->account()) {
        account = m_repository->serviceHoldsState()
                      ? QStringLiteral("; the account on the service holds them, except settings kept only on "
                                       "this computer")
                      : QStringLiteral("; the account on the service does not hold them either");
    }
    qCWarning(lcShell, "Quitting without saving: %s made since %s could not be written to %s (%s)%s",
              qUtf8Printable(changes), qUtf8Printable(since), qUtf8Printable(AppPaths::stateURL()),
              qUtf8Printable(problem->reason), qUtf8Printable(account));
}
