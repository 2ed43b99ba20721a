// The shared UI state: the transient notice, the choice of the conversation on screen and the
// sheet identities.
#include "ChatRepository.h"
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "UiState/AppModel.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include "AppTestMain.h"

using namespace Fixtures;

// Each slot builds its own harness and AppModel, so no state carries between tests; only
// sheetsHaveTheirIdentities runs without a repository.
class AppModelTest : public QObject {
    Q_OBJECT
private slots:
    void theLastNoticeStaysItsFullTime()
    {
        RepositoryHarness h(onboarded());
        Timings timings;
        // 300 ms is long enough that the 200 ms wait below falls well inside A's time, so B is
        // shown while A would still be up.
        timings.noticeDuration = std::chrono::milliseconds(300);
        AppModel model(*h.repository, timings);
        model.show(QStringLiteral("A"));
        QCOMPARE(model.notice(), std::optional<QString>(QStringLiteral("A")));
        // After 200 ms A has about 100 ms left; if B took over that remainder it would go roughly
        // 100 ms after being shown, which the elapsed check catches.
        QTest::qWait(200);
        QElapsedTimer shown;
        shown.start();
        model.show(QStringLiteral("B"));
        QCOMPARE(model.notice(), std::optional<QString>(QStringLiteral("B")));
        // B stays its own full time, not what was left of A's: told by when it goes, which a busy
        // machine can make later, never earlier.
        QTRY_VERIFY_WITH_TIMEOUT(model.notice() != std::optional<QString>(QStringLiteral("B")), 2000);
        // Timed from B's own show, so it must reach the full 300 ms; a timer carried over from A
        // would stop near 100.
        QVERIFY2(shown.elapsed() >= 300, qPrintable(QString::number(shown.elapsed())));
        QVERIFY(!model.notice());

        // An empty string still counts as a notice: it is held as a present optional, not cleared
        // to none.
        model.show(QString());
        QCOMPARE(model.notice(), std::optional<QString>(QString()));
    }

    void aRepositorySentenceBecomesTheNotice()
    {
        RepositoryHarness h(onboarded());
        AppModel model(*h.repository, h.timings);
        // The harness lets the test raise the repository's signal directly; the model must show
        // the sentence unchanged.
        emit h.repository->errorRaised(QStringLiteral("Lucía couldn't reply."));
        QCOMPARE(model.notice(), std::optional<QString>(QStringLiteral("Lucía couldn't reply.")));
    }

    void focusesTheMostRelevantChat_data()
    {
        QTest::addColumn<QList<BotProfile>>("bots");
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<QString>("selected"); // before; empty: none
        QTest::addColumn<QString>("expected"); // after; empty: none
        BotProfile a = contact(QStringLiteral("a"));
        BotProfile b = contact(QStringLiteral("b"));
        BotProfile c = contact(QStringLiteral("c"));
        // The disabled copies keep the ids of a and b, so those rows differ only in whether the
        // contact is enabled.
        BotProfile offA = a, offB = b;
        offA.isEnabled = false;
        offB.isEnabled = false;
        // m2 is newer (2 against 1) and belongs to b, so b is the newest message's contact.
        const QList<ChatMessage> toB{message(QStringLiteral("m1"), QStringLiteral("a"), QStringLiteral("x"), 1),
                                     message(QStringLiteral("m2"), QStringLiteral("b"), QStringLiteral("y"), 2)};
        // Its contact id matches no bot, which forces the choice past the newest-message rule.
        const QList<ChatMessage> toGone{message(QStringLiteral("m1"), QStringLiteral("zz"), QStringLiteral("x"), 1)};
        QTest::newRow("keeps an existing choice") << QList{a, b} << toB << "a" << "a";
        QTest::newRow("deleted: newest message's contact") << QList{a, b} << toB << "gone" << "b";
        QTest::newRow("none: newest message's contact") << QList{a, b} << toB << "" << "b";
        // offA is disabled, so the first enabled bot in list order, b, wins over c.
        QTest::newRow("newest contact gone: first enabled") << QList{offA, b, c} << toGone << "" << "b";
        // With no messages and no enabled bot, the fallback is the first bot in the list even
        // though it is disabled.
        QTest::newRow("all disabled: first") << QList{offA, offB} << QList<ChatMessage>{} << "" << "a";
        // With no contacts, a stale choice is cleared to none, which the spy counts as one change.
        QTest::newRow("no contacts: none") << QList<BotProfile>{} << toGone << "gone" << "";
    }
    void focusesTheMostRelevantChat()
    {
        QFETCH(QList<BotProfile>, bots);
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(QString, selected);
        QFETCH(QString, expected);
        RepositoryHarness h(onboarded(bots, messages));
        AppModel model(*h.repository, h.timings);
        // An empty string means no prior choice, so the setter is not called at all.
        if (!selected.isEmpty())
            model.setSelectedBotId(selected);
        // The spy is attached after setup, so only a change made by focusMostRelevantChat is
        // counted.
        QSignalSpy changed(&model, &AppModel::selectedBotIdChanged);
        model.focusMostRelevantChat();
        // value_or turns no selection into the empty string that stands for none in the table.
        QCOMPARE(model.selectedBotId().value_or(QString()), expected);
        // A kept choice is not written again.
        QCOMPARE(changed.size(), selected == expected ? 0 : 1);
    }

    void sheetsHaveTheirIdentities()
    {
        // A sheet with no contact id gets the fixed id contact-new; with an id, the id follows the
        // contact- prefix, as 42 gives contact-42.
        QCOMPARE(AppModel::Sheet::contact(std::nullopt).id(), QStringLiteral("contact-new"));
        QCOMPARE(AppModel::Sheet::contact(QStringLiteral("42")).id(), QStringLiteral("contact-42"));
        QCOMPARE(AppModel::Sheet::settings().id(), QStringLiteral("settings"));
        QVERIFY(AppModel::Sheet::contact(QStringLiteral("1")) != AppModel::Sheet::contact(QStringLiteral("2")));
        // Two new-contact sheets compare equal, so equality follows what a sheet holds rather than
        // which object it is.
        QVERIFY(AppModel::Sheet::contact(std::nullopt) == AppModel::Sheet::contact(std::nullopt));
    }

    void searchFocusRequestsCount()
    {
        RepositoryHarness h(onboarded());
        AppModel model(*h.repository, h.timings);
        QSignalSpy spy(&model, &AppModel::searchFocusRequested);
        // Repeated requests are not merged: each one raises the counter and emits once, giving 2
        // for two calls.
        model.requestSearchFocus();
        model.requestSearchFocus();
        QCOMPARE(model.searchFocusRequest(), 2);
        QCOMPARE(spy.size(), 2);
    }
};

VERBLY_GUILESS_TEST_MAIN(AppModelTest)
#include "tst_appmodel.moc"
