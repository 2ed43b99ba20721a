// Which recognizer locale serves a language name, which languages are offered for dictation, the
// computer's locale from the environment and the installed models.
#include "Dictation/Dictation.h"
#include "Dictation/SpeechLocales.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include "AppTestMain.h"

namespace {

// Splits a comma-separated list and skips empty pieces, so "" gives an empty list (the "nothing
// supported" rows). The result of fromIdentifier is dereferenced without a check, so every
// identifier in the data tables must be one it accepts.
QList<SpeechLocale> locales(const QString &identifiers) {
    QList<SpeechLocale> result;
    for (const QString &identifier : identifiers.split(u',', Qt::SkipEmptyParts))
        result.append(*SpeechLocale::fromIdentifier(identifier));
    return result;
}

// An empty identifier stands for a computer with no locale and becomes nullopt; it is never passed
// to fromIdentifier.
std::optional<SpeechLocale> computer(const QString &identifier) {
    return identifier.isEmpty() ? std::nullopt : SpeechLocale::fromIdentifier(identifier);
}

// Expected lists for languageOptions; "" gives an empty QStringList, which the "nothing supported"
// row expects.
QStringList names(const char *list) {
    return QString::fromUtf8(list).split(u',', Qt::SkipEmptyParts);
}

// Maps "no locale" to "none", so a single QString column can expect either a locale or its
// absence.
QString identifierOf(const std::optional<SpeechLocale> &locale) {
    return locale ? locale->identifier() : QStringLiteral("none");
}

// Creates the parent directories first, then an empty file. A failed QVERIFY here returns from
// touch only, so the calling test still records the failure but keeps running.
void touch(const QString &path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TestDictationLanguages : public QObject {
    Q_OBJECT
private slots:
    void speechLocale_data();
    void speechLocale();
    void languageOptions_data();
    void languageOptions();
    void systemLocale_data();
    void systemLocale();
    void installedModelsNeedAllThreeFiles();
    void debianOffersOnlyEnglish();
};

// Together the rows set the order of choice. A computer locale of the same language and a
// supported region wins (en-GB). Otherwise the language's default region is used (en-US, pt-BR,
// zh-CN), and Cantonese maps to zh-TW. A language with no default takes any supported locale of
// that language (cs-CZ), or the first in sorted order (en-AU before en-GB). The name is matched
// without regard to case or surrounding spaces.
void TestDictationLanguages::speechLocale_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("supported");
    QTest::addColumn<QString>("expected");

    // Several regions per language make the region choice visible; en-IE is left out on purpose,
    // to test an unsupported computer region.
    const QString many = QStringLiteral("de-DE,en-AU,en-GB,en-US,pt-BR,pt-PT,zh-CN,zh-HK,zh-TW,cs-CZ");
    QTest::newRow("English, British computer") << "English" << "en-GB" << many << "en-GB";
    QTest::newRow("English, German computer") << "English" << "de-DE" << many << "en-US";
    QTest::newRow("English, no computer locale") << "English" << "" << many << "en-US";
    QTest::newRow("English, computer region unsupported") << "English" << "en-IE" << many << "en-US";
    QTest::newRow("Portuguese") << "Portuguese" << "" << many << "pt-BR";
    QTest::newRow("Portuguese, Portugal") << "Portuguese" << "pt-PT" << many << "pt-PT";
    QTest::newRow("Chinese") << "Chinese" << "en-US" << many << "zh-CN";
    QTest::newRow("Chinese, Hong Kong computer") << "Chinese" << "zh-HK" << many << "zh-HK";
    QTest::newRow("Cantonese") << "Cantonese" << "de-DE" << many << "zh-TW";
    QTest::newRow("Czech falls back to any Czech") << "Czech" << "" << many << "cs-CZ";
    QTest::newRow("case and spaces of the name") << "  english " << "" << many << "en-US";
    QTest::newRow("unknown name") << "Klingon" << "" << many << "none";
    QTest::newRow("nothing supported") << "English" << "en-US" << "" << "none";
    // With only a region-less "en" supported, that bare locale is returned even though the
    // computer asks for en-GB.
    QTest::newRow("only English without region") << "English" << "en-GB" << "en" << "en";
    // Only en-US is installed, so German gets no locale: the lookup never falls back to another
    // language.
    QTest::newRow("Debian's set, German") << "German" << "de-DE" << "en-US" << "none";
    QTest::newRow("first in sorted order") << "English" << "" << "en-AU,en-GB" << "en-AU";
}

void TestDictationLanguages::speechLocale() {
    QFETCH(QString, language);
    QFETCH(QString, system);
    QFETCH(QString, supported);
    QFETCH(QString, expected);
    QCOMPARE(identifierOf(SpeechLocales::speechLocale(language, computer(system), locales(supported))), expected);
}

// Order of the expected lists: conversation, chosen, the computer's language, translation, then
// English. English is added even when no candidate names it, but only if it is supported.
// Candidates are compared trimmed and without regard to case, and the first spelling is kept as
// written. When nothing is supported, the list is empty, with no English either.
void TestDictationLanguages::languageOptions_data() {
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("translation");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("supported");
    QTest::addColumn<QStringList>("expected");

    // Covers every real language named in the rows, so only the "unsupported left out" and
    // "nothing supported" rows drop candidates for lack of support.
    const QString all = QStringLiteral("de-DE,en-US,es-ES,fr-FR,ja-JP");
    QTest::newRow("conversation, computer, translation")
        << "Japanese" << "English" << "" << "de-DE" << all << names("Japanese,German,English");
    QTest::newRow("chosen comes second")
        << "Japanese" << "French" << "Spanish" << "de-DE" << all
        << names("Japanese,Spanish,German,French,English");
    QTest::newRow("duplicate by case and spaces")
        << "Japanese" << "English" << " japanese " << "" << all << names("Japanese,English");
    QTest::newRow("blank candidates skipped")
        << "  " << "" << "" << "" << all << names("English");
    QTest::newRow("unsupported left out")
        << "Japanese" << "German" << "" << "fr-FR" << "en-US" << names("English");
    QTest::newRow("nothing supported") << "Japanese" << "German" << "French" << "de-DE" << "" << QStringList();
    QTest::newRow("unknown names") << "Klingon" << "Elvish" << "Dothraki" << "" << all << names("English");
    QTest::newRow("name kept as written") << "english " << "" << "" << "" << all << names("english ");
}

void TestDictationLanguages::languageOptions() {
    QFETCH(QString, conversation);
    QFETCH(QString, translation);
    QFETCH(QString, chosen);
    QFETCH(QString, system);
    QFETCH(QString, supported);
    QFETCH(QStringList, expected);
    QCOMPARE(SpeechLocales::languageOptions(conversation, translation, chosen, computer(system), locales(supported)),
             expected);
}

// The first variable that is set decides, in the order LC_ALL, LC_MESSAGES, LANG. A deciding value
// of C, C.UTF-8 or POSIX gives none and does not fall through to LANG. The codeset and @modifier
// are stripped and "_" becomes "-", so de_DE@euro gives de-DE. Values that are not locale-shaped
// give none.
void TestDictationLanguages::systemLocale_data() {
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("lcMessages");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("expected");
    QTest::newRow("LANG") << "" << "" << "en_GB.UTF-8" << "en-GB";
    QTest::newRow("LC_MESSAGES before LANG") << "" << "fr_FR.UTF-8" << "de_DE.UTF-8" << "fr-FR";
    QTest::newRow("LC_ALL before all") << "pt_PT" << "fr_FR" << "de_DE" << "pt-PT";
    QTest::newRow("LC_ALL=C has no language") << "C" << "" << "de_DE.UTF-8" << "none";
    QTest::newRow("LANG=C") << "" << "" << "C" << "none";
    QTest::newRow("C.UTF-8") << "" << "" << "C.UTF-8" << "none";
    QTest::newRow("POSIX") << "" << "POSIX" << "en_US" << "none";
    QTest::newRow("modifier") << "" << "" << "de_DE@euro" << "de-DE";
    QTest::newRow("language only") << "" << "" << "ja" << "ja";
    QTest::newRow("nothing set") << "" << "" << "" << "none";
    QTest::newRow("garbage") << "" << "" << "../../etc" << "none";
}

void TestDictationLanguages::systemLocale() {
    QFETCH(QString, lcAll);
    QFETCH(QString, lcMessages);
    QFETCH(QString, lang);
    QFETCH(QString, expected);
    QCOMPARE(identifierOf(SpeechLocales::systemLocale(lcAll, lcMessages, lang)), expected);
}

// A model counts only with all three files under root/<name>: the <name>/mdef acoustic directory,
// <name>.lm.bin and cmudict-<name>.dict. The name must also parse as a locale.
void TestDictationLanguages::installedModelsNeedAllThreeFiles() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Each flag decides whether one of the three files is created, so each incomplete model lacks
    // exactly one of them.
    const auto model = [&](const QString &name, bool acoustic, bool lm, bool dict) {
        QDir().mkpath(root.filePath(name));
        if (acoustic)
            touch(root.filePath(name + u'/' + name + QStringLiteral("/mdef")));
        if (lm)
            touch(root.filePath(name + u'/' + name + QStringLiteral(".lm.bin")));
        if (dict)
            touch(root.filePath(name + QStringLiteral("/cmudict-") + name + QStringLiteral(".dict")));
    };
    model(QStringLiteral("fr-fr"), true, true, true);
    model(QStringLiteral("en-us"), true, true, true);
    model(QStringLiteral("de-de"), true, true, false);
    model(QStringLiteral("es-es"), true, false, true);
    model(QStringLiteral("it-it"), false, true, true);
    model(QStringLiteral("not a locale"), true, true, true);
    // A file at the root that only looks like a model name; it must not add a locale.
    touch(root.filePath(QStringLiteral("en-us-phone.lm.bin")));

    const QList<SpeechModel> models = SpeechLocales::installedModels(root.path());
    // fr-fr is created first, yet en-US comes first: the result order does not follow creation
    // order.
    QCOMPARE(SpeechLocales::localesOf(models), locales(QStringLiteral("en-US,fr-FR")));
    // acousticModel is the directory that holds mdef, not the mdef file itself.
    QCOMPARE(models.first().acousticModel, root.filePath(QStringLiteral("en-us/en-us")));
    QCOMPARE(models.first().languageModel, root.filePath(QStringLiteral("en-us/en-us.lm.bin")));
    QCOMPARE(models.first().dictionary, root.filePath(QStringLiteral("en-us/cmudict-en-us.dict")));
    // A root that does not exist yields an empty list rather than a failure.
    QVERIFY(SpeechLocales::installedModels(root.filePath(QStringLiteral("missing"))).isEmpty());
}

void TestDictationLanguages::debianOffersOnlyEnglish() {
    // Reads the machine's real model root, so this test expects exactly the en-US model to be
    // installed there.
    const QList<SpeechModel> models = SpeechLocales::installedModels(SpeechLocales::defaultModelRoot());
    QCOMPARE(SpeechLocales::localesOf(models), locales(QStringLiteral("en-US")));

    // The wrappers read the real environment: on a German computer only English is offered.
    qputenv("LC_ALL", "");
    qputenv("LC_MESSAGES", "");
    qputenv("LANG", "de_DE.UTF-8");
    // Japanese and German, including the computer's own German, drop out because only the en-US
    // model exists; English stays as the appended default.
    QCOMPARE(Dictation::languageOptions(u"Japanese", u"German", u""), QStringList{QStringLiteral("English")});
    QCOMPARE(identifierOf(Dictation::speechLocale(u"English")), QStringLiteral("en-US"));
    QCOMPARE(identifierOf(Dictation::speechLocale(u"German")), QStringLiteral("none"));
    // LANG=C gives no computer locale, yet English is still served by its default region.
    qputenv("LANG", "C");
    QCOMPARE(Dictation::languageOptions(u"English", u"", u""), QStringList{QStringLiteral("English")});
    QCOMPARE(identifierOf(Dictation::speechLocale(u"English")), QStringLiteral("en-US"));
}

VERBLY_GUILESS_TEST_MAIN(TestDictationLanguages)
#include "tst_dictationlanguages.moc"
