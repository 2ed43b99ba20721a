// The "Conversations" card of the settings sheet: contacts writing first, notifications, open
// at login, the language words are translated into, and pointing at words. Every control
// writes at once.
#pragma once

#include "Models.h"

#include <QComboBox>
#include <QStringList>
#include <QWidget>

#include <optional>

class ChatRepository;
class SwitchRow;

// The translation-language picker. It tells when its list is open, so that the sheet never
// rebuilds the list under the user's pointer; what arrived meanwhile is shown once it closes.
class LanguagePicker : public QComboBox {
    Q_OBJECT
public:
    explicit LanguagePicker(QWidget *parent = nullptr);
    bool isPopupOpen() const { return m_popupOpen; }
    void showPopup() override;
    void hidePopup() override;

    // Shows the options and the selection; emits nothing. Postponed while the list is open.
    void present(const QStringList &options, const QString &selected);

private:
    void apply(const QStringList &options, const QString &selected);

    bool m_popupOpen = false;
    std::optional<QPair<QStringList, QString>> m_postponed;
};

class SettingsConversationsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsConversationsSection(ChatRepository *repository, QWidget *parent = nullptr);

    // Sets every control from the state (under signal blockers); asks again whether an
    // installer manages the start at login.
    void refresh(const StoredState &state);

    // The picker's options for the current translation language: the list itself when it
    // holds the language (by key), else the language followed by the list.
    static QStringList languageOptions(const QString &current);
    // The option that stands for the current language.
    static QString pickerValue(const QString &current);

    SwitchRow *startsConversationsRow() const { return m_starts; }
    SwitchRow *notificationsRow() const { return m_notifications; }
    SwitchRow *loginRow() const { return m_login; }
    LanguagePicker *languagePicker() const { return m_picker; }
    SwitchRow *wordsRow() const { return m_words; }
    bool opensAtLogin() const { return m_opensAtLogin; }

private:
    ChatRepository *m_repository;
    SwitchRow *m_starts;
    SwitchRow *m_notifications;
    SwitchRow *m_login;
    LanguagePicker *m_picker;
    SwitchRow *m_words;
    bool m_opensAtLogin = false;
};
