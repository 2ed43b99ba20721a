#include "WordHoverCoordinator.h"

#include <QCoreApplication>
#include <QPointer>

WordHoverCoordinator *WordHoverCoordinator::instance()
{
    static QPointer<WordHoverCoordinator> coordinator;
    if (!coordinator)
        coordinator = new WordHoverCoordinator(QCoreApplication::instance());
    return coordinator;
}

WordHoverCoordinator::WordHoverCoordinator(QObject *parent) : QObject(parent) {}

void WordHoverCoordinator::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled)
        hide();
}

void WordHoverCoordinator::setLookupHandler(LookupHandler handler)
{
    m_lookupHandler = std::move(handler);
}

void WordHoverCoordinator::hide() {}
