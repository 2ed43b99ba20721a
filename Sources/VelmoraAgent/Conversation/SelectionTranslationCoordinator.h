// The translation of selected message text: the globe button beside a selection and the
// floating panel with the translation. The shell installs the translation.
#pragma once

#include "Models.h"

#include <QObject>
#include <QString>
#include <QCoroTask>

#include <functional>

class SelectionTranslationCoordinator : public QObject {
    Q_OBJECT
public:
    using TranslateHandler = std::function<QCoro::Task<Meaning>(QString text, QString language)>;

    // The one instance, created on first use and owned by the application object.
    static SelectionTranslationCoordinator *instance();

    void setTranslateHandler(TranslateHandler handler);
    const TranslateHandler &translateHandler() const { return m_translateHandler; }

    // Forgets the selection and hides the globe and the panel (the language is kept).
    void clear();

private:
    explicit SelectionTranslationCoordinator(QObject *parent);

    TranslateHandler m_translateHandler;
};
