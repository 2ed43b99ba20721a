#include "SelectionTranslationCoordinator.h"

#include <QCoreApplication>
#include <QPointer>

SelectionTranslationCoordinator *SelectionTranslationCoordinator::instance()
{
    static QPointer<SelectionTranslationCoordinator> coordinator;
    if (!coordinator)
        coordinator = new SelectionTranslationCoordinator(QCoreApplication::instance());
    return coordinator;
}

SelectionTranslationCoordinator::SelectionTranslationCoordinator(QObject *parent) : QObject(parent) {}

void SelectionTranslationCoordinator::setTranslateHandler(TranslateHandler handler)
{
    m_translateHandler = std::move(handler);
}

void SelectionTranslationCoordinator::clear() {}
