// Synchronisation hot paths on a state of 100,000 messages: the upload payload with its
// fingerprint, and the merge of a downloaded state into the local one.
#include "StatePayload.h"
#include "Sync.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextStream>

#include <algorithm>
#include <ctime>
#include <functional>

namespace {

StoredState generatedState(int messageCount, int contactCount) {
    QRandomGenerator random(42);
    StoredState state;
    state.profile.displayName = QStringLiteral("Ana");
    state.profile.setupCompleted = true;
    for (int c = 0; c < contactCount; ++c) {
        BotProfile bot;
        bot.displayName = QStringLiteral("Contact %1").arg(c);
        bot.targetLanguage = c % 2 ? QStringLiteral("Spanish") : QStringLiteral("Japanese");
        bot.topic = QStringLiteral("travel and food");
        bot.personality = QStringLiteral("warm, curious");
        bot.styleNote = QStringLiteral("short lines, lots of questions");
        for (int m = 0; m < 20; ++m)
            bot.memories.append(QStringLiteral("The user mentioned fact number %1 about their life").arg(m));
        state.bots.append(bot);
        state.lastReadAt.insert(bot.id, 1700000000000 + c);
        state.nextNudgeAt.insert(bot.id, 1700000900000 + c);
    }
    qint64 time = 1700000000000;
    state.messages.reserve(messageCount);
    for (int i = 0; i < messageCount; ++i) {
        ChatMessage message;
        message.botId = state.bots[i % contactCount].id;
        message.role = i % 2 ? MessageRole::assistant : MessageRole::user;
        message.source = i % 2 ? MessageSource::provider : MessageSource::user;
        message.text = QStringLiteral("¿Qué tal tu día? Hoy fui al mercado y compré fruta fresca %1.").arg(i);
        if (i % 2) {
            message.words = {{QStringLiteral("día"), QStringLiteral("day")},
                             {QStringLiteral("mercado"), QStringLiteral("market")},
                             {QStringLiteral("fruta"), QStringLiteral("fruit")}};
        }
        time += qint64(random.bounded(1, 60000));
        message.createdAt = time;
        state.messages.append(message);
    }
    return state;
}

// The calling thread's CPU time of one run, best of several: other processes on a busy machine
// inflate wall-clock times, not the work this thread does.
double bestMillis(int runs, const std::function<void()> &work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        work();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        best = std::min(best,
                        double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int count = 100000;
    const StoredState local = generatedState(count, 12);

    qsizetype bytes = 0;
    const double payload = bestMillis(9, [&] { bytes = accountPayload(local).bytes.size(); });
    out << QStringLiteral("sync: account payload + fingerprint, %1 messages (%2 MB): %3 ms\n")
               .arg(count)
               .arg(double(bytes) / 1e6, 0, 'f', 1)
               .arg(payload, 0, 'f', 1);

    // The same on a worker thread: what the GUI thread spends is handing the state over and
    // taking the result back; the encoding itself runs elsewhere.
    double wall = 0;
    const double handOver = bestMillis(9, [&] {
        QElapsedTimer timer;
        timer.start();
        bytes = QCoro::waitFor(accountPayloadInBackground(local)).bytes.size();
        wall = double(timer.nsecsElapsed()) / 1e6;
    });
    out << QStringLiteral(
               "sync: account payload + fingerprint in the background, %1 messages: GUI thread %2 ms, "
               "wall %3 ms\n")
               .arg(count)
               .arg(handOver, 0, 'f', 1)
               .arg(wall, 0, 'f', 1);

    // The server holds the same history with its last 1,000 messages replaced by other ones,
    // and this computer has 1,000 messages of its own that the server has not seen yet.
    StoredState remote = forAccount(local);
    for (int i = count - 1000; i < count; ++i)
        remote.messages[i].id = newID();
    const QSet<QString> synced = contactIds(remote);
    qsizetype merged = 0;
    const double merge = bestMillis(9, [&] { merged = adopting(local, remote, synced).messages.size(); });
    out << QStringLiteral("sync: merge of a downloaded state, %1 local and %2 server messages -> %3: %4 ms\n")
               .arg(count)
               .arg(remote.messages.size())
               .arg(merged)
               .arg(merge, 0, 'f', 1);

    const double download =
        bestMillis(9, [&] { merged = adopting(local, forAccount(remote), synced).messages.size(); });
    out << QStringLiteral("sync: reduce + merge of a downloaded state, %1 messages: %2 ms\n")
               .arg(count)
               .arg(download, 0, 'f', 1);

    // What every upload and download records beside the marks, on the GUI thread: a fingerprint of
    // each contact, of the profile and of each conversation.
    qsizetype conversations = 0;
    const double fingerprints =
        bestMillis(9, [&] { conversations = sharedFingerprints(local).conversations->size(); });
    out << QStringLiteral("sync: shared fingerprints, %1 messages in %2 conversations: %3 ms\n")
               .arg(count)
               .arg(conversations)
               .arg(fingerprints, 0, 'f', 1);

    // The merge where the state both sides last shared is known, as after every synchronisation.
    const SharedFingerprints shared = sharedFingerprints(remote);
    const double knownMerge =
        bestMillis(9, [&] { merged = adopting(local, remote, synced, shared).messages.size(); });
    out << QStringLiteral("sync: merge of a downloaded state with the shared state known, %1 messages: %2 ms\n")
               .arg(count)
               .arg(knownMerge, 0, 'f', 1);
    return 0;
}
