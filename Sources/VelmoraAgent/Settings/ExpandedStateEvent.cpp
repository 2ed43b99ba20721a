#include "Settings/ExpandedStateEvent.h"

#include <QAccessible>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QWidget>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qspiaccessiblebridge_p.h>
#include <qpa/qplatformintegration.h>

using namespace Qt::StringLiterals;

namespace {

// Where the bridge puts the objects it presents: the program's root and each interface by its id.
const QString objectPathPrefix = u"/org/a11y/atspi/accessible/"_s;

// An object on the accessibility bus as AT-SPI refers to it: its connection's name and its path.
QDBusArgument reference(const QString &service, const QString &path)
{
    QDBusArgument ref;
    ref.beginStructure();
    ref << service << QDBusObjectPath(path);
    ref.endStructure();
    return ref;
}

// The bridge's connection to the accessibility bus, while it is connected.
QDBusConnection bridgeConnection()
{
    QPlatformIntegration *platform = QGuiApplicationPrivate::platformIntegration();
    auto *bridge = platform ? dynamic_cast<QSpiAccessibleBridge *>(platform->accessibility()) : nullptr;
    return bridge ? bridge->dBusConnection() : QDBusConnection(QString());
}

} // namespace

namespace ExpandedStateEvent {

void tell(QWidget *widget, bool expanded)
{
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.expanded = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);

    // A control that does not show is in no window a reader can reach.
    if (!widget->isVisible())
        return;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    QDBusConnection bus = bridgeConnection();
    if (!iface || !bus.isConnected())
        return;
    // As the bridge sends a state change: the state's name, its new value, 0, the object itself
    // and the program's root. libatspi takes the object from the signal's sender and path.
    const QString path = objectPathPrefix + QString::number(QAccessible::uniqueId(iface));
    QDBusMessage signal = QDBusMessage::createSignal(path, u"org.a11y.atspi.Event.Object"_s, u"StateChanged"_s);
    signal << u"expanded"_s << int(expanded) << 0
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(reference(bus.baseService(), path))))
           << QVariant::fromValue(reference(bus.baseService(), objectPathPrefix + u"root"_s));
    bus.send(signal);
}

} // namespace ExpandedStateEvent
