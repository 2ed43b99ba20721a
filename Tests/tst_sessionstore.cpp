// The session store: the account record, the session file and the token in the credential store.
#include "Account.h"

#include <QTest>

class SessionStoreTest : public QObject {
    Q_OBJECT
private slots:
    void accountReading_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("repliesToday");
        QTest::addColumn<qint64>("dailyLimit");
        const QString mail = QStringLiteral("ana@example.com");
        QTest::newRow("all members") << QByteArray(R"({"email":"ana@example.com","name":"Ana",)"
                                                   R"("repliesToday":3,"dailyLimit":50,"extra":[1]})")
                                     << true << mail << QStringLiteral("Ana") << qint64(3) << qint64(50);
        QTest::newRow("only email") << QByteArray(R"({"email":"ana@example.com"})") << true << mail
                                    << QString() << qint64(0) << qint64(20);
        QTest::newRow("nulls take defaults")
            << QByteArray(R"({"email":"ana@example.com","name":null,"repliesToday":null,"dailyLimit":null})")
            << true << mail << QString() << qint64(0) << qint64(20);
        QTest::newRow("wrong types take defaults")
            << QByteArray(R"({"email":"ana@example.com","name":7,"repliesToday":"3","dailyLimit":"50"})")
            << true << mail << QString() << qint64(0) << qint64(20);
        QTest::newRow("fractional count takes default")
            << QByteArray(R"({"email":"ana@example.com","repliesToday":2.5,"dailyLimit":30.0})") << true
            << mail << QString() << qint64(0) << qint64(30);
        QTest::newRow("no email") << QByteArray(R"({"name":"Ana"})") << false << QString() << QString()
                                  << qint64(0) << qint64(0);
        QTest::newRow("email null") << QByteArray(R"({"email":null})") << false << QString() << QString()
                                    << qint64(0) << qint64(0);
        QTest::newRow("email number")
            << QByteArray(R"({"email":5})") << false << QString() << QString() << qint64(0) << qint64(0);
        QTest::newRow("not an object") << QByteArray(R"(["ana@example.com"])") << false << QString()
                                       << QString() << qint64(0) << qint64(0);
        QTest::newRow("broken JSON") << QByteArray(R"({"email":"ana@example.com")") << false << QString()
                                     << QString() << qint64(0) << qint64(0);
    }
    void accountReading() {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        const std::optional<Account> account = Account::fromJson(json);
        QCOMPARE(account.has_value(), readable);
        if (!readable)
            return;
        QTEST(account->email, "email");
        QTEST(account->name, "name");
        QTEST(account->repliesToday, "repliesToday");
        QTEST(account->dailyLimit, "dailyLimit");
    }

    void accountWritesAllMembersAndReadsBack() {
        const Account account{QStringLiteral("zoë@example.com"), QStringLiteral("Zoë <Z>"), 4, 20};
        QCOMPARE(account.toJson(), QByteArray(R"({"email":"zoë@example.com","name":"Zoë <Z>",)"
                                              R"("repliesToday":4,"dailyLimit":20})"));
        QCOMPARE(Account::fromJson(account.toJson()), account);
    }

    void repliesLeftNeverBelowZero() {
        QCOMPARE((Account{QStringLiteral("a@b"), {}, 5, 20}).repliesLeft(), qint64(15));
        QCOMPARE((Account{QStringLiteral("a@b"), {}, 25, 20}).repliesLeft(), qint64(0));
    }
};

QTEST_GUILESS_MAIN(SessionStoreTest)
#include "tst_sessionstore.moc"
