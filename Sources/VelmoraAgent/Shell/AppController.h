// Wires the program together and owns its long-lived pieces: the stores, the service client,
// the repository and the UI state (made at construction); the main window, the tray icon, the
// hot key, the timers and the start-up work (made by start()); stop() writes what is pending.
#pragma once

#include "AppQuitCoordinator.h"
#include "CommandRunner.h"
#include "Shell/ExitStatus.h"
#include "Models.h"
#include "Stopper.h"
#include "Timings.h"
#include "UiState/UrlOpener.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

class AppModel;
class ChatRepository;
class ChatWindowController;
class CredentialStore;
class FreeTranslator;
class GlobalHotKeyController;
class NotificationCoordinator;
class SessionStore;
class StateStore;
class StatusItemController;
class VerblyAPI;
class QWidget;

// The outside pieces; the defaults are the real ones.
struct AppControllerOptions {
    // The session token's keeper (the desktop's Secret Service by default).
    std::shared_ptr<CredentialStore> credentials;
    // The web translator of word glosses and selection translation (the built-in hosts).
    std::shared_ptr<FreeTranslator> translator;
    Timings timings;
    // Milliseconds since 1970.
    std::function<qint64()> clock;
    UrlOpener urlOpener;
    CommandRunner commandRunner;
    // Started by the login service (its unit), so quitting stops the unit.
    bool launchAgent = false;
    // The service's base address (AppIdentity::apiBaseURL() by default).
    std::optional<QUrl> serviceURL;
    // Whether a tray host shows the icon (asked again while a login start waits for one).
    std::function<bool()> trayAvailable;
    // Ends the event loop (QCoreApplication::quit by default).
    std::function<void()> quit;
    // Whether to grab the global hot key (tests of other things leave the key alone).
    bool hotKey = true;
};

class AppController : public QObject {
    Q_OBJECT
public:
    using Options = AppControllerOptions;

    explicit AppController(Options options = {}, QObject *parent = nullptr);
    ~AppController() override;

    // Called once, right after construction.
    void start(bool launchedAtLogin);
    // Called once on the way out (more calls do nothing): releases the hot key, stops the
    // timers, hides the overlays, saves the window frame and writes the state to disk.
    void stop();
    // Every activation of the program checks the account again.
    void didBecomeActive();

    // Shows the main window and the conversation that matters most; while the keyring could not be
    // read for the account of this run, asks it again (see ChatRepository::refresh()).
    void showAppWindowAndFocus(quint32 userTime = 0);
    // A click on a notification card.
    void openConversation(const QString &botId);
    // "Settings…" of the tray menu: the settings sheet, or only the window while signed out
    // or before the setup is done.
    void openSettings();
    // The one way to quit. The state is written once more first; when that fails, the user is
    // asked over the main window whether to quit all the same (the default keeps the program
    // open, and it keeps trying).
    void quitCompletely();
    // The question asked by quitCompletely() while it is open.
    [[nodiscard]] QWidget *quitQuestion() const;
    // Every end of the program goes through here (Quit anyway, a signal, the session's end):
    // when the state is not on disk and an account is signed in, what the service lacks is sent
    // first, for at most Timings::finalUploadLimit; then `end` runs. A second call while that
    // upload runs ends at once.
    void endProgram(std::function<void()> end);
    // True while endProgram() waits for the upload.
    [[nodiscard]] bool isEnding() const { return m_ending; }
    // The exit status that says the program ended with changes not on disk: a status of its own
    // (the login unit does not start the program again after it, but does after any other failure).
    static constexpr int unsavedExitStatus = VERBLY_UNSAVED_EXIT_STATUS;
    // The process's exit status: unsavedExitStatus when the program stopped with changes that
    // are not on disk and the user did not choose to quit anyway; else 0.
    [[nodiscard]] int exitStatus() const;

    [[nodiscard]] ChatRepository &repository() const { return *m_repository; }
    [[nodiscard]] AppModel &model() const { return *m_model; }
    [[nodiscard]] ChatWindowController *windowController() const { return m_windowController.get(); }
    [[nodiscard]] StatusItemController *statusItem() const { return m_statusItem.get(); }
    [[nodiscard]] GlobalHotKeyController *hotKey() const { return m_hotKey.get(); }
    // Created at the first card.
    NotificationCoordinator &notifications();
    [[nodiscard]] NotificationCoordinator *existingNotifications() const { return m_notifications.get(); }
    [[nodiscard]] const UrlOpener &urlOpener() const { return m_options.urlOpener; }
    [[nodiscard]] const Timings &timings() const { return m_options.timings; }
    [[nodiscard]] bool isStopped() const { return m_stopped; }

    // The handler of incoming messages: a card, unless the window is in front of the user.
    void notify(const BotProfile &bot, const QList<ChatMessage> &messages);

    // The sum of the unread counts of every contact.
    static int totalUnread(const StoredState &state);

signals:
    // The start-up decision about the first window has been made (at once, or after the
    // wait for a tray host).
    void firstWindowDecided(bool shown);

private:
    void followPublishedState();
    // The only place the word-translation switch of the state reaches the word tooltip; turning
    // it off hides a tooltip on screen.
    void applyWordSwitch();
    void decideFirstWindow();
    void askBeforeQuitting();
    static QCoro::Task<> startupWork(QPointer<AppController> self);
    static QCoro::Task<> checkForUpdate(QPointer<AppController> self);
    static QCoro::Task<> refreshTask(QPointer<AppController> self);
    static QCoro::Task<> nudgeTask(QPointer<AppController> self);
    static QCoro::Task<> sendThenEnd(QPointer<AppController> self, std::function<void()> end);

    Options m_options;
    std::unique_ptr<SessionStore> m_session;
    std::unique_ptr<StateStore> m_store;
    std::unique_ptr<VerblyAPI> m_api;
    std::unique_ptr<ChatRepository> m_repository;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<AppQuitCoordinator> m_quit;
    std::unique_ptr<NotificationCoordinator> m_notifications;
    std::unique_ptr<ChatWindowController> m_windowController;
    std::unique_ptr<StatusItemController> m_statusItem;
    std::unique_ptr<GlobalHotKeyController> m_hotKey;
    QTimer m_nudgeTimer;
    QTimer m_refreshTimer;
    QTimer m_trayWait;
    QElapsedTimer m_trayWaitClock;
    std::optional<int> m_lastUnread;
    bool m_started = false;
    bool m_stopped = false;
    QPointer<QWidget> m_quitQuestion;
    bool m_quitAnyway = false;
    bool m_ending = false;
    bool m_unsavedAtStop = false;
    // Stopped by stop(): ends the controller's own requests still on their way.
    Stopper m_stopper;
    // Start-up work on threads of their own, on their own copies; joined first.
    std::jthread m_icuWarmUp;
    std::jthread m_tlsWarmUp;
};
