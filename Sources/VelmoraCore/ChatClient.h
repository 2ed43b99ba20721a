// Turns one turn of a conversation into a contact's reply: assembles the request, spaces the
// requests, tries retryable failures again and reads the model's answer.
#pragma once

#include "Account.h"
#include "Models.h"
#include "Stopper.h"
#include "Timings.h"
#include "VerblyAPI.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <optional>

// A contact's parsed reply. language and level are only set for a contact set to any language.
struct BotReply {
    QString text;
    std::optional<QString> language;
    std::optional<CefrLevel> level;
    std::optional<QString> remember;

    friend bool operator==(const BotReply &, const BotReply &) = default;
};

// A reply that was given up because the client stopped or went away.
class ReplyCancelled : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "The reply was cancelled."; }
};

class ChatClient final : public QObject {
    Q_OBJECT
public:
    // The api must outlive the client, or be given up with stop() before it goes.
    explicit ChatClient(VerblyAPI *api, Timings timings = {}, QObject *parent = nullptr);
    ~ChatClient() override;

    // Lets go of the api and gives up every reply under way: a reply waiting for its turn or
    // its next try ends at once with ReplyCancelled, and so does one whose request fails
    // from now on (as it does when its owner aborts it). Nothing more is sent.
    void stop();
    [[nodiscard]] bool isStopped() const { return m_stopper.isStopped(); }

    struct Result {
        BotReply reply;
        std::optional<Account> account;
    };

    // One try of the message road. history is the conversation in stored order without the
    // message being answered; userMessage is that message's text, or none when the contact
    // writes first. Throws ProviderError, JsonError or ReplyCancelled.
    QCoro::Task<Result> reply(QString token, BotProfile bot, UserProfile profile, QList<ChatMessage> history,
                              std::optional<QString> userMessage);

    // The request turns: system prompt, at most 12 earlier messages, the closing instruction.
    static QList<PromptMessage> prompt(const BotProfile &bot, const UserProfile &profile,
                                       const QList<ChatMessage> &history,
                                       const std::optional<QString> &userMessage);
    // Reads the model's text; throws ProviderError(200, "Empty reply") when nothing is visible.
    static BotReply botReply(const QString &text, const BotProfile &bot, int maxLines);

    static constexpr int historyLimit = 12;
    static constexpr int maxRequests = 3;
    static constexpr double temperature = 0.6;

private:
    QCoro::Task<ReplyAnswer> complete(QString token, QList<PromptMessage> messages, int maxTokens);

    VerblyAPI *m_api;
    Timings m_timings;
    Stopper m_stopper;
    // Earliest start of the next reply request; every start reserves the following slot.
    std::chrono::steady_clock::time_point m_nextRequestAt = std::chrono::steady_clock::time_point::min();
};
