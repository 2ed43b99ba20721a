// Contacts writing first on a schedule, against the fake service with a fixed clock.
#include "NudgePolicy.h"
#include "RepositoryHarness.h"

#include <limits>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// The contact's own turn, started directly so that a contact can be typing.
struct ChatRepositoryTesting {
    // Calls respond with std::nullopt as the second argument, so the contact's turn starts with no
    // new user text and outside runScheduledNudges; the typing test uses it to have a contact busy
    // before a run begins.
    static void contactWritesFirst(ChatRepository &repository, const QString &botId) {
        repository.respond(botId, std::nullopt);
    }
};

namespace {

// Paths of the fake service; counting the requests made to them shows which account checks and
// replies a run made.
const QString replyPath = u"/v1/reply"_s;
const QString accountPath = u"/v1/account"_s;

// A fixed "now", far from the real clock; messages of the tests are dated relative to it.
constexpr qint64 now = 1'900'000'000'000;
// One minute in milliseconds, the unit of now and of every scheduled time; within() also requires
// offsets to be whole minutes.
constexpr qint64 minute = 60'000;

// Contacts are enabled unless told otherwise; a disabled contact keeps its schedule entry but gets
// no new time.
BotProfile contact(const QString &id, bool enabled = true) {
    BotProfile bot;
    bot.id = id;
    bot.displayName = u"Contact "_s + id;
    bot.targetLanguage = u"Spanish"_s;
    bot.isEnabled = enabled;
    return bot;
}

// An assistant-role message from the provider, which writers() counts as the contact having
// written; the policy test stacks two of these as unread messages.
ChatMessage fromContact(const QString &botId, qint64 createdAt) {
    ChatMessage m;
    m.botId = botId;
    m.role = MessageRole::assistant;
    m.text = u"¿Sigues ahí?"_s;
    m.createdAt = createdAt;
    m.source = MessageSource::provider;
    return m;
}

// Turns on both conditions a run needs: finished setup and the user's permission for contacts to
// start conversations. Tests switch one off to see the run do nothing, and the schedule map is
// copied in as given, stale entries included.
StoredState allowed(const QList<BotProfile> &bots, const QMap<QString, qint64> &schedule = {}) {
    StoredState s;
    s.profile.displayName = u"Ana"_s;
    s.profile.setupCompleted = true;
    s.botsCanStartConversations = true;
    s.bots = bots;
    s.nextNudgeAt = schedule;
    return s;
}

// Puts the same account on the fake service and in the session, so the account check a run makes
// returns what the session already holds. With the default limit of 20, a used count of 13 leaves
// room for two nudges.
void useAccount(RepositoryHarness &h, qint64 repliesToday, qint64 dailyLimit = 20) {
    const Account account{RepositoryHarness::email, u"Ana"_s, repliesToday, dailyLimit};
    h.service.setAccount(account);
    h.session->update(account);
}

// Runs the scheduler at the given time, the fixed now by default, waits for the task and returns
// whether it succeeded.
bool run(RepositoryHarness &h, qint64 at = now) {
    return awaitTask(h.repository->runScheduledNudges(at)).succeeded();
}

// Both bounds are inclusive; value is an offset from now, so the modulo check means the new time
// lies a whole number of minutes after now.
bool within(qint64 value, qint64 from, qint64 to) {
    return value >= from && value <= to && value % minute == 0;
}

// Contacts with a message of their own in the conversation, in order.
QStringList writers(const StoredState &s) {
    // The order follows the stored messages, so contacts that write in turn show up in that order;
    // user messages are skipped.
    QStringList ids;
    for (const ChatMessage &m : s.messages) {
        if (m.role == MessageRole::assistant)
            ids.append(m.botId);
    }
    return ids;
}

} // namespace

class NudgesTest : public QObject {
    Q_OBJECT

private slots:
    void nothingHappensUnlessBothSwitchesAllowIt_data() {
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("setUp");
        QTest::newRow("setting off") << false << true;
        QTest::newRow("onboarding not done") << true << false;
    }
    // Both rows keep a due entry and one for a contact that no longer exists. The unchanged state
    // proves that a blocked run neither prunes, reschedules, publishes nor calls the service.
    void nothingHappensUnlessBothSwitchesAllowIt() {
        QFETCH(bool, switchOn);
        QFETCH(bool, setUp);
        StoredState s = allowed({contact(u"a"_s), contact(u"b"_s)}, {{u"a"_s, now - 1}, {u"gone"_s, 1}});
        s.botsCanStartConversations = switchOn;
        s.profile.setupCompleted = setUp;
        RepositoryHarness h(s);

        QVERIFY(run(h));
        QCOMPARE(h.repository->state(), s);
        QCOMPARE(h.publications, 0);
        QVERIFY(h.service.requests().isEmpty());
    }

    // Contacts a and b have no entry yet, so they get a first time 14 to 32 minutes out instead of
    // writing at once.
    void firstRunGivesEveryActiveContactAFirstTime() {
        const QMap<QString, qint64> frozen{{u"off"_s, now - 5}};
        RepositoryHarness h(allowed({contact(u"a"_s), contact(u"b"_s), contact(u"off"_s, false)}, frozen));

        QVERIFY(run(h));
        const QMap<QString, qint64> schedule = h.repository->state().nextNudgeAt;
        // The disabled contact keeps its entry: it is disabled, not gone, so it is not pruned.
        QCOMPARE(schedule.keys(), (QStringList{u"a"_s, u"b"_s, u"off"_s}));
        QVERIFY(within(schedule[u"a"_s] - now, 14 * minute, 32 * minute));
        QVERIFY(within(schedule[u"b"_s] - now, 14 * minute, 32 * minute));
        QCOMPARE(schedule[u"off"_s], now - 5); // an inactive contact's time is frozen
        // The whole run publishes state once, though two entries were added.
        QCOMPARE(h.publications, 1);
        QVERIFY(h.service.requests().isEmpty());
        // flush writes the state to the store, so the loaded file must carry the same times.
        h.repository->flush();
        QCOMPARE(h.store->load().nextNudgeAt, schedule);
    }

    void aContactNotYetDueIsLeftAlone() {
        // A contact is due only when its time is at most the run's time: one millisecond later
        // skips it, while an entry equal to now counts as due.
        const StoredState s = allowed({contact(u"a"_s)}, {{u"a"_s, now + 1}});
        RepositoryHarness h(s);
        QVERIFY(run(h));
        QCOMPARE(h.repository->state(), s);
        QCOMPARE(h.publications, 0);
        QVERIFY(h.service.requests().isEmpty());
    }

    // Pruning happens even on a run where nobody is due and the service is never called.
    void entriesOfContactsThatAreGoneArePruned() {
        RepositoryHarness h(allowed({contact(u"a"_s)}, {{u"a"_s, now + 1}, {u"gone"_s, now - 1}}));
        QVERIFY(run(h));
        QCOMPARE(h.repository->state().nextNudgeAt, (QMap<QString, qint64>{{u"a"_s, now + 1}}));
        QVERIFY(h.service.requests().isEmpty());
    }

    void aDueContactWritesFirst() {
        RepositoryHarness h(allowed({contact(u"a"_s)}, {{u"a"_s, now}}));
        useAccount(h, 0);

        QVERIFY(run(h));
        // After writing, the next time is 85 to 165 minutes out, a much longer gap than the first
        // time's 14 to 32.
        QVERIFY(within(h.repository->state().nextNudgeAt[u"a"_s] - now, 85 * minute, 165 * minute));
        QCOMPARE(writers(h.repository->state()), QStringList{u"a"_s});
        // The conversation was empty, so the contact's message is the first one stored.
        QCOMPARE(h.repository->state().messages[0].text, u"Hola, ¿qué tal?"_s);
        // Nothing is left typing once the run's task has finished.
        QVERIFY(h.repository->typing().isEmpty());

        // The account was checked before the contact's turn.
        const QList<TestHttpServer::Request> requests = h.service.requests();
        QStringList paths;
        for (const TestHttpServer::Request &r : requests) {
            // State requests are left out, so only the account check and the reply are compared,
            // in the order they arrived.
            if (r.path != u"/v1/state"_s)
                paths.append(QString::fromLatin1(r.method) + u' ' + r.path);
        }
        QCOMPARE(paths, (QStringList{u"GET /v1/account"_s, u"POST /v1/reply"_s}));
    }

    // A due contact that may not write still gets its next time, and the run asks nothing.
    void aDueContactThatMayNotWriteGetsItsNextTime_data() {
        QTest::addColumn<bool>("typing");
        QTest::newRow("typing") << true;
        QTest::newRow("refused by the policy") << false;
    }
    void aDueContactThatMayNotWriteGetsItsNextTime() {
        QFETCH(bool, typing);
        // A time one minute ago makes the contact due.
        StoredState s = allowed({contact(u"a"_s)}, {{u"a"_s, now - minute}});
        if (!typing) // two unread messages of its own: the policy says no
            s.messages = {fromContact(u"a"_s, now - 300 * minute), fromContact(u"a"_s, now - 200 * minute)};
        RepositoryHarness h(s);
        useAccount(h, 0);
        if (typing) {
            // Holding the reply back 300 ms keeps the contact typing when the run starts.
            h.service.delayNext("POST", replyPath, 300ms);
            ChatRepositoryTesting::contactWritesFirst(*h.repository, u"a"_s);
            QVERIFY(h.repository->typing().contains(u"a"_s));
        }

        QVERIFY(run(h));
        QVERIFY(within(h.repository->state().nextNudgeAt[u"a"_s] - now, 85 * minute, 165 * minute));
        // No account check is made, because no due contact may write.
        QVERIFY(h.service.requests("GET", accountPath).isEmpty());
        // QTRY waits for the turn started by hand to end; in the typing row, the one reply request
        // is that turn, not a nudge.
        QTRY_VERIFY(h.repository->typing().isEmpty());
        QCOMPARE(h.service.requests("POST", replyPath).size(), typing ? 1 : 0);
    }

    // Nudges leave five replies of the day's allowance for the user's own conversations.
    void theAllowanceLessTheReserveLimitsTheNudges_data() {
        QTest::addColumn<qint64>("repliesToday");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("14 of 20 used") << qint64(14) << QStringList{u"a"_s};
        QTest::newRow("13 of 20 used") << qint64(13) << QStringList{u"a"_s, u"b"_s};
        QTest::newRow("15 of 20 used") << qint64(15) << QStringList{};
        QTest::newRow("more than the limit used") << qint64(25) << QStringList{};
        // A count no service should send: the allowance is as large as it gets, without overflow.
        QTest::newRow("the lowest count") << std::numeric_limits<qint64>::min()
                                          << QStringList{u"a"_s, u"b"_s, u"c"_s};
    }
    // Three due contacts with a daily limit of 20 and a reserve of five: 14 used leaves 20 - 5 -
    // 14 = 1 nudge, 13 leaves 2 and 15 or more leaves none. The lowest count must allow all three
    // rather than wrap around.
    void theAllowanceLessTheReserveLimitsTheNudges() {
        QFETCH(qint64, repliesToday);
        QFETCH(QStringList, expected);
        RepositoryHarness h(allowed({contact(u"a"_s), contact(u"b"_s), contact(u"c"_s)},
                                    {{u"a"_s, now}, {u"b"_s, now}, {u"c"_s, now}}));
        useAccount(h, repliesToday);

        QVERIFY(run(h));
        // One account check per run, however many contacts are due.
        QCOMPARE(h.service.requests("GET", accountPath).size(), 1);
        QCOMPARE(h.service.requests("POST", replyPath).size(), expected.size());
        QCOMPARE(writers(h.repository->state()), expected);
        // Every due contact has its next time, also those that did not write.
        for (const QString &id : {u"a"_s, u"b"_s, u"c"_s})
            QVERIFY(within(h.repository->state().nextNudgeAt[id] - now, 85 * minute, 165 * minute));
    }

    // With 13 of 20 used, two of the three due contacts may write, and c is left out.
    void dueContactsWriteOneAfterAnother() {
        RepositoryHarness h(allowed({contact(u"a"_s), contact(u"b"_s), contact(u"c"_s)},
                                    {{u"a"_s, now}, {u"b"_s, now}, {u"c"_s, now}}));
        useAccount(h, 13);
        // Only the first reply is delayed, by 250 ms; the check below allows 240 ms, a little
        // under that delay.
        h.service.delayNext("POST", replyPath, 250ms);

        QVERIFY(run(h));
        const QList<TestHttpServer::Request> replies = h.service.requests("POST", replyPath);
        QCOMPARE(replies.size(), 2);
        // The second request waited for the first answer.
        QVERIFY(replies[1].arrivedAt - replies[0].arrivedAt >= 240ms);
        QCOMPARE(writers(h.repository->state()), (QStringList{u"a"_s, u"b"_s}));
    }

    // Without a session no contact writes, but the schedule has moved on all the same.
    void noSessionSendsNothingButKeepsTheAdvancedSchedule_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("account check meets 401") << true;
        QTest::newRow("signed out") << false;
    }
    void noSessionSendsNothingButKeepsTheAdvancedSchedule() {
        QFETCH(bool, signedIn);
        RepositoryHarness h(allowed({contact(u"a"_s)}, {{u"a"_s, now}}), signedIn);
        // Expiring the session makes the account check answer 401, so both rows end with no
        // session.
        if (signedIn)
            h.service.expireSessions(RepositoryHarness::email);

        QVERIFY(run(h));
        QVERIFY(h.service.requests("POST", replyPath).isEmpty());
        QVERIFY(writers(h.repository->state()).isEmpty());
        // The session is cleared in both rows, the 401 row included.
        QVERIFY(!h.repository->account());
        QCOMPARE(h.service.requests("GET", accountPath).size(), signedIn ? 1 : 0);
        QVERIFY(within(h.repository->state().nextNudgeAt[u"a"_s] - now, 85 * minute, 165 * minute));
        // The advanced schedule is written to the store, not kept only in memory.
        h.repository->flush();
        QCOMPARE(h.store->load().nextNudgeAt, h.repository->state().nextNudgeAt);
    }

    void anOverlappingRunDoesNotNudgeTheSameContactAgain() {
        RepositoryHarness h(allowed({contact(u"a"_s)}, {{u"a"_s, now}}));
        useAccount(h, 0);
        // The first run's account check is held back 200 ms, so a second run starts and ends while
        // the first is still waiting.
        h.service.delayNext("GET", accountPath, 200ms);
        // This task is kept but never awaited; the QTRY checks below wait for its reply and its
        // typing turn instead.
        auto first = h.repository->runScheduledNudges(now);
        // The second run, a minute later, must succeed on its own.
        QVERIFY(run(h, now + minute));
        QTRY_COMPARE(h.service.requests("POST", replyPath).size(), 1);
        QTRY_VERIFY(h.repository->typing().isEmpty());
        QCOMPARE(writers(h.repository->state()), QStringList{u"a"_s});
        // Across both runs there is one account check and one reply, so the second run sent
        // nothing for the same contact.
        QCOMPARE(h.service.requests("GET", accountPath).size(), 1);
    }
};

QTEST_GUILESS_MAIN(NudgesTest)
#include "tst_nudges.moc"
