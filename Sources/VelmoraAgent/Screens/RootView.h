// The whole content of the main window: sign-in while nobody is signed in, onboarding until
// the profile is set up, then the messenger. It follows the repository's published state on
// the next turn of the event loop, replaces the screen only when its kind changes (so a
// synchronisation never wipes what is being typed) and hands the stored theme to the Theme.
#pragma once

#include "Screens/ScreenFactories.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class AppModel;
class ChatRepository;

class RootView : public QWidget {
    Q_OBJECT
public:
    enum class Kind { signIn, onboarding, main };

    RootView(ChatRepository &repository, AppModel &model, ScreenFactories factories = {},
             QWidget *parent = nullptr);
    ~RootView() override;

    // The screen the published state asks for.
    static Kind kindFor(const ChatRepository &repository);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QWidget *screen() const { return m_screen; }

private:
    void scheduleUpdate();
    void updateNow();
    void showKind(Kind kind);
    void retire(QWidget *screen);

    ChatRepository &m_repository;
    AppModel &m_model;
    ScreenFactories m_factories;
    Kind m_kind = Kind::signIn;
    QPointer<QWidget> m_screen;
    bool m_updatePending = false;
    QList<QPointer<QWidget>> m_retired; // screens that went, kept for a few seconds
};
