// Notification cards on a real X display with a window manager: where they stand, that they
// leave the focus where it was, that their rounded corners and shadow margin show what lies
// beneath and let its clicks through, with and without a compositing manager, also when one
// starts or ends while a card shows, and that a click on a card of the whole program opens its
// conversation every time, also while it fades out.
#include "../App/ShellHarness.h"
#include "Fixtures.h"
#include "Notifications/NotificationCardView.h"
#include "Notifications/NotificationCoordinator.h"
#include "Notifications/NotificationPanelController.h"
#include "Shell/ChatWindowController.h"
#include "Theme/FloatingWindow.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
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

// Compares what the screen shows of area around a card's outline (global coordinates) with what
// lay there before the card came, leaving out the pixels within 2 px of the outline's edge. seen
// gets the first pixel that does not pass, described ("4,84 is #000000, beneath is #ffffff"), or
// nothing; passes(now, before) tells a pixel that may show.
bool aroundCardLooks(const QImage &before, const QRect &area, const QPainterPath &outline,
                     const std::function<bool(const QColor &, const QColor &)> &passes, QString &seen)
{
    QImage cover(area.size(), QImage::Format_ARGB32);
    cover.fill(Qt::transparent);
    {
        QPainter p(&cover);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath local = outline.translated(-area.topLeft());
        p.fillPath(local, Qt::black);
        p.strokePath(local, QPen(Qt::black, 4));
    }
    const QImage now = screenArea(area);
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            if (qAlpha(cover.pixel(x, y)) > 0)
                continue;
            const QColor is = now.pixelColor(x, y);
            const QColor was = before.pixelColor(x, y);
            if (!passes(is, was)) {
                seen = QStringLiteral("%1,%2 is %3, beneath is %4")
                           .arg(area.x() + x)
                           .arg(area.y() + y)
                           .arg(is.name(), was.name());
                return false;
            }
        }
    }
    seen.clear();
    return true;
}

// Lucía ("a") and Kenji ("b"), whose cards the clicking tests show.
struct TwoContacts {
    const BotProfile lucia = Fixtures::contact(QStringLiteral("a"));
    const BotProfile kenji = Fixtures::contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"));

    // Starts the whole program of h with the two of them, its window on screen.
    AppController &start(ShellHarness &h) const
    {
        h.writeState(Fixtures::onboarded({lucia, kenji}));
        AppController &c = h.make(true);
        c.start(false);
        return c;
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
        // The compositor has taken over its selection, which the card looks at as it shows.
        if (composited)
            QTRY_VERIFY_WITH_TIMEOUT(compositorActive(), 5000);

        QList<QUuid> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.id); });
        stack.show(payload(QStringLiteral("Ana Ruiz"), QStringLiteral("Hola"), QStringLiteral("#5BB6FF")));
        NotificationPanelController *card = stack.activePanels().first();
        QCOMPARE(card->margin() > 0, composited);
        QVERIFY(QTest::qWaitForWindowExposed(card->panel()));
        const QPoint place = area.topLeft() + QPoint(24, 26);
        QTRY_COMPARE_WITH_TIMEOUT(card->cardPosition(), place, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(isViewable(card->panel()->winId()), 5000);

        const QPoint corner = place + QPoint(1, 1);
        const QPoint centre = place + QPoint(180, card->height() / 2);
        const QPoint leftOfCard = place + QPoint(-4, card->height() / 2);
        const QPoint belowCard = place + QPoint(180, card->height() + 3);
        for (const QPoint p : {corner, leftOfCard, belowCard})
            QVERIFY(beneathRect.contains(p));
        // The card shows dark, and the mask leaves the window beneath untouched; under a
        // compositor only the soft shadow may darken it a little, never to the black of an
        // unshaped corner. Checked until the screen shows the card (the X server, or the
        // compositor, draws it on its own time): what looks wrong, or nothing.
        const QColor plain = screenPixel(beneathRect.bottomRight() - QPoint(10, 10));
        const auto looksWrong = [&]() -> QString {
            if (screenPixel(centre).lightness() >= 0x50)
                return QStringLiteral("the centre is ") + screenPixel(centre).name();
            const QColor atCorner = screenPixel(corner);
            if (composited ? qAbs(atCorner.lightness() - plain.lightness()) >= 0x30 : atCorner.name() != plain.name())
                return QStringLiteral("the corner is %1, beneath is %2").arg(atCorner.name(), plain.name());
            return QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(looksWrong(), QString(), 5000);
        screenshot(composited ? QStringLiteral("notification-card-composited.png")
                              : QStringLiteral("notification-card-masked.png"));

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

    void aShowingCardFollowsTheCompositor()
    {
        // A card comes under a compositing manager, which then ends and later starts again while
        // the card shows (its payload keeps it for a minute, longer than all of this).
        auto compositor = std::make_unique<Compositor>();
        QVERIFY(compositor->process.state() == QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(compositorActive(), 5000);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        ButtonWitness beneath;
        QVERIFY(beneath.open(QRect(screen.topLeft(), QSize(600, 500))));
        const QRect beneathRect = windowRect(beneath.id);
        QTest::qWait(300);

        // Around the card, as far as its shadow's margin reaches, on the other program's window;
        // as it shows before the card comes.
        const QPoint place = screen.topLeft() + QPoint(24, 26);
        const QRect around = QRect(place, QSize(NotificationCardView::cardWidth, 320)).adjusted(-32, -32, 32, 32) &
                             beneathRect;
        const QImage before = screenArea(around);

        QList<QUuid> opened;
        NotificationCoordinator stack([&](const NotificationPayload &p) { opened.append(p.id); });
        stack.show(payload(QStringLiteral("Ana Ruiz"), QStringLiteral("¿Vienes mañana a la clase de cocina?"),
                           QStringLiteral("#5BB6FF")));
        NotificationPanelController *card = stack.activePanels().first();
        QVERIFY(QTest::qWaitForWindowExposed(card->panel()));
        QTRY_COMPARE_WITH_TIMEOUT(card->cardPosition(), place, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(isViewable(card->panel()->winId()), 5000);
        const int margin = card->margin();
        QVERIFY(margin > 0);
        const QPainterPath outline = card->card()->shape().translated(place);
        QVERIFY(around.contains(outline.boundingRect().toAlignedRect().adjusted(0, 0, 0, 8)));
        const QRect shotArea = outline.boundingRect().toAlignedRect().adjusted(-48, -48, 48, 48) & screen;
        const QPoint centre = place + QPoint(180, card->height() / 2);
        const QPoint corner = place + QPoint(1, 1);
        const QPoint leftOfCard = place + QPoint(-4, card->height() / 2);
        const QPoint belowCard = place + QPoint(180, card->height() + 3);
        const QPoint inShadow = place + QPoint(180, card->height() + 8);
        for (const QPoint p : {corner, leftOfCard, belowCard, inShadow})
            QVERIFY(around.contains(p));
        const QColor underShadow = before.pixelColor(inShadow - around.topLeft());

        // Its shadow darkens what lies beneath a little below it, and nothing around the card
        // turns dark.
        const auto softShadowOnly = [](const QColor &is, const QColor &was) {
            return was.lightness() - is.lightness() < 0x48;
        };
        const auto shadowShows = [&] {
            return underShadow.lightness() - screenPixel(inShadow).lightness() >= 8;
        };
        QString seen;
        QTRY_VERIFY_WITH_TIMEOUT(shadowShows(), 5000);
        QVERIFY2(aroundCardLooks(before, around, outline, softShadowOnly, seen), qPrintable(seen));
        QVERIFY(screenPixel(centre).lightness() < 0x50);
        screenshot(QStringLiteral("notification-card-before-compositor-ends.png"), shotArea);

        // The compositor ends: the card's corners and margin show what lies beneath, unchanged,
        // and the card stands where it stood.
        compositor.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!compositorActive(), 5000);
        const auto unchanged = [](const QColor &is, const QColor &was) { return is == was; };
        QTRY_VERIFY2_WITH_TIMEOUT(aroundCardLooks(before, around, outline, unchanged, seen), qPrintable(seen), 5000);
        QVERIFY(screenPixel(centre).lightness() < 0x50);
        QCOMPARE(card->cardPosition(), place);
        QTest::qWait(200);
        screenshot(QStringLiteral("notification-card-after-compositor-ends.png"), shotArea);
        // Clicks beside the card and in its corner reach the other program.
        QList<QPoint> passed{corner, leftOfCard, belowCard};
        for (const QPoint p : passed)
            clickAt(p);
        QTRY_COMPARE_WITH_TIMEOUT(beneath.presses(), passed, 5000);

        // A compositor starts again: the card regains its shadow in a transparent margin, still
        // in the same place, and the margin lets clicks through.
        compositor = std::make_unique<Compositor>();
        QVERIFY(compositor->process.state() == QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT(compositorActive(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(shadowShows(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(clientPosition(card->panel()->winId()), place - QPoint(margin, margin), 5000);
        QCOMPARE(card->cardPosition(), place);
        QVERIFY2(aroundCardLooks(before, around, outline, softShadowOnly, seen), qPrintable(seen));
        QVERIFY(screenPixel(centre).lightness() < 0x50);
        QTest::qWait(200);
        for (const QPoint p : {corner, leftOfCard, belowCard})
            clickAt(p);
        passed += QList<QPoint>{corner, leftOfCard, belowCard};
        QTRY_COMPARE_WITH_TIMEOUT(beneath.presses(), passed, 5000);
        QTest::qWait(200);
        QVERIFY(opened.isEmpty());
        clickAt(centre);
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
        QCOMPARE(beneath.presses().size(), passed.size());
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
        const TwoContacts two;
        AppController &c = two.start(h);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        OtherClient other;
        QVERIFY(other.open());

        // Clicked at once, during the slide into place and once it stands; on the message's
        // first and last line.
        const QPoint place = QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(24, 26);
        for (int i = 0; i < 20; ++i) {
            const BotProfile &bot = i % 2 ? two.kenji : two.lucia;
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
        const TwoContacts two;
        AppController &c = two.start(h);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        OtherClient other;
        QVERIFY(other.open());

        for (int i = 0; i < 6; ++i) {
            const BotProfile &bot = i % 2 ? two.kenji : two.lucia;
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
