// The UI state that several screens share and that the shell drives from outside the views:
// the contact on screen, the sheet over the main window, the transient notice, the update on
// offer and the requests to focus the chat list's search field.
#pragma once

#include "UiState/MacUpdate.h"
#include "Timings.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class ChatRepository;

class AppModel : public QObject {
    Q_OBJECT
public:
    // The sheet over the main window: the contact editor (an existing contact, or a new one
    // when the id is absent) or the settings.
    struct Sheet {
        enum class Kind { contact, settings };
        Kind kind = Kind::settings;
        std::optional<QString> botId;

        static Sheet contact(std::optional<QString> botId) { return {Kind::contact, std::move(botId)}; }
        static Sheet settings() { return {Kind::settings, std::nullopt}; }
        // "contact-<id>", "contact-new" or "settings".
        [[nodiscard]] QString id() const;
        bool operator==(const Sheet &) const = default;
    };

    // The repository is not owned and must outlive the model. Every sentence the repository
    // raises becomes the notice.
    explicit AppModel(ChatRepository &repository, Timings timings = {}, QObject *parent = nullptr);

    [[nodiscard]] ChatRepository &repository() const { return m_repository; }

    [[nodiscard]] const std::optional<QString> &selectedBotId() const { return m_selectedBotId; }
    void setSelectedBotId(std::optional<QString> botId);

    [[nodiscard]] const std::optional<Sheet> &sheet() const { return m_sheet; }
    void setSheet(std::optional<Sheet> sheet);

    [[nodiscard]] const std::optional<QString> &notice() const { return m_notice; }
    // Shows the text as the notice at once; it goes away a fixed time after the last call.
    void show(const QString &text);
    // While the state cannot be saved, shows that as the notice again (the window has just been
    // shown, or the screen that shows notices has just come). A notice that takes its place
    // before its time is up hands back to it when its own time is up.
    void remindOfSaveProblem();

    [[nodiscard]] const std::optional<MacUpdate> &update() const { return m_update; }
    void setUpdate(std::optional<MacUpdate> update);

    // Every increment asks the chat list to focus its search field.
    [[nodiscard]] int searchFocusRequest() const { return m_searchFocusRequest; }
    void requestSearchFocus();

    // Keeps the selected contact while it exists; otherwise selects the contact of the newest
    // message, else the first active contact, else the first contact, else none.
    void focusMostRelevantChat();

signals:
    // Each is emitted when its value was assigned (selectedBotIdChanged also when a choice of
    // focusMostRelevantChat() kept the same value).
    void selectedBotIdChanged();
    void sheetChanged();
    void noticeChanged();
    void updateChanged();
    void searchFocusRequested();

private:
    ChatRepository &m_repository;
    std::optional<QString> m_selectedBotId;
    std::optional<Sheet> m_sheet;
    std::optional<QString> m_notice;
    std::optional<MacUpdate> m_update;
    int m_searchFocusRequest = 0;
    QTimer m_noticeTimer;
    // The save problem's notice was replaced before its time was up.
    bool m_saveNoticeOwed = false;
    bool m_noticeIsSaveProblem = false;
};
