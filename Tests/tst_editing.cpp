// Editing the profile, the languages, the contacts and the switches through the repository.
#include "LanguageRule.h"
#include "RepositoryHarness.h"
#include "StarterBots.h"

#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

using Edit = std::function<void(ChatRepository &)>;
// Registers the edit callable with the meta-type system so a data row can carry it in a QTest
// column and editsThatChangeNothing can read it back with QFETCH.
Q_DECLARE_METATYPE(Edit)

namespace {

// Builds a bare contact whose display name is "Contact " followed by the id, so contacts differ
// only by id and language. It is enabled unless the caller passes false, as sample does for the
// French contact.
BotProfile contact(const QString &id, const QString &language, bool enabled = true) {
    BotProfile bot;
    bot.id = id;
    bot.displayName = u"Contact "_s + id;
    bot.targetLanguage = language;
    bot.isEnabled = enabled;
    return bot;
}

// Builds one provider reply from a contact. The id joins contact id and text with a dash, so "es"
// and "Hola" give "es-Hola", and it stays unique while no contact gets the same text twice.
ChatMessage message(const QString &botId, const QString &text) {
    ChatMessage m;
    m.id = botId + u'-' + text;
    m.createdAt = 1000;
    m.botId = botId;
    m.role = MessageRole::assistant;
    m.text = text;
    m.source = MessageSource::provider;
    return m;
}

// A set-up user with a Spanish contact that remembers things, a disabled French contact, their
// conversations, read marks and nudge times, and a few translations.
StoredState sample() {
    StoredState s;
    s.profile.displayName = u"Ana"_s;
    s.profile.nativeLanguage = u"English"_s;
    s.profile.interests = {u"cooking"_s};
    s.profile.setupCompleted = true;
    BotProfile es = contact(u"es"_s, u"Spanish"_s);
    // The memory list holds "likes tea" twice. forgetRemovesExactlyTheGivenFact relies on this:
    // forgetting that fact must remove both copies and leave only "has a cat".
    es.memories = {u"likes tea"_s, u"has a cat"_s, u"likes tea"_s};
    es.speaking = u"Spanish"_s;
    es.speakingLevel = CefrLevel::b1;
    s.bots = {es, contact(u"fr"_s, u"French"_s, false)};
    s.messages = {message(u"es"_s, u"Hola"_s), message(u"fr"_s, u"Salut"_s)};
    s.lastReadAt = {{u"es"_s, 10}, {u"fr"_s, 20}};
    s.nextNudgeAt = {{u"es"_s, 30}, {u"fr"_s, 40}};
    s.translationCache.insert(u"spanish|english|hola"_s, Meaning{u"hello"_s, {}});
    s.speechLanguage = u"Spanish"_s;
    // Builds the profile's language entries from the contacts, so they exist before the next two
    // lines index them. The tests below expect Spanish at index 0 and French at 1; the disabled
    // French contact still counts.
    s = withSyncedLanguages(s);
    // Gives Spanish settings that differ from the defaults (b2, chatty). A freshly added language
    // starts at a1 and short_, as the Japanese check shows, so the tests can tell kept settings
    // from reset ones.
    s.profile.languages[0].level = CefrLevel::b2;
    s.profile.languages[0].replyLength = ReplyLength::chatty;
    return s;
}

// Collects the language names in stored order, so comparing lists also checks the order of the
// entries.
QStringList languageNames(const StoredState &s) {
    QStringList names;
    for (const LanguageSettings &l : s.profile.languages)
        names.append(l.language);
    return names;
}

// Collects the contact ids in stored order, so a comparison also proves where a new contact was
// placed.
QStringList botIds(const StoredState &s) {
    QStringList ids;
    for (const BotProfile &b : s.bots)
        ids.append(b.id);
    return ids;
}

} // namespace

// Each test builds a RepositoryHarness from a state, edits through its repository, then reads back
// the state, the number of publications, whether the state file was written, and the stored copy
// through store->load.
class EditingTest : public QObject {
    Q_OBJECT

private slots:
    // Every edit that changes nothing publishes nothing and writes nothing.
    void editsThatChangeNothing_data() {
        // Every row below must leave the state equal to sample(), publish nothing and write
        // nothing.
        QTest::addColumn<Edit>("edit");
        // One sample is copied into the lambdas that need its stored values, so those rows submit
        // exactly what the repository already holds.
        const StoredState s = sample();
        QTest::newRow("saveProfile without a change")
            << Edit([](ChatRepository &r) { r.saveProfile([](UserProfile &) {}); });
        // Reordering and upper-casing must still count as no change. The profile's languages are
        // rebuilt from the contacts, so their order and spelling come from the contacts, not from
        // the edit.
        QTest::newRow("saveProfile reordering and renaming languages") << Edit([](ChatRepository &r) {
            r.saveProfile([](UserProfile &p) {
                std::reverse(p.languages.begin(), p.languages.end());
                for (LanguageSettings &l : p.languages)
                    l.language = l.language.toUpper();
            });
        });
        // A language with no contact is dropped when the profile is saved, so adding German alone
        // changes nothing.
        QTest::newRow("saveProfile adding a language without contact") << Edit([](ChatRepository &r) {
            r.saveProfile([](UserProfile &p) { p.languages.append(LanguageSettings(u"German"_s)); });
        });
        // saveLanguage only updates the entry of a language some contact practises. A c2 German
        // entry is ignored instead of being added.
        QTest::newRow("saveLanguage of a language no contact practises")
            << Edit([](ChatRepository &r) { r.saveLanguage(LanguageSettings(u"German"_s, CefrLevel::c2)); });
        QTest::newRow("saveLanguage with the current settings")
            << Edit([s](ChatRepository &r) { r.saveLanguage(s.profile.languages[0]); });
        QTest::newRow("saveBot with the stored contact")
            << Edit([s](ChatRepository &r) { r.saveBot(s.bots[0]); });
        // saveBot keeps memories, speaking and speakingLevel from the stored contact. A copy that
        // differs only in those three fields therefore saves nothing.
        QTest::newRow("saveBot differing only in what the reply road keeps") << Edit([s](ChatRepository &r) {
            BotProfile edited = s.bots[0];
            edited.memories = {u"likes tea"_s};
            edited.speaking = u"Italian"_s;
            edited.speakingLevel.reset();
            r.saveBot(edited);
        });
        // An id with no contact is ignored.
        QTest::newRow("forget for an unknown contact") << Edit([](ChatRepository &r) { r.forget(u"zz"_s); });
        // Facts are matched exactly and case-sensitively, so "Likes tea" does not match the stored
        // "likes tea".
        QTest::newRow("forget a fact the contact does not hold")
            << Edit([](ChatRepository &r) { r.forget(u"es"_s, u"Likes tea"_s); });
        // nullopt means forget every fact. The French contact has none, so nothing changes.
        QTest::newRow("forget all facts of a contact without any")
            << Edit([](ChatRepository &r) { r.forget(u"fr"_s, std::nullopt); });
        // Deleting an id that matches no contact leaves the contacts, messages and marks as they
        // are.
        QTest::newRow("deleteBot of an unknown id") << Edit([](ChatRepository &r) { r.deleteBot(u"zz"_s); });
        // Input that is blank after trimming adds neither a language nor a contact.
        QTest::newRow("addLanguage blank") << Edit([](ChatRepository &r) { r.addLanguage(u" \n\t"_s); });
        // Names are compared after trimming and ignoring case, so "  spanish \n" matches Spanish
        // and adds no second contact.
        QTest::newRow("addLanguage of a practised language")
            << Edit([](ChatRepository &r) { r.addLanguage(u"  spanish \n"_s); });
        // A disabled contact still practises its language, so French counts as present.
        QTest::newRow("addLanguage of a disabled contact's language")
            << Edit([](ChatRepository &r) { r.addLanguage(u"FRENCH"_s); });
        // Removing a language no contact practises has nothing to remove.
        QTest::newRow("removeLanguage without contacts")
            << Edit([](ChatRepository &r) { r.removeLanguage(u"German"_s); });
        // The setters in these rows pass the values already stored, and an unchanged value must
        // not publish or write.
        QTest::newRow("setNotificationsEnabled")
            << Edit([s](ChatRepository &r) { r.setNotificationsEnabled(s.notificationsEnabled); });
        QTest::newRow("setTheme") << Edit([s](ChatRepository &r) { r.setTheme(s.theme); });
        QTest::newRow("setTextSettings")
            << Edit([s](ChatRepository &r) { r.setTextSettings(s.textSettings); });
        QTest::newRow("setSpeechLanguage")
            << Edit([](ChatRepository &r) { r.setSpeechLanguage(u"Spanish"_s); });
        QTest::newRow("setWordTranslations")
            << Edit([s](ChatRepository &r) { r.setWordTranslations(s.wordTranslations); });
    }
    // Each row starts from a fresh sample, so no row can affect another.
    void editsThatChangeNothing() {
        QFETCH(Edit, edit);
        const StoredState before = sample();
        RepositoryHarness h(before, false);
        // Clears what the harness has recorded about the state file, so stateFileWritten can only
        // report a write caused by the edit.
        h.forgetStateFile();

        edit(*h.repository);

        // All three must hold together: equal state, no publication and no write.
        QCOMPARE(h.repository->state(), before);
        QCOMPARE(h.publications, 0);
        QVERIFY(!h.stateFileWritten());
    }

    // Checks that turning the switch on with nudge times still pending clears them, even when the
    // switch was already on.
    void startingContactsSwitchAlwaysEmptiesTheSchedule() {
        StoredState s = sample();
        s.botsCanStartConversations = true;
        RepositoryHarness h(s, false);

        // The same value with pending times still forgets them.
        h.repository->setBotsCanStartConversations(true);
        QVERIFY(h.repository->state().nextNudgeAt.isEmpty());
        QVERIFY(h.repository->state().botsCanStartConversations);
        // Clearing the schedule is a change of state, so it counts as one publication even though
        // the switch kept its value.
        QCOMPARE(h.publications, 1);

        // Now nothing is left to change.
        h.forgetStateFile();
        // Now the switch is on and the schedule is empty, so this call changes nothing and the
        // count stays at 1.
        h.repository->setBotsCanStartConversations(true);
        QCOMPARE(h.publications, 1);
        QVERIFY(!h.stateFileWritten());

        // Turning the switch off is a real change: a second publication and a write whose stored
        // copy matches the state.
        h.repository->setBotsCanStartConversations(false);
        QVERIFY(!h.repository->state().botsCanStartConversations);
        QCOMPARE(h.publications, 2);
        QVERIFY(h.stateFileWritten());
        QCOMPARE(h.store->load(), h.repository->state());
    }

    // Checks that setters store their input exactly as given. "  Spanish " keeps its spaces,
    // unlike addLanguage, which trims.
    void settersStoreTheirValueAsGiven() {
        RepositoryHarness h(sample(), false);
        h.repository->setSpeechLanguage(u"  Spanish "_s);
        h.repository->setNotificationsEnabled(false);
        h.repository->setTheme(ThemeChoice::dark);
        h.repository->setWordTranslations(false);
        TextSettings text;
        text.textSize = 20;
        h.repository->setTextSettings(text);

        StoredState expected = sample();
        expected.speechLanguage = u"  Spanish "_s;
        expected.notificationsEnabled = false;
        expected.theme = ThemeChoice::dark;
        expected.wordTranslations = false;
        expected.textSettings = text;
        QCOMPARE(h.repository->state(), expected);
        // Each of the five setters changed a value, so each published once.
        QCOMPARE(h.publications, 5);
        // Pushes any pending write to the store before it is read back for comparison.
        h.repository->flush();
        QCOMPARE(h.store->load(), expected);
    }

    // Checks that saveBot takes the editable fields from the copy but keeps memories, speaking and
    // speakingLevel from the stored contact.
    void saveBotKeepsWhatTheConversationMaintains() {
        RepositoryHarness h(sample(), false);
        BotProfile edited = sample().bots[0];
        edited.displayName = u"Lucía"_s;
        edited.memories.clear(); // the editor's copy from before a fact was forgotten elsewhere
        edited.speaking = u"Italian"_s;
        edited.speakingLevel = CefrLevel::a1;
        h.repository->saveBot(edited);

        const BotProfile stored = *h.repository->state().bot(u"es"_s);
        QCOMPARE(stored.displayName, u"Lucía"_s);
        // The stored memories survive the cleared copy, duplicate included.
        QCOMPARE(stored.memories, sample().bots[0].memories);
        QCOMPARE(stored.speaking, u"Spanish"_s);
        QCOMPARE(stored.speakingLevel, std::optional(CefrLevel::b1));
    }

    // Checks that a new id is appended after the existing contacts and taken whole, memories and
    // speaking level included. Its language gets an entry at the end with default settings.
    void saveBotAppendsANewContactAndMovesLanguages() {
        RepositoryHarness h(sample(), false);
        BotProfile added = contact(u"it"_s, u"Italian"_s);
        added.memories = {u"from Rome"_s};
        added.speakingLevel = CefrLevel::c1;
        h.repository->saveBot(added);
        QCOMPARE(botIds(h.repository->state()), (QStringList{u"es"_s, u"fr"_s, u"it"_s}));
        QCOMPARE(*h.repository->state().bot(u"it"_s), added); // a new contact is taken whole
        QCOMPARE(languageNames(h.repository->state()),
                 (QStringList{u"Spanish"_s, u"French"_s, u"Italian"_s}));
        QCOMPARE(h.repository->state().profile.languages[2], LanguageSettings(u"Italian"_s));

        // Moving the only Spanish contact to Japanese drops Spanish and its settings.
        BotProfile moved = sample().bots[0];
        moved.targetLanguage = u"Japanese"_s;
        // The Spanish contact was the only one for Spanish, so moving it to Japanese removes the
        // Spanish entry. Japanese takes index 0 with defaults, not Spanish's b2 and chatty
        // settings.
        h.repository->saveBot(moved);
        QCOMPARE(languageNames(h.repository->state()),
                 (QStringList{u"Japanese"_s, u"French"_s, u"Italian"_s}));
        const LanguageSettings japanese = h.repository->state().profile.languages[0];
        QCOMPARE(japanese.level, CefrLevel::a1);
        QCOMPARE(japanese.replyLength, ReplyLength::short_);
        // Whether romanization is shown starts from supportsRomanization for the new language.
        QCOMPARE(japanese.showsRomanization, supportsRomanization(u"Japanese"));
    }

    // A second Spanish contact with the spelling "  spanish \n" tests how differently spelled
    // names are merged.
    void languagesFollowTheContacts() {
        StoredState s = sample();
        // The second spelling has spaces, a newline and lower case, yet it names the same language
        // as "Spanish".
        s.bots.append(contact(u"es2"_s, u"  spanish \n"_s));
        RepositoryHarness h(s, false);

        // Two spellings of one language: one entry with the first contact's spelling; a disabled
        // contact keeps its language.
        h.repository->saveLanguage(LanguageSettings(u"SPANISH"_s, CefrLevel::c1, ReplyLength::medium, true));
        // Only one Spanish entry exists, and "SPANISH" from saveLanguage matched it. The name
        // stays the first contact's spelling, while the settings come from the call.
        QCOMPARE(languageNames(h.repository->state()), (QStringList{u"Spanish"_s, u"French"_s}));
        QCOMPARE(h.repository->state().profile.languages[0],
                 LanguageSettings(u"Spanish"_s, CefrLevel::c1, ReplyLength::medium, true));

        // Without its first contact the entry takes the next contact's trimmed spelling and keeps
        // its settings; the other contact's conversation, read mark and nudge time stay.
        h.repository->deleteBot(u"es"_s);
        // With "es" gone, the entry follows "es2", which comes after "fr", so it moves behind
        // French. It takes the trimmed spelling "spanish" and keeps the c1, medium settings.
        QCOMPARE(h.repository->state().profile.languages,
                 (QList<LanguageSettings>{
                     LanguageSettings(u"French"_s),
                     LanguageSettings(u"spanish"_s, CefrLevel::c1, ReplyLength::medium, true)}));
        // Only the French message remains. The deleted contact's message goes, and "es2" had none.
        QCOMPARE(h.repository->state().messages.size(), 1);
        QCOMPARE(h.repository->state().lastReadAt.keys(), QStringList{u"fr"_s});
        QCOMPARE(h.repository->state().nextNudgeAt.keys(), QStringList{u"fr"_s});

        // The last contact of a language takes it along; adding it again starts afresh.
        h.repository->deleteBot(u"es2"_s);
        // Deleting the last Spanish contact drops the entry and its c1 settings.
        QCOMPARE(languageNames(h.repository->state()), QStringList{u"French"_s});
        // Adding Spanish again trims the name, appends an entry with default settings and appends
        // a starter contact for it.
        h.repository->addLanguage(u" Spanish "_s);
        QCOMPARE(languageNames(h.repository->state()), (QStringList{u"French"_s, u"Spanish"_s}));
        QCOMPARE(h.repository->state().profile.languages[1], LanguageSettings(u"Spanish"_s));
        const BotProfile starter = h.repository->state().bots.last();
        QCOMPARE(starter.targetLanguage, u"Spanish"_s);
        // The starter's accent is compared with what StarterBots::forLanguage gives for the
        // profile's interests and 1.
        QCOMPARE(starter.accent, StarterBots::forLanguage(u"Spanish"_s, {u"cooking"_s}, 1).accent);
        // The starter's topic comes from the profile's only interest.
        QCOMPARE(starter.topic, u"cooking"_s);
    }

    // Checks that saveProfile keeps the other profile fields edited in the callback but rebuilds
    // the languages from the contacts.
    void saveProfileKeepsOnlyTheSettingsOfPractisedLanguages() {
        RepositoryHarness h(sample(), false);
        h.repository->saveProfile([](UserProfile &p) {
            p.displayName = u"Ana María"_s;
            p.languages = {LanguageSettings(u"german"_s), LanguageSettings(u"french"_s, CefrLevel::b1)};
        });
        const UserProfile profile = h.repository->state().profile;
        QCOMPARE(profile.displayName, u"Ana María"_s);
        // German has no contact and is dropped. The lower-case "french" keeps its b1 level under
        // the contact's spelling. Spanish, missing from the edit, comes back with default
        // settings, so its b2 and chatty settings are lost.
        QCOMPARE(profile.languages, (QList<LanguageSettings>{LanguageSettings(u"Spanish"_s),
                                                             LanguageSettings(u"French"_s, CefrLevel::b1)}));
    }

    // Checks that naming a fact removes every equal copy, and that nullopt clears the rest. Each
    // call changes memories once, so there are two publications.
    void forgetRemovesExactlyTheGivenFact() {
        RepositoryHarness h(sample(), false);
        h.repository->forget(u"es"_s, u"likes tea"_s);
        QCOMPARE(h.repository->state().bot(u"es"_s)->memories, QStringList{u"has a cat"_s});
        h.repository->forget(u"es"_s, std::nullopt);
        QCOMPARE(h.repository->state().bot(u"es"_s)->memories, QStringList());
        QCOMPARE(h.publications, 2);
    }

    // Builds a state with a disabled second Spanish contact and two "Any language" contacts with
    // differently spelled names, plus messages and a read mark for them.
    void removeLanguageRemovesItsContactsWithTheirData() {
        StoredState s = sample();
        s.bots.append(contact(u"es2"_s, u"spanish"_s, false));
        s.bots.append(contact(u"any1"_s, u"Any language"_s));
        s.bots.append(contact(u"any2"_s, u" any LANGUAGE "_s));
        s.messages.append(message(u"es2"_s, u"Buenas"_s));
        s.messages.append(message(u"any1"_s, u"Ciao"_s));
        s.lastReadAt.insert(u"any1"_s, 5);
        RepositoryHarness h(s, false);

        // The removal matches case-insensitively. It takes both Spanish contacts, the disabled one
        // too, with their messages, read marks and nudge times.
        h.repository->removeLanguage(u"SPANISH"_s);
        QCOMPARE(botIds(h.repository->state()), (QStringList{u"fr"_s, u"any1"_s, u"any2"_s}));
        // The "Any language" contacts give no profile entry, so only French remains.
        QCOMPARE(languageNames(h.repository->state()), QStringList{u"French"_s});
        QCOMPARE(h.repository->state().lastReadAt.keys(), (QStringList{u"any1"_s, u"fr"_s}));
        QCOMPARE(h.repository->state().nextNudgeAt.keys(), QStringList{u"fr"_s});
        // Translations stay, even one whose key mentions spanish.
        QCOMPARE(h.repository->state().translationCache, s.translationCache);

        // "any language" matches both " any LANGUAGE " and "Any language" after trimming and
        // ignoring case, so both contacts and the "any1" message go.
        h.repository->removeLanguage(u"any language"_s);
        QCOMPARE(botIds(h.repository->state()), QStringList{u"fr"_s});
        QCOMPARE(h.repository->state().messages.size(), 1);
        QCOMPARE(h.repository->state().messages[0].botId, u"fr"_s);
    }

    // Checks that "Any language" skips the duplicate check: each call appends another contact, and
    // neither call adds a profile entry.
    void addingTheAnyLanguageAddsAContactEachTime() {
        RepositoryHarness h(sample(), false);
        h.repository->addLanguage(u"Any language"_s);
        h.repository->addLanguage(u"Any language"_s);
        QCOMPARE(h.repository->state().bots.size(), 4);
        QCOMPARE(h.repository->state().bots[3].targetLanguage, u"Any language"_s);
        QCOMPARE(languageNames(h.repository->state()), (QStringList{u"Spanish"_s, u"French"_s}));
    }

    void onboardingStartsOver() {
        StoredState s = sample();
        s.notificationsEnabled = false;
        s.theme = ThemeChoice::light;
        RepositoryHarness h(s, false);
        // Name and native language are trimmed. Each listed language gets its own contact,
        // "spanish" included, so there are four. The profile keeps one Spanish entry, under the
        // first spelling, plus Japanese, and none for "Any language".
        h.repository->completeOnboarding(u"  Bea \n"_s, u" German "_s,
                                         {u"Spanish"_s, u"spanish"_s, u"Any language"_s, u"Japanese"_s},
                                         {u"music"_s, u"films"_s});

        const StoredState &now = h.repository->state();
        QCOMPARE(now.profile.displayName, u"Bea"_s);
        QCOMPARE(now.profile.nativeLanguage, u"German"_s);
        // Profile fields the call does not take start from fixed values: adult age group,
        // progressive difficulty on, an empty about text.
        QCOMPARE(now.profile.ageGroup, UserAgeGroup::adult);
        QCOMPARE(now.profile.interests, (QStringList{u"music"_s, u"films"_s}));
        QVERIFY(now.profile.progressiveDifficulty);
        QVERIFY(now.profile.setupCompleted);
        QCOMPARE(now.profile.about, QString());
        QCOMPARE(now.profile.languages,
                 (QList<LanguageSettings>{LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)}));

        QCOMPARE(now.bots.size(), 4);
        // None of the new contacts' ids existed before. Accents are handed out in list order, so
        // contact i gets botAccents().at(i).
        for (qsizetype i = 0; i < now.bots.size(); ++i) {
            QVERIFY(!s.bot(now.bots[i].id));
            QCOMPARE(now.bots[i].accent, StarterBots::botAccents().at(i));
        }
        // A contact keeps the spelling it was given.
        QCOMPARE(now.bots[1].targetLanguage, u"spanish"_s);
        QVERIFY(now.messages.isEmpty());
        QVERIFY(now.lastReadAt.isEmpty());
        QVERIFY(now.nextNudgeAt.isEmpty());
        // Device settings and translations stay.
        QVERIFY(!now.notificationsEnabled);
        QCOMPARE(now.theme, ThemeChoice::light);
        QCOMPARE(now.translationCache, s.translationCache);
        QCOMPARE(now.speechLanguage, s.speechLanguage);
        h.repository->flush();
        QCOMPARE(h.store->load(), now);
    }
};

QTEST_GUILESS_MAIN(EditingTest)
#include "tst_editing.moc"
