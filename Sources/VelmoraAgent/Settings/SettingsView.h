// The settings sheet: a fixed 600 × 640 window-modal dialog over the main window with the
// "Conversations", "Contacts", "Languages to practice", "You" and (while signed in) "Account"
// cards.
//
// Switches and pickers write at once. The typed name, interests and about text are loaded once
// when the sheet opens and written when it goes away, however it goes (Done, Return, Escape,
// the window's close button, the contact editor taking its place, a quit): only the fields
// the user changed, in one profile change, so a profile change synchronised from another
// computer meanwhile is kept.
//
// The sheet follows the repository's state and account in place: a change marks it dirty and
// one refresh follows on the next turn of the event loop; rows are kept by contact id and
// language key, and controls are set under signal blockers. The sheet is closed by setting
// the model's sheet to none; it closes itself when the model's sheet changes away from it.
#pragma once

#include "Models.h"
#include "Settings/SettingsViewParts.h"
#include "Theme/CoalescedRefresh.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AppModel;
class ChatRepository;
class PrimaryButton;
class QScrollArea;
class QVBoxLayout;
class SettingsAccountSection;
class SettingsContactsSection;
class SettingsConversationsSection;
class SettingsLanguagesSection;
class SettingsYouSection;
class ThemedLabel;

// The typed profile fields that differ from what the sheet loaded, normalised.
struct TypedProfileChanges {
    std::optional<QString> displayName;
    std::optional<QStringList> interests;
    std::optional<QString> about;

    [[nodiscard]] bool isEmpty() const { return !displayName && !interests && !about; }
    void applyTo(UserProfile &profile) const;
};

class SettingsView : public QDialog {
    Q_OBJECT
public:
    // Neither the repository nor the model is owned.
    SettingsView(ChatRepository *repository, AppModel *model, QWidget *parent = nullptr);
    ~SettingsView() override;

    // The message of the delete alert.
    static QString deleteWarning();
    static QString signOutMessage();
    static QString deletionFailedNotice();

    // What was typed, as a change of the profile (empty when nothing differs from the loaded
    // values).
    [[nodiscard]] TypedProfileChanges typedChanges() const;
    // Writes the typed changes in one profile change; nothing when there are none, or when the
    // account signed in at opening is gone.
    void saveTyped();

    // The one way out: saves the typed fields unless the sheet's own sign-out or deletion has
    // made that wrong. Runs once; later calls do nothing.
    void goAway();
    // For a quit with the sheet open: call before the state's final flush.
    void saveBeforeQuit() { goAway(); }
    // The same for every settings sheet that exists.
    static void saveAllBeforeQuit();
    // Writes what is typed in every open sheet now, which stays open: before a quit decides
    // whether everything is on disk.
    static void saveAllTyped();

    // The sections and controls (tests, focus handling).
    PrimaryButton *doneButton() const { return m_done; }
    QScrollArea *scrollArea() const { return m_scroll; }
    SettingsConversationsSection *conversations() const { return m_conversations; }
    SettingsContactsSection *contacts() const { return m_contacts; }
    SettingsLanguagesSection *languages() const { return m_languages; }
    SettingsYouSection *you() const { return m_you; }
    // Null while no account is signed in.
    SettingsAccountSection *account() const;
    SettingsSection *accountSection() const { return m_accountSection.data(); }
    bool isDeleting() const { return m_deleting; }
    // How many refreshes have run (coalescing is visible in tests).
    int refreshCount() const { return m_refreshes; }

    // The three alerts.
    void askSignOut();
    void askDelete();
    void askRemove(const QString &language);

    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Tab and Shift+Tab go through the controls in the order they are read.
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct DeletionCarry;
    static QCoro::Task<> runDeletion(QPointer<SettingsView> view, QPointer<ChatRepository> repository,
                                     QPointer<AppModel> model, std::shared_ptr<DeletionCarry> carry);
    static QCoro::Task<> runSignOut(QPointer<ChatRepository> repository);
    static void write(ChatRepository &repository, const TypedProfileChanges &changes,
                      const std::optional<QString> &openingEmail);

    void markDirty();
    void refresh();
    void onSheetChanged();
    void openContact(const std::optional<QString> &botId);
    void signOut();
    void startDeletion();
    void deletionEnded(bool succeeded);
    bool accountStillOpen() const;

    QPointer<ChatRepository> m_repository;
    QPointer<AppModel> m_model;
    PrimaryButton *m_done;
    QScrollArea *m_scroll;
    QVBoxLayout *m_content;
    SettingsConversationsSection *m_conversations;
    SettingsContactsSection *m_contacts;
    SettingsLanguagesSection *m_languages;
    SettingsYouSection *m_you;
    QPointer<SettingsSection> m_accountSection;
    SettingsAccountSection *m_account = nullptr;

    // The typed fields as loaded at opening.
    QString m_loadedName;
    QString m_loadedInterests;
    QString m_loadedAbout;
    // The account signed in when the sheet opened.
    std::optional<QString> m_openingEmail;

    CoalescedRefresh m_refresher{this, [this] { refresh(); }};
    int m_refreshes = 0;
    bool m_closing = false;
    bool m_wentAway = false;
    bool m_signOutStarted = false;
    bool m_deleting = false;
    bool m_deleted = false;
    std::shared_ptr<DeletionCarry> m_carry;
};
