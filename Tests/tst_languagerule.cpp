// The practised languages of the profile are derived from the contacts.
#include "LanguageRule.h"

#include <QTest>

using Languages = QList<LanguageSettings>;
Q_DECLARE_METATYPE(Languages)

namespace {

BotProfile contact(const QString &language, bool enabled = true) {
    BotProfile bot;
    bot.displayName = QStringLiteral("Contact");
    bot.targetLanguage = language;
    bot.topic = QStringLiteral("travel");
    bot.personality = QStringLiteral("warm");
    bot.styleNote = QStringLiteral("short");
    bot.isEnabled = enabled;
    return bot;
}

LanguageSettings entry(const QString &language, CefrLevel level = CefrLevel::a1,
                       ReplyLength length = ReplyLength::short_,
                       std::optional<bool> readings = std::nullopt) {
    return LanguageSettings(language, level, length, readings);
}

} // namespace

class LanguageRuleTest : public QObject {
    Q_OBJECT
private slots:
    void languagesFollowTheContacts_data();
    void languagesFollowTheContacts();
    void nothingButTheLanguagesChanges();
};

void LanguageRuleTest::languagesFollowTheContacts_data() {
    QTest::addColumn<QStringList>("contactLanguages");
    QTest::addColumn<Languages>("before");
    QTest::addColumn<Languages>("after");

    const QString spanish = QStringLiteral("Spanish");
    QTest::newRow("no contacts empties the list")
        << QStringList{} << Languages{entry(spanish, CefrLevel::b2)} << Languages{};
    QTest::newRow("first spelling wins, trimmed")
        << QStringList{QStringLiteral("Spanish"), QStringLiteral("  spanish \n")} << Languages{}
        << Languages{entry(spanish)};
    QTest::newRow("first contact gone: later spelling, old settings")
        << QStringList{QStringLiteral("  spanish \n")}
        << Languages{entry(spanish, CefrLevel::b1, ReplyLength::long_)}
        << Languages{entry(QStringLiteral("spanish"), CefrLevel::b1, ReplyLength::long_)};
    QTest::newRow("contact order, not old order")
        << QStringList{QStringLiteral("German"), spanish}
        << Languages{entry(spanish, CefrLevel::c1), entry(QStringLiteral("German"), CefrLevel::a2)}
        << Languages{entry(QStringLiteral("German"), CefrLevel::a2), entry(spanish, CefrLevel::c1)};
    QTest::newRow("blank and any-language names give nothing")
        << QStringList{QString(), QStringLiteral(" \t"), QStringLiteral("Any language"),
                       QStringLiteral("  ANY LANGUAGE\n"), QStringLiteral("Any")}
        << Languages{} << Languages{entry(QStringLiteral("Any"))};
    QTest::newRow("new languages start at A1, short, default readings")
        << QStringList{QStringLiteral("Japanese"), QStringLiteral("German"), QStringLiteral("Mandarin")}
        << Languages{}
        << Languages{entry(QStringLiteral("Japanese"), CefrLevel::a1, ReplyLength::short_, true),
                     entry(QStringLiteral("German"), CefrLevel::a1, ReplyLength::short_, false),
                     entry(QStringLiteral("Mandarin"), CefrLevel::a1, ReplyLength::short_, true)};
    QTest::newRow("settings of the first old entry with the same key")
        << QStringList{QStringLiteral("Japanese")}
        << Languages{entry(QStringLiteral("JAPANESE"), CefrLevel::b2, ReplyLength::chatty, false),
                     entry(QStringLiteral("japanese"), CefrLevel::c2, ReplyLength::medium, true)}
        << Languages{entry(QStringLiteral("Japanese"), CefrLevel::b2, ReplyLength::chatty, false)};
    QTest::newRow("aliases share one entry")
        << QStringList{QStringLiteral("Chinese"), QStringLiteral("Mandarin Chinese"),
                       QStringLiteral("Brazilian Portuguese")}
        << Languages{entry(QStringLiteral("mandarin"), CefrLevel::b1)}
        << Languages{entry(QStringLiteral("Chinese"), CefrLevel::b1),
                     entry(QStringLiteral("Brazilian Portuguese"))};
    QTest::newRow("languages without contacts go")
        << QStringList{spanish} << Languages{entry(QStringLiteral("French"), CefrLevel::c1), entry(spanish)}
        << Languages{entry(spanish)};
}

void LanguageRuleTest::languagesFollowTheContacts() {
    QFETCH(QStringList, contactLanguages);
    QFETCH(Languages, before);
    QFETCH(Languages, after);

    StoredState state;
    for (const QString &language : contactLanguages)
        state.bots.append(contact(language));
    state.profile.languages = before;
    const StoredState synced = withSyncedLanguages(state);
    QCOMPARE(synced.profile.languages.size(), after.size());
    for (qsizetype i = 0; i < after.size(); ++i) {
        QCOMPARE(synced.profile.languages[i].language, after[i].language);
        QVERIFY2(synced.profile.languages[i] == after[i], qPrintable(after[i].language));
    }
    // Applying the rule again changes nothing.
    QVERIFY(withSyncedLanguages(synced) == synced);
}

void LanguageRuleTest::nothingButTheLanguagesChanges() {
    StoredState state;
    state.profile.displayName = QStringLiteral("Ana");
    state.profile.languages = {entry(QStringLiteral("French"))};
    state.bots = {contact(QStringLiteral("Italian"), false), contact(QStringLiteral("Any language"))};
    state.messages = {ChatMessage{}};
    state.lastReadAt = {{state.bots[0].id, 3}};
    state.theme = ThemeChoice::dark;

    StoredState expected = state;
    // A disabled contact still counts.
    expected.profile.languages = {entry(QStringLiteral("Italian"))};
    QVERIFY(withSyncedLanguages(state) == expected);
}

QTEST_GUILESS_MAIN(LanguageRuleTest)
#include "tst_languagerule.moc"
