// The screen while nobody is signed in: the product, "Continue with Google", the line of a
// returning user, the failure sentence of the last attempt and, behind "Reviewer access", a
// sheet for an access code. A successful sign-in publishes the account and the root view
// replaces this screen; the sign-in task then finds it gone and stops.
#pragma once

#include "Screens/ScreenFactories.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <optional>

class Announcer;
class AppModel;
class ChatRepository;
class PlainButton;
class PrimaryButton;
#include <QDialog>
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
#include "Theme/UpdateBanner.h"

class SignInView : public QWidget {
    Q_OBJECT
public:
    SignInView(ChatRepository &repository, AppModel &model, ScreenFactories factories = {},
               QWidget *parent = nullptr);
    ~SignInView() override;

    // The sentence shown for the failure that ended a sign-in; none for a cancelled one.
    static std::optional<QString> problemFor(std::exception_ptr failure);

    // The line above the button for a returning user: the session that ended, or the keyring that
    // keeps it and cannot be read; empty without one.
    static QString returningSentence(const ChatRepository &repository);
    [[nodiscard]] bool isBusy() const { return m_busy; }
    [[nodiscard]] bool isWaitingForBrowser() const { return m_waitingForBrowser; }
    [[nodiscard]] std::optional<QString> problem() const { return m_problem; }
    [[nodiscard]] QString reviewCode() const { return m_reviewCode; }

    PrimaryButton *googleButton() const { return m_google; }
    PlainButton *reviewerButton() const { return m_reviewer; }
    PlainButton *waitingCancelButton() const { return m_waitingCancel; }
    QWidget *waitingRow() const { return m_waitingRow; }
    QLabel *problemLabel() const { return m_problemLabel; }
    QLabel *returningLabel() const { return m_returningLabel; }
    QWidget *bannerRow() const { return m_bannerRow; }
    UpdateBanner *banner() const { return m_banner; }
    QScrollArea *scrollArea() const { return m_scroll; }

    // The reviewer access sheet while it is open.
    QDialog *reviewSheet() const { return m_sheet; }
    QLineEdit *reviewCodeField() const;
    PrimaryButton *reviewSignInButton() const;

    // "Reviewer access": opens the sheet with the code typed before.
    void openReviewSheet();
    // "Continue with Google" (also Return while it is enabled).
    void continueWithGoogle();

private:
    void submitReviewCode();
    void signIn(std::optional<QString> reviewCode);
    static QCoro::Task<> run(QPointer<SignInView> self, QPointer<ChatRepository> repository,
                             ScreenFactories::GoogleToken googleToken, std::optional<QString> reviewCode);
    void refresh();
    void refreshBanner();
    void refreshReturning();
    // Says the returning line, unless it was said already.
    void announceReturning();
    bool eventFilter(QObject *watched, QEvent *event) override;

    ChatRepository &m_repository;
    AppModel &m_model;
    ScreenFactories m_factories;

    bool m_busy = false;
    std::optional<QString> m_problem;
    QString m_reviewCode;
    bool m_waitingForBrowser = false;

    QScrollArea *m_scroll = nullptr;
    QWidget *m_bannerRow = nullptr;
    QVBoxLayout *m_bannerLayout = nullptr;
    QPointer<UpdateBanner> m_banner;
    QWidget *m_returningRow = nullptr;
    QLabel *m_returningLabel = nullptr;
    Announcer *m_announcer = nullptr;
    QString m_announced; // the returning line said last
    PrimaryButton *m_google = nullptr;
    QWidget *m_waitingRow = nullptr;
    PlainButton *m_waitingCancel = nullptr;
    QWidget *m_problemRow = nullptr;
    QLabel *m_problemLabel = nullptr;
    PlainButton *m_reviewer = nullptr;
    QPointer<QDialog> m_sheet;
};
