// The screen of one contact's chat: the header, the message list (or a hint while there are no
// messages) and the composer, which turns into the listening bar while the user dictates. While
// it is shown it keeps the conversation open and read; it follows the repository's state and
// typing and its dictation in place, coalescing every change into one refresh on the next
// event-loop turn. Each message of the contact that arrives while the conversation is open is
// told to a screen reader as "<contact>: <text>", wherever the focus is.
#pragma once

#include "Conversation/ListeningBar.h"
#include "Conversation/TextSettingsPanel.h"
#include "Dictation/Dictation.h"
#include "Models.h"
#include "Timings.h"
#include "Theme/CoalescedRefresh.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class Announcer;
class AppModel;
class ChatRepository;
class ComposerTextView;
class ConversationHeader;
class IconButton;
class MessageListView;
class QLabel;
class QStackedWidget;

class ConversationView : public QWidget {
    Q_OBJECT
public:
    // Where the screen's dictation comes from, and what the computer can recognise.
    struct Speech {
        std::function<std::unique_ptr<Dictation>()> make;
        Dictation::Environment environment;
        // Called once after the screen is first painted: makes dictation ready (loads the
        // dictation module); the dictation tells when it becomes available.
        std::function<void()> prepare;
        // The microphone and the installed recognizer models.
        static Speech system();
    };

    // The repository and the model are not owned and must outlive the screen.
    ConversationView(ChatRepository *repository, AppModel *model, QString botId, QWidget *parent = nullptr,
                     Speech speech = Speech::system(), Timings timings = {});
    ~ConversationView() override;

    [[nodiscard]] const QString &botId() const { return m_botId; }

    // Sends the typed text unless it is blank, then empties the field.
    void send();

    // The language a contact's chat is in: its current language, else the translation language.
    static QString chatLanguage(const BotProfile &bot, const StoredState &state);
    // The hint of an empty conversation.
    static QString emptyHint(const BotProfile &bot);
    // The composer's name for a screen reader: whose chat the typed text goes to.
    static QString composerName(const BotProfile &bot);

    // Parts and values, for tests and benchmarks.
    [[nodiscard]] ConversationHeader *header() const { return m_header; }
    [[nodiscard]] MessageListView *messageList() const { return m_list; }
    [[nodiscard]] QLabel *hintLabel() const { return m_hint; }
    [[nodiscard]] QWidget *content() const { return m_content; }
    [[nodiscard]] ComposerTextView *composer() const { return m_field; }
    [[nodiscard]] QWidget *composerRow() const { return m_composerRow; }
    [[nodiscard]] IconButton *microphoneButton() const { return m_microphone; }
    [[nodiscard]] IconButton *sendButton() const { return m_send; }
    [[nodiscard]] ListeningBar *listeningBar() const { return m_bar; }
    [[nodiscard]] TextSettingsPanel *textSettingsPanel() const { return m_panel; }
    [[nodiscard]] Dictation *dictation() const { return m_dictation; }
    // What tells a screen reader of the contact's new messages.
    [[nodiscard]] Announcer *announcer() const { return m_announcer; }
    [[nodiscard]] QString currentChatLanguage() const { return m_chatLanguage; }
    [[nodiscard]] QStringList dictationOptions() const { return m_options; }
    [[nodiscard]] QString chosenDictationLanguage() const { return m_chosen; }
    [[nodiscard]] QStringList anotherLanguageChoices() const { return m_menuLanguages; }
    [[nodiscard]] TextSettings look() const { return m_look; }
    [[nodiscard]] const std::optional<TextSettings> &textDraft() const { return m_textDraft; }
    [[nodiscard]] int focusRequest() const { return m_focusRequest; }
    [[nodiscard]] bool isRemoved() const { return m_removed; }
    [[nodiscard]] int refreshCount() const { return m_refreshCount; }
    // The message ids whose words were asked for, in order.
    [[nodiscard]] const QStringList &prefetched() const { return m_prefetched; }
    // Runs the pending refresh now.
    void refreshNow();
    // Opens the text settings pop-up under "Aa".
    void openTextSettings();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void markDirty();
    void refresh();
    void runRemoval();
    void textSettingsClosed();
    void startDictation();
    void chooseLanguage(const QString &language);
    void discardDictation();
    void sendDictation();
    void showListening(bool active);
    void announceArrivals(const BotProfile &bot, const StoredState &state);

    QPointer<ChatRepository> m_repository;
    QPointer<AppModel> m_model;
    QString m_botId;
    Speech m_speech;
    Timings m_timings;
    Dictation *m_dictation = nullptr;

    QWidget *m_content;
    ConversationHeader *m_header;
    QStackedWidget *m_body;
    QLabel *m_hint;
    MessageListView *m_list;
    QWidget *m_composerArea;
    QWidget *m_composerRow;
    ComposerTextView *m_field;
    IconButton *m_microphone;
    IconButton *m_send;
    QPointer<ListeningBar> m_bar;
    QPointer<TextSettingsPanel> m_panel;
    Announcer *m_announcer;
    // The id of the contact's newest message at the last refresh (empty when there was none);
    // nothing before the first refresh.
    std::optional<QString> m_newestSeen;

    int m_focusRequest = 0;
    std::optional<TextSettings> m_textDraft;
    CoalescedRefresh m_refresher{this, [this] { refresh(); }};
    bool m_shown = false;
    bool m_speechPrepared = false;
    bool m_removed = false;
    int m_refreshCount = 0;

    // What the last refresh showed, to tell which scroll it calls for.
    int m_lastCount = -1;
    bool m_lastTyping = false;
    std::optional<TextSettings> m_lastLook;

    QString m_chatLanguage;
    QStringList m_options;
    QString m_chosen;
    QStringList m_menuLanguages;
    TextSettings m_look;
    QStringList m_prefetched;
};
