// The enums, the language helpers and the behaviour of the model records.
#include "Models.h"
#include "TextTools.h"

#include <QRegularExpression>
#include <QTest>

#include <limits>

using namespace Qt::StringLiterals;

class ModelsTest : public QObject {
    Q_OBJECT
private slots:
    void rawValueLookupIsExact_data();
    void rawValueLookupIsExact();
    void enumTablesHoldTheirTexts();
    void everyValueRoundTripsThroughItsRawValue();

    void languageKey_data();
    void languageKey();
    void romanizationAndAnyLanguage();
    void blankAndCollapsedText();
    void textToolsUseFullUnicodeRules();

    void glossLanguage();
    void settingsForALanguage();
    void levelForAContact();

    void rememberingCleansCutsAndDeduplicates();
    void rememberingKeepsTheNewestThirty();
    void initials_data();
    void initials();
    void safeStyleAndLanguages();

    void newIdAndClock();
    void stateLookupsAndUnreadCounts();
    void unreadCountsAgreeAtTheEarliestTime_data();
    void unreadCountsAgreeAtTheEarliestTime();
    void unreadCountsAgreeWithEachContactsCount();
    void copiesShareDataAndCompareEqual();
    void messageListActsAsAListAcrossChunks();
};

void ModelsTest::rawValueLookupIsExact_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("isCefr");
    QTest::addColumn<bool>("isStyle");
    QTest::newRow("A1") << u"A1"_s << true << false;
    QTest::newRow("lower-case a1") << u"a1"_s << false << false;
    QTest::newRow("A1 and a blank") << u"A1 "_s << false << false;
    QTest::newRow("A0") << u"A0"_s << false << false;
    QTest::newRow("VERY_FRIENDLY") << u"VERY_FRIENDLY"_s << false << true;
    QTest::newRow("label Very friendly") << u"Very friendly"_s << false << false;
    QTest::newRow("VERY FRIENDLY with a blank") << u"VERY FRIENDLY"_s << false << false;
    QTest::newRow("empty") << QString() << false << false;
}

void ModelsTest::rawValueLookupIsExact() {
    QFETCH(QString, raw);
    QFETCH(bool, isCefr);
    QFETCH(bool, isStyle);
    QCOMPARE(cefrLevelFromRaw(raw).has_value(), isCefr);
    QCOMPARE(conversationStyleFromRaw(raw).has_value(), isStyle);
}

void ModelsTest::enumTablesHoldTheirTexts() {
    QCOMPARE(maxLines(ReplyLength::short_), 2);
    QCOMPARE(maxLines(ReplyLength::medium), 2);
    QCOMPARE(maxTokens(ReplyLength::short_), 80);
    QCOMPARE(maxTokens(ReplyLength::medium), 130);
    QCOMPARE(maxTokens(ReplyLength::chatty), 380);
    QCOMPARE(maxLines(ReplyLength::chatty), 5);
    QCOMPARE(promptInstruction(ReplyLength::long_),
             u"Write 2 or 3 lines and sound richer, with a detail or two of your own."_s);

    QCOMPARE(title(ThemeChoice::system), u"Automatic"_s);
    QCOMPARE(rawValue(ThemeChoice::system), u"SYSTEM"_s);
    QCOMPARE(title(UserAgeGroup::adult), u"18+"_s);
    QCOMPARE(title(UserAgeGroup::under18), u"Under 18"_s);
    QCOMPARE(title(PersonaAge::adult), u"Adult"_s);
    QCOMPARE(title(PersonaAge::youngAdult), u"Young adult"_s);
    QCOMPARE(rawValue(UserAgeGroup::adult), rawValue(PersonaAge::adult));
    QCOMPARE(rawValue(MessageRole::user), rawValue(MessageSource::user));
    QCOMPARE(rawValue(PersonaAge::youngAdult), u"YOUNG_ADULT"_s);

    const QList<ConversationStyle> styles = allConversationStyles();
    QCOMPARE(styles.size(), 15);
    QCOMPARE(styles.first(), ConversationStyle::friend_);
    QCOMPARE(styles.last(), ConversationStyle::flirty);
    QStringList titles;
    for (ConversationStyle style : styles)
        titles << title(style);
    QCOMPARE(titles.join(u','),
             u"Friend,Very friendly,Casual,Ultra casual,Chill,Playful,Funny,Curious,Supportive,"
             "Concise,Polite,Formal,Teacher,Kid,Flirty"_s);
    QCOMPARE(guidance(ConversationStyle::ultraCasual),
             u"very informal texting with the slang, short forms and habits natives really use"_s);
    QCOMPARE(guidance(ConversationStyle::flirty), u"light, respectful flirting"_s);
    QCOMPARE(allCefrLevels().size(), 6);
    QCOMPARE(allReplyLengths().size(), 4);
    QCOMPARE(allPersonaAges().size(), 5);
}

void ModelsTest::everyValueRoundTripsThroughItsRawValue() {
    auto check = [](const auto &cases) {
        for (auto value : cases) {
            using E = std::decay_t<decltype(value)>;
            const QString raw = rawValue(value);
            QVERIFY(QRegularExpression(u"^[A-Z0-9_]+$"_s).match(raw).hasMatch());
            QCOMPARE(enumFromRaw<E>(raw), std::optional<E>(value));
        }
    };
    check(allCefrLevels());
    check(allReplyLengths());
    check(allUserAgeGroups());
    check(allPersonaGenders());
    check(allPersonaAges());
    check(allConversationStyles());
    check(allThemeChoices());
    check(QList{MessageRole::user, MessageRole::assistant});
    check(QList{MessageSource::user, MessageSource::demo, MessageSource::provider});
}

void ModelsTest::languageKey_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("alias with blanks around") << u"  Mandarin Chinese\n"_s << u"chinese"_s;
    QTest::newRow("two inner blanks are no alias") << u"Mandarin  Chinese"_s << u"mandarin  chinese"_s;
    QTest::newRow("Brazilian Portuguese") << u"Brazilian Portuguese"_s << u"portuguese"_s;
    QTest::newRow("Spanish") << u"Spanish"_s << u"spanish"_s;
    QTest::newRow("no-break and ideographic spaces trimmed") << u"\u00a0Thai\u3000"_s << u"thai"_s;
    QTest::newRow("full lower-case mapping") << u"ΣΟΦΙΑ"_s << u"σοφια"_s;
    QTest::newRow("dotted capital I, not Turkish") << u"İ"_s << u"i̇"_s;
}

void ModelsTest::languageKey() {
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(::languageKey(name), key);
}

void ModelsTest::romanizationAndAnyLanguage() {
    QVERIFY(supportsRomanization(u"Simplified Chinese"));
    QVERIFY(supportsRomanization(u"  JAPANESE "));
    QVERIFY(supportsRomanization(u"Mandarin"));
    QVERIFY(!supportsRomanization(u"Cantonese"));
    QVERIFY(!supportsRomanization(u""));
    QCOMPARE(romanizableLanguageKeys().size(), 14);

    QVERIFY(isAnyLanguageName(u"Any language"));
    QVERIFY(isAnyLanguageName(u" ANY LANGUAGE\n"));
    QVERIFY(isAnyLanguageName(anyLanguage));
    QVERIFY(!isAnyLanguageName(u"Any"));
}

void ModelsTest::blankAndCollapsedText() {
    QVERIFY(isBlank(u""));
    QVERIFY(isBlank(u" \t\n\u00a0\u2028\u3000"));
    QVERIFY(!isBlank(u" x "));
    QVERIFY(!isBlank(u"\u200b")); // a zero-width space is a format character, not white space
    QCOMPARE(collapsingWhitespace(u"  likes\t\ncoffee \u00a0 a lot \u3000"), u"likes coffee a lot"_s);
    QCOMPARE(collapsingWhitespace(u" \t\n "), QString());
}

void ModelsTest::textToolsUseFullUnicodeRules() {
    QCOMPARE(TextTools::uppercased(u"straße"), u"STRASSE"_s);
    QCOMPARE(TextTools::caseFolded(u"Straße"), TextTools::caseFolded(u"STRASSE"));
    QVERIFY(TextTools::equalsIgnoringCase(u"ΣΊΣΥΦΟΣ", u"σίσυφος"));
    QCOMPARE(TextTools::uppercased(u"istanbul"), u"ISTANBUL"_s); // no Turkish dotted İ
    // Family emoji (one cluster of 7 code points, 11 UTF-16 units) and e + combining acute.
    const QString text = u"👨‍👩‍👧‍👦e\u0301x"_s;
    QCOMPARE(TextTools::graphemeCount(text), 3);
    QCOMPARE(TextTools::graphemePrefix(text, 2), QStringView(text).first(text.size() - 1));
    QCOMPARE(TextTools::graphemePrefix(text, 1).size(), 11);
    QCOMPARE(TextTools::graphemePrefix(text, 9), QStringView(text));
    QCOMPARE(TextTools::graphemes(u"🇯🇵ab").size(), 3);
}

void ModelsTest::glossLanguage() {
    UserProfile profile;
    QCOMPARE(profile.glossLanguage(), u"English"_s);
    profile.nativeLanguage = u" \t"_s;
    QCOMPARE(profile.glossLanguage(), u"English"_s);
    profile.nativeLanguage = u" French "_s;
    QCOMPARE(profile.glossLanguage(), u" French "_s);
}

void ModelsTest::settingsForALanguage() {
    UserProfile profile;
    profile.languages = {LanguageSettings(u"Spanish"_s, CefrLevel::b1),
                         LanguageSettings(u"SPANISH"_s, CefrLevel::c1)};
    const UserProfile before = profile;
    const LanguageSettings spanish = profile.settings(u"spanish");
    QCOMPARE(spanish.language, u"Spanish"_s);
    QCOMPARE(spanish.level, CefrLevel::b1);
    QCOMPARE(spanish.id(), u"spanish"_s);
    QVERIFY(profile.languages[0] != profile.languages[1]); // same id, not equal

    const LanguageSettings japanese = profile.settings(u" Japanese");
    QCOMPARE(japanese.language, u" Japanese"_s); // taken as given
    QCOMPARE(japanese.level, CefrLevel::a1);
    QCOMPARE(japanese.replyLength, ReplyLength::short_);
    QVERIFY(japanese.showsRomanization);
    QVERIFY(!profile.settings(u"German").showsRomanization);
    QCOMPARE(profile, before);
    QVERIFY(!LanguageSettings(u"Greek"_s, CefrLevel::a1, ReplyLength::short_, false).showsRomanization);
}

void ModelsTest::levelForAContact() {
    UserProfile profile;
    profile.languages = {LanguageSettings(u"Italian"_s, CefrLevel::c1),
                         LanguageSettings(u"French"_s, CefrLevel::b2)};
    BotProfile any{.displayName = u"Mia"_s, .targetLanguage = anyLanguage};
    any.speakingLevel = CefrLevel::b2;
    any.speaking = u"Italian"_s;
    QCOMPARE(profile.level(any), CefrLevel::b2);
    any.speakingLevel.reset();
    QCOMPARE(profile.level(any), CefrLevel::c1);
    any.speaking = u"Dutch"_s;
    QCOMPARE(profile.level(any), CefrLevel::a1);
    any.speaking.clear();
    QCOMPARE(profile.level(any), CefrLevel::a1);

    BotProfile fixed{.displayName = u"Luc"_s, .targetLanguage = u"french"_s};
    fixed.speakingLevel = CefrLevel::c2; // ignored for a fixed-language contact
    QCOMPARE(profile.level(fixed), CefrLevel::b2);
}

void ModelsTest::rememberingCleansCutsAndDeduplicates() {
    const BotProfile bot{.displayName = u"Kenji"_s, .targetLanguage = u"Japanese"_s};
    QCOMPARE(bot.remembering(u" \t\n "), bot);

    const BotProfile one = bot.remembering(u"  likes\t\ntea  ");
    QCOMPARE(one.memories, QStringList{u"likes tea"_s});
    QCOMPARE(bot.memories, QStringList()); // the receiver is unchanged

    QCOMPARE(one.remembering(u"LIKES TEA"), one);
    QCOMPARE(one.remembering(u"Straße").remembering(u"STRASSE").memories.size(), 2);

    // 118 letters, a word break at character 119, then more: the cut keeps the blank.
    const QString longFact = QString(118, u'a') + u" bcdefghijkl"_s;
    const BotProfile cut = bot.remembering(longFact);
    QCOMPARE(cut.memories.first().size(), 120);
    QVERIFY(cut.memories.first().endsWith(u" b"_s));
    const QString accented = QString(130, u'x').replace(u"x"_s, u"e\u0301"_s);
    QCOMPARE(TextTools::graphemeCount(bot.remembering(accented).memories.first()), 120);
    QCOMPARE(bot.remembering(accented).memories.first().size(), 240);
}

void ModelsTest::rememberingKeepsTheNewestThirty() {
    BotProfile bot{.displayName = u"Kenji"_s};
    for (int i = 0; i < 30; ++i)
        bot = bot.remembering(u"fact %1"_s.arg(i));
    QCOMPARE(bot.memories.size(), 30);
    bot = bot.remembering(u"fact 30"_s);
    QCOMPARE(bot.memories.size(), 30);
    QCOMPARE(bot.memories.first(), u"fact 1"_s);
    QCOMPARE(bot.memories.last(), u"fact 30"_s);

    // A contact read with 40 facts keeps them until a fact is added.
    BotProfile many{.displayName = u"Ana"_s};
    for (int i = 0; i < 40; ++i)
        many.memories << u"old %1"_s.arg(i);
    QCOMPARE(many.remembering(u"old 39"_s), many);
    const BotProfile added = many.remembering(u"new"_s);
    QCOMPARE(added.memories.size(), 30);
    QCOMPARE(added.memories.first(), u"old 11"_s);
    QCOMPARE(added.memories.last(), u"new"_s);
}

void ModelsTest::initials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initials");
    QTest::newRow("two words") << u"Coach Kenji"_s << u"CK"_s;
    QTest::newRow("one word") << u"Mia"_s << u"M"_s;
    QTest::newRow("three words") << u"Ana Maria Lopez"_s << u"AM"_s;
    QTest::newRow("bracket skipped") << u"(Bob) Smith"_s << u"BS"_s;
    QTest::newRow("digits") << u"42 7"_s << u"47"_s;
    QTest::newRow("empty") << QString() << u"?"_s;
    QTest::newRow("punctuation only") << u"!! --"_s << u"?"_s;
    QTest::newRow("tab does not split") << u"ana\tbo"_s << u"A"_s;
    QTest::newRow("lower case") << u"li wei"_s << u"LW"_s;
    QTest::newRow("full upper-case mapping") << u"ßen"_s << u"SS"_s;
    QTest::newRow("word without letters gives nothing") << u"-- Ana Bo"_s << u"AB"_s;
    QTest::newRow("Japanese") << u"健二 先生"_s << u"健先"_s;
}

void ModelsTest::initials() {
    QFETCH(QString, name);
    QFETCH(QString, initials);
    const BotProfile bot{.displayName = name};
    QCOMPARE(bot.initials(), initials);
}

void ModelsTest::safeStyleAndLanguages() {
    BotProfile bot{.displayName = u"A"_s, .targetLanguage = u"Spanish"_s};
    bot.conversationStyle = ConversationStyle::flirty;
    QCOMPARE(bot.safeStyle(UserAgeGroup::under18), ConversationStyle::friend_);
    QCOMPARE(bot.safeStyle(UserAgeGroup::adult), ConversationStyle::flirty);
    bot.conversationStyle = ConversationStyle::playful;
    QCOMPARE(bot.safeStyle(UserAgeGroup::under18), ConversationStyle::playful);

    bot.speaking = u"German"_s;
    QCOMPARE(bot.currentLanguage(), u"Spanish"_s);
    BotProfile any{.displayName = u"B"_s, .targetLanguage = u" any LANGUAGE"_s};
    QVERIFY(any.isAnyLanguage());
    QCOMPARE(any.currentLanguage(), QString());
    any.speaking = u"Korean"_s;

    ChatMessage message{
        .botId = any.id, .role = MessageRole::assistant, .text = u"hi"_s, .source = MessageSource::provider};
    message.language = u" \n"_s;
    QCOMPARE(any.language(message), u"Korean"_s);
    message.language = u" Thai "_s;
    QCOMPARE(any.language(message), u" Thai "_s);
}

void ModelsTest::newIdAndClock() {
    const QString id = newID();
    QVERIFY(QRegularExpression(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s)
                .match(id)
                .hasMatch());
    QVERIFY(newID() != id);
    QVERIFY(BotProfile().id != BotProfile().id);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = nowMillis();
    QVERIFY(now >= before && now - before < 5000);
    const ChatMessage message;
    QVERIFY(message.createdAt >= now);
}

void ModelsTest::stateLookupsAndUnreadCounts() {
    StoredState state;
    const BotProfile first{.id = u"a"_s, .displayName = u"First"_s};
    const BotProfile twin{.id = u"a"_s, .displayName = u"Twin"_s};
    state.bots = {first, twin};
    QCOMPARE(state.bot(u"a")->displayName, u"First"_s);
    QVERIFY(!state.bot(u"A"));

    auto message = [](const QString &bot, MessageRole role, qint64 at) {
        return ChatMessage{.botId = bot, .role = role, .text = u"x"_s, .createdAt = at};
    };
    state.messages = {
        message(u"a"_s, MessageRole::assistant, 100), message(u"a"_s, MessageRole::assistant, 200),
        message(u"a"_s, MessageRole::user, 250),      message(u"a"_s, MessageRole::assistant, 300),
        message(u"a"_s, MessageRole::user, 400),      message(u"b"_s, MessageRole::assistant, 1)};
    QCOMPARE(state.unreadCount(u"a"), 3);
    QCOMPARE(state.messagesFor(u"a").size(), 5);
    QVERIFY(state.messagesFor(u"zzz").isEmpty());
    state.lastReadAt[u"a"_s] = 200; // a message at the mark itself is read
    QCOMPARE(state.unreadCount(u"a"), 1);
    state.lastReadAt[u"b"_s] = std::numeric_limits<qint64>::min();
    QCOMPARE(state.unreadCount(u"b"), 1);
    const QMap<QString, int> counts = state.unreadCounts();
    QCOMPARE(counts.value(u"a"_s), 1);
    QCOMPARE(counts.value(u"b"_s), 1);
    QCOMPARE(state.unreadCount(u"nobody"), 0);
}

void ModelsTest::unreadCountsAgreeAtTheEarliestTime_data() {
    QTest::addColumn<std::optional<qint64>>("mark");
    QTest::addColumn<qint64>("createdAt");
    QTest::addColumn<int>("unread");
    constexpr qint64 earliest = std::numeric_limits<qint64>::min();
    constexpr qint64 latest = std::numeric_limits<qint64>::max();
    QTest::newRow("no mark, message at the earliest time") << std::optional<qint64>() << earliest << 0;
    QTest::newRow("no mark, one after the earliest time") << std::optional<qint64>() << earliest + 1 << 1;
    QTest::newRow("mark at the earliest time, message there too") << std::optional(earliest) << earliest << 0;
    QTest::newRow("mark at the latest time") << std::optional(latest) << latest << 0;
    QTest::newRow("mark just before the latest time") << std::optional(latest - 1) << latest << 1;
}

void ModelsTest::unreadCountsAgreeAtTheEarliestTime() {
    QFETCH(std::optional<qint64>, mark);
    QFETCH(qint64, createdAt);
    QFETCH(int, unread);
    StoredState state;
    state.messages = {ChatMessage{.botId = u"a"_s, .role = MessageRole::assistant, .text = u"x"_s,
                                  .createdAt = createdAt}};
    if (mark)
        state.lastReadAt.insert(u"a"_s, *mark);
    QCOMPARE(state.unreadCount(u"a"), unread);
    QCOMPARE(state.unreadCounts().value(u"a"_s), unread);
    QCOMPARE(state.unreadCounts().contains(u"a"_s), unread > 0);
}

// The tally finds contacts by the address of their id's text first: ids that share their text,
// ids equal in text only, and more contacts than it remembers addresses for all count alike.
void ModelsTest::unreadCountsAgreeWithEachContactsCount() {
    StoredState state;
    QStringList ids;
    for (int b = 0; b < 80; ++b) {
        ids.append(u"contact-"_s + QString::number(b));
        if (b % 3 != 0)
            state.lastReadAt.insert(ids.last(), 1000 + 10 * b);
    }
    for (int i = 0; i < 4000; ++i) {
        const QString &shared = ids.at((i * 7) % ids.size());
        // Every third message has an id of its own text, equal to the shared one.
        const QString id = i % 3 == 0 ? QString::fromUtf8(shared.toUtf8()) : shared;
        state.messages.append(ChatMessage{.botId = id,
                                          .role = i % 4 == 0 ? MessageRole::user : MessageRole::assistant,
                                          .text = u"x"_s,
                                          .createdAt = 900 + (i % 900)});
    }
    state.messages.append(ChatMessage{.botId = QString(), .role = MessageRole::assistant, .createdAt = 5});
    const QMap<QString, int> counts = state.unreadCounts();
    int total = 0;
    for (const QString &id : std::as_const(ids)) {
        QCOMPARE(counts.value(id), state.unreadCount(id));
        total += counts.value(id);
    }
    QVERIFY(total > 0);
    QCOMPARE(counts.value(QString()), 1);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        QVERIFY2(it.value() > 0, qPrintable(it.key()));
}

void ModelsTest::copiesShareDataAndCompareEqual() {
    StoredState state;
    for (int i = 0; i < 1000; ++i)
        state.messages.append(ChatMessage{.botId = u"b"_s, .text = u"hello"_s});
    const StoredState copy = state;
    QCOMPARE(copy.messages.constData(), state.messages.constData()); // shared, not copied
    QCOMPARE(copy, state);
    StoredState changed = state;
    changed.messages[999].text = u"changed"_s;
    QVERIFY(changed != state);
    QCOMPARE(state.messages[999].text, u"hello"_s);
    StoredState other;
    other.textSettings.textSize = 17;
    QVERIFY(other != StoredState());
}

void ModelsTest::messageListActsAsAListAcrossChunks() {
    // Sizes around the chunk boundaries, each against a plain list doing the same.
    auto make = [](int i) {
        return ChatMessage{.id = QString::number(i), .botId = u"b%1"_s.arg(i % 3), .createdAt = i};
    };
    for (const int count : {0, 1, 255, 256, 257, 600}) {
        QList<ChatMessage> plain;
        MessageList chunked;
        for (int i = 0; i < count; ++i) {
            plain.append(make(i));
            chunked.append(make(i));
        }
        QCOMPARE(chunked.size(), plain.size());
        QCOMPARE(chunked.toList(), plain);
        QCOMPARE(MessageList(plain), chunked);

        // A copy shares everything; appending to it leaves the original alone.
        const MessageList before = chunked;
        MessageList grown = chunked;
        grown.append(make(count));
        QCOMPARE(grown.size(), count + 1);
        QCOMPARE(grown.last().id, QString::number(count));
        QCOMPARE(chunked, before);
        QCOMPARE(grown.constData(), count >= 256 ? chunked.constData() : grown.constData());
        QVERIFY(grown != chunked);

        // Changes that move elements, and a change in place through an index.
        const auto odd = [](const ChatMessage &m) { return m.id.toInt() % 2 == 1; };
        QCOMPARE(grown.removeIf(odd), (count + 1) / 2);
        QList<ChatMessage> expected = plain;
        expected.append(make(count));
        expected.removeIf(odd);
        QCOMPARE(grown.toList(), expected);
        QCOMPARE(grown, MessageList(expected));
        if (count > 1) {
            MessageList swapped = chunked;
            swapped.swapItemsAt(0, count - 1);
            QCOMPARE(swapped.first().id, QString::number(count - 1));
            QCOMPARE(chunked.first().id, u"0"_s);
            swapped[count - 1].text = u"changed"_s;
            QCOMPARE(chunked.last().text, QString());
        }
        // Walks both ways.
        QStringList forward, backward;
        for (const ChatMessage &m : std::as_const(chunked))
            forward << m.id;
        for (auto it = chunked.crbegin(); it != chunked.crend(); ++it)
            backward.prepend(it->id);
        QCOMPARE(forward, backward);
        QCOMPARE(forward.size(), count);
    }
}

QTEST_GUILESS_MAIN(ModelsTest)
#include "tst_models.moc"
