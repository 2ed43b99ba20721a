// The one word tooltip of the program: message text views show it for the word under the
// pointer; the shell installs the lookup and switches it on and off.
#pragma once

#include "Models.h"

#include <QObject>
#include <QString>
#include <QCoroTask>

#include <functional>

class WordHoverCoordinator : public QObject {
    Q_OBJECT
public:
    using LookupHandler =
        std::function<QCoro::Task<Meaning>(QString messageId, QString word, QString language)>;

    // The one instance, created on first use and owned by the application object.
    static WordHoverCoordinator *instance();

    bool isEnabled() const { return m_enabled; }
    // While off, pointing at a word shows nothing; turning it off hides a visible tooltip.
    void setEnabled(bool enabled);

    void setLookupHandler(LookupHandler handler);
    const LookupHandler &lookupHandler() const { return m_lookupHandler; }

    // Cancels a running lookup, forgets the word and its owner and hides the tooltip.
    void hide();

private:
    explicit WordHoverCoordinator(QObject *parent);

    bool m_enabled = true;
    LookupHandler m_lookupHandler;
};
