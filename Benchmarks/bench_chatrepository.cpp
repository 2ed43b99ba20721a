// GUI-thread time of the message road with a large state: `send` up to the moment its reply
// request is on its way, and storing a contact's reply (account, contact update, message,
// read mark, save hand-off, notification list).
#include "ChatClient.h"
#include "ChatRepository.h"
#include "MemoryCredentialStore.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "StateStore.h"
#include "TestHttpServer.h"
#include "VerblyAPI.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

using namespace Qt::StringLiterals;

struct ChatRepositoryTesting {
    static void storeReply(ChatRepository &repository, const QString &botId, const BotReply &reply,
                           const std::optional<Account> &account) {
        repository.storeReply(botId, *repository.state().bot(botId), reply, account);
    }
};

namespace {

constexpr int messageCount = 100'000;
constexpr int contactCount = 20;
constexpr int rounds = 30;

StoredState largeState() {
    StoredState state;
    for (int c = 0; c < contactCount; ++c) {
        BotProfile bot;
        bot.id = u"bot-%1"_s.arg(c);
        bot.displayName = u"Contact %1"_s.arg(c);
        bot.targetLanguage = u"Spanish"_s;
        bot.topic = u"travel"_s;
        bot.personality = u"curious"_s;
        bot.styleNote = u"short"_s;
        state.bots.append(bot);
    }
    state.messages.reserve(messageCount);
    const qint64 start = nowMillis() - qint64(messageCount) * 1000;
    for (int i = 0; i < messageCount; ++i) {
        ChatMessage m;
        m.botId = state.bots[i % contactCount].id;
        m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
        m.source = i % 2 ? MessageSource::provider : MessageSource::user;
        m.text = u"Message number %1 with a few words in it, like a real chat line."_s.arg(i);
        if (i % 2)
            m.words = {WordGloss{u"Message"_s, u"Mensaje"_s}, WordGloss{u"words"_s, u"palabras"_s}};
        m.createdAt = start + qint64(i) * 1000;
        state.messages.append(m);
    }
    for (const BotProfile &bot : state.bots)
        state.lastReadAt.insert(bot.id, start);
    return state;
}

struct Figures {
    QList<double> ms;
    void print(const char *what) {
        std::sort(ms.begin(), ms.end());
        std::printf("%s: median %.3f ms, max %.3f ms (%lld rounds, %d messages)\n", what, ms[ms.size() / 2],
                    ms.last(), qlonglong(ms.size()), messageCount);
    }
};

// The calling thread's processor time in milliseconds: unlike the wall clock, it leaves out the
// time other processes of a busy machine take from it.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString statePath = dir.filePath(u"state.json"_s);
    writeStateFile(statePath, largeState());

    TestHttpServer server;
    server.setRoute(
        "POST", u"/v1/reply"_s,
        TestHttpServer::Answer::json(
            200, R"({"content":"{\"message\":\"¡Claro!\"}","account":{"email":"ana@example.com"}})"));
    StateStore store(statePath);
    SessionStore session(dir.filePath(u"session.json"_s), std::make_shared<MemoryCredentialStore>());
    session.signedIn(VerblySession{u"tok"_s, Account{u"ana@example.com"_s, u"Ana"_s, 0, 1000}});
    Timings timings;
    timings.replyPacing = std::chrono::milliseconds(0);
    VerblyAPI api(server.url(), timings);
    ChatRepository repository(store, session, api, timings);
    // A notification handler makes the road collect the unread messages: the costly case.
    qsizetype announced = 0;
    repository.setOnIncoming(
        [&](const BotProfile &, const QList<ChatMessage> &unread) { announced += unread.size(); });
    if (repository.state().messages.size() != messageCount) {
        std::fprintf(stderr, "the state file did not load\n");
        return 1;
    }

    Figures send;
    Figures storeIdle;
    Figures storeBusy;
    Figures account;
    Figures accountCpu;
    QElapsedTimer clock;
    for (int round = 0; round < rounds; ++round) {
        const QString botId = u"bot-%1"_s.arg(round % contactCount);
        const qsizetype requestsBefore = server.requests().size();
        repository.flush();
        clock.start();
        repository.send(botId, u"¿Qué me recomiendas para cenar hoy?"_s);
        send.ms.append(double(clock.nsecsElapsed()) / 1e6);
        if (!server.waitForRequests(int(requestsBefore) + 1) ||
            !QTest::qWaitFor([&] { return repository.typing().isEmpty(); }, 10000)) {
            std::fprintf(stderr, "no reply\n");
            return 1;
        }

        BotReply reply;
        reply.text = u"Una tortilla, sin duda."_s;
        reply.remember = u"asks about dinner %1"_s.arg(round);
        // With the state file written: the usual case, replies come seconds apart.
        repository.flush();
        clock.start();
        ChatRepositoryTesting::storeReply(repository, botId, reply, std::nullopt);
        storeIdle.ms.append(double(clock.nsecsElapsed()) / 1e6);
        // Right after it, while the file is still being written.
        clock.start();
        ChatRepositoryTesting::storeReply(repository, botId, reply, std::nullopt);
        storeBusy.ms.append(double(clock.nsecsElapsed()) / 1e6);
        // The account that comes with every reply, kept by the session store.
        const double cpuBefore = threadCpuMs();
        clock.start();
        session.update(Account{u"ana@example.com"_s, u"Ana"_s, round + 1, 1000});
        account.ms.append(double(clock.nsecsElapsed()) / 1e6);
        accountCpu.ms.append(threadCpuMs() - cpuBefore);
        QCoreApplication::processEvents();
    }
    repository.flush();
    if (announced == 0)
        std::fprintf(stderr, "no reply was announced\n");
    send.print("send up to the reply request");
    storeIdle.print("storing a contact's reply (state file idle)");
    storeBusy.print("storing a contact's reply (previous save still being written)");
    // For comparison: the same small record written where the caller waits for it, as the
    // session file was written before its writes moved to the store's thread.
    Figures directWrite;
    Figures directWriteCpu;
    const QByteArray record = R"({"account":{"dailyLimit":1000,"email":"ana@example.com","name":"Ana",)"
                              R"("repliesToday":1},"owner":"ana@example.com","syncedAt":0})";
    for (int round = 0; round < rounds; ++round) {
        const double cpuBefore = threadCpuMs();
        clock.start();
        QSaveFile file(dir.filePath(u"direct-session.json"_s));
        if (file.open(QIODevice::WriteOnly) && file.write(record) == record.size())
            file.commit();
        directWrite.ms.append(double(clock.nsecsElapsed()) / 1e6);
        directWriteCpu.ms.append(threadCpuMs() - cpuBefore);
    }
    session.flush();
    account.print("session write on the GUI thread (the file is written and flushed on the store's thread)");
    directWrite.print("reference: the same record written and flushed on the calling thread");
    accountCpu.print("session write on the GUI thread, processor time of the thread");
    directWriteCpu.print("reference: the same record written on the calling thread, processor time of the thread");
    return 0;
}
