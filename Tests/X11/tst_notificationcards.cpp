// Notification cards on a real X display with a window manager: where they stand, that they
// leave the focus where it was, and that their rounded corners and shadow margin show what lies
// beneath and let its clicks through, with and without a compositing manager.
#include "Notifications/NotificationCardView.h"
#include "Notifications/NotificationCoordinator.h"
#include "Notifications/NotificationPanelController.h"
#include "XTools.h"

#include <QApplication>
#include <QDir>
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
};

VERBLY_TEST_MAIN(NotificationCardsTest)
#include "tst_notificationcards.moc"
