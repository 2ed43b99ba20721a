// The one word tooltip of the program: message text views show it for the word under the
// pointer; the shell installs the lookup and switches it on and off.
#pragma once

#include "Models.h"
#include "Stopper.h"
#include "Timings.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <optional>

#include "HoverTooltip.h"

// The word a tooltip is for: one occurrence (its start offset) of a word in one message.
struct HoverRequest {
    QString messageId;
    QString anchor;
    QString word;

    bool operator==(const HoverRequest &) const = default;
};

// The gloss as the main meaning, with the looked-up meaning and alternatives that differ from
// it (and from each other) regardless of case as up to three alternatives.
Meaning listedUnder(const Meaning &meaning, const QString &gloss);

class WordHoverCoordinator : public QObject {
    Q_OBJECT
public:
    using LookupHandler =
        std::function<QCoro::Task<Meaning>(QString messageId, QString word, QString language)>;

    // The one instance, created on first use and owned by the application object.
    static WordHoverCoordinator *instance();
    // The instance when it has been created, else null (never creates it).
    static WordHoverCoordinator *existingInstance();

    bool isEnabled() const { return m_enabled; }
    // While off, pointing at a word shows nothing; turning it off hides a visible tooltip.
    void setEnabled(bool enabled);

    void setLookupHandler(LookupHandler handler);
    const LookupHandler &lookupHandler() const { return m_lookupHandler; }

    // The wait before a lookup comes from here (tests scale it down).
    void setTimings(const Timings &timings) { m_timings = timings; }

    // Shows the tooltip for a word at once (its gloss, or "…") and looks the word up after the
    // pointer has rested on it. The same word of the same owner again does nothing.
    void show(QObject *owner, const QString &anchor, const QString &messageId, const QString &word,
              const std::optional<QString> &gloss, const QString &language, const QRectF &screenRect);

    // Cancels a running lookup, forgets the word and its owner and hides the tooltip. A lookup
    // still waiting for the pointer to rest ends at once.
    void hide();

    // The view that last showed the tooltip (null once it is gone or after hide()).
    QObject *owner() const { return m_owner.data(); }
    const std::optional<HoverRequest> &current() const { return m_current; }
    // The tooltip window (null until first shown or after quitting).
    HoverTooltipWindow *tooltip() const { return m_tooltip.data(); }
    bool isTooltipVisible() const;

    // Deletes the tooltip window (at quit; a later show makes a new one).
    void releaseWindows();

signals:
    // The tooltip shows what it will show for the word until the next one: the looked-up
    // meaning, the failure, or its first content when no lookup changes it.
    void settled(QObject *owner, const HoverTooltipContent &content);

private:
    friend struct WordHoverCoordinatorTesting;

    explicit WordHoverCoordinator(QObject *parent);
    ~WordHoverCoordinator() override;

    QCoro::Task<> lookUp(HoverRequest request, QPointer<QObject> owner, quint64 generation, QString messageId,
                         QString word, QString language, std::optional<QString> gloss,
                         std::optional<QString> pronunciation, QRectF screenRect, QPointer<Stopper> wait);
    void showContent(const HoverTooltipContent &content, const QRectF &screenRect);
    // Ends the wait of the lookup that is no longer wanted.
    void endWait();

    bool m_enabled = true;
    LookupHandler m_lookupHandler;
    Timings m_timings;
    QPointer<QObject> m_owner;
    std::optional<HoverRequest> m_current;
    quint64 m_generation = 0;
    QPointer<HoverTooltipWindow> m_tooltip;
    // Stopped when the lookup that waits on it is no longer wanted, so that its wait ends then
    // and not after the delay: the event loop may never turn again (the program quits).
    QPointer<Stopper> m_wait;
    // Lookups that have not ended yet.
    int m_running = 0;
};
