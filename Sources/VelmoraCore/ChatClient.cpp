/*
 * Asks the service for a bot's next chat turn and turns its text into a BotReply. prompt() builds
 * the turns: the system prompt, the latest messages of the history, then either a reply or a
 * proactive request. complete() paces requests against a shared next-slot time and retries
 * failures that allow it. stop() clears m_api and ends the stopper's sleeps, and every wait in
 * complete() checks for both afterwards and throws ReplyCancelled.
 */
#include "ChatClient.h"

#include "ModelJson.h"
#include "Prompts.h"
#include "ReplyParser.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

// The JSON text of a contact's earlier message: {"message":…} plus "language" when given.
std::optional<QString> earlierJson(const QString &message, const std::optional<QString> &language) {
    // Any writer failure gives nullopt, and the caller then falls back to the plain text.
    JsonWriter writer;
    bool ok = writer.StartObject() && writer.Key("message") && writer.String(message);
    if (ok && language)
        ok = writer.Key("language") && writer.String(*language);
    ok = ok && writer.EndObject();
    if (!ok)
        return std::nullopt;
    return QString::fromUtf8(writer.bytes());
}

} // namespace

ChatClient::ChatClient(VerblyAPI *api, Timings timings, QObject *parent)
    : QObject(parent), m_api(api), m_timings(std::move(timings)) {}

ChatClient::~ChatClient() {
    // Replies still waiting end now, while the client is whole.
    stop();
}

void ChatClient::stop() {
    // Cleared before the stopper wakes the sleepers, so each of them sees givenUp() as true when
    // it resumes.
    m_api = nullptr;
    m_stopper.stop();
}

QList<PromptMessage> ChatClient::prompt(const BotProfile &bot, const UserProfile &profile,
                                        const QList<ChatMessage> &history,
                                        const std::optional<QString> &userMessage) {
    QList<PromptMessage> turns;
    turns.append(PromptMessage(u"system"_s, Prompts::systemPrompt(bot, profile)));
    // With 30 messages and a limit of 20, the turns start at index 10; a shorter history is taken
    // whole.
    const qsizetype first = std::max<qsizetype>(0, history.size() - historyLimit);
    for (qsizetype i = first; i < history.size(); ++i) {
        const ChatMessage &message = history.at(i);
        if (message.role == MessageRole::user) {
            turns.append(PromptMessage(u"user"_s, message.text));
            continue;
        }
        std::optional<QString> language;
        // Only bots that take any language tag their earlier messages with a language.
        if (bot.isAnyLanguage())
            language = bot.language(message);
        turns.append(
            PromptMessage(u"assistant"_s, earlierJson(message.text, language).value_or(message.text)));
    }
    // Without a user message the bot is asked to speak first.
    if (userMessage)
        turns.append(PromptMessage(u"user"_s, Prompts::replyPrompt(bot, profile, *userMessage)));
    else
        turns.append(PromptMessage(u"user"_s, Prompts::proactivePrompt(bot, profile)));
    return turns;
}

BotReply ChatClient::botReply(const QString &text, const BotProfile &bot, int maxLines) {
    const std::optional<QString> visible = ReplyParser::parseReply(text, maxLines);
    // A reply with no visible text is reported as a ProviderError carrying 200.
    if (!visible)
        throw ProviderError(200, u"Empty reply"_s);
    BotReply reply{*visible, std::nullopt, std::nullopt, ReplyParser::field(text, u"remember"_s)};
    if (bot.isAnyLanguage()) {
        reply.language = ReplyParser::field(text, u"language"_s);
        if (const std::optional<QString> level = ReplyParser::field(text, u"level"_s))
            reply.level = cefrLevelFromRaw(level->left(2).toUpper());
    }
    return reply;
}

QCoro::Task<ChatClient::Result> ChatClient::reply(QString token, BotProfile bot, UserProfile profile,
                                                  QList<ChatMessage> history,
                                                  std::optional<QString> userMessage) {
    QList<PromptMessage> turns = prompt(bot, profile, history, userMessage);
    // The reply length set for the bot's current language decides both the token and the line
    // limits.
    const LanguageSettings settings = profile.settings(bot.currentLanguage());
    const ReplyAnswer answer =
        co_await complete(std::move(token), std::move(turns), maxTokens(settings.replyLength));
    Result result{botReply(answer.content, bot, maxLines(settings.replyLength)), answer.account};
    co_return result;
}

QCoro::Task<ReplyAnswer> ChatClient::complete(QString token, QList<PromptMessage> messages, int maxTokens) {
    // The client may be stopped or destroyed while this waits; both are checked after every wait,
    // before anything else is done. A stop ends the waits at once.
    QPointer<ChatClient> self(this);
    QPointer<Stopper> stopper(&m_stopper);
    auto givenUp = [&self] { return !self || !self->m_api; };
    for (int attempt = 1;; ++attempt) {
        std::optional<ProviderError> failure;
        try {
            // Reserve this request's start and the next one's slot before waiting, so that
            // turns arriving meanwhile line up behind it.
            const Clock::time_point now = Clock::now();
            // With pacing 1000 ms and the next slot 300 ms from now, this request waits 300 ms and
            // the following slot lies 1300 ms from now.
            const Clock::time_point start = std::max(m_nextRequestAt, now);
            m_nextRequestAt = start + m_timings.replyPacing;
            if (start > now)
                co_await sleepUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(start - now), stopper);
            if (givenUp())
                throw ReplyCancelled();
            ReplyAnswer answer = co_await m_api->reply(token, messages, maxTokens, temperature);
            co_return answer;
        } catch (const ProviderError &error) {
            failure = error;
        }
        // A request aborted by a stop is no failure of the service.
        if (givenUp())
            throw ReplyCancelled();
        if (attempt >= maxRequests || !failure->isRetryable())
            throw *failure;
        const auto &delays = m_timings.replyRetryDelays;
        // With delays {1 s, 2 s}, the waits after attempts 1, 2 and 3 are 1 s, 2 s and 2 s; an
        // empty list means no wait.
        const auto delay = delays.isEmpty() ? Timings::ms{0} : delays.value(attempt - 1, delays.last());
        co_await sleepUnlessStopped(delay, stopper);
        if (givenUp())
            throw ReplyCancelled();
    }
}
