// The "system" appearance follows the desktop portal's colour scheme: a fake portal on the
// session bus answers dark, then signals light; the palette and the stock widgets follow.
#include "Theme/Theme.h"

#include <QApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include "AppTestMain.h"

class FakePortalSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The adaptor keeps its own copy of the connection so that Read can send an error reply on it
    // outside the normal return path.
    explicit FakePortalSettings(QObject *parent, QDBusConnection bus) : QDBusAbstractAdaptor(parent), m_bus(bus) {}
    // The colour-scheme value Read reports. Under the portal's appearance setting, 1 means prefer
    // dark and 2 means prefer light. The test never changes this field, so every Read answers
    // dark.
    uint scheme = 1;

public slots:
    // The trailing QDBusMessage parameter makes QtDBus hand over the incoming call. That is what
    // lets an unknown group or key be answered with an error instead of a value.
    QDBusVariant Read(const QString &group, const QString &key, const QDBusMessage &message)
    {
        if (group == QStringLiteral("org.freedesktop.appearance") && key == QStringLiteral("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)))); // v(v(u)), as the real one
        // Marking the reply as delayed makes QtDBus ignore the returned value. Without it, the
        // empty QDBusVariant would also go back as a successful reply after the error.
        message.setDelayedReply(true);
        m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                            QStringLiteral("Requested setting not found")));
        return {};
    }

signals:
    // Emitting this on the adaptor broadcasts the signal on the bus from the registered object
    // path. This is how the test plays a change made on the desktop.
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    QDBusConnection m_bus;
};

class ThemePortalTest : public QObject {
    Q_OBJECT
private slots:
    void followsThePortal()
    {
        // A named connection is a bus client of its own, separate from the application's default
        // session connection. The theme's calls therefore cross the bus just as calls to a real
        // portal would.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal"));
        if (!bus.isConnected())
            QSKIP("no session bus");
        // The adaptor is a child of this object, so both go away when the test function returns.
        QObject portal;
        auto *settings = new FakePortalSettings(&portal, bus);
        // The object is registered before the service name is claimed, so a call that arrives as
        // soon as the name exists already finds the Settings interface at the portal path.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

        // A stock line edit in a shown window is used to check that real widgets, not only the
        // Theme object, pick up the palette.
        QWidget window;
        auto *edit = new QLineEdit(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // First use: light at once (start-up never waits), dark as soon as the portal answers 1.
        Theme *theme = Theme::instance();
        // Theme::instance() is first used here, after the fake service exists. The light palette
        // must be in place immediately, with no bus round trip before the call returns.
        QCOMPARE(theme->palette(), AppColors::light());
        // QTRY_COMPARE keeps the event loop running until the asynchronous Read reply has arrived
        // and been applied.
        QTRY_COMPARE(theme->palette(), AppColors::darkPalette());
        // The edit's Base role is expected to carry the palette's card colour.
        QTRY_COMPARE(edit->palette().color(QPalette::Base), AppColors::darkPalette().card);
        // This is checked without retrying: the application palette is expected to be in place
        // once the edit shows the dark card.
        QCOMPARE(QApplication::palette().color(QPalette::Window), AppColors::darkPalette().canvas);

        // Another setting changing does nothing; the colour scheme becoming 2 (light) flips it.
        QSignalSpy changed(theme, &Theme::paletteChanged);
        // Same group, different key: this must not move the palette, which the count of 1 below
        // proves.
        emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"),
                                      QDBusVariant(QVariant::fromValue(uint(1))));
        // The fake's scheme field still says 1, so a fresh Read would answer dark. The light
        // result can only come from the value carried in this signal.
        emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                      QDBusVariant(QVariant::fromValue(uint(2))));
        QTRY_COMPARE(theme->palette(), AppColors::light());
        QCOMPARE(changed.size(), 1);
        QTRY_COMPARE(edit->palette().color(QPalette::Base), AppColors::light().card);

        // A fixed choice wins over the desktop.
        emit settings->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                      QDBusVariant(QVariant::fromValue(uint(1))));
        QTRY_VERIFY(theme->systemDark());
        // Plain QCOMPARE after each setChoice: the palette switch has to happen before setChoice
        // returns.
        theme->setChoice(ThemeChoice::light);
        QCOMPARE(theme->palette(), AppColors::light());
        theme->setChoice(ThemeChoice::system);
        QCOMPARE(theme->palette(), AppColors::darkPalette());

        // Releasing the name and closing the named connection leaves the bus as it was for
        // whatever runs next.
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
};

VERBLY_TEST_MAIN(ThemePortalTest)
#include "tst_themeportal.moc"
