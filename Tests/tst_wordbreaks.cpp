// Word ranges and romanized readings. The CJK and Thai boundaries below are ICU's own
// dictionary results, checked against ICU 72.
#include "Romanizer.h"
#include "WordBreaks.h"

#include <QTest>
#include <thread>

using Ranges = QList<WordRange>;
using OptionalString = std::optional<QString>;

namespace {

// "[start,end)word" for every range, so a failure shows the words as well as the offsets.
QString describe(QStringView text, const Ranges &ranges) {
    // Each range prints as its half-open offsets followed by the slice it covers, so a range at
    // location 0 with length 5 over "Hello" becomes "[0,5)Hello", with end() as the exclusive
    // bound.
    QStringList parts;
    for (const WordRange &r : ranges) {
        parts.append(
            QStringLiteral("[%1,%2)%3").arg(r.location).arg(r.end()).arg(text.sliced(r.location, r.length)));
    }
    // An empty range list joins to an empty string, which equals the QString() that the
    // "punctuation only" and "empty" rows expect.
    return parts.join(QLatin1Char(' '));
}

// An optional text as one printable value, so that a failed comparison shows both sides.
QString shown(const OptionalString &value) {
    return value ? u'"' + *value + u'"' : QStringLiteral("<none>");
}

} // namespace

// Data-driven Qt Test cases: each slot ending in _data declares named columns and rows, and the
// matching slot runs once per row, reading that row's values with QFETCH by column name.
class WordBreaksTest : public QObject {
    Q_OBJECT
private slots:
    // The rows expect names to be trimmed and matched without regard to case, with "mandarin
    // chinese" accepted as an alias; Vietnamese, English and an empty name get no hint at all.
    void naturalLanguageHints_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<OptionalString>("hint");
        QTest::newRow("chinese") << QStringLiteral("Chinese") << OptionalString(QStringLiteral("zh-Hans"));
        QTest::newRow("mandarin alias, any case")
            << QStringLiteral(" MANDARIN chinese ") << OptionalString(QStringLiteral("zh-Hans"));
        QTest::newRow("japanese") << QStringLiteral("japanese") << OptionalString(QStringLiteral("ja"));
        QTest::newRow("korean") << QStringLiteral("Korean") << OptionalString(QStringLiteral("ko"));
        QTest::newRow("thai") << QStringLiteral("THAI") << OptionalString(QStringLiteral("th"));
        QTest::newRow("vietnamese") << QStringLiteral("Vietnamese") << OptionalString();
        QTest::newRow("english") << QStringLiteral("English") << OptionalString();
        QTest::newRow("empty") << QString() << OptionalString();
    }
    void naturalLanguageHints() {
        QFETCH(QString, language);
        QFETCH(OptionalString, hint);
        QCOMPARE(shown(WordBreaks::naturalLanguage(language)), shown(hint));
    }

    // Offsets are in UTF-16 code units and cover only word text, so punctuation and spaces fall in
    // the gaps; "It's", "3.5" and "o'clock" stay whole while "e-mail" splits at the hyphen.
    void rangesAreUtf16Words_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("latin") << QStringLiteral("Hello, world! It's 3.5 o'clock; e-mail me")
                               << QStringLiteral("English")
                               << QStringLiteral(
                                      "[0,5)Hello [7,12)world [14,18)It's [19,22)3.5 [23,30)o'clock "
                                      "[32,33)e [34,38)mail [39,41)me");
        // The inverted "¡" takes offset 0, so "Hola" starts at 1, and "! ¿" fills 5 to 8 before
        // "Cómo".
        QTest::newRow("spanish") << QStringLiteral("¡Hola! ¿Cómo estás?") << QStringLiteral("Spanish")
                                 << QStringLiteral("[1,5)Hola [8,12)Cómo [13,18)estás");
        QTest::newRow("cyrillic") << QStringLiteral("Привет, как дела? Всё хорошо.")
                                  << QStringLiteral("Russian")
                                  << QStringLiteral(
                                         "[0,6)Привет [8,11)как [12,16)дела [18,21)Всё [22,28)хорошо");
        // Ranges may touch, as with 我 ending where 喜欢 starts; the full stop at 7 leaves a gap, so
        // 你 starts at 8.
        QTest::newRow("chinese") << QStringLiteral("我喜欢学习中文。你呢？") << QStringLiteral("Chinese")
                                 << QStringLiteral("[0,1)我 [1,3)喜欢 [3,5)学习 [5,7)中文 [8,9)你 [9,10)呢");
        // Dictionary segmentation splits the verb 住んでいます into 住, んで, い and ます, and drops the
        // closing full stop at 11.
        QTest::newRow("japanese") << QStringLiteral("私は東京に住んでいます。") << QStringLiteral("Japanese")
                                  << QStringLiteral(
                                         "[0,1)私 [1,2)は [2,4)東京 [4,5)に [5,6)住 [6,8)んで [8,9)い "
                                         "[9,11)ます");
        // Thai has no spaces here, so the five ranges run end to end and cover all 18 units.
        QTest::newRow("thai") << QStringLiteral("ฉันชอบเรียนภาษาไทย") << QStringLiteral("Thai")
                              << QStringLiteral("[0,3)ฉัน [3,6)ชอบ [6,11)เรียน [11,15)ภาษา [15,18)ไทย");
        // Each Hangul word runs up to the space and stays one range.
        QTest::newRow("korean") << QStringLiteral("안녕하세요 반갑습니다") << QStringLiteral("Korean")
                                << QStringLiteral("[0,5)안녕하세요 [6,11)반갑습니다");
        // The emoji takes two units and is no word; 𝒜 (outside the basic plane) counts two as well.
        QTest::newRow("emoji and non-BMP") << QStringLiteral("😀 hi 𝒜bc ok") << QStringLiteral("English")
                                           << QStringLiteral("[3,5)hi [6,10)𝒜bc [11,13)ok");
        // A text made only of spaces, dots, marks, a dash and guillemets yields no range at all.
        QTest::newRow("punctuation only")
            << QStringLiteral(" ... !? — «» ") << QStringLiteral("English") << QString();
        QTest::newRow("empty") << QString() << QStringLiteral("Japanese") << QString();
    }
    void rangesAreUtf16Words() {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        QCOMPARE(describe(text, WordBreaks::ranges(text, language)), expected);
    }

    // Whatever ICU decides for a mixed text, the ranges are in order, inside the text, do not
    // overlap and each holds a letter or a number.
    void rangesKeepTheirInvariantsOnMixedText() {
        // The text mixes Latin, kana in corner brackets, kanji with hiragana, an emoji, Cyrillic
        // with a spaced digit group and a currency sign, a non-BMP ideograph and Thai.
        const QString text = QStringLiteral(
            "I said 「こんにちは」 to 田中さん😀. Цена: 1 200 ₽ — ok? 𠀀字 "
            "ภาษาไทย");
        // The same text runs under three hints, and the checks below must hold for each of them.
        for (const QString &language :
             {QStringLiteral("English"), QStringLiteral("Japanese"), QStringLiteral("Thai")}) {
            const Ranges ranges = WordBreaks::ranges(text, language);
            QVERIFY(!ranges.isEmpty());
            // previousEnd starts at 0 and takes each range's end, so a range that overlaps or
            // comes before the one ahead of it fails the location check, while a range starting
            // exactly at the previous end passes.
            qsizetype previousEnd = 0;
            for (const WordRange &r : ranges) {
                QVERIFY2(r.location >= previousEnd && r.length > 0 && r.end() <= text.size(),
                         qPrintable(describe(text, ranges)));
                // A range made only of emoji or punctuation would fail here.
                QVERIFY(WordBreaks::containsLetterOrNumber(text.sliced(r.location, r.length)));
                previousEnd = r.end();
            }
        }
    }

    // words() is expected to return each range's text in order, with no removal of repeats and no
    // case folding: "LA" stays apart from "la", the digit counts, and "…" and "!" vanish.
    void wordsKeepOrderAndRepeats() {
        QCOMPARE(WordBreaks::words(QStringLiteral("la, la… LA 2 la!"), QStringLiteral("Spanish")),
                 QStringList({QStringLiteral("la"), QStringLiteral("la"), QStringLiteral("LA"),
                              QStringLiteral("2"), QStringLiteral("la")}));
        // The repeated 我 and 喜欢 come back twice, and the full-width comma is dropped.
        QCOMPARE(WordBreaks::words(QStringLiteral("我喜欢中文，我喜欢"), QStringLiteral("Chinese")),
                 QStringList({QStringLiteral("我"), QStringLiteral("喜欢"), QStringLiteral("中文"),
                              QStringLiteral("我"), QStringLiteral("喜欢")}));
        QVERIFY(WordBreaks::words(QStringLiteral("?! 😀 …"), QStringLiteral("English")).isEmpty());
        QVERIFY(WordBreaks::words(QString(), QStringLiteral("English")).isEmpty());
    }

    // A letter number such as Ⅻ and a non-BMP ideograph, which takes two UTF-16 units, count as
    // true; an emoji, punctuation and a combining mark standing alone count as false.
    void letterOrNumberTest_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("latin") << QStringLiteral("a") << true;
        QTest::newRow("digit") << QStringLiteral("7") << true;
        QTest::newRow("roman numeral") << QStringLiteral("Ⅻ") << true;
        QTest::newRow("kana") << QStringLiteral("ん") << true;
        QTest::newRow("non-BMP ideograph") << QStringLiteral("𠀀") << true;
        QTest::newRow("emoji") << QStringLiteral("😀") << false;
        QTest::newRow("punctuation and spaces") << QStringLiteral(" ,.!?「」—") << false;
        QTest::newRow("lone combining mark") << QStringLiteral("\u0301") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void letterOrNumberTest() {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(WordBreaks::containsLetterOrNumber(text), expected);
    }

    // Japanese maps to a chain of two transforms joined by a semicolon; four Cyrillic languages
    // map to their own BGN variants; Mandarin and Greek use Any-Latin; Spanish and Vietnamese get
    // no ID. Padded and upper-case names still match.
    void transformIDs_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<OptionalString>("id");
        QTest::newRow("japanese") << QStringLiteral("Japanese")
                                  << OptionalString(QStringLiteral("Hiragana-Latin; Katakana-Latin"));
        QTest::newRow("russian") << QStringLiteral(" russian ")
                                 << OptionalString(QStringLiteral("Russian-Latin/BGN"));
        QTest::newRow("ukrainian") << QStringLiteral("Ukrainian")
                                   << OptionalString(QStringLiteral("Ukrainian-Latin/BGN"));
        QTest::newRow("bulgarian") << QStringLiteral("BULGARIAN")
                                   << OptionalString(QStringLiteral("Bulgarian-Latin/BGN"));
        QTest::newRow("belarusian") << QStringLiteral("Belarusian")
                                    << OptionalString(QStringLiteral("Belarusian-Latin/BGN"));
        QTest::newRow("mandarin") << QStringLiteral("Mandarin")
                                  << OptionalString(QStringLiteral("Any-Latin"));
        QTest::newRow("greek") << QStringLiteral("Greek") << OptionalString(QStringLiteral("Any-Latin"));
        QTest::newRow("spanish") << QStringLiteral("Spanish") << OptionalString();
        QTest::newRow("vietnamese") << QStringLiteral("Vietnamese") << OptionalString();
    }
    void transformIDs() {
        QFETCH(QString, language);
        QFETCH(OptionalString, id);
        QCOMPARE(shown(Romanizer::transformID(language)), shown(id));
    }

    void readings_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<OptionalString>("reading");
        // The lambda turns each row into one call and pushes the four values in the order the
        // columns were declared.
        auto add = [](const char *name, const QString &text, const QString &language,
                      OptionalString reading) { QTest::newRow(name) << text << language << reading; };
        // BGN gives "shch" for щ where the general Any-Latin transform would give "ŝ".
        add("russian BGN", QStringLiteral("щука"), QStringLiteral("Russian"), QStringLiteral("shchuka"));
        add("russian", QStringLiteral("Привет"), QStringLiteral("Russian"), QStringLiteral("Privet"));
        add("ukrainian", QStringLiteral("Привіт"), QStringLiteral("Ukrainian"), QStringLiteral("Pryvit"));
        add("belarusian", QStringLiteral("Прывітанне"), QStringLiteral("Belarusian"),
            QStringLiteral("Pryvitannye"));
        // The Bulgarian "й" comes out as "i" and a combining breve; the reading is not normalised.
        add("bulgarian", QStringLiteral("Здравей"), QStringLiteral("Bulgarian"),
            QStringLiteral("Zdravei\u0306"));
        // Hiragana and katakana are both romanized by the Japanese chain.
        add("hiragana", QStringLiteral("ありがとう"), QStringLiteral("Japanese"), QStringLiteral("arigatou"));
        add("katakana", QStringLiteral("カタカナ"), QStringLiteral("Japanese"), QStringLiteral("katakana"));
        // The Chinese reading carries tone marks and puts a space between syllables.
        add("chinese", QStringLiteral("中文"), QStringLiteral("Chinese"), QStringLiteral("zhōng wén"));
        add("korean", QStringLiteral("안녕"), QStringLiteral("Korean"), QStringLiteral("annyeong"));
        add("greek", QStringLiteral("Καλημέρα"), QStringLiteral("Greek"), QStringLiteral("Kalēméra"));
        add("hindi", QStringLiteral("नमस्ते"), QStringLiteral("Hindi"), QStringLiteral("namastē"));
        add("arabic", QStringLiteral("مرحبا"), QStringLiteral("Arabic"), QStringLiteral("mrḥbạ"));
        // The padded input is romanized as given, and only the reading has its spaces and newline
        // trimmed.
        add("output trimmed, input not", QStringLiteral(" Мир \n"), QStringLiteral("russian"),
            QStringLiteral("Mir"));
        // The kanji is left behind by the Japanese chain, and the expected result is no reading at
        // all rather than a partial one.
        add("kanji left behind", QStringLiteral("東京へ"), QStringLiteral("Japanese"), OptionalString());
        // Text already in Latin script gives no reading; digits, blank and empty text give none
        // either.
        add("already latin", QStringLiteral("privet"), QStringLiteral("Russian"), OptionalString());
        add("digits", QStringLiteral("123"), QStringLiteral("Russian"), OptionalString());
        add("blank", QStringLiteral("  \n"), QStringLiteral("Russian"), OptionalString());
        add("empty", QString(), QStringLiteral("Chinese"), OptionalString());
        // A language with no transform ID gives no reading, even for Cyrillic text.
        add("language without readings", QStringLiteral("Привет"), QStringLiteral("Spanish"),
            OptionalString());
    }
    void readings() {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(OptionalString, reading);
        QCOMPARE(shown(Romanizer::romanize(text, language)), shown(reading));
    }

    // Iterators and transforms are cached per thread; several threads at once get the same answers.
    void toolsAgreeAcrossThreads() {
        // The expected answers are worked out once, before any worker starts.
        const QString japanese = QStringLiteral("私は東京に住んでいます。ありがとう");
        const Ranges expectedRanges = WordBreaks::ranges(japanese, QStringLiteral("Japanese"));
        const OptionalString expectedReading =
            Romanizer::romanize(QStringLiteral("Привет"), QStringLiteral("Russian"));
        // The counter is atomic because all four workers increment it at once.
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda captures by reference, and every thread is joined before the function
            // returns, so the captured locals outlive the workers.
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    if (WordBreaks::ranges(japanese, QStringLiteral("Japanese")) != expectedRanges)
                        ++mismatches;
                    if (Romanizer::romanize(QStringLiteral("Привет"), QStringLiteral("Russian")) !=
                        expectedReading)
                        ++mismatches;
                }
            });
        }
        // Joining before the counter is read ensures every increment has happened.
        for (std::thread &thread : threads)
            thread.join();
        // Four threads times 50 rounds times two checks allow up to 400 mismatches; none is
        // expected.
        QCOMPARE(mismatches.load(), 0);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, and the .moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(WordBreaksTest)
#include "tst_wordbreaks.moc"
