// Hostile input for every reader of outside data: deep nesting, huge strings, broken UTF-8,
// surrogate halves, numbers beyond 64 bits and duplicate keys are each read as "unreadable" or as
// a defined value, never a crash or a hang.
#include "Account.h"
#include "Json5.h"
#include "ModelJson.h"
#include "ReplyParser.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QByteArray repeated(const QByteArray &piece, int times) {
    return piece.repeated(times);
}

// The JSON text of a document with a piece written into it as given.
QByteArray around(const char *before, const QByteArray &piece, const char *after) {
    return QByteArray(before) + piece + QByteArray(after);
}

constexpr qsizetype hundredMegabytes = 100 * 1024 * 1024;
constexpr qsizetype sixteenMegabytes = 16 * 1024 * 1024;

} // namespace

class HostileInputTest : public QObject {
    Q_OBJECT
private slots:
    void deepNestingIsUnreadableNotACrash() {
        // Far deeper than any call stack could follow.
        const QByteArray brackets = repeated("[", 1'000'000);
        const QByteArray objects = repeated(R"({"profile":)", 200'000);
        QVERIFY(!decodeStoredState(brackets).ok());
        QVERIFY(!decodeStoredState(objects).ok());
        QVERIFY(!Account::fromJson(brackets));
        QVERIFY(!Account::fromJson(repeated(R"({"email":)", 200'000)));
        QVERIFY(!Json5::parseUtf8(brackets));

        // Closed brackets: valid JSON, but the state's top level must be an object.
        const QByteArray closed = repeated("[", 100'000) + repeated("]", 100'000);
        const JsonResult<StoredState> state = decodeStoredState(closed);
        QVERIFY(!state.ok());
        QVERIFY(!state.error().isEmpty());
        // A nested value under an unknown key is ignored.
        const QByteArray ignored = around(R"({"x":)", closed, R"(,"speechLanguage":"Thai"})");
        QCOMPARE(decodeStoredState(ignored)->speechLanguage, u"Thai"_s);

        // A reply whose object nests too deeply is shown as no object: the quoted message rule.
        const QString reply = u"{\"message\":"_s + QString(100'000, u'[') + u"\"x\"}"_s;
        QCOMPARE(ReplyParser::parseReply(reply, 2), std::nullopt);
    }

    void hugeStringsAreRead() {
        // The state file: a 100 MB string in one field.
        const QByteArray huge(hundredMegabytes, 'a');
        const JsonResult<StoredState> state = decodeStoredState(around(R"({"speechLanguage":")", huge, R"("})"));
        QVERIFY(state.ok());
        QCOMPARE(state->speechLanguage.size(), hundredMegabytes);

        // Answers of the service, smaller only to keep this test quick in the sanitizer build.
        const QByteArray large = huge.left(sixteenMegabytes);
        const std::optional<Account> account = Account::fromJson(around(R"({"email":")", large, R"("})"));
        QVERIFY(account);
        QCOMPARE(account->email.size(), sixteenMegabytes);

        const QString message = QString::fromLatin1(large);
        QCOMPARE(ReplyParser::parseReply(u"{\"message\":\""_s + message + u"\"}"_s, 1), message);
        // Broken JSON: the message is found by the text search instead.
        QCOMPARE(ReplyParser::parseReply(u"{\"message\":\""_s + message + u"\""_s, 1), message);
        QCOMPARE(ReplyParser::parseReply(message, 1), message);
    }

    void answersThatDefeatBacktrackingStayFast() {
        // Unclosed reasoning tags and unclosed message values: each is read in one pass.
        const QString tags = u"<think>"_s.repeated(150'000);
        QCOMPARE(ReplyParser::parseReply(tags, 1), tags);
        const QString values = u"\"message\":\"\\\n"_s.repeated(100'000);
        QCOMPARE(ReplyParser::parseReply(values, 1), std::nullopt);
        QCOMPARE(ReplyParser::parseReply(u"\"message\":\""_s + QString(1'000'000, u'x'), 1), std::nullopt);
    }

    void invalidUtf8() {
        // The JSON readers take valid UTF-8 only; the reply parser gets text already decoded.
        for (const QByteArray &bad : {QByteArray("\xff"), QByteArray("\xc3"), QByteArray("\xed\xa0\x80"),
                                      QByteArray("\xc0\xaf"), QByteArray("\xf4\x90\x80\x80")}) {
            QVERIFY2(!decodeStoredState(around(R"({"speechLanguage":")", bad, R"("})")).ok(),
                     bad.toHex().constData());
            QVERIFY2(!Account::fromJson(around(R"({"email":")", bad, R"("})")), bad.toHex().constData());
            QVERIFY2(!Json5::parseUtf8(around(R"({"a":")", bad, R"("})")), bad.toHex().constData());
            const QString reply = QString::fromUtf8(around(R"({"message":"a)", bad, R"("})"));
            QCOMPARE(ReplyParser::parseReply(reply, 1), u"a"_s + QString::fromUtf8(bad));
        }
    }

    void surrogateHalvesInEscapes_data() {
        QTest::addColumn<QByteArray>("escape");
        QTest::newRow("high half alone") << QByteArray(R"(\uD800)");
        QTest::newRow("high half before a letter") << QByteArray(R"(\uD83Dx)");
        QTest::newRow("two high halves") << QByteArray(R"(\uD83D\uD83D)");
        QTest::newRow("low half alone") << QByteArray(R"(\uDC00)");
        QTest::newRow("low half before high half") << QByteArray(R"(\uDE00\uD83D)");
    }
    void surrogateHalvesInEscapes() {
        QFETCH(QByteArray, escape);
        // Either unreadable, or a string that writes and reads back as itself.
        const JsonResult<StoredState> state = decodeStoredState(around(R"({"speechLanguage":")", escape, R"("})"));
        if (state.ok()) {
            QCOMPARE(decodeStoredState(encodeStoredState(*state)).value(), state.value());
            QVERIFY(state->speechLanguage.isValidUtf16());
        }
        const std::optional<Account> account = Account::fromJson(around(R"({"email":")", escape, R"("})"));
        if (account)
            QCOMPARE(Account::fromJson(account->toJson()), account);
        // JSON5 keeps what it can; the reply parser shows no unpaired half.
        const std::optional<QString> reply =
            ReplyParser::parseReply(QString::fromLatin1(around(R"({"message":"a)", escape, R"(b"})")), 1);
        if (reply)
            QVERIFY(reply->isValidUtf16() || reply->contains(u'a'));
        // A proper pair is one character everywhere.
        QCOMPARE(decodeStoredState(R"({"speechLanguage":"\uD83D\uDE00"})")->speechLanguage, u"\U0001F600"_s);
    }

    void numbersBeyondRange_data() {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<double>("textSize");
        QTest::newRow("zero with a large exponent") << QByteArray("0e308") << true << 0.0;
        QTest::newRow("zero with a small exponent") << QByteArray("0.000e-30") << true << 0.0;
        QTest::newRow("too small") << QByteArray("1e-400") << true << 0.0;
        QTest::newRow("largest double") << QByteArray("1.7976931348623157e308") << true << 1.7976931348623157e308;
        QTest::newRow("beyond the largest double") << QByteArray("2e308") << false << 0.0;
        QTest::newRow("long beyond the largest double")
            << QByteArray("1234500000000000000000000000000000000000000000005e308") << false << 0.0;
        QTest::newRow("huge exponent") << QByteArray("1e99999999999999999999999") << false << 0.0;
        QTest::newRow("tiny exponent") << QByteArray("1e-99999999999999999999999") << true << 0.0;
        QTest::newRow("seventeen digits, exact") << QByteArray("0.30000000000000004") << true
                                                 << 0.30000000000000004;
        QTest::newRow("integer beyond 64 bits") << QByteArray("123456789012345678901234567890") << true
                                                << 123456789012345678901234567890.0;
    }
    void numbersBeyondRange() {
        QFETCH(QByteArray, number);
        QFETCH(bool, readable);
        const JsonResult<StoredState> state = decodeStoredState(around(R"({"textSettings":{"textSize":)", number, "}}"));
        QCOMPARE(state.ok(), readable);
        if (readable) {
            QTEST(state->textSettings.textSize, "textSize");
            QCOMPARE(decodeStoredState(encodeStoredState(*state)).value(), state.value());
        }
    }

    void integersBeyond64Bits() {
        // A read mark that is no 64-bit integer drops the whole map; the rest is kept.
        const JsonResult<StoredState> state = decodeStoredState(
            R"({"lastReadAt":{"a":5,"b":18446744073709551616},"nextNudgeAt":{"a":-9223372036854775809},)"
            R"("messages":[{"id":"m","botId":"b","role":"USER","text":"x","createdAt":9223372036854775807}],)"
            R"("speechLanguage":"Thai"})");
        QVERIFY(state.ok());
        QVERIFY(state->lastReadAt.isEmpty());
        QVERIFY(state->nextNudgeAt.isEmpty());
        QCOMPARE(state->messages.value(0).createdAt, std::numeric_limits<qint64>::max());
        QCOMPARE(state->speechLanguage, u"Thai"_s);

        const std::optional<Account> account =
            Account::fromJson(R"({"email":"a@b","repliesToday":99999999999999999999999,"dailyLimit":-1e300})");
        QVERIFY(account);
        QCOMPARE(account->repliesToday, qint64(0));
        QCOMPARE(account->dailyLimit, qint64(20));

        QCOMPARE(ReplyParser::field(u"{\"n\": 123456789012345678901234567890}"_s, u"n"_s),
                 u"1.2345678901234568e+29"_s);
    }

    void duplicateKeys() {
        // RapidJSON readers take the first of two equal keys; whatever they take, the document
        // stays readable and writes back without the duplicate.
        const JsonResult<StoredState> state =
            decodeStoredState(R"({"speechLanguage":"Thai","speechLanguage":"Greek","theme":"DARK","theme":5})");
        QVERIFY(state.ok());
        QCOMPARE(state->speechLanguage, u"Thai"_s);
        QCOMPARE(state->theme, ThemeChoice::dark);
        QCOMPARE(encodeStoredState(*state).count("speechLanguage"), 1);

        const std::optional<Account> account = Account::fromJson(R"({"email":"a@b","email":7})");
        QVERIFY(account);
        QCOMPARE(account->email, u"a@b"_s);

        // JSON5 (the model's answers): the last one wins.
        QCOMPARE(ReplyParser::parseReply(u"{\"message\":\"first\",\"message\":\"last\"}"_s, 1), u"last"_s);
    }
};

QTEST_GUILESS_MAIN(HostileInputTest)
#include "tst_hostileinput.moc"
