// The notification cards offscreen: where they stand, how tall they are, how long they stay and
// what pauses them, what they show, and what a click or the close button does.
#include "Notifications/NotificationCardView.h"
#include "Notifications/NotificationCoordinator.h"
#include "Notifications/NotificationPanelController.h"
#include "UiState/AppModel.h"
#include "Shell/ChatWindowController.h"
#include "ShellHarness.h"
#include "Theme/Fonts.h"

#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QScreen>
#include <QTest>

#include <cmath>
#include "AppTestMain.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

NotificationPayload payload(const QString &title, double duration = 60, const QString &body = QStringLiteral("Hola"))
{
    NotificationPayload p;
    p.id = QUuid::createUuid();
    p.botID = title.toLower();
    p.title = title;
    p.initials = title.left(2).toUpper();
    p.subtitle = QStringLiteral("Spanish \u00B7 B1");
    p.body = body;
    p.accentHex = QStringLiteral("#FF8800");
    p.duration = duration;
    p.createdAt = QDateTime::currentDateTime();
    return p;
}

// A steady clock the test moves by hand.
struct FakeClock {
    steady_clock::time_point now = steady_clock::time_point(1000s);
    SteadyClock function()
    {
        return [this] { return now; };
    }
};

QRect available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

QList<QPoint> expectedOrigins(const NotificationCoordinator &stack)
{
    QList<int> heights;
    for (const NotificationPanelController *panel : stack.activePanels())
        heights.append(panel->height());
    return cardOrigins(available(), heights);
}

QList<QPoint> positions(const NotificationCoordinator &stack)
{
    QList<QPoint> result;
    for (const NotificationPanelController *panel : stack.activePanels())
        result.append(panel->cardPosition());
    return result;
}

bool settled(const NotificationCoordinator &stack)
{
    for (const NotificationPanelController *panel : stack.activePanels()) {
        if (panel->opacity() < 1)
            return false;
    }
    return positions(stack) == expectedOrigins(stack);
}

// Shows Ana's card and sends it on its way out: at once at the end of its time, or pushed out by four
// newer cards.
QPointer<NotificationPanelController> showAnaOnHerWayOut(NotificationCoordinator &stack, bool pushedOut)
{
    stack.show(payload(QStringLiteral("Ana"), pushedOut ? 60 : 0));
    QPointer<NotificationPanelController> ana = stack.activePanels().first();
    if (pushedOut) {
        for (int i = 0; i < 4; ++i)
            stack.show(payload(QStringLiteral("Contact %1").arg(i)));
    }
    return ana;
}

// A point on the card's message, well inside the rounded shape and away from the close button.
QPoint onTheCard(const NotificationPanelController *panel)
{
    return QPoint(60, panel->card()->height() / 2);
}

} // namespace

class NotificationsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The offscreen platform has no window opacity, masks or stacking; it says so at every card.
        static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (!message.startsWith(QLatin1String("This plugin does not support")))
                previous(type, context, message);
        });
    }

    void placementHangsCardsFromTheTopLeft()
    {
        const QRect area(0, 48, 1920, 1032);
        QCOMPARE(cardOrigins(area, {}), QList<QPoint>{});
        QCOMPARE(cardOrigins(area, {112, 200, 150}),
                 (QList<QPoint>{{24, 74}, {24, 74 + 112 + 32}, {24, 74 + 112 + 32 + 200 + 32}}));
        // A panel on the left moves the stack right with the area.
        QCOMPARE(cardOrigins(QRect(64, 0, 1856, 1080), {120}), QList<QPoint>{QPoint(88, 26)});
        QCOMPARE(cardEntryOrigin(QPoint(24, 74)), QPoint(4, 62));
        QCOMPARE(cardExitOrigin(QPoint(24, 74)), QPoint(24, 64));
    }

    void cardHeightIsLimited_data()
    {
        QTest::addColumn<qreal>("content");
        QTest::addColumn<int>("height");
        QTest::newRow("50: the least height") << qreal(50) << 112;
        QTest::newRow("104: just the least") << qreal(104) << 112;
        QTest::newRow("105: 8 more") << qreal(105) << 113;
        QTest::newRow("200.5: rounded up") << qreal(200.5) << 209;
        QTest::newRow("312: just the most") << qreal(312) << 320;
        QTest::newRow("400: the most") << qreal(400) << 320;
    }
    void cardHeightIsLimited()
    {
        QFETCH(qreal, content);
        QFETCH(int, height);
        QCOMPARE(cardHeight(content), height);
    }

    void aLongMessageIsCutOffAtTheBottom()
    {
        NotificationPanelController shortCard(payload(QStringLiteral("Ana"), 9, QStringLiteral("Hi")), {}, {});
        QCOMPARE(shortCard.height(), cardHeight(shortCard.card()->fittingHeight()));
        QVERIFY(shortCard.height() >= 112 && shortCard.height() < 140);
        QCOMPARE(shortCard.card()->height(), shortCard.height());

        NotificationPanelController longCard(
            payload(QStringLiteral("Ana"), 9, QStringLiteral("una palabra más ").repeated(80)), {}, {});
        QVERIFY(longCard.card()->fittingHeight() > 400);
        QCOMPARE(longCard.height(), 320);
        QCOMPARE(longCard.panel()->height(), 320 + 2 * longCard.margin());
        // The top of the content stays in place; the message runs past the card's bottom.
        longCard.panel()->show();
        QVERIFY(QTest::qWaitForWindowExposed(longCard.panel()));
        QCOMPARE(longCard.card()->content()->y(), 0);
        QVERIFY(longCard.card()->bodyText()->mapTo(longCard.card(), QPoint(0, longCard.card()->bodyText()->height())).y() >
                320);
    }

    void lifetimeIsNeverShorterThanTheLeast_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("0") << 0.0 << qint64(350);
        QTest::newRow("0.2") << 0.2 << qint64(350);
        QTest::newRow("negative") << -4.0 << qint64(350);
        QTest::newRow("not a number") << std::nan("") << qint64(350);
        QTest::newRow("0.35") << 0.35 << qint64(350);
        QTest::newRow("9") << 9.0 << qint64(9000);
    }
    void lifetimeIsNeverShorterThanTheLeast()
    {
        QFETCH(double, duration);
        QFETCH(qint64, ms);
        QCOMPARE(cardLifetime(duration, Timings{}.cardMinimumLifetime), milliseconds(ms));
        FakeClock clock;
        NotificationPanelController panel(payload(QStringLiteral("Ana"), duration), {}, {}, Timings{}, clock.function());
        panel.scheduleDismiss(duration);
        QCOMPARE(panel.remainingLifetime(), std::optional<milliseconds>(ms));
        QCOMPARE(panel.dismissDeadline(), std::optional(clock.now + milliseconds(ms)));
    }

    void hoverKeepsTheTimeLeft_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<qint64>("left");
        QTest::newRow("6.5 s of 9") << qint64(6500) << qint64(2500);
        QTest::newRow("0.1 s before the end") << qint64(8900) << qint64(350);
        QTest::newRow("at once") << qint64(0) << qint64(9000);
    }
    void hoverKeepsTheTimeLeft()
    {
        QFETCH(qint64, elapsed);
        QFETCH(qint64, left);
        FakeClock clock;
        NotificationPanelController panel(payload(QStringLiteral("Ana"), 9), {}, {}, Timings{}, clock.function());
        panel.scheduleDismiss(9.0);
        clock.now += milliseconds(elapsed);

        // The pointer enters the card.
        const QPointF inside(20, 20);
        QEnterEvent enter(inside, inside, inside);
        QApplication::sendEvent(panel.card(), &enter);
        QVERIFY(panel.isHoverPaused());
        QCOMPARE(panel.dismissDeadline(), std::nullopt);
        QCOMPARE(panel.remainingLifetime(), std::optional<milliseconds>(left));
        // Resting longer changes nothing; a second enter neither.
        clock.now += 30s;
        QApplication::sendEvent(panel.card(), &enter);
        QCOMPARE(panel.remainingLifetime(), std::optional<milliseconds>(left));

        // It leaves: the card goes that much later.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(panel.card(), &leave);
        QVERIFY(!panel.isHoverPaused());
        QCOMPARE(panel.dismissDeadline(), std::optional(clock.now + milliseconds(left)));
    }

    void theCardShowsItsPayloadAsPlainText()
    {
        NotificationPayload p = payload(QStringLiteral("<b>x</b>"), 9, QStringLiteral("<i>hola</i> &amp; adiós"));
        p.hint = QStringLiteral("3 new messages");
        p.createdAt = QDateTime::currentDateTime().addSecs(-300);
        NotificationPanelController panel(p, {}, {});
        NotificationCardView *card = panel.card();
        QCOMPARE(card->titleText()->text(), QStringLiteral("<b>x</b>"));
        // Drawn as it stands: as wide as the tags and all.
        QCOMPARE(card->titleText()->naturalWidth(),
                 QFontMetricsF(uiFont(16, FontWeight::bold)).horizontalAdvance(QStringLiteral("<b>x</b>")));
        QCOMPARE(card->bodyText()->text(), QStringLiteral("<i>hola</i> &amp; adiós"));
        QCOMPARE(card->subtitleText()->text(),
                 QStringLiteral("Spanish \u00B7 B1  ") + cardAge(p.createdAt, QDateTime::currentDateTime()));
        QVERIFY(card->subtitleText()->text().endsWith(QLatin1String("5 min. ago")));
        QVERIFY(card->hintText());
        QCOMPARE(card->hintText()->text(), QStringLiteral("3 new messages"));
        QCOMPARE(card->hintText()->color().rgba(), QColor(0xFF, 0x88, 0x00, qRound(255 * 0.95)).rgba());
        QCOMPARE(uiFontPixelSize(card->titleText()->font()), qreal(16));

        // No hint line for an empty or an absent hint.
        p.hint = QString();
        QVERIFY(!NotificationPanelController(p, {}, {}).card()->hintText());
        p.hint.reset();
        QVERIFY(!NotificationPanelController(p, {}, {}).card()->hintText());
    }

    void aMessageIsMeasuredAgainInAnotherFont()
    {
        NotificationPanelController panel(
            payload(QStringLiteral("Ana"), 9, QStringLiteral("una palabra más ").repeated(6)), {}, {});
        CardText *body = panel.card()->bodyText();
        const int width = body->width();
        const int before = body->heightForWidth(width);
        const QSize hintBefore = body->sizeHint();
        body->setFont(uiFont(28, FontWeight::medium));
        QVERIFY(body->heightForWidth(width) > before);
        QVERIFY(body->sizeHint().width() > hintBefore.width());
        // Narrower, it needs more lines; back at the first width, the same height as just before.
        const int wide = body->heightForWidth(width);
        QVERIFY(body->heightForWidth(width / 2) > wide);
        QCOMPARE(body->heightForWidth(width), wide);
    }

    void anAccentThatDoesNotParseIsBlue_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QColor>("accent");
        QTest::newRow("zzz") << QStringLiteral("zzz") << QColor(0x0A, 0x84, 0xFF);
        QTest::newRow("empty") << QString() << QColor(0x0A, 0x84, 0xFF);
        QTest::newRow("#5BB6FF") << QStringLiteral("#5BB6FF") << QColor(0x5B, 0xB6, 0xFF);
    }
    void anAccentThatDoesNotParseIsBlue()
    {
        QFETCH(QString, hex);
        QFETCH(QColor, accent);
        NotificationPayload p = payload(QStringLiteral("Ana"));
        p.accentHex = hex;
        p.hint = QStringLiteral("2 new messages");
        NotificationPanelController panel(p, {}, {});
        QCOMPARE(panel.card()->accent(), accent);
        QCOMPARE(panel.card()->hintText()->color().rgb(), accent.rgb());
    }

    void theAgeIsWrittenInShortUnits_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("age");
        QTest::newRow("just now") << qint64(0) << QStringLiteral("en_US") << QStringLiteral("0 sec. ago");
        QTest::newRow("seconds") << qint64(42) << QStringLiteral("en_US") << QStringLiteral("42 sec. ago");
        QTest::newRow("minutes") << qint64(5 * 60 + 59) << QStringLiteral("en_US") << QStringLiteral("5 min. ago");
        QTest::newRow("hours") << qint64(3 * 3600) << QStringLiteral("en_US") << QStringLiteral("3 hr. ago");
        QTest::newRow("days") << qint64(2 * 86400) << QStringLiteral("en_US") << QStringLiteral("2 days ago");
        QTest::newRow("ahead") << qint64(-10) << QStringLiteral("en_US") << QStringLiteral("in 10 sec.");
        QTest::newRow("German") << qint64(5 * 60) << QStringLiteral("de_DE") << QStringLiteral("vor 5 Min.");
        QTest::newRow("C locale") << qint64(60) << QStringLiteral("C") << QStringLiteral("1 min. ago");
    }
    void theAgeIsWrittenInShortUnits()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, locale);
        QFETCH(QString, age);
        const QDateTime now = QDateTime::currentDateTime();
        QCOMPARE(cardAge(now.addSecs(-secondsAgo), now, QLocale(locale)), age);
    }

    void theCardTimerClosesTheCard()
    {
        const Timings fast = Timings{}.scaled(0.01);
        QList<QUuid> closed;
        NotificationPanelController *panel = nullptr;
        panel = new NotificationPanelController(
            payload(QStringLiteral("Ana")), [&](const QUuid &id) { closed.append(id); }, {}, fast);
        panel->scheduleDismiss(0.0);
        QTRY_COMPARE(closed, QList<QUuid>{panel->id()});
        QCOMPARE(panel->remainingLifetime(), std::nullopt);
        QCOMPARE(panel->dismissDeadline(), std::nullopt);
        delete panel;
    }

    void fiveCardsLeaveFour()
    {
        NotificationCoordinator stack({}, Timings{}.scaled(0.05));
        QList<NotificationPayload> shown;
        for (int i = 0; i < 5; ++i) {
            // Different heights: one line or several.
            shown.prepend(payload(QStringLiteral("Contact %1").arg(i), 60, QStringLiteral("línea ").repeated(1 + 12 * i)));
            stack.show(shown.first());
            QCOMPARE(stack.activePanels().first()->panel()->isVisible(), true);
        }
        QPointer<NotificationPanelController> oldest;
        const QList<QObject *> children = stack.children();
        for (QObject *child : children) {
            auto *panel = qobject_cast<NotificationPanelController *>(child);
            if (panel && panel->payload() == shown.last())
                oldest = panel;
        }
        QCOMPARE(stack.activePayloads(), shown.first(4));
        QCOMPARE(stack.activePanels().size(), 4);
        QVERIFY(oldest && oldest->isDismissing());
        QTRY_VERIFY(!oldest);
        QTRY_VERIFY(settled(stack));
        // Every card keeps its timer; the newest stands on top.
        for (const NotificationPanelController *panel : stack.activePanels())
            QVERIFY(panel->dismissDeadline());
        QCOMPARE(stack.activePanels().first()->payload(), shown.first());
        QCOMPARE(stack.activePanels().first()->cardPosition(), available().topLeft() + QPoint(24, 26));
    }

    void aNewCardSlidesInAndOlderOnesJump()
    {
        Timings slow;
        slow.cardSlide = 60s; // the slide stays under way while the test looks
        NotificationCoordinator stack({}, slow);
        stack.show(payload(QStringLiteral("Ana")));
        NotificationPanelController *first = stack.activePanels().first();
        QCOMPARE(first->opacity(), 0.0);
        QCOMPARE(first->cardPosition(), cardEntryOrigin(expectedOrigins(stack).first()));

        stack.show(payload(QStringLiteral("Ben")));
        // The older card stands at its new place at once, fully shown.
        QCOMPARE(first->cardPosition(), expectedOrigins(stack).at(1));
        QCOMPARE(first->opacity(), 1.0);
        QCOMPARE(stack.activePanels().first()->cardPosition(), cardEntryOrigin(expectedOrigins(stack).first()));
    }

    void theCardsBelowMoveUpOnlyAfterAFade()
    {
        Timings timings = Timings{}.scaled(0.05);
        timings.cardFade = 60s; // the fade stays under way while the test looks
        NotificationCoordinator stack({}, timings);
        stack.show(payload(QStringLiteral("Ana")));
        stack.show(payload(QStringLiteral("Ben")));
        QTRY_VERIFY(settled(stack));
        NotificationPanelController *top = stack.activePanels().first();
        NotificationPanelController *below = stack.activePanels().last();
        const QPoint place = below->cardPosition();
        stack.dismiss(top->id());
        QCOMPARE(stack.activePanels().size(), 1);
        QTest::qWait(100);
        QCOMPARE(below->cardPosition(), place);
        QVERIFY(top->opacity() < 1);
    }

    void aClickOpensTheConversationOnceAfterTheFade()
    {
        QList<QString> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.botID); },
                                      Timings{}.scaled(0.2));
        stack.show(payload(QStringLiteral("Ben")));
        stack.show(payload(QStringLiteral("Ana")));
        QTRY_VERIFY(settled(stack));
        QPointer<NotificationPanelController> ana = stack.activePanels().first();
        NotificationPanelController *ben = stack.activePanels().last();

        // A click beside the rounded corner opens nothing.
        QTest::mouseClick(ana->card(), Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(stack.activePanels().size(), 2);

        // A double click: one fade, then one opening, then the card below moves up.
        QTest::mouseDClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
        QTest::mouseClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
        QCOMPARE(stack.activePanels(), QList<NotificationPanelController *>{ben});
        QVERIFY(ana->isDismissing());
        QCOMPARE(opened, QList<QString>{});
        QTRY_COMPARE(opened, QList<QString>{QStringLiteral("ana")});
        QTRY_VERIFY(!ana);
        QTRY_VERIFY(settled(stack));
        QCOMPARE(ben->cardPosition(), available().topLeft() + QPoint(24, 26));
        QTest::qWait(50);
        QCOMPARE(opened.size(), 1);

        // Opening or dismissing a card that is gone does nothing.
        stack.openNotification(QUuid::createUuid());
        stack.dismiss(QUuid::createUuid());
        QCOMPARE(stack.activePanels().size(), 1);
    }

    void aCardClickedAsItLeavesOpensOnceItIsGone_data()
    {
        QTest::addColumn<bool>("pushedOut");
        QTest::newRow("its time is up") << false;
        QTest::newRow("pushed out by a fifth card") << true;
    }

    void aCardClickedAsItLeavesOpensOnceItIsGone()
    {
        QFETCH(bool, pushedOut);
        QList<QString> opened;
        Timings timings = Timings{}.scaled(0.05);
        timings.cardFade = 400ms; // long enough for the clicks below to land in it
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.botID); }, timings);
        QPointer<NotificationPanelController> ana = showAnaOnHerWayOut(stack, pushedOut);
        QTRY_VERIFY(!stack.activePayloads().contains(ana->payload()));
        QVERIFY(ana->isDismissing());
        QVERIFY(ana->panel()->isVisible());

        // Clicked twice while it fades: once gone, the conversation opens, once.
        QTest::mouseClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
        QTest::mouseClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
        QCOMPARE(opened, QList<QString>{});
        QTRY_VERIFY(!ana);
        QCOMPARE(opened, QList<QString>{QStringLiteral("ana")});
        QTest::qWait(50);
        QCOMPARE(opened.size(), 1);
    }

    // The fade has ended and the card said it is gone, but its window is still there for a moment:
    // a click that reaches it then (released only now, or queued behind the fade's end) opens the
    // conversation at once, and only once.
    void aCardClickedAfterItIsGoneOpensAtOnce_data()
    {
        QTest::addColumn<bool>("pushedOut");
        QTest::addColumn<bool>("pressedAsItLeaves");
        QTest::newRow("its time is up") << false << false;
        QTest::newRow("pushed out by a fifth card") << true << false;
        QTest::newRow("pressed as it fades, released once it is gone") << false << true;
    }

    void aCardClickedAfterItIsGoneOpensAtOnce()
    {
        QFETCH(bool, pushedOut);
        QFETCH(bool, pressedAsItLeaves);
        QList<QString> opened;
        Timings timings = Timings{}.scaled(0.05);
        timings.cardFade = 400ms; // long enough to see it start
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.botID); }, timings);
        QPointer<NotificationPanelController> ana = showAnaOnHerWayOut(stack, pushedOut);
        QTRY_VERIFY(ana->isDismissing());
        if (pressedAsItLeaves)
            QTest::mousePress(ana->card(), Qt::LeftButton, {}, onTheCard(ana));

        // Right after gone(), before the card is deleted: clicked twice.
        QList<QList<QString>> openedAtEachClick;
        connect(
            ana, &NotificationPanelController::gone, this,
            [&] {
                QVERIFY(ana);
                QVERIFY(!ana->panel()->isVisible());
                if (pressedAsItLeaves)
                    QTest::mouseRelease(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
                else
                    QTest::mouseClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
                openedAtEachClick.append(opened);
                QTest::mouseClick(ana->card(), Qt::LeftButton, {}, onTheCard(ana));
                openedAtEachClick.append(opened);
            },
            Qt::QueuedConnection);
        QTRY_VERIFY(!ana);
        QCOMPARE(openedAtEachClick, (QList<QList<QString>>{{QStringLiteral("ana")}, {QStringLiteral("ana")}}));
        QTest::qWait(50);
        QCOMPARE(opened, QList<QString>{QStringLiteral("ana")});
    }

    void assistiveTechnologyReadsTheCardAndOpensIt()
    {
        QAccessible::setActive(true);
        QList<QString> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.botID); },
                                      Timings{}.scaled(0.2));
        stack.show(payload(QStringLiteral("Ana"), 60, QStringLiteral("¿Qué tal tu <b>día</b>?")));
        NotificationCardView *card = stack.activePanels().first()->card();

        // The texts read as labels.
        const struct {
            QWidget *widget;
            QString text;
        } texts[] = {{card->titleText(), QStringLiteral("Ana")},
                     {card->bodyText(), QStringLiteral("¿Qué tal tu <b>día</b>?")}};
        for (const auto &t : texts) {
            QAccessibleInterface *text = QAccessible::queryAccessibleInterface(t.widget);
            QVERIFY(text);
            QCOMPARE(text->role(), QAccessible::StaticText);
            QCOMPARE(text->text(QAccessible::Name), t.text);
        }
        QAccessibleInterface *whole = QAccessible::queryAccessibleInterface(card);
        QVERIFY(whole);
        QCOMPARE(whole->text(QAccessible::Name), QStringLiteral("Ana"));
        // The message is read from its text alone, not again as the card's description.
        QCOMPARE(whole->text(QAccessible::Description), QString());

        // Its press action opens the conversation as a click does: after the fade, once.
        QAccessibleActionInterface *actions = whole->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(stack.activePanels().isEmpty());
        QTRY_COMPARE(opened, QList<QString>{QStringLiteral("ana")});
        QAccessible::setActive(false);
    }

    void theCloseButtonOpensNothing()
    {
        int opened = 0;
        NotificationCoordinator stack([&](const NotificationPayload &) { ++opened; }, Timings{}.scaled(0.05));
        stack.show(payload(QStringLiteral("Ana")));
        QPointer<NotificationPanelController> ana = stack.activePanels().first();
        QTest::mouseClick(ana->card()->closeButton(), Qt::LeftButton);
        QVERIFY(stack.activePayloads().isEmpty());
        // The pointer leaving the fading card starts no timer.
        ana->hoverChanged(true);
        ana->hoverChanged(false);
        QCOMPARE(ana->dismissDeadline(), std::nullopt);
        QTRY_VERIFY(!ana);
        QTest::qWait(20);
        QCOMPARE(opened, 0);
    }

    void aCardGoesWhenItsTimeIsUp()
    {
        NotificationCoordinator stack({}, Timings{}.scaled(0.05));
        stack.show(payload(QStringLiteral("Ana"), 0.5));
        QPointer<NotificationPanelController> ana = stack.activePanels().first();
        QTRY_VERIFY(stack.activePayloads().isEmpty());
        QTRY_VERIFY(!ana);
    }

    void aStackGoneMidFadeCallsNothing()
    {
        int opened = 0;
        QPointer<NotificationPanelController> ana;
        {
            Timings timings;
            timings.cardFade = 20ms;
            NotificationCoordinator stack([&](const NotificationPayload &) { ++opened; }, timings);
            stack.show(payload(QStringLiteral("Ana")));
            ana = stack.activePanels().first();
            stack.openNotification(ana->id());
        }
        QVERIFY(!ana);
        QTest::qWait(60);
        QCOMPARE(opened, 0);
    }

    void noCardWhileTheMainWindowIsInFront()
    {
        ShellHarness h;
        BotProfile ana;
        ana.id = QStringLiteral("a");
        ana.displayName = QStringLiteral("Ana");
        ana.targetLanguage = QStringLiteral("Spanish");
        StoredState state;
        state.profile.setupCompleted = true;
        state.bots = {ana};
        h.writeState(state);
        // The card must outlive the checks below (the harness's timings last a hundredth).
        h.options.timings.cardDuration = std::chrono::milliseconds(60000);
        AppController &c = h.make(false);
        c.start(false);
        QWidget *window = c.windowController()->window();
        c.showAppWindowAndFocus();
        QVERIFY(QTest::qWaitForWindowActive(window));
        ChatMessage message;
        message.id = QStringLiteral("m");
        message.botId = QStringLiteral("a");
        message.text = QStringLiteral("hola");
        c.notify(ana, {message});
        QVERIFY(!c.existingNotifications() || c.existingNotifications()->activePanels().isEmpty());

        // Hidden: a card hangs in the top left corner.
        window->hide();
        c.notify(ana, {message});
        QCOMPARE(c.notifications().activePanels().size(), 1);
        NotificationPanelController *card = c.notifications().activePanels().first();
        QVERIFY(card->panel()->isVisible());
        QTRY_COMPARE(card->cardPosition(), available().topLeft() + QPoint(24, 26));
        QCOMPARE(card->card()->subtitleText()->text(),
                 QStringLiteral("Spanish \u00B7 A1  ") + cardAge(card->payload().createdAt, QDateTime::currentDateTime()));
        QCOMPARE(card->card()->hintText(), nullptr);
    }
};

VERBLY_TEST_MAIN(NotificationsTest)
#include "tst_notifications.moc"
