/*
 * Keeps one shared word tooltip and the lookup behind it. show() puts the first content (the gloss
 * or a waiting state) on screen at once, then starts the lookUp coroutine. That coroutine waits
 * wordLookupDelay on a Stopper and then awaits the installed handler. Each new show(), hide() or
 * the destructor raises m_generation and stops the pending wait, so an older coroutine wakes early
 * and ends. A result is shown and settled only if its request and owner are still current. The
 * shared instance sits in a QPointer and is parented to the application object.
 */
#include "WordHoverCoordinator.h"

#include "HoverTooltip.h"
#include "Romanizer.h"
#include "TextTools.h"

#include <QCoreApplication>
#include <QSet>

namespace {

// A QPointer, so once the coordinator is deleted this reads null and instance() builds a new one.
QPointer<WordHoverCoordinator> &sharedCoordinator()
{
    static QPointer<WordHoverCoordinator> coordinator;
    return coordinator;
}

const QString failureSentence = QStringLiteral("No translation right now.");

// What the tooltip shows at once: the gloss that came with the message, or "…".
HoverTooltipContent firstContent(const QString &word, const std::optional<QString> &pronunciation,
                                 const std::optional<QString> &gloss)
{
    HoverTooltipContent first;
    first.word = word;
    first.pronunciation = pronunciation;
    // Without a gloss the state is left at its default, and no meaning is set.
    if (gloss) {
        first.state = HoverTooltipContent::State::ready;
        first.meaning = Meaning{*gloss, {}};
    }
    return first;
}

} // namespace

Meaning listedUnder(const Meaning &meaning, const QString &gloss)
{
    // The gloss is seeded into seen, so a looked-up meaning equal to it in any case is dropped.
    // Example: gloss "House" with text "house" and alternatives "home", "Home", "dwelling",
    // "abode" keeps "home", "dwelling" and "abode".
    QSet<QString> seen{TextTools::lowercased(gloss)};
    QStringList kept;
    QStringList candidates{meaning.text};
    candidates.append(meaning.alternatives);
    for (const QString &candidate : std::as_const(candidates)) {
        const QString key = TextTools::lowercased(candidate);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(candidate);
        // At most three alternatives are kept; later candidates are ignored.
        if (kept.size() == 3)
            break;
    }
    return Meaning{gloss, kept};
}

WordHoverCoordinator *WordHoverCoordinator::instance()
{
    QPointer<WordHoverCoordinator> &coordinator = sharedCoordinator();
    // The parent is the application object when one exists; with no application, the coordinator
    // has no parent.
    if (!coordinator)
        coordinator = new WordHoverCoordinator(QCoreApplication::instance());
    return coordinator;
}

WordHoverCoordinator *WordHoverCoordinator::existingInstance()
{
    return sharedCoordinator().data();
}

WordHoverCoordinator::WordHoverCoordinator(QObject *parent) : QObject(parent)
{
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &WordHoverCoordinator::releaseWindows);
}

WordHoverCoordinator::~WordHoverCoordinator()
{
    // The generation is raised before the wait ends, so a lookup resumed by endWait() finds itself
    // superseded.
    ++m_generation;
    endWait();
    delete m_tooltip.data();
}

void WordHoverCoordinator::endWait()
{
    // The waiting lookup goes on from here, finds itself superseded and ends.
    if (Stopper *wait = m_wait.data()) {
        // The pointer is cleared before stop(), because the lookup that stop() resumes must not
        // find this Stopper still installed. The Stopper is deleted later rather than now because
        // that resumed code may still be using it.
        m_wait.clear();
        wait->stop();
        wait->deleteLater();
    }
}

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

bool WordHoverCoordinator::isTooltipVisible() const
{
    return m_tooltip && m_tooltip->isVisible();
}

void WordHoverCoordinator::showContent(const HoverTooltipContent &content, const QRectF &screenRect)
{
    if (!m_tooltip)
        m_tooltip = new HoverTooltipWindow;
    m_tooltip->show(content, screenRect);
}

void WordHoverCoordinator::show(QObject *owner, const QString &anchor, const QString &messageId,
                                const QString &word, const std::optional<QString> &gloss,
                                const QString &language, const QRectF &screenRect)
{
    if (!m_enabled)
        return;
    HoverRequest request{messageId, anchor, word};
    // The same occurrence for the same living owner keeps the running lookup and its delay
    // untouched.
    if (m_current && *m_current == request && m_owner && m_owner.data() == owner)
        return;
    m_owner = owner;
    m_current = request;
    // The new generation is taken before endWait(), so the old lookup resumed there fails its
    // generation check.
    const quint64 generation = ++m_generation; // the earlier lookup is no longer wanted
    endWait();
    // A fresh Stopper per request, owned by the coordinator; it is what hide() or the next show()
    // stops.
    m_wait = new Stopper(this);

    const std::optional<QString> pronunciation = Romanizer::romanize(word, language);
    showContent(firstContent(word, pronunciation, gloss), screenRect);

    // Fire and forget: every argument is passed by value, so the coroutine keeps its own copies
    // across suspensions.
    lookUp(request, QPointer<QObject>(owner), generation, messageId, word, language, gloss, pronunciation,
           screenRect, m_wait);
}

QCoro::Task<> WordHoverCoordinator::lookUp(HoverRequest request, QPointer<QObject> owner, quint64 generation,
                                           QString messageId, QString word, QString language,
                                           std::optional<QString> gloss, std::optional<QString> pronunciation,
                                           QRectF screenRect, QPointer<Stopper> wait)
{
    // After a suspension the coordinator may be gone, so from the first co_await on, members are
    // reached only through self.
    QPointer<WordHoverCoordinator> self(this);
    ++m_running;
    // Counted down however the lookup ends, while the coordinator is still there.
    struct Running {
        QPointer<WordHoverCoordinator> self;
        ~Running()
        {
            if (self)
                --self->m_running;
        }
    } running{self};
    try {
        // A false result means the wait was stopped; the lookup then ends without touching
        // anything.
        if (!co_await sleepUnlessStopped(m_timings.wordLookupDelay, wait))
            co_return;
        if (!self || self->m_generation != generation || self->m_current != request)
            co_return;
        // With no handler installed the tooltip keeps its first content and only the settled
        // signal is sent.
        if (!self->m_lookupHandler) {
            emit self->settled(owner.data(), firstContent(word, pronunciation, gloss));
            co_return;
        }
        HoverTooltipContent content;
        content.word = word;
        content.pronunciation = pronunciation;
        try {
            // The handler is copied, so replacing it while this call is suspended does not destroy
            // the running callable.
            LookupHandler handler = self->m_lookupHandler;
            Meaning meaning = co_await handler(messageId, word, language);
            if (gloss)
                meaning = listedUnder(meaning, *gloss);
            content.state = HoverTooltipContent::State::ready;
            content.meaning = meaning;
        } catch (...) {
            // When a gloss exists a failed lookup leaves the gloss shown, and settles it only if
            // this word and owner are still current.
            if (gloss) { // the gloss stays
                if (self && self->m_current == request && owner && self->m_owner.data() == owner.data())
                    emit self->settled(owner.data(), firstContent(word, pronunciation, gloss));
                co_return;
            }
            content.state = HoverTooltipContent::State::failed;
            content.failure = failureSentence;
        }
        // The same word shown meanwhile by another view (the message opened again, perhaps
        // elsewhere) has its own lookup: this answer belongs where the old view was.
        if (!self || self->m_current != request || !owner || self->m_owner.data() != owner.data())
            co_return;
        // The tooltip is updated before settled is emitted, so receivers see the window already
        // showing the content.
        self->showContent(content, screenRect);
        emit self->settled(owner.data(), content);
    } catch (...) {
        // A fire-and-forget lookup never lets an error escape.
    }
}

void WordHoverCoordinator::hide()
{
    // Raising the generation makes any lookup past its wait drop its result when it resumes.
    ++m_generation;
    endWait();
    m_current.reset();
    m_owner.clear();
    if (m_tooltip)
        m_tooltip->hide();
}

void WordHoverCoordinator::releaseWindows()
{
    // hide() first ends the pending wait, then the window is deleted; the QPointer then reads
    // null, so a later show makes a new one.
    hide();
    delete m_tooltip.data();
}
