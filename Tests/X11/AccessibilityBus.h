#pragma once
// The accessibility bus for the window tests that listen to the program as a screen reader does.

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

namespace xtools {

// Starts the session's accessibility bus and waits until Qt's bridge is on it.
inline bool accessibilityBridgeStarted()
{
    QDBusConnection::sessionBus().interface()->startService(QStringLiteral("org.a11y.Bus"));
    return QTest::qWaitFor([] { return QAccessible::isActive(); }, 20000);
}

} // namespace xtools
