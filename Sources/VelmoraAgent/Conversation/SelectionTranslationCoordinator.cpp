/*
 * Keeps one shared coordinator that ties a text selection to its globe button, its translation
 * panel and the translation callback the shell installs. updateSelection or translateNow stores
 * the text, language and rectangle. The globe's click, or translateNow itself, then calls
 * openTranslationPanel. That call starts a new panel generation and runs translate without waiting
 * for it. The panel accepts the answer only if it belongs to its current generation. The two
 * windows are created on demand with no parent and tracked by QPointer. They are removed through
 * dispose, except at quit and on destruction, where they are deleted at once.
 */
#include "SelectionTranslationCoordinator.h"

#include "OverlayPlacement.h"
#include "SelectionTranslationWindows.h"
#include "TextTools.h"

#include <QCoreApplication>

namespace {

QPointer<SelectionTranslationCoordinator> &sharedCoordinator()
{
    // A QPointer is used so that instance() builds a fresh coordinator if the previous one was
    // destroyed, and existingInstance() then returns null rather than a dangling pointer.
    static QPointer<SelectionTranslationCoordinator> coordinator;
    return coordinator;
}

const QString unavailableSentence = QStringLiteral("Meaning is not available right now.");
const QString failureSentence = QStringLiteral("No translation right now. Try again in a moment.");

// Windows go with deleteLater() so that a click handler never deletes its own window.
void dispose(QWidget *window)
{
    if (!window)
        return;
    window->hide();
    window->deleteLater();
}

} // namespace

SelectionTranslationCoordinator *SelectionTranslationCoordinator::instance()
{
    QPointer<SelectionTranslationCoordinator> &coordinator = sharedCoordinator();
    if (!coordinator)
        coordinator = new SelectionTranslationCoordinator(QCoreApplication::instance());
    return coordinator;
}

SelectionTranslationCoordinator *SelectionTranslationCoordinator::existingInstance()
{
    return sharedCoordinator().data();
}

SelectionTranslationCoordinator::SelectionTranslationCoordinator(QObject *parent) : QObject(parent)
{
    if (auto *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this,
                &SelectionTranslationCoordinator::releaseWindows);
}

SelectionTranslationCoordinator::~SelectionTranslationCoordinator()
{
    // The windows have no parent, so nothing else deletes them when the coordinator goes.
    delete m_globe.data();
    delete m_panel.data();
}

void SelectionTranslationCoordinator::setTranslateHandler(TranslateHandler handler)
{
    m_translateHandler = std::move(handler);
}

void SelectionTranslationCoordinator::updateSelection(const std::optional<QString> &text,
                                                      const QString &language,
                                                      const std::optional<QRectF> &selectionRect)
{
    // The trimmed text is the text that gets stored, so leading and trailing blanks never reach
    // the translation.
    const QString trimmed = text ? TextTools::trimmed(*text).toString() : QString();
    // Missing text, whitespace-only text or a missing rectangle all count as no selection and
    // clear everything.
    if (!text || trimmed.isEmpty() || !selectionRect) {
        clear();
        return;
    }
    m_selectedText = trimmed;
    m_language = language;
    m_selectionRect = selectionRect;
    dropPanel(); // a new selection never shows the previous translation
    showGlobe(*selectionRect);
}

void SelectionTranslationCoordinator::translateNow(const QString &text, const QString &language,
                                                   const QRectF &near)
{
    // Unlike updateSelection, this path does not trim or reject empty text, and it skips the globe
    // entirely.
    m_selectedText = text;
    m_language = language;
    m_selectionRect = near;
    dropGlobe();
    openTranslationPanel();
}

void SelectionTranslationCoordinator::clear()
{
    m_selectedText.reset();
    m_selectionRect.reset();
    dropGlobe();
    dropPanel();
}

void SelectionTranslationCoordinator::dropGlobe()
{
    dispose(m_globe.data());
    m_globe.clear();
}

void SelectionTranslationCoordinator::dropPanel()
{
    dispose(m_panel.data());
    m_panel.clear();
    m_panelNear.reset();
}

void SelectionTranslationCoordinator::showGlobe(const QRectF &near)
{
    // The globe is created once and reused for later selections; only its position changes.
    if (!m_globe) {
        m_globe = new SelectionGlobeButton;
        QPointer<SelectionTranslationCoordinator> self(this);
        // The self check keeps the lambda from calling into a coordinator that has been destroyed.
        connect(m_globe.data(), &SelectionGlobeButton::clicked, this, [self] {
            if (self)
                self->openTranslationPanel();
        });
    }
    const QRectF area = screenAreaFor(near, currentScreens(), primaryScreen(), false);
    m_globe->move(OverlayPlacement::globe(near, area).toPoint());
    m_globe->show();
    m_globe->raise();
}

void SelectionTranslationCoordinator::placePanel()
{
    // m_panelNear is set only by openTranslationPanel and reset by dropPanel, so a panel is
    // positioned only while it belongs to an open translation.
    if (!m_panel || !m_panelNear)
        return;
    const QRectF area = screenAreaFor(*m_panelNear, currentScreens(), primaryScreen(), false);
    m_panel->move(OverlayPlacement::panel(*m_panelNear, m_panel->height(), area).toPoint());
}

void SelectionTranslationCoordinator::openTranslationPanel()
{
    if (!m_selectedText || !m_selectionRect)
        return;
    if (!m_panel) {
        m_panel = new SelectionTranslationPanel;
        QPointer<SelectionTranslationCoordinator> self(this);
        // The panel grows with its text: keep its bottom edge where it belongs.
        m_panel->onResized = [self] {
            if (self)
                self->placePanel();
        };
    }
    // This is set before startLoading because startLoading may resize the panel and call
    // onResized. That call needs the anchor already in place.
    m_panelNear = m_selectionRect;
    const quint64 generation = m_panel->startLoading(*m_selectedText);
    // This is called explicitly for the case where the height did not change and onResized never
    // fired.
    placePanel();
    m_panel->show();
    m_panel->raise();
    if (!m_translateHandler) {
        m_panel->finishWithError(generation, unavailableSentence);
        return;
    }
    // The handler is passed by copy, so a later setTranslateHandler does not affect a request
    // already running.
    translate(m_panel, generation, m_translateHandler, *m_selectedText, m_language);
}

QCoro::Task<> SelectionTranslationCoordinator::translate(QPointer<SelectionTranslationPanel> panel,
                                                         quint64 generation, TranslateHandler handler,
                                                         QString text, QString language)
{
    try {
        bool failed = false;
        Meaning meaning;
        try {
            // Any exception from the handler becomes the failure sentence rather than an error
            // escaping.
            meaning = co_await handler(text, language);
        } catch (...) {
            failed = true;
        }
        // The panel may have been deleted while the request was awaited. A panel that still exists
        // drops the answer itself if a newer startLoading has run.
        if (!panel)
            co_return;
        if (failed)
            panel->finishWithError(generation, failureSentence);
        else
            panel->finish(generation, meaning);
    } catch (...) {
        // A fire-and-forget translation never lets an error escape.
    }
}

void SelectionTranslationCoordinator::releaseWindows()
{
    // At quit no event loop is left to run deleteLater(): delete them here.
    delete m_globe.data();
    // The pointers are null after these deletes, so the dispose calls inside clear() do nothing,
    // and clear() only resets the selection.
    delete m_panel.data();
    clear();
}
