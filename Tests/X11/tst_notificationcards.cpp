// Notification cards on a real X display with a window manager: where they stand, that they
// leave the focus where it was, that their rounded corners and shadow margin show what lies
// beneath and let its clicks through, with and without a compositing manager, and that a click
// on a card of the whole program opens its conversation every time, also while it fades out.
#include "../App/ShellHarness.h"
#include "Fixtures.h"
#include "Notifications/NotificationCardView.h"
#include "Notifications/NotificationCoordinator.h"
#include "Notifications/NotificationPanelController.h"
#include "Shell/ChatWindowController.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include "AppTestMain.h"

using namespace xtools;

namespace {

QString focusedWindow()
{
    return xdotool({QStringLiteral("getwindowfocus"), QStringLiteral("-f")});
}

bool isViewable(WId id)
{
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)})
        .contains(QLatin1String("IsViewable"));
}

NotificationPayload payload(const QString &title, const QString &body, const QString &accent)
{
    NotificationPayload p;
    p.id = QUuid::createUuid();
    p.botID = title.toLower();
    p.title = title;
    p.initials = title.left(1).toUpper() + title.section(QLatin1Char(' '), 1, 1).left(1).toUpper();
    p.subtitle = QStringLiteral("Spanish \u00B7 B1");
    p.body = body;
    p.accentHex = accent;
    p.duration = 60;
    p.createdAt = QDateTime::currentDateTime().addSecs(-120);
    return p;
}

// A compositing manager for the length of a test, ended by its pid.
struct Compositor {
    QProcess process;
    Compositor()
    {
        process.start(QStringLiteral("xcompmgr"), {QStringLiteral("-n")});
        process.waitForStarted(5000);
    }
    ~Compositor()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

} // namespace

class NotificationCardsTest : public QObject {
    Q_OBJECT
public:
    // On the accessibility bus from the start, as under a screen reader.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private slots:
    void aCardLeavesTheFocusWhereItWas()
    {
        // Another client has the focus.
        OtherClient other;
        QVERIFY(other.open());
        const QString otherId = other.id;
        const QString focusBefore = focusedWindow();

        QList<QString> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.botID); });
        NotificationPayload first = payload(QStringLiteral("Lucía Gómez"),
                                            QStringLiteral("¿Qué tal tu fin de semana? Cuéntame qué hiciste."),
                                            QStringLiteral("#FF8800"));
        first.hint = QStringLiteral("3 new messages");
        stack.show(first);
        NotificationPanelController *lucia = stack.activePanels().first();
        QVERIFY(QTest::qWaitForWindowExposed(lucia->panel()));
        const QPoint place = QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(24, 26);
        const QPoint margin(lucia->margin(), lucia->margin());
        QTRY_COMPARE_WITH_TIMEOUT(clientPosition(lucia->panel()->winId()), place - margin, 5000);

        // The second card comes on a window that the stack made ahead of time.
        stack.prepareWindow();
        stack.show(payload(QStringLiteral("Kenji Sato"), QStringLiteral("<b>x</b> stays as it is."),
                           QStringLiteral("zzz")));
        NotificationPanelController *kenji = stack.activePanels().first();
        QVERIFY(QTest::qWaitForWindowExposed(kenji->panel()));
        QTRY_COMPARE_WITH_TIMEOUT(clientPosition(kenji->panel()->winId()), place - margin, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clientPosition(lucia->panel()->winId()),
                                  place + QPoint(0, kenji->height() + 32) - margin, 5000);
        QTest::qWait(400);
        screenshot(QStringLiteral("notification-cards.png"));

        // The window manager sees notifications that take no input focus.
        const QString type = run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(kenji->panel()->winId()),
                                                           QStringLiteral("_NET_WM_WINDOW_TYPE")});
        QVERIFY2(type.contains(QLatin1String("_NET_WM_WINDOW_TYPE_NOTIFICATION")), qPrintable(type));
        QCOMPARE(activeWindow(), otherId);
        QCOMPARE(focusedWindow(), focusBefore);

        // A click on a card opens its conversation and leaves the focus alone too.
        const QPoint onKenji = kenji->card()->mapToGlobal(QPoint(60, kenji->height() / 2));
        xdotool({QStringLiteral("mousemove"), QString::number(onKenji.x()), QString::number(onKenji.y())});
        xdotool({QStringLiteral("click"), QStringLiteral("1")});
        QTRY_COMPARE_WITH_TIMEOUT(opened, QList<QString>{QStringLiteral("kenji sato")}, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clientPosition(lucia->panel()->winId()), place - margin, 5000);
        QCOMPARE(activeWindow(), otherId);
        QCOMPARE(focusedWindow(), focusBefore);
        xdotool({QStringLiteral("mousemove"), QStringLiteral("1000"), QStringLiteral("700")});

    }

    void cornersAndMarginShowAndPassOnWhatIsBeneath_data()
    {
        QTest::addColumn<bool>("composited");
        QTest::newRow("no compositor: a mask") << false;
        QTest::newRow("xcompmgr: a transparent margin") << true;
    }
    void cornersAndMarginShowAndPassOnWhatIsBeneath()
    {
        QFETCH(bool, composited);
        std::unique_ptr<Compositor> compositor;
        if (composited) {
            compositor = std::make_unique<Compositor>();
            QVERIFY(compositor->process.state() == QProcess::Running);
        }
        // Another program's window lies where the card comes.
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        ButtonWitness beneath;
        QVERIFY(beneath.open(QRect(area.topLeft(), QSize(600, 500))));
        const QRect beneathRect = windowRect(beneath.id);
        QTest::qWait(200); // the compositor takes over the selection

        QList<QUuid> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.id); });
        stack.show(payload(QStringLiteral("Ana Ruiz"), QStringLiteral("Hola"), QStringLiteral("#5BB6FF")));
        NotificationPanelController *card = stack.activePanels().first();
        QCOMPARE(card->margin() > 0, composited);
        QVERIFY(QTest::qWaitForWindowExposed(card->panel()));
        const QPoint place = area.topLeft() + QPoint(24, 26);
        QTRY_COMPARE_WITH_TIMEOUT(card->cardPosition(), place, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(isViewable(card->panel()->winId()), 5000);
        QTest::qWait(400);
        screenshot(composited ? QStringLiteral("notification-card-composited.png")
                              : QStringLiteral("notification-card-masked.png"));

        const QPoint corner = place + QPoint(1, 1);
        const QPoint centre = place + QPoint(180, card->height() / 2);
        const QPoint leftOfCard = place + QPoint(-4, card->height() / 2);
        const QPoint belowCard = place + QPoint(180, card->height() + 3);
        for (const QPoint p : {corner, leftOfCard, belowCard})
            QVERIFY(beneathRect.contains(p));
        // The mask leaves the window beneath untouched; under a compositor only the soft shadow
        // may darken it a little, never to the black of an unshaped corner.
        const QColor plain = screenPixel(beneathRect.bottomRight() - QPoint(10, 10));
        if (composited)
            QVERIFY2(qAbs(screenPixel(corner).lightness() - plain.lightness()) < 0x30,
                     qPrintable(screenPixel(corner).name()));
        else
            QCOMPARE(screenPixel(corner).name(), plain.name());
        QVERIFY(screenPixel(centre).lightness() < 0x50);

        // Clicks in the rounded corner and just beside the card reach the other program and
        // open nothing.
        for (const QPoint p : {corner, leftOfCard, belowCard})
            clickAt(p);
        QTRY_COMPARE_WITH_TIMEOUT(beneath.presses(), (QList<QPoint>{corner, leftOfCard, belowCard}), 5000);
        QTest::qWait(200);
        QVERIFY(opened.isEmpty());
        QCOMPARE(stack.activePanels().size(), 1);
        // The card itself still takes its click.
        clickAt(centre);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
        QCOMPARE(beneath.presses().size(), 3);
        xdotool({QStringLiteral("mousemove"), QStringLiteral("1000"), QStringLiteral("700")});
    }

    void aScreenReaderFindsTheMessageOnce()
    {
        // What a screen reader reads of the card: the notification's name and description and
        // every text under it (it speaks the texts, or the description when there are none).
        static const char script[] = R"PY(
message = sys.argv[2]
card = find(sys.argv[1], lambda n: n.getRoleName() == 'notification')
if card is None:
    sys.exit('no notification on the bus')
texts = [card.name, card.description] + [n.name for n in walk(card) if n is not card and n.getRoleName() == 'label']
print(json.dumps({'name': card.name, 'count': sum(t.count(message) for t in texts), 'texts': texts}))
)PY";
        const QString message = QStringLiteral("Mañana cocinamos paella en casa de mi abuela.");
        NotificationCoordinator stack([](const NotificationPayload &) {});
        NotificationPayload card = payload(QStringLiteral("Lucía Gómez"), message, QStringLiteral("#FF8800"));
        card.hint = QStringLiteral("2 new messages");
        stack.show(card);
        QVERIFY(QTest::qWaitForWindowExposed(stack.activePanels().first()->panel()));
        QProcess python;
        startAtspiScript(python, script, {message});
        QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 20000);
        const QByteArray output = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject answer = QJsonDocument::fromJson(output).object();
        QCOMPARE(answer.value(QStringLiteral("name")).toString(), QStringLiteral("Lucía Gómez"));
        QVERIFY2(answer.value(QStringLiteral("count")).toInt() == 1, output.constData());
    }

    void aClickOnTheMessageAlwaysOpensTheConversation()
    {
        // The whole program with its own card timings, its window hidden behind another client.
        ShellHarness h;
        const Timings real;
        h.options.timings.cardSlide = real.cardSlide;
        h.options.timings.cardFade = real.cardFade;
        h.options.timings.cardMinimumLifetime = real.cardMinimumLifetime;
        h.options.timings.cardDuration = real.cardDuration;
        const BotProfile lucia = Fixtures::contact(QStringLiteral("a"));
        const BotProfile kenji = Fixtures::contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"));
        h.writeState(Fixtures::onboarded({lucia, kenji}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        OtherClient other;
        QVERIFY(other.open());

        // Clicked at once, during the slide into place and once it stands; on the message's
        // first and last line.
        const QPoint place = QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(24, 26);
        for (int i = 0; i < 20; ++i) {
            const BotProfile &bot = i % 2 ? kenji : lucia;
            window->hide();
            QTRY_VERIFY(!window->isVisible());
            QVERIFY(other.focus());
            const QString text = QStringLiteral("Mensaje %1: ¿qué tal el día? Cuéntame qué cocinaste y con quién.").arg(i);
            c.notify(bot, {Fixtures::message(QString::number(i), bot.id, text, 1000 + i, MessageRole::assistant)});
            QCOMPARE(c.notifications().activePanels().size(), 1);
            NotificationPanelController *card = c.notifications().activePanels().first();
            QVERIFY(QTest::qWaitForWindowExposed(card->panel()));
            CardText *body = card->card()->bodyText();
            const QRect onCard(body->mapTo(card->card(), QPoint(0, 0)), body->size());
            const QPoint target = place + (i % 3 ? onCard.topLeft() + QPoint(20, 6) : onCard.bottomRight() - QPoint(20, 6));
            QTest::qWait((i % 4) * 90);
            // A hand holds the button down for a moment.
            xdotool({QStringLiteral("mousemove"), QString::number(target.x()), QString::number(target.y())});
            xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
            QTest::qWait(i % 2 ? 120 : 20);
            xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
            QTRY_VERIFY2_WITH_TIMEOUT(window->isVisible(), qPrintable(QStringLiteral("click %1").arg(i)), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(c.model().selectedBotId(), std::optional<QString>(bot.id), 5000);
            QTRY_VERIFY_WITH_TIMEOUT(c.notifications().activePanels().isEmpty(), 5000);
            xdotool({QStringLiteral("mousemove"), QStringLiteral("1000"), QStringLiteral("700")});
        }
        c.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 10000);
    }

    void aClickAsTheCardLeavesStillOpensTheConversation()
    {
        // A person who reaches the card just as its time runs out clicks it while it fades: the
        // card is still on screen, so the click counts. The fade is long here so that the click
        // surely lands in it.
        ShellHarness h;
        h.options.timings.cardSlide = std::chrono::milliseconds(100);
        h.options.timings.cardFade = std::chrono::milliseconds(2500);
        h.options.timings.cardMinimumLifetime = std::chrono::milliseconds(100);
        h.options.timings.cardDuration = std::chrono::milliseconds(600);
        const BotProfile lucia = Fixtures::contact(QStringLiteral("a"));
        const BotProfile kenji = Fixtures::contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"));
        h.writeState(Fixtures::onboarded({lucia, kenji}));
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        OtherClient other;
        QVERIFY(other.open());

        for (int i = 0; i < 6; ++i) {
            const BotProfile &bot = i % 2 ? kenji : lucia;
            xdotool({QStringLiteral("mousemove"), QStringLiteral("1000"), QStringLiteral("700")});
            window->hide();
            QTRY_VERIFY(!window->isVisible());
            QVERIFY(other.focus());
            c.notify(bot, {Fixtures::message(QString::number(i), bot.id, QStringLiteral("¿Sigues ahí? %1").arg(i), 1000 + i,
                                             MessageRole::assistant)});
            QPointer<NotificationPanelController> card = c.notifications().activePanels().first();
            QVERIFY(QTest::qWaitForWindowExposed(card->panel()));
            // Its time is up: it has left the stack and fades out.
            QTRY_VERIFY_WITH_TIMEOUT(c.notifications().activePanels().isEmpty(), 5000);
            QVERIFY(card && card->panel()->isVisible());
            CardText *body = card->card()->bodyText();
            const QPoint target = body->mapToGlobal(body->rect().center());
            xdotool({QStringLiteral("mousemove"), QString::number(target.x()), QString::number(target.y()),
                     QStringLiteral("click"), QStringLiteral("1")});
            QTRY_VERIFY2_WITH_TIMEOUT(window->isVisible(), qPrintable(QStringLiteral("click %1").arg(i)), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(c.model().selectedBotId(), std::optional<QString>(bot.id), 5000);
            QVERIFY(!card || !card->panel()->isVisible());
        }
        c.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 10000);
    }
};

VERBLY_TEST_MAIN(NotificationCardsTest)
#include "tst_notificationcards.moc"
