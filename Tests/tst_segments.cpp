// Laying glossed and plain words out as spans of a message, and finding the span at an offset.
#include "Segments.h"

#include <QTest>

namespace {

// The lambda captures the language by value, so the returned callable can still be called after
// the caller's string is gone; each call breaks only the text it is given.
Segments::BreakWords tokenizer(const QString &language) {
    return [language](QStringView text) { return WordBreaks::ranges(text, language); };
}

// "[start,end)word=gloss" for every segment ("word" alone without gloss).
QString describe(QStringView text, const QList<Segment> &segments) {
    QStringList parts;
    for (const Segment &s : segments) {
        // Offsets and the slice are in UTF-16 code units, and the slice's length is end minus
        // start, so a segment [4,7) over "the cat saw" shows "cat".
        QString part = QStringLiteral("[%1,%2)%3")
                           .arg(s.start())
                           .arg(s.end())
                           .arg(text.sliced(s.start(), s.end() - s.start()));
        // A segment without a gloss prints only its bracketed range and word, which is how the
        // expected strings tell tokenizer words from glossed ones.
        if (s.gloss())
            part += u'=' + *s.gloss();
        parts.append(part);
    }
    return parts.join(QLatin1Char(' '));
}

WordGloss gloss(const char16_t *text, const char16_t *translation) {
    return WordGloss{QString::fromUtf16(text), QString::fromUtf16(translation)};
}

} // namespace

class SegmentsTest : public QObject {
    Q_OBJECT
private slots:
    void build_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<WordGloss>>("glosses");
        QTest::addColumn<QString>("expected");

        // A gloss with no text to land in still yields no segments, and describe turns the empty
        // list into an empty string.
        QTest::newRow("empty") << QString() << QStringLiteral("English")
                               << QList<WordGloss>{gloss(u"a", u"b")} << QString();
        // The tokenizer's tokens here hold no letters or numbers, so none of them becomes a
        // segment.
        QTest::newRow("punctuation only")
            << QStringLiteral(" ?! … ") << QStringLiteral("English") << QList<WordGloss>{} << QString();
        // The inverted question mark at 0, the comma at 8 and the spaces make no segments, so the
        // words keep their offsets in the whole text: "Qué" is [1,4) and "amigo" is [10,15).
        QTest::newRow("no glosses: all from the tokenizer")
            << QStringLiteral("¿Qué tal, amigo?") << QStringLiteral("Spanish") << QList<WordGloss>{}
            << QStringLiteral("[1,4)Qué [5,8)tal [10,15)amigo");
        // "cat" moves the cursor past the first "the", so the second gloss of "the" takes the
        // second one; "missing" is skipped without moving the cursor; "dog" is then still found.
        QTest::newRow("search from the previous match")
            << QStringLiteral("the cat saw the dog") << QStringLiteral("English")
            << QList<WordGloss>{gloss(u"cat", u"Katze"), gloss(u"the", u"der"), gloss(u"missing", u"x"),
                                gloss(u"dog", u"Hund")}
            << QStringLiteral("[0,3)the [4,7)cat=Katze [8,11)saw [12,15)the=der [16,19)dog=Hund");
        // "cat" is found first at 8 and moves the cursor to 11; "dog" occurs only at 0, behind the
        // cursor, so it stays a plain word.
        QTest::newRow("word only before the cursor is skipped")
            << QStringLiteral("dog and cat") << QStringLiteral("English")
            << QList<WordGloss>{gloss(u"cat", u"Katze"), gloss(u"dog", u"Hund")}
            << QStringLiteral("[0,3)dog [4,7)and [8,11)cat=Katze");
        // "CASA" matches neither word and is skipped, and "Casa" passes over "casa" at 0 to land
        // on [5,9).
        QTest::newRow("letter case must match")
            << QStringLiteral("casa Casa") << QStringLiteral("Spanish")
            << QList<WordGloss>{gloss(u"CASA", u"house"), gloss(u"Casa", u"House")}
            << QStringLiteral("[0,4)casa [5,9)Casa=House");
        QTest::newRow("no diacritic folding")
            << QStringLiteral("esta está") << QStringLiteral("Spanish")
            << QList<WordGloss>{gloss(u"está", u"is")} << QStringLiteral("[0,4)esta [5,9)está=is");
        // Each gloss takes the next occurrence after the previous match, so two glosses cover the
        // first two "la" and the third is left to the tokenizer.
        QTest::newRow("same word glossed twice") << QStringLiteral("la la la") << QStringLiteral("Spanish")
                                                 << QList<WordGloss>{gloss(u"la", u"1"), gloss(u"la", u"2")}
                                                 << QStringLiteral("[0,2)la=1 [3,5)la=2 [6,8)la");
        QTest::newRow("empty gloss word is skipped")
            << QStringLiteral("uno dos") << QStringLiteral("Spanish")
            << QList<WordGloss>{gloss(u"", u"?"), gloss(u"dos", u"two")}
            << QStringLiteral("[0,3)uno [4,7)dos=two");
        // The gap before a glossed part of a word is cut on its own.
        QTest::newRow("gap tokenized separately")
            << QStringLiteral("unhappy end") << QStringLiteral("English")
            << QList<WordGloss>{gloss(u"happy", u"glad")}
            << QStringLiteral("[0,2)un [2,7)happy=glad [8,11)end");
        // The emoji is a surrogate pair plus a space, so "hola" starts at 3; the emoji itself
        // makes no segment, while the letter "𝒜" is kept as [8,10), also two units.
        QTest::newRow("emoji before a word counts two units")
            << QStringLiteral("😀 hola 𝒜 amigo") << QStringLiteral("Spanish")
            << QList<WordGloss>{gloss(u"amigo", u"friend")}
            << QStringLiteral("[3,7)hola [8,10)𝒜 [11,16)amigo=friend");
        // Without spaces the glossed words split the text, and only the gaps between them are
        // broken by the Japanese tokenizer; the closing full stop makes no segment.
        QTest::newRow("japanese") << QStringLiteral("私は東京に住んでいます。") << QStringLiteral("Japanese")
                                  << QList<WordGloss>{gloss(u"東京", u"Tokyo"), gloss(u"住んで", u"living")}
                                  << QStringLiteral(
                                         "[0,1)私 [1,2)は [2,4)東京=Tokyo [4,5)に [5,8)住んで=living "
                                         "[8,9)い [9,11)ます");
        QTest::newRow("chinese") << QStringLiteral("我喜欢学习中文。") << QStringLiteral("Chinese")
                                 << QList<WordGloss>{gloss(u"学习", u"study")}
                                 << QStringLiteral("[0,1)我 [1,3)喜欢 [3,5)学习=study [5,7)中文");
    }
    void build() {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(QList<WordGloss>, glosses);
        QFETCH(QString, expected);
        QCOMPARE(describe(text, Segments::build(text, glosses, tokenizer(language))), expected);
    }

    // The tokenizer sees each gap between glossed words on its own, the tail through the end of
    // the text, and nothing when a glossed word ends the text.
    void tokenizerSeesOnlyTheGaps() {
        QStringList gaps;
        // Records every gap the tokenizer is handed, then breaks it as the English tokenizer
        // would, so the segments still come out.
        auto recording = [&gaps](QStringView gap) {
            gaps.append(gap.toString());
            return WordBreaks::ranges(gap, QStringLiteral("English"));
        };
        Segments::build(QStringLiteral("the cat saw the dog"),
                        {gloss(u"cat", u"Katze"), gloss(u"dog", u"Hund")}, recording);
        // Nothing before "the " reaches the tokenizer, and nothing after "dog", because that
        // glossed word ends the text.
        QCOMPARE(gaps, QStringList({QStringLiteral("the "), QStringLiteral(" saw the ")}));

        gaps.clear();
        // "cat" starts the text, so no empty gap before it is passed on; only the tail ", dog!"
        // is.
        Segments::build(QStringLiteral("cat, dog!"), {gloss(u"cat", u"Katze")}, recording);
        QCOMPARE(gaps, QStringList({QStringLiteral(", dog!")}));
    }

    // A range function's tokens without letters or numbers, and ranges outside the gap, make no
    // segments.
    void tokensWithoutWordsAreDropped() {
        // One range per code unit, plus one starting at the gap's end and running past it, so the
        // test shows both kinds of range being dropped.
        auto everything = [](QStringView gap) {
            QList<WordRange> all;
            for (qsizetype i = 0; i < gap.size(); ++i)
                all.append(WordRange{i, 1});
            all.append(WordRange{gap.size(), 3});
            return all;
        };
        // Of the five one-unit ranges only "a" and "b" hold letters; the comma, the space and the
        // range past the end make no segments.
        QCOMPARE(describe(QStringLiteral("a, b"), Segments::build(QStringLiteral("a, b"), {}, everything)),
                 QStringLiteral("[0,1)a [3,4)b"));
    }

    void at() {
        const QString text = QStringLiteral("the cat saw");
        const QList<Segment> segments =
            Segments::build(text, {gloss(u"cat", u"Katze")}, tokenizer(QStringLiteral("English")));
        QCOMPARE(Segments::at(segments, 0), std::optional<Segment>(Segment(0, 3)));
        QCOMPARE(Segments::at(segments, 2), std::optional<Segment>(Segment(0, 3)));
        // Offsets are matched half-open: 3 is where "the" ends and a space stands, 4 is where
        // "cat" begins, and 11 is the text's end.
        QCOMPARE(Segments::at(segments, 3), std::nullopt); // the end is not inside, and a space is no word
        QCOMPARE(Segments::at(segments, 4), std::optional<Segment>(Segment(4, 7, QStringLiteral("Katze"))));
        QCOMPARE(Segments::at(segments, 10), std::optional<Segment>(Segment(8, 11)));
        QCOMPARE(Segments::at(segments, 11), std::nullopt);
        QCOMPARE(Segments::at(segments, -1), std::nullopt);
        QCOMPARE(Segments::at({}, 0), std::nullopt);
        // The first containing segment wins when a list overlaps.
        const QList<Segment> overlapping{Segment(0, 5, QStringLiteral("first")),
                                         Segment(2, 4, QStringLiteral("second"))};
        // Offset 3 lies inside both segments, and the earlier one in the list is returned.
        QCOMPARE(Segments::at(overlapping, 3)->gloss(), std::optional<QString>(QStringLiteral("first")));
    }

    void segmentRangeAndEquality() {
        const Segment s(4, 9, QStringLiteral("x"));
        // range() gives the start and a length, so a segment from 4 to 9 has length 5.
        QCOMPARE(s.range(), (WordRange{4, 5}));
        QVERIFY(s == Segment(4, 9, QStringLiteral("x")));
        // Equality compares the gloss as well as the bounds, so the same bounds with no gloss are
        // unequal.
        QVERIFY(s != Segment(4, 9));
        QVERIFY(s != Segment(4, 8, QStringLiteral("x")));
    }
};

QTEST_GUILESS_MAIN(SegmentsTest)
#include "tst_segments.moc"
