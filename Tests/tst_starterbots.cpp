// Starter contacts, the blank contact, the suggestion lists and the list texts behind the chips.
#include "StarterBots.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Splits a bar-joined literal into its pieces, so a long expected list stays readable in one
// string; a doubled or trailing bar would add an empty string to the list, so the literals have
// none.
QStringList list(const char16_t *joined) {
    return QString::fromUtf16(joined).split(u'|');
}

// What every fresh contact leaves at its defaults.
void verifyFreshContact(const BotProfile &bot) {
    // Only lower-case hex digits in the 8-4-4-4-12 grouping match, so an upper-case id or one in
    // braces fails; the static pattern is compiled once and shared by every call.
    static const QRegularExpression uuid(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s);
    // The id itself is the failure message, so an id in the wrong form shows up in the test log.
    QVERIFY2(uuid.match(bot.id).hasMatch(), qPrintable(bot.id));
    QVERIFY(bot.isEnabled);
    QCOMPARE(bot.notes, QString());
    QCOMPARE(bot.speaking, QString());
    // A fresh contact has no speaking level at all, not the lowest one: the optional stays empty.
    QCOMPARE(bot.speakingLevel, std::nullopt);
    QCOMPARE(bot.memories, QStringList());
}

} // namespace

// Each slot calls StarterBots' static functions directly and keeps no state between slots, so the
// slots can run in any order.
class StarterBotsTest : public QObject {
    Q_OBJECT
private slots:
    // Lists are compared in order because contacts pick their accent by position in botAccents();
    // the first accent must also equal a default-built BotProfile's accent, so index 0 and an
    // untouched profile agree.
    void suggestionLists() {
        QCOMPARE(StarterBots::botAccents(),
                 list(u"#5BB6FF|#FF9466|#67D16E|#B38BFF|#FF7FA8|#FFC94D|#2DD4BF|#818CF8|"
                      u"#F87171|#A3E635|#E879F9|#94A3B8"));
        QCOMPARE(StarterBots::botAccents().first(), BotProfile().accent);
        QCOMPARE(
            StarterBots::languageTips(),
            list(u"Spanish|French|German|Italian|Portuguese|Japanese|Chinese|Korean|Russian|Arabic|English"));
        QCOMPARE(
            StarterBots::personalityTips(),
            list(u"warm|funny|curious|patient|direct|calm|energetic|kind|nerdy|sarcastic|adventurous|shy"));
        QCOMPARE(StarterBots::topicTips(),
                 list(u"anything|music|movies|football|travel|food|games|technology|books|"
                      u"anime|fitness|art|science|nature|fashion|business|daily life"));
        QCOMPARE(
            StarterBots::translationLanguages(),
            list(u"English|Portuguese|Spanish|French|German|Italian|Dutch|Russian|Ukrainian|Polish|Turkish|"
                 u"Arabic|Hebrew|Hindi|Chinese|Japanese|Korean|Vietnamese|Indonesian|Thai|Greek|Swedish"));
    }

    // The rows show six personas and twelve accents, both picked by the same index: the persona is
    // index mod 6 and the accent index mod 12. For index 6 the persona wraps to 0 (Curious
    // Collins) while the accent is the seventh, #2DD4BF; for 12 both wrap to 0.
    void personaTemplates_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("personality");
        QTest::addColumn<QString>("styleNote");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("age");
        QTest::addColumn<QString>("style");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("accent");
        QTest::newRow("0") << 0 << u"Curious Collins"_s << u"playful and childlike"_s
                           << u"asks very small curious questions"_s << u"NEUTRAL"_s << u"CHILD"_s << u"KID"_s
                           << u"daily life"_s << u"#5BB6FF"_s;
        QTest::newRow("1") << 1 << u"Cafe Camila"_s << u"warm and friendly"_s
                           << u"talks like a casual friend"_s << u"WOMAN"_s << u"YOUNG_ADULT"_s << u"FRIEND"_s
                           << u"music"_s << u"#FF9466"_s;
        QTest::newRow("2") << 2 << u"Coach Kenji"_s << u"encouraging and direct"_s
                           << u"pushes consistency with short prompts"_s << u"MAN"_s << u"ADULT"_s
                           << u"TEACHER"_s << u"travel"_s << u"#67D16E"_s;
        QTest::newRow("3") << 3 << u"Nori Notes"_s << u"gentle and observant"_s
                           << u"drops tiny comments about the day"_s << u"NEUTRAL"_s << u"YOUNG_ADULT"_s
                           << u"CHILL"_s << u"daily life"_s << u"#B38BFF"_s;
        QTest::newRow("4") << 4 << u"Mila Mosaic"_s << u"creative and chatty"_s
                           << u"likes hobbies and culture"_s << u"WOMAN"_s << u"YOUNG_ADULT"_s << u"PLAYFUL"_s
                           << u"music"_s << u"#FF7FA8"_s;
        QTest::newRow("5") << 5 << u"Rafa Radar"_s << u"fast and curious"_s << u"shares tiny observations"_s
                           << u"MAN"_s << u"ADULT"_s << u"FRIEND"_s << u"travel"_s << u"#FFC94D"_s;
        QTest::newRow("6 wraps the persona, not the colour")
            << 6 << u"Curious Collins"_s << u"playful and childlike"_s
            << u"asks very small curious questions"_s << u"NEUTRAL"_s << u"CHILD"_s << u"KID"_s
            << u"daily life"_s << u"#2DD4BF"_s;
        QTest::newRow("12 wraps the colour") << 12 << u"Curious Collins"_s << u"playful and childlike"_s
                                             << u"asks very small curious questions"_s << u"NEUTRAL"_s
                                             << u"CHILD"_s << u"KID"_s << u"daily life"_s << u"#5BB6FF"_s;
    }
    void personaTemplates() {
        QFETCH(int, index);
        // With no interests the topic is the persona's own; the language has blanks around it to
        // show that it is stored as given, untrimmed, as checked below.
        const BotProfile bot = StarterBots::forLanguage(u" Korean "_s, {}, std::size_t(index));
        QTEST(bot.displayName, "name");
        QTEST(bot.personality, "personality");
        QTEST(bot.styleNote, "styleNote");
        // rawValue gives the enum's stored string form, which is what the data columns hold.
        QTEST(rawValue(bot.personaGender), "gender");
        QTEST(rawValue(bot.personaAge), "age");
        QTEST(rawValue(bot.conversationStyle), "style");
        QTEST(bot.topic, "topic");
        QTEST(bot.accent, "accent");
        QCOMPARE(bot.targetLanguage, u" Korean "_s);
        verifyFreshContact(bot);
    }

    // With interests the topic is interests[index mod count], whatever the persona: 3 mod 2 = 1
    // gives "chess" and 4 mod 2 = 0 gives "music". An interest is taken untrimmed, and an empty
    // one gives an empty topic instead of the persona's.
    void topicsComeFromTheInterests() {
        const QStringList interests{u"music"_s, u"chess"_s};
        QCOMPARE(StarterBots::forLanguage(u"French"_s, interests, 3).topic, u"chess"_s);
        QCOMPARE(StarterBots::forLanguage(u"French"_s, interests, 4).topic, u"music"_s);
        QCOMPARE(StarterBots::forLanguage(u"French"_s, {u" chess "_s}, 0).topic, u" chess "_s);
        QCOMPARE(StarterBots::forLanguage(u"French"_s, {QString()}, 5).topic, QString());
    }

    // The three picks apply three different moduli to the one index, so each expected value can be
    // traced on its own.
    void anyIndexStaysInBounds() {
        // A caller's negative count arrives as a huge unsigned index: still a valid choice.
        const BotProfile bot =
            StarterBots::forLanguage(u"German"_s, {u"a"_s, u"b"_s, u"c"_s}, std::size_t(-1));
        QCOMPARE(bot.displayName, u"Nori Notes"_s); // (2^64 - 1) mod 6 == 3
        QCOMPARE(bot.accent, u"#B38BFF"_s);         // (2^64 - 1) mod 12 == 3
        QCOMPARE(bot.topic, u"a"_s);                // (2^64 - 1) mod 3 == 0
    }

    // forProfile gives the contact at position i the index i: the second language gets persona 1
    // and accent 1 (Cafe Camila, music, #FF9466). Interests alone make nothing when there are no
    // languages.
    void forProfileMakesOneContactPerLanguage() {
        const QList<BotProfile> bots = StarterBots::forProfile({u"Spanish"_s, u"Japanese"_s}, {});
        QCOMPARE(bots.size(), 2);
        QCOMPARE(bots[0].displayName, u"Curious Collins"_s);
        QCOMPARE(bots[0].targetLanguage, u"Spanish"_s);
        QCOMPARE(bots[0].topic, u"daily life"_s);
        QCOMPARE(bots[0].accent, u"#5BB6FF"_s);
        QCOMPARE(bots[1].displayName, u"Cafe Camila"_s);
        QCOMPARE(bots[1].targetLanguage, u"Japanese"_s);
        QCOMPARE(bots[1].topic, u"music"_s);
        QCOMPARE(bots[1].accent, u"#FF9466"_s);
        QVERIFY(bots[0].id != bots[1].id);
        QVERIFY(StarterBots::forProfile({}, {u"music"_s}).isEmpty());

        // Same index and language: only the identifier differs.
        const QList<BotProfile> twice =
            StarterBots::forProfile({u"Spanish"_s, u"spanish"_s, u"Spanish"_s}, {});
        QCOMPARE(twice.size(), 3);
        // Languages are neither case-folded nor merged: "spanish" keeps its spelling and makes a
        // contact of its own.
        QCOMPARE(twice[1].targetLanguage, u"spanish"_s);
        BotProfile again = twice[2];
        QVERIFY(again.id != bots[0].id);
        // Once the ids match, the third entry must equal forLanguage at index 2, so everything but
        // the id depends only on the language, the interests and the index.
        BotProfile first = StarterBots::forLanguage(u"Spanish"_s, {}, 2);
        again.id = first.id;
        QCOMPARE(again, first);
    }

    void blankContact() {
        // Index 13 picks accent 13 mod 12 = 1, #FF9466; the blank contact's texts and enums stay
        // the same for every index, and only its accent moves.
        const BotProfile bot = StarterBots::blank(QString(), 13);
        QCOMPARE(bot.displayName, QString());
        QCOMPARE(bot.targetLanguage, QString());
        QCOMPARE(bot.topic, u"daily life"_s);
        QCOMPARE(bot.personality, u"friendly and concise"_s);
        QCOMPARE(bot.styleNote, u"sounds like a real chat contact"_s);
        QCOMPARE(bot.personaGender, PersonaGender::neutral);
        QCOMPARE(bot.personaAge, PersonaAge::adult);
        QCOMPARE(bot.conversationStyle, ConversationStyle::friend_);
        QCOMPARE(bot.accent, u"#FF9466"_s);
        verifyFreshContact(bot);
        QCOMPARE(StarterBots::blank(u"Thai"_s, 0).targetLanguage, u"Thai"_s);
        // 11 is the last accent; size_t(-1) mod 12 = 3 gives the fourth, #B38BFF.
        QCOMPARE(StarterBots::blank(u"Thai"_s, 11).accent, u"#94A3B8"_s);
        QCOMPARE(StarterBots::blank(u"Thai"_s, std::size_t(-1)).accent, u"#B38BFF"_s);
        // Each call makes a new id, even with equal arguments.
        QVERIFY(StarterBots::blank(u"Thai"_s, 0).id != StarterBots::blank(u"Thai"_s, 0).id);
    }

    // parseList splits on commas only, trims blanks including no-break and ideographic spaces, and
    // drops empty pieces and any piece equal to an earlier one ignoring case, keeping the first
    // spelling. Its case matching keeps "Straße" and "STRASSE" apart.
    void parseList_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("blanks, line breaks, empty pieces, repeats")
            << u" music ,\n, ,Travel\t, MUSIC"_s << QStringList{u"music"_s, u"Travel"_s};
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("commas and blanks only") << u" , ,,\n,"_s << QStringList();
        QTest::newRow("first letter case wins") << u"Music, music"_s << QStringList{u"Music"_s};
        QTest::newRow("only commas separate")
            << u"rock; jazz, hip hop"_s << QStringList{u"rock; jazz"_s, u"hip hop"_s};
        QTest::newRow("unicode blanks trimmed")
            << u"\u00a0caf\u00e9\u3000,CAF\u00c9"_s << QStringList{u"caf\u00e9"_s};
        QTest::newRow("lower-case forms differ")
            << u"Stra\u00dfe, STRASSE"_s << QStringList{u"Stra\u00dfe"_s, u"STRASSE"_s};
    }
    void parseList() {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(StarterBots::parseList(text), expected);
    }

    // The result comes back tidied as parseList leaves it and joined with ", ": a piece matching
    // the item ignoring case is removed, otherwise the item is appended as given. Example: " a ,,b
    // ,A, " with "c" tidies to a and b and gives "a, b, c". Unlike parseList, this matching treats
    // "Straße" and "STRASSE" as one item.
    void toggleListItem_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("expected");
        QTest::newRow("removes ignoring case") << u"music, Travel"_s << u"travel"_s << u"music"_s;
        QTest::newRow("appends unchanged") << u"music"_s << u"Travel"_s << u"music, Travel"_s;
        QTest::newRow("into an empty text") << QString() << u"art"_s << u"art"_s;
        QTest::newRow("repeats in the text") << u"music, MUSIC"_s << u"MUSIC"_s << QString();
        QTest::newRow("tidies the rest") << u" a ,,b ,A, "_s << u"c"_s << u"a, b, c"_s;
        QTest::newRow("removes the last item") << u"art"_s << u"ART"_s << QString();
        QTest::newRow("case folding matches") << u"Stra\u00dfe, x"_s << u"STRASSE"_s << u"x"_s;
    }
    void toggleListItem() {
        QFETCH(QString, text);
        QFETCH(QString, item);
        QFETCH(QString, expected);
        QCOMPARE(StarterBots::toggleListItem(text, item), expected);
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(StarterBotsTest)
#include "tst_starterbots.moc"
