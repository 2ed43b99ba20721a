#include "RootView.h"

#include "ChatRepository.h"
#include "Screens/MainView.h"
#include "Screens/OnboardingView.h"
#include "Screens/SignInView.h"
#include "UiState/AppModel.h"
#include "Theme/LabeledField.h"
#include "Theme/PrimaryButton.h"
#include "Theme/Theme.h"

#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

using namespace std::chrono_literals;

RootView::RootView(ChatRepository &repository, AppModel &model, ScreenFactories factories, QWidget *parent)
    : QWidget(parent), m_repository(repository), m_model(model),
      m_factories(factories.withDefaults(repository, model))
{
    setObjectName(QStringLiteral("RootView"));
    setMinimumSize(860, 600);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    connect(&repository, &ChatRepository::accountChanged, this, &RootView::scheduleUpdate);
    connect(&repository, &ChatRepository::stateChanged, this, &RootView::scheduleUpdate);

    Theme::instance()->setChoice(repository.state().theme);
    m_kind = kindFor(repository);
    showKind(m_kind);
}

RootView::~RootView()
{
    for (const QPointer<QWidget> &screen : std::as_const(m_retired))
        delete screen.data();
}

RootView::Kind RootView::kindFor(const ChatRepository &repository)
{
    if (!repository.account())
        return Kind::signIn;
    return repository.state().profile.setupCompleted ? Kind::main : Kind::onboarding;
}

void RootView::scheduleUpdate()
{
    // A screen may publish from inside its own click handler (onboarding's "Start chatting"):
    // the switch waits for the next turn, when that handler has returned.
    if (m_updatePending)
        return;
    m_updatePending = true;
    QMetaObject::invokeMethod(this, &RootView::updateNow, Qt::QueuedConnection);
}

void RootView::updateNow()
{
    m_updatePending = false;
    Theme::instance()->setChoice(m_repository.state().theme);
    const Kind kind = kindFor(m_repository);
    if (kind == m_kind && m_screen)
        return;
    m_kind = kind;
    showKind(kind);
}

void RootView::showKind(Kind kind)
{
    if (m_screen) {
        // A sheet belongs to the messenger; it does not come back with the next sign-in.
        if (qobject_cast<MainView *>(m_screen))
            m_model.setSheet(std::nullopt);
        m_screen->hide();
        layout()->removeWidget(m_screen);
        retire(m_screen);
    }
    QWidget *screen = nullptr;
    switch (kind) {
    case Kind::signIn:
        screen = new SignInView(m_repository, m_model, m_factories);
        break;
    case Kind::onboarding:
        screen = new OnboardingView(m_repository, m_model, m_factories);
        break;
    case Kind::main:
        screen = new MainView(m_repository, m_model, m_factories);
        break;
    }
    m_screen = screen;
    layout()->addWidget(screen);
    // Every arrival puts the keyboard on a control a screen reader can name: the first thing
    // to do on the new screen (the conversation's composer is built at once for that).
    QWidget *arrival = nullptr;
    if (auto *signIn = qobject_cast<SignInView *>(screen)) {
        arrival = signIn->googleButton();
    } else if (auto *onboarding = qobject_cast<OnboardingView *>(screen)) {
        arrival = onboarding->nameField()->lineEdit();
    } else if (auto *main = qobject_cast<MainView *>(screen)) {
        m_model.focusMostRelevantChat();
        main->refreshNow();
        arrival = main->arrivalFocus();
    }
    screen->show();
    if (arrival)
        arrival->setFocus(Qt::OtherFocusReason);
}

void RootView::retire(QWidget *screen)
{
    // A screen reader takes up the focus on the new screen a while after it moved (seen: well
    // over a second on a busy computer), and then compares it with the control it had: Orca
    // says nothing at all when that control is gone by then. Onboarding ends on its last field,
    // with nothing left to do, so it stays a few seconds, hidden, disabled and out of the
    // window, before it goes. The other screens go at once: the sign-in's task ends without
    // its screen, and the messenger's teardown belongs to the account that is leaving.
    if (!qobject_cast<OnboardingView *>(screen)) {
        screen->deleteLater();
        return;
    }
    screen->setEnabled(false);
    screen->setParent(nullptr);
    m_retired.removeAll(nullptr);
    m_retired.append(screen);
    QTimer::singleShot(5s, screen, &QObject::deleteLater);
}
