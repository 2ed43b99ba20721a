// The JSON5 reader: what it accepts, what it refuses, and that no input can crash it.
#include "Json5.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// A compact, unambiguous text of a value: strings quoted with their characters escaped as \u,
// numbers through numberText(), booleans and null as words.
QString dump(const Json5Value &v) {
    // Each case returns. Numbers are printed with the reader's own numberText, so forms like
    // "inf", "nan" and "1.5e+21" in the expected strings come from the reader, not from this
    // function.
    switch (v.type()) {
    case Json5Value::Type::Null:
        return QStringLiteral("null");
    case Json5Value::Type::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Json5Value::Type::Number:
        return v.numberText();
    case Json5Value::Type::String: {
        QString out = QStringLiteral("\"");
        for (QChar c : v.toString()) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7E)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
        return out + QLatin1Char('"');
    }
    case Json5Value::Type::Array: {
        QStringList parts;
        for (const Json5Value &item : v.items())
            parts << dump(item);
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case Json5Value::Type::Object: {
        QStringList parts;
        // Keys are printed in the order keys() returns them, so the rows also check member order.
        for (const QString &key : v.keys())
            parts << key + QLatin1Char(':') + dump(*v.value(key));
        return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    }
    // This is reached only if type() returns a value outside the enum.
    return {};
}

} // namespace

class Json5Test : public QObject {
    Q_OBJECT
private slots:
    void readsJson5_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // Each row holds an input text and the dump() the parse must produce.
        auto row = [](const char *name, const QString &in, const QString &out) {
            QTest::newRow(name) << in << out;
        };
        row("plain json", uR"({"a": [1, "x", null, true, false], "b": {"c": -2.5}})"_s,
            uR"({a:[1,"x",null,true,false],b:{c:-2.5}})"_s);
        row("line comment", u"{// note\n\"a\": 1 // after\n}"_s, u"{a:1}"_s);
        row("block comment", u"/* head */ {\"a\": /* inner\n */ 1}"_s, u"{a:1}"_s);
        row("trailing commas", u"{\"a\": [1, 2,], }"_s, u"{a:[1,2]}"_s);
        // Identifier keys may start with $ or _ and may hold non-ASCII letters such as é.
        row("unquoted keys", u"{message: 'hi', $x: 1, _y2: 2, clé: 3}"_s,
            u"{message:\"hi\",$x:1,_y2:2,cl\u00e9:3}"_s);
        row("escaped identifier", u"{\\u0061b: 1}"_s, u"{ab:1}"_s);
        row("single-quoted strings", u"{'a': 'it\\'s \"fine\"'}"_s, u"{a:\"it's \"fine\"\"}"_s);
        // Hexadecimal numbers take a sign in either direction: -0xa reads as -10 and +0x10 reads
        // as 16.
        row("hexadecimal", u"[0x1F, 0XFF, -0xa, +0x10]"_s, u"[31,255,-10,16]"_s);
        row("leading and trailing dots", u"[.5, 5., -.25, +1.e2]"_s, u"[0.5,5,-0.25,100]"_s);
        row("signs", u"[+1, -0, +3.5]"_s, u"[1,0,3.5]"_s);
        row("infinity and nan", u"[Infinity, -Infinity, +Infinity, NaN, -NaN]"_s,
            u"[inf,-inf,inf,nan,nan]"_s);
        // 1e400 overflows to infinity and 1e-400 underflows to 0, with no parse error.
        row("exponents", u"[1e3, 2E-2, 1e400, -1e400, 1e-400]"_s, u"[1000,0.02,inf,-inf,0]"_s);
        // 9007199254740993 (2^53+1) and -2^63 keep their exact integer text. 2^64 and
        // 0xFFFFFFFFFFFFFFFF do not fit 64 bits, so both are printed as the same rounded double.
        row("big integers",
            u"[9007199254740993, -9223372036854775808, 18446744073709551616, 0xFFFFFFFFFFFFFFFF]"_s,
            u"[9007199254740993,-9223372036854775808,18446744073709552000,18446744073709552000]"_s);
        row("fractions print shortest", u"[0.1, 1.5e21, 123456789.125]"_s, u"[0.1,1.5e+21,123456789.125]"_s);
        // \v is 0x0b, \0 is NUL, \x41 is "A", and an unknown escape such as \q keeps its letter.
        row("escapes", u"'\\b\\f\\n\\r\\t\\v\\0\\x41\\u00e9\\q\\/'"_s,
            u"\"\\u0008\\u000c\\u000a\\u000d\\u0009\\u000b\\u0000A\\u00e9q/\""_s);
        row("surrogate pair escape", u"'\\uD83D\\uDE00'"_s, u"\"\\ud83d\\ude00\""_s);
        // A backslash before LF, CRLF, CR or U+2028 removes both the backslash and the line break.
        row("line continuations", u"'a\\\nb\\\r\nc\\\rd\\\u2028e'"_s, u"\"abcde\""_s);
        row("separators inside strings", u"'a\u2028b'"_s, u"\"a\\u2028b\""_s);
        // A BOM, no-break space, ideographic space, em space and the line and paragraph separators
        // all count as white space between tokens.
        row("unicode white space", u"\uFEFF\u00A0{\u3000a\u2028:\u20031}\u2029"_s, u"{a:1}"_s);
        row("scalar top level", u" 'x' "_s, u"\"x\""_s);
        row("empty containers", u"[{}, [], {a: []}]"_s, u"[{},[],{a:[]}]"_s);
        // The last value wins, but the key keeps the position of its first appearance.
        row("duplicate key: last wins, first position", u"{a: 1, b: 2, a: 3}"_s, u"{a:3,b:2}"_s);
        row("duplicate key with other types", u"{a: 'x', a: null}"_s, u"{a:null}"_s);
    }
    void readsJson5() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        Json5::Error error;
        const std::optional<Json5Value> value = Json5::parse(input, &error);
        QVERIFY2(value, qPrintable(error.message + QStringLiteral(" at ") + QString::number(error.offset)));
        QCOMPARE(dump(*value), expected);
    }

    // Each input is judged by its true magnitude, not its digit count. "1" followed by 400 zeros
    // is 1e400. With e-10 it is 1e390, which is inf. With ".5e-500" it becomes about 1e-100. "0."
    // plus 400 zeros plus "1" is 1e-401, which is 0, and with e700 it is 1e299.
    void outOfRangeNumbersFollowTheirMagnitude_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<double>("expected");
        const QString zeros(400, u'0');
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("400 zeros after the point") << (u"0."_s + zeros + u"1"_s) << 0.0;
        QTest::newRow("400 zeros after the point, negative") << (u"-0."_s + zeros + u"1"_s) << -0.0;
        QTest::newRow("400-digit integer, small exponent") << (u"1"_s + zeros + u"e-10"_s) << inf;
        QTest::newRow("400-digit integer, small exponent, negative") << (u"-1"_s + zeros + u"e-10"_s) << -inf;
        QTest::newRow("400-digit integer, point, large negative exponent")
            << (u"1"_s + zeros + u".5e-500"_s) << 1e-100;
        QTest::newRow("tiny fraction, large exponent") << (u"0."_s + zeros + u"1e700"_s) << 1e299;
        QTest::newRow("1e400") << u"1e400"_s << inf;
        QTest::newRow("-1e400") << u"-1e400"_s << -inf;
        QTest::newRow("1e-400") << u"1e-400"_s << 0.0;
        QTest::newRow("-1e-400") << u"-1e-400"_s << -0.0;
        // 1e-310 is below the smallest normal double but is still kept as a nonzero subnormal.
        QTest::newRow("1e-310 is subnormal, not zero") << u"1e-310"_s << 1e-310;
        QTest::newRow("-1e-310") << u"-1e-310"_s << -1e-310;
    }
    void outOfRangeNumbersFollowTheirMagnitude() {
        QFETCH(QString, input);
        QFETCH(double, expected);
        Json5::Error error;
        const std::optional<Json5Value> value = Json5::parse(input, &error);
        QVERIFY2(value, qPrintable(error.message));
        QCOMPARE(value->type(), Json5Value::Type::Number);
        const double read = value->toDouble();
        // NaN never equals itself, so two NaNs count as a match here.
        QVERIFY2(read == expected || (std::isnan(read) && std::isnan(expected)),
                 qPrintable(QString::number(read) + u" != "_s + QString::number(expected)));
        // The sign bit is checked separately, since -0.0 == 0.0 would hide a lost sign.
        QCOMPARE(std::signbit(read), std::signbit(expected));
    }

    // offset is where the error is reported. For "only blanks and comments" it is 19, the length
    // of the input, meaning the end. For "unterminated string" it is 6, the opening quote of
    // "abc". For "leading zero" it is 1, the second digit.
    void refusesBrokenInput_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<qsizetype>("offset");
        auto row = [](const char *name, const QString &in, qsizetype at) { QTest::newRow(name) << in << at; };
        row("empty", QString(), 0);
        row("only blanks and comments", u"  // nothing\n /* */"_s, 19);
        row("unterminated string", u"{\"a\": \"abc"_s, 6);
        row("unterminated comment", u"{} /* open"_s, 3);
        row("raw line break in a string", u"'a\nb'"_s, 2);
        row("missing colon", u"{a 1}"_s, 3);
        row("missing comma", u"[1 2]"_s, 3);
        row("two commas", u"[1,,2]"_s, 3);
        row("leading comma", u"[,1]"_s, 1);
        row("leading zero", u"01"_s, 1);
        row("bare exponent", u"1e"_s, 2);
        row("lone sign", u"-"_s, 1);
        row("lone dot", u"."_s, 0);
        row("hex without digits", u"0x"_s, 2);
        row("digits then letters", u"12ab"_s, 2);
        row("key starting with a digit", u"{1a: 2}"_s, 1);
        row("octal-looking escape", u"'\\1'"_s, 1);
        row("zero escape before a digit", u"'\\01'"_s, 1);
        row("bad hex escape", u"'\\x4'"_s, 1);
        row("bad unicode escape", u"'\\u12G4'"_s, 1);
        row("misspelled literal", u"nul"_s, 0);
        row("literal followed by letters", u"[truex]"_s, 1);
        row("text after the value", u"{} x"_s, 3);
        row("two values", u"1 2"_s, 2);
        row("unclosed array", u"[1, 2"_s, 5);
        row("unclosed object", u"{a: 1,"_s, 6);
        row("mismatched bracket", u"[1}"_s, 2);
        row("undefined is not a value", u"undefined"_s, 0);
    }
    void refusesBrokenInput() {
        QFETCH(QString, input);
        QFETCH(qsizetype, offset);
        Json5::Error error;
        QVERIFY(!Json5::parse(input, &error));
        QVERIFY(!error.message.isEmpty());
        QCOMPARE(error.offset, offset);
    }

    // true and false read as Bool, not as numbers. value() returns nullptr for a key that is
    // absent.
    void keepsBooleansApartFromNumbers() {
        const auto value = Json5::parse(u"{t: true, f: false, one: 1, zero: 0}");
        QVERIFY(value);
        QVERIFY(value->value(u"t")->isBool());
        QVERIFY(!value->value(u"t")->isNumber());
        QVERIFY(value->value(u"t")->toBool());
        QVERIFY(value->value(u"f")->isBool());
        QVERIFY(value->value(u"one")->isNumber());
        QVERIFY(!value->value(u"one")->isBool());
        QCOMPARE(value->value(u"zero")->toDouble(), 0.0);
        QCOMPARE(value->value(u"missing"), nullptr);
    }

    // maxDepth nested containers are accepted. One more fails at offset maxDepth, the first
    // bracket past the limit. The last bomb is balanced, so it is syntactically valid but still
    // too deep.
    void nestingDepthIsLimited() {
        using Json5::maxDepth;
        // Exactly at the limit: accepted.
        QString deepest = QString(maxDepth, QLatin1Char('[')) + QString(maxDepth, QLatin1Char(']'));
        QVERIFY(Json5::parse(deepest));
        QString objects;
        for (int i = 0; i < maxDepth; ++i)
            objects += u"{a:"_s;
        objects += u"1"_s + QString(maxDepth, QLatin1Char('}'));
        QVERIFY(Json5::parse(objects));

        // One deeper, or a bomb of 100,000 open brackets: an error, never a crash.
        const QString tooDeep = QLatin1Char('[') + deepest + QLatin1Char(']');
        Json5::Error error;
        QVERIFY(!Json5::parse(tooDeep, &error));
        QCOMPARE(error.offset, qsizetype(maxDepth));
        for (const QString &bomb :
             QStringList{QString(100000, QLatin1Char('[')), QString(100000, QLatin1Char('{')),
                         u"{\"message\":"_s.repeated(100000),
                         QString(QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']')))}) {
            QVERIFY(!Json5::parse(bomb, &error));
            QVERIFY(!error.message.isEmpty());
        }
    }

    // The closing "k0: 'last'" repeats the first key. The object stays at 50000 members, k0 stays
    // first, and its value becomes "last".
    void largeFlatInputIsFine() {
        // Many members and elements: no recursion and no quadratic key lookups.
        QString text = u"{"_s;
        for (int i = 0; i < 50000; ++i)
            text += u"k%1: [%1],"_s.arg(i);
        text += u"k0: 'last'}"_s;
        const auto value = Json5::parse(text);
        QVERIFY(value);
        QCOMPARE(value->size(), 50000);
        QCOMPARE(value->keys().first(), u"k0"_s);
        QCOMPARE(value->value(u"k0")->toString(), u"last"_s);
    }

    // parseUtf8 decodes bytes first: \xc3\xa9 becomes é. The lone byte \xff is not valid UTF-8, so
    // the parse fails with a message.
    void readsUtf8Bytes() {
        const auto value = Json5::parseUtf8(QByteArrayView("{'a': 'caf\xc3\xa9'}"));
        QVERIFY(value);
        QCOMPARE(value->value(u"a")->toString(), u"caf\u00e9"_s);
        Json5::Error error;
        QVERIFY(!Json5::parseUtf8(QByteArrayView("{'a': '\xff'}"), &error));
        QVERIFY(!error.message.isEmpty());
    }
};

QTEST_GUILESS_MAIN(Json5Test)
#include "tst_json5.moc"
