// The reply parser against the kinds of answers models really give.
#include "ReplyParser.h"
#include "TestData.h"

#include <QTest>

using namespace Qt::StringLiterals;

using MaybeText = std::optional<QString>;
// Lets QTest hold MaybeText as a column type, so rows can expect either some text or no text at
// all.
Q_DECLARE_METATYPE(MaybeText)

namespace {
// The expected result for rows where the parser must find no usable text; because the whole
// optional is compared, an empty string in its place would fail these rows.
const MaybeText none = std::nullopt;
}

class ReplyParserTest : public QObject {
    Q_OBJECT
private slots:
    void parsesModelAnswers_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<MaybeText>("expected");
        // Keeps each row on one line; the values go in the order the columns were added: raw,
        // maxLines, expected.
        auto row = [](const char *name, const QString &raw, int lines, const MaybeText &expected) {
            QTest::newRow(name) << raw << lines << expected;
        };

        // Reasoning blocks and fences.
        row("think block over several lines",
            u"<think>\nThe user greets me.\nI should answer {\"message\":\"no\"}.\n</think>\n{\"message\":\"Hola\"}"_s,
            2, u"Hola"_s);
        // Each think block must end at its nearest closing tag: one match from the first opening
        // tag to the last closing tag would also remove "Hi there".
        row("think blocks are removed shortest first", u"<think>a</think>Hi there<think>b</think>"_s, 2,
            u"Hi there"_s);
        // Tag matching is expected to be case-sensitive, so upper-case tags stay in the text.
        row("upper-case THINK stays", u"<THINK>plan</THINK>Hola"_s, 2, u"<THINK>plan</THINK>Hola"_s);
        row("unclosed think stays", u"<think>still thinking"_s, 2, u"<think>still thinking"_s);
        row("json code fence", u"```json\n{\"message\":\"Hola\",\"remember\":\"\"}\n```"_s, 2, u"Hola"_s);
        row("bare code fence", u"```\n{\"message\":\"Hola\"}\n```"_s, 2, u"Hola"_s);
        row("fence around plain text", u"```\nJust text\n```"_s, 2, u"Just text"_s);

        // Where the object stands and how it is written.
        row("preface and remark", u"Sure! Here it is: {\"message\": \"Hola\"} Hope that helps {:"_s, 2,
            u"Hola"_s);
        row("object inside an array", u"[{\"message\":\"x\"}]"_s, 2, u"x"_s);
        row("json5 liberties",
            u"{message: 'Hola, \"amigo\"', // greeting\n remember: '', /* none */ level: 'A2',}"_s, 2,
            u"Hola, \"amigo\""_s);
        row("escapes decoded by the reader", u"{\"message\":\"caf\\u00e9\\nbien\"}"_s, 2,
            u"caf\u00e9\nbien"_s);

        // Which member is the message.
        row("empty message wins over other text", u"{\"message\":\"\",\"reply\":\"x\"}"_s, 2, none);
        row("blank message", u"{\"message\":\" \\n \\t\"}"_s, 2, none);
        // These rows fix pairwise preferences: reply over text, text over answer, content over
        // response.
        row("reply before text", u"{\"text\":\"t\",\"reply\":\"r\"}"_s, 2, u"r"_s);
        row("text before answer", u"{\"answer\":\"a\",\"text\":\"t\"}"_s, 2, u"t"_s);
        row("content and response", u"{\"response\":\"p\",\"content\":\"c\"}"_s, 2, u"c"_s);
        row("number message, reply string", u"{\"message\":5,\"reply\":\"r\"}"_s, 2, u"r"_s);
        row("null message, content string", u"{\"message\":null,\"content\":\"c\"}"_s, 2, u"c"_s);
        // With none of the known members, the first string by key order is taken and remember is
        // skipped: "Alpha" sorts before "zeta" because 'A' (U+0041) precedes 'z'.
        row("first key in order, metadata dropped", u"{\"remember\":\"r\",\"zeta\":\"z\",\"Alpha\":\"a\"}"_s,
            2, u"a"_s);
        row("upper case sorts first", u"{\"zeta\":\"z\",\"alpha\":\"l\",\"Beta\":\"B\"}"_s, 2, u"B"_s);
        // "e" plus a combining acute must compare as the composed U+00E9, which sorts after "f"
        // (U+0066), so "eff" wins.
        row("keys compared in canonical form", u"{\"e\\u0301\":\"accent\",\"f\":\"eff\"}"_s, 2, u"eff"_s);
        // Keys are compared by code point: U+1F600 is stored as surrogates starting at 0xD83D,
        // below U+FF21 as UTF-16 units, yet must sort after it.
        row("keys compared by code point", u"{\"\U0001F600\":\"emoji\",\"\uFF21\":\"wide\"}"_s, 2, u"wide"_s);
        row("non-strings skipped",
            u"{\"a\":1,\"b\":[\"x\"],\"c\":{\"message\":\"m\"},\"d\":true,\"e\":\"e\"}"_s, 2, u"e"_s);
        row("metadata only", u"{\"language\":\"Spanish\",\"level\":\"A1\",\"remember\":\"likes tea\"}"_s, 2,
            none);
        row("number message only", u"{\"message\":5}"_s, 2, none);
        row("nested message only", u"{\"data\":{\"message\":\"x\"}}"_s, 2, none);
        // Only the exact key counts as message; "Message" becomes a fallback key and sorts before
        // "message2", since 'M' precedes 'm'.
        row("Message in other case is not message", u"{\"Message\":\"M\",\"message2\":\"m\"}"_s, 2, u"M"_s);

        // Broken JSON: the regular-expression step.
        row("truncated object", u"{\"message\": \"Hola\\nque tal\""_s, 2, u"Hola\nque tal"_s);
        row("truncated after the message", u"{\"message\" : \"He said \\\"hi\\\"\", \"remember\": \"x"_s, 2,
            u"He said \"hi\""_s);
        row("unescaped in order", u"{\"message\":\"a\\/b\\tc\\u00e9\\\\nd\", broken"_s, 3,
            u"a/b\tc\\u00e9\\\nd"_s);
        row("message value across a line", u"{'x': 1, \"message\": \"one\ntwo\", oops}"_s, 2, u"one\ntwo"_s);
        // Without a closing quote there is no value to recover, so the result is none.
        row("quoted message without value", u"{\"message\": \"Hola"_s, 2, none);
        row("quoted message as a word", u"I got your \"message\" thanks"_s, 2, none);

        // Plain text.
        row("plain text", u"Hola!\nQue tal?\nBien"_s, 2, u"Hola!\nQue tal?"_s);
        row("plain text with braces that are no object", u"I like {curly} braces"_s, 2,
            u"I like {curly} braces"_s);
        row("braces in the wrong order", u"} text {"_s, 2, u"} text {"_s);
        row("empty answer", QString(), 2, none);
        row("blank answer", u" \n\t "_s, 2, none);
        row("only a think block", u"<think>hmm</think>"_s, 2, none);

        // Visible lines.
        row("five lines with blanks between",
            u"{\"message\":\"  one \\n\\n\\t two\\t\\n three\\n\\nfour\\nfive\"}"_s, 2, u"one\ntwo"_s);
        // Seven lines from seven kinds of break: CRLF counts as one, and U+2028, U+0085, U+2029,
        // vertical tab and form feed each end a line; all come out as "\n".
        row("every line break counts", u"{\"message\":\"a\\r\\nb\\u2028c\\u0085d\\u2029e\\u000bf\\fg\"}"_s, 9,
            u"a\nb\nc\nd\ne\nf\ng"_s);
        // Trimming covers Unicode spaces such as U+00A0 and U+3000, while the double space inside
        // the line stays.
        row("horizontal space trimmed, inner kept", u"{\"message\":\"\\u00a0Hola  amigo\\u3000\\nx\"}"_s, 1,
            u"Hola  amigo"_s);
        row("line limit below one counts as one", u"a\nb"_s, 0, u"a"_s);
        row("chatty limit", u"1\n2\n3\n4\n5\n6"_s, 5, u"1\n2\n3\n4\n5"_s);
    }
    void parsesModelAnswers() {
        QFETCH(QString, raw);
        QFETCH(int, maxLines);
        QFETCH(MaybeText, expected);
        QCOMPARE(ReplyParser::parseReply(raw, maxLines), expected);
    }

    void readsFields_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("key");
        QTest::addColumn<MaybeText>("expected");
        auto row = [](const char *name, const QString &raw, const QString &key, const MaybeText &expected) {
            QTest::newRow(name) << raw << key << expected;
        };
        // One answer for every row: a think block and a json fence around values of each JSON
        // type, so each row checks only how one type becomes text.
        const QString answer =
            u"<think>x</think>```json\n{\"message\":\"Hola\",\"level\":\"  B1 \",\"remember\":\"\","
            "\"language\":\"Spanish\",\"n\":5,\"f\":2.5,\"t\":true,\"no\":false,\"z\":null,\"a\":[1],"
            "\"o\":{},\"note\":\"  likes\\ncats \"}\n```"_s;
        row("trimmed string", answer, u"level"_s, u"B1"_s);
        row("plain string", answer, u"language"_s, u"Spanish"_s);
        row("empty string", answer, u"remember"_s, none);
        // Escapes are decoded first, then only the ends are trimmed, so the inner line break
        // stays.
        row("decoded and trimmed only at the ends", answer, u"note"_s, u"likes\ncats"_s);
        row("integer", answer, u"n"_s, u"5"_s);
        row("fraction", answer, u"f"_s, u"2.5"_s);
        // Booleans are expected as "1" and "0", not as words.
        row("true", answer, u"t"_s, u"1"_s);
        row("false", answer, u"no"_s, u"0"_s);
        row("null", answer, u"z"_s, none);
        row("array", answer, u"a"_s, none);
        row("object", answer, u"o"_s, none);
        row("missing key", answer, u"mood"_s, none);
        row("keys are case-sensitive", answer, u"Level"_s, none);
        // field() needs an object that parses; unlike parseReply it has no fallback step, so even
        // "message" in a truncated object gives none.
        row("no object", u"Hola, \"level\": \"B1\""_s, u"level"_s, none);
        row("broken object", u"{\"level\": \"B1\", }}"_s, u"level"_s, none);
        row("no object, message", u"{\"message\": \"Hola\""_s, u"message"_s, none);
    }
    void readsFields() {
        QFETCH(QString, raw);
        QFETCH(QString, key);
        QFETCH(MaybeText, expected);
        QCOMPARE(ReplyParser::field(raw, key), expected);
    }

    void fixtureAnswers() {
        // Whole answers as models sent them, with their real line breaks and spacing.
        const QString fenced = QString::fromUtf8(TestData::read(u"replies/think-and-fence.txt"_s));
        // Emoji and accents must survive UTF-8 decoding, and the reply is cut to two lines while
        // field() reads other members from the same answer.
        QCOMPARE(ReplyParser::parseReply(fenced, 2), MaybeText(u"¡Hola, Ana! 😊\n¿Qué tal tu día?"_s));
        QCOMPARE(ReplyParser::field(fenced, u"remember"_s), MaybeText(u"Ana has a dog called Tofu."_s));
        QCOMPARE(ReplyParser::field(fenced, u"level"_s), MaybeText(u"A2"_s));

        const QString cut = QString::fromUtf8(TestData::read(u"replies/cut-off.txt"_s));
        QCOMPARE(ReplyParser::parseReply(cut, 3), MaybeText(u"Ciao!\nCome stai oggi?"_s));
        // The cut-off answer yields its message through the fallback, but field() finds nothing
        // because its object does not parse.
        QCOMPARE(ReplyParser::field(cut, u"remember"_s), none);
    }

    void hugeAnswersStayReadable() {
        // A runaway model: a very long message, and a depth bomb where an object should be,
        // whose innermost "message" the fallback still finds.
        const QString longText = u"word "_s.repeated(200000);
        const QString longAnswer = u"{\"message\": \""_s + longText + u"\""_s;
        // The value is one long line ending in a space, so the two-line limit keeps it whole and
        // only trimming changes it.
        QCOMPARE(ReplyParser::parseReply(longAnswer, 2), MaybeText(longText.trimmed()));
        const QString bomb =
            u"{\"message\":"_s.repeated(100000) + u"\"x\""_s + QString(100000, QLatin1Char('}'));
        QCOMPARE(ReplyParser::parseReply(bomb, 2), MaybeText(u"x"_s));
        QCOMPARE(ReplyParser::field(bomb, u"message"_s), none);
    }
};

// Builds a QCoreApplication, with no GUI, and runs every private slot through QTest.
QTEST_GUILESS_MAIN(ReplyParserTest)
#include "tst_replyparser.moc"
