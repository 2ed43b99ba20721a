// The nudge policy: the random waits and the decision whether a contact writes first.
#include "NudgePolicy.h"

#include <QSet>
#include <QTest>

#include <limits>
#include <random>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 minute = 60'000;
constexpr qint64 lowest = std::numeric_limits<qint64>::min();
constexpr qint64 highest = std::numeric_limits<qint64>::max();
const QString botId = u"bot-1"_s;

ChatMessage message(MessageRole role, qint64 createdAt, const QString &bot = botId) {
    ChatMessage m;
    m.botId = bot;
    m.role = role;
    m.text = u"hi"_s;
    m.createdAt = createdAt;
    return m;
}
ChatMessage user(qint64 at) {
    return message(MessageRole::user, at);
}
ChatMessage contact(qint64 at) {
    return message(MessageRole::assistant, at);
}

// A bit generator over 0...99 that hands out scripted values.
struct ScriptedBits {
    using result_type = quint32;
    QList<quint32> values;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 99; }
    result_type operator()() { return values.takeFirst(); }
};

} // namespace

Q_DECLARE_METATYPE(QList<ChatMessage>)

class NudgePolicyTest : public QObject {
    Q_OBJECT
private slots:
    void delaysAreWholeMinutesCoveringTheirRange() {
        std::mt19937 source(20240611);
        QSet<qint64> first, next;
        for (int i = 0; i < 20000; ++i) {
            const qint64 a = NudgePolicy::firstDelay(source);
            const qint64 b = NudgePolicy::nextDelay(source);
            QCOMPARE(a % minute, 0);
            QCOMPARE(b % minute, 0);
            QVERIFY(a >= 840'000 && a <= 1'920'000);
            QVERIFY(b >= 5'100'000 && b <= 9'900'000);
            first.insert(a / minute);
            next.insert(b / minute);
        }
        QCOMPARE(first.size(), 19);
        QCOMPARE(next.size(), 81);

        for (int i = 0; i < 1000; ++i) {
            const qint64 a = NudgePolicy::firstDelay();
            const qint64 b = NudgePolicy::nextDelay();
            QVERIFY(a % minute == 0 && a >= 840'000 && a <= 1'920'000);
            QVERIFY(b % minute == 0 && b >= 5'100'000 && b <= 9'900'000);
        }
    }

    void drawRejectsTheBiasedRemainder() {
        // 100 raw values over 19 minute values: the last 5 raw values would favour the low minutes
        // under a plain modulo; they are drawn again instead.
        ScriptedBits bits{{97, 95, 0}};
        QCOMPARE(NudgePolicy::firstDelay(bits), 14 * minute);
        QVERIFY(bits.values.isEmpty());
        bits.values = {94};
        QCOMPARE(NudgePolicy::firstDelay(bits), 32 * minute);
    }

    void shouldNudge_data() {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<qint64>("readMark"); // lowest: no read mark
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("expected");
        const qint64 now = 1'700'000'000'000;
        const qint64 read = now - 100 * minute;
        auto row = [](const char *name, const QList<ChatMessage> &m, qint64 mark, qint64 at, bool expected) {
            QTest::newRow(name) << m << mark << at << expected;
        };

        row("empty chat", {}, lowest, now, true);
        row("empty chat at any time", {}, lowest, lowest, true);

        // Nothing unread: 70 minutes after the newest message of either side.
        row("read, newest exactly 70 min old", {contact(read - 1), user(now - 4'200'000)}, read, now, true);
        row("read, newest 1 ms short", {contact(read - 1), user(now - 4'199'999)}, read, now, false);
        row("read, newest by the contact", {user(now - 5'000'000), contact(now - 60 * minute)},
            now - 59 * minute, now, false);
        row("newest is the largest time, not the last stored", {user(now - minute), user(now - 90 * minute)},
            lowest, now, false);
        row("other contacts' messages do not count",
            {user(now - 80 * minute), message(MessageRole::user, now, u"bot-2"_s)}, lowest, now, true);

        // One unread message: 105 minutes after the contact's newest message, the user's ignored.
        row("one unread exactly 105 min old", {contact(now - 6'300'000), user(now - minute)}, lowest, now,
            true);
        row("one unread 1 ms short", {contact(now - 6'299'999)}, lowest, now, false);
        row("one unread after a read one", {contact(now - 130 * minute), contact(now - 110 * minute)},
            now - 120 * minute, now, true);
        row("one unread, an older message stored later",
            {contact(now - 10 * minute), contact(now - 200 * minute)}, now - 20 * minute, now, false);

        // Two or more unread: never.
        row("two unread, days later",
            {contact(now - 3 * 24 * 60 * minute), contact(now - 2 * 24 * 60 * minute)}, lowest, now, false);

        // Any stored time, however odd, gives an answer without overflow.
        row("message dated after now", {user(now + minute)}, lowest, now, false);
        row("message at the earliest time", {user(lowest)}, lowest, now, true);
        row("unread at the earliest time", {contact(lowest + 1)}, lowest, now, true);
        row("now at the earliest time", {user(lowest)}, lowest, lowest, false);
        row("now at the latest time", {user(lowest)}, lowest, highest, true);
        row("message at the latest time", {user(highest)}, lowest, lowest, false);
        row("now near the earliest time", {user(lowest)}, lowest, lowest + 4'200'000, true);
    }
    void shouldNudge() {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(qint64, readMark);
        QFETCH(qint64, now);
        QFETCH(bool, expected);
        StoredState state;
        BotProfile bot;
        bot.id = botId;
        BotProfile other;
        other.id = u"bot-2"_s;
        state.bots = {other, bot};
        state.messages = messages;
        if (readMark != lowest)
            state.lastReadAt.insert(botId, readMark);
        QCOMPARE(NudgePolicy::shouldNudge(state, botId, now), expected);
    }

    void unknownOrInactiveContactNeverWrites() {
        StoredState state;
        BotProfile bot;
        bot.id = botId;
        bot.isEnabled = false;
        state.bots = {bot};
        QVERIFY(!NudgePolicy::shouldNudge(state, botId, 0));
        state.messages = {user(0)};
        QVERIFY(!NudgePolicy::shouldNudge(state, botId, highest));
        QVERIFY(!NudgePolicy::shouldNudge(state, u"missing"_s, highest));
        QVERIFY(!NudgePolicy::shouldNudge(state, u"BOT-1"_s, highest));
        state.bots[0].isEnabled = true;
        QVERIFY(NudgePolicy::shouldNudge(state, botId, highest));
    }
};

QTEST_GUILESS_MAIN(NudgePolicyTest)
#include "tst_nudgepolicy.moc"
