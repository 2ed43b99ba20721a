/*
 * Shows one message's text through a MessageTextLayout kept at the widget's width, and turns mouse
 * and key input into a selection and a keyboard word highlight. The selection is two offsets,
 * m_anchor (fixed end) and m_position (moving end). Changes go through setSelectionQuietly or the
 * drag path, which tell accessibility the old and new pair via notifySelection. select and a mouse
 * release also hand the settled range to the SelectionTranslationCoordinator. Pointing at a
 * segment, or moving m_keyWord with the arrows, shows that word in the WordHoverCoordinator, and
 * the keyboard word's tooltip is announced once the coordinator reports it settled.
 */
#include "MessageTextView.h"

#include "MessageListView.h"
#include "MessageTextAccessible.h"
#include "SelectionTranslationCoordinator.h"
#include "Theme/Announcer.h"
#include "WordHoverCoordinator.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

namespace {

// Starts at the parent, so the widget itself is never returned; the nearest MessageListView
// ancestor wins, and null means the text is not inside a list.
MessageListView *listAround(const QWidget *widget)
{
    for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget())
        if (auto *list = qobject_cast<MessageListView *>(parent))
            return list;
    return nullptr;
}

} // namespace

MessageTextView::MessageTextView(QWidget *parent) : QWidget(parent)
{
    installMessageTextAccessibility();
    // Tracking delivers mouseMoveEvent with no button held, which the hover tooltip needs.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    // Not opaque: paintEvent draws only the highlight and the text, so the parent's background
    // must show through.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // A fixed vertical policy with height-for-width makes parent layouts take the height from
    // heightForWidth at the width they give.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The layout calls this when its size changes without new content; updateGeometry lets the
    // parent layout ask for the new size.
    m_layout.setOnSizeChanged([this] { updateGeometry(); });
}

MessageTextView::~MessageTextView()
{
    // Only hides the tooltip when this view is its owner, so a word this view showed does not
    // outlive it.
    hideOwnedTooltip();
}

void MessageTextView::apply(const Content &content)
{
    // A change of text is told; the first text of a new view is not a change (a row built while
    // scrolling comes with its text, as a new label does).
    const bool announce = QAccessible::isActive() && m_layout.content();
    // Copied before apply replaces the content, so the comparisons below see the previous text.
    const QString oldText = m_layout.content() ? m_layout.content()->text : QString();
    const MessageTextLayout::Change change = m_layout.apply(content);
    if (change == MessageTextLayout::Change::none)
        return;
    // The highlighted word belongs to the text it was found in.
    if (m_keyWord && (oldText != content.text || !content.lookups))
        clearWordHighlight();
    // Only a reflow can change the size; a redraw leaves the lines and geometry as they are.
    if (change == MessageTextLayout::Change::reflow)
        updateGeometry();
    update();
    // The update event carries the whole old and new text from position 0, followed by a name
    // change.
    if (announce && oldText != content.text) {
        QAccessibleTextUpdateEvent textChanged(this, 0, oldText, content.text);
        QAccessible::updateAccessibility(&textChanged);
        QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&nameChanged);
    }
}

const MessageTextLayout &MessageTextView::textLayout() const
{
    m_layout.setWidth(width());
    return m_layout;
}

void MessageTextView::setMaxWidth(qreal width)
{
    if (m_layout.setMaxWidth(width))
        updateGeometry();
}

qreal MessageTextView::lineHeight() const
{
    return m_layout.lineHeight();
}

QSizeF MessageTextView::fittingSize(qreal width) const
{
    return m_layout.fittingSize(width);
}

void MessageTextView::ensureLaidOut() const
{
    textLayout().ensureLaidOut();
}

QSizeF MessageTextView::laidOutSize() const
{
    return textLayout().laidOutSize();
}

// Goes to m_layout without syncing the width: the width comes as the argument, and sizeHint
// measures at the widest.
int MessageTextView::heightForWidth(int width) const
{
    return m_layout.heightForWidth(width);
}

QSize MessageTextView::sizeHint() const
{
    return m_layout.sizeHint();
}

QSize MessageTextView::minimumSizeHint() const
{
    // A zero minimum lets layouts shrink the view below its hint; the height then follows
    // heightForWidth.
    return {0, 0};
}

qreal MessageTextView::kerningAt(qsizetype offset) const
{
    return m_layout.kerningAt(offset);
}

QList<QRectF> MessageTextView::readingRects() const
{
    return textLayout().readingRects();
}

void MessageTextView::paintEvent(QPaintEvent *)
{
    if (!m_layout.content())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The keyboard word is filled first, under the text, grown 2 px sideways and 1 px up and down
    // with 4 px corners, in the selection colour.
    if (m_keyWord) {
        if (const std::optional<QRectF> box = rangeRect(*m_keyWord)) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(m_layout.content()->selectionColor);
            painter.drawRoundedRect(box->adjusted(-2, -1, 2, 1), 4, 4);
        }
    }
    textLayout().draw(painter, selectedRange());
}

void MessageTextView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_layout.setWidth(width()); // readings are kept inside the new width
    update();
}

std::optional<Segment> MessageTextView::segmentAt(QPointF point) const
{
    return textLayout().segmentAt(point);
}

std::optional<QRectF> MessageTextView::rangeRect(WordRange range) const
{
    return textLayout().rangeRect(range);
}

std::optional<QRectF> MessageTextView::screenRect(WordRange range) const
{
    if (!isVisible())
        return std::nullopt;
    const std::optional<QRectF> local = rangeRect(range);
    if (!local)
        return std::nullopt;
    // Offsets the local box by the view's global top-left: a box at (10, 22) in a view at (100,
    // 200) becomes (110, 222), same size.
    const QPointF origin = QPointF(mapToGlobal(QPoint(0, 0)));
    return local->translated(origin);
}

void MessageTextView::hideOwnedTooltip()
{
    WordHoverCoordinator *hover = WordHoverCoordinator::existingInstance();
    // Another view's tooltip is left alone.
    if (hover && hover->owner() == this)
        hover->hide();
}

void MessageTextView::mouseMoveEvent(QMouseEvent *event)
{
    // While dragging, only the moving end follows the pointer; the anchor stays where the press
    // put it, and the early return keeps tooltips away during a drag.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        const qsizetype position = textLayout().cursorAt(event->position());
        if (position != m_position) {
            const qsizetype before = m_position;
            m_position = position;
            update();
            notifySelection(m_anchor, before);
        }
        return;
    }
    // Hovering shows nothing with lookups off or while text is selected.
    if (!content() || !content()->lookups || selectedRange().length > 0) {
        hideOwnedTooltip();
        return;
    }
    const std::optional<Segment> segment = segmentAt(event->position());
    // The tooltip of the word the keyboard is on stays until the pointer rests on a word.
    if (!segment) {
        if (!m_keyWord)
            hideOwnedTooltip();
        return;
    }
    const std::optional<QRectF> rect = screenRect(segment->range());
    if (!rect) {
        if (!m_keyWord)
            hideOwnedTooltip();
        return;
    }
    // Pointing at another word than the keyboard's drops the keyboard highlight so the tooltip
    // follows the pointer; the same word keeps it.
    if (m_keyWord && m_keyWord->location != segment->start()) {
        m_keyWord.reset();
        update();
    }
    // The anchor is the segment's start in decimal; wordSettled matches the keyboard word the same
    // way.
    WordHoverCoordinator::instance()->show(
        this, QString::number(segment->start()), content()->messageId,
        content()->text.mid(segment->start(), segment->end() - segment->start()), segment->gloss(),
        content()->language, *rect);
}

void MessageTextView::mousePressEvent(QMouseEvent *event)
{
    // Any press, even one ignored below, removes the keyboard highlight and the tooltip.
    clearWordHighlight();
    hideOwnedTooltip();
    // Ignored presses pass on to the parent.
    if (event->button() != Qt::LeftButton || !content()) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const qsizetype position = textLayout().cursorAt(event->position());
    const qsizetype anchorBefore = m_anchor;
    const qsizetype positionBefore = m_position;
    // A press collapses the selection to the click; the old pair is kept for the accessibility
    // notice.
    m_anchor = position;
    m_position = position;
    m_dragging = true;
    update();
    notifySelection(anchorBefore, positionBefore);
}

void MessageTextView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging) {
        event->ignore();
        return;
    }
    // A plain click reports an empty range, so the coordinator gets no text and no rectangle.
    m_dragging = false;
    reportSelection();
}

void MessageTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !content() || content()->text.isEmpty())
        return;
    m_dragging = false;
    // Clamped to the last character so a click past the end still finds a word: with 5 characters,
    // a cursor of 5 becomes 4. The empty-text check above keeps this at 0 or more.
    const qsizetype at = std::min<qsizetype>(textLayout().cursorAt(event->position()), content()->text.size() - 1);
    // The word under the point: its segment, else the span between word boundaries.
    select(textLayout().wordAt(at));
}

void MessageTextView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // The tooltip of the keyboard word stays when the pointer leaves.
    if (!m_keyWord)
        hideOwnedTooltip();
}

void MessageTextView::wheelEvent(QWheelEvent *event)
{
    hideOwnedTooltip();
    event->ignore(); // the list around the message scrolls
}

void MessageTextView::hideEvent(QHideEvent *event)
{
    hideOwnedTooltip();
    QWidget::hideEvent(event);
}

void MessageTextView::keyPressEvent(QKeyEvent *event)
{
    // The word keys come first, so Escape and the arrows never reach the shortcuts or QWidget.
    if (handleWordKey(event))
        return;
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MessageTextView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // A program switch or the context menu keeps the selection and its translation.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason)
        return;
    // Any other loss of focus clears the translation, the highlight and the drag, and collapses
    // the selection to the cursor.
    if (auto *selection = SelectionTranslationCoordinator::existingInstance())
        selection->clear();
    clearWordHighlight();
    m_dragging = false;
    setSelectionQuietly(m_position, m_position);
}

void MessageTextView::contextMenuEvent(QContextMenuEvent *event)
{
    // A keyboard request takes the placement and first-item choice of openContextMenu.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        openContextMenu();
        return;
    }
    hideOwnedTooltip();
    QMenu *menu = makeContextMenu();
    // The menu deletes itself on close, which nulls the QPointer m_menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_menu = menu;
    menu->popup(event->globalPos());
}

void MessageTextView::openContextMenu()
{
    // Nothing opens while a menu from this view is open.
    if (!content() || (m_menu && m_menu->isVisible()))
        return;
    hideOwnedTooltip();
    // The default point is the left edge at the first line's bottom, capped at the view's height
    // for a view shorter than one line.
    QPointF at(0, std::min<qreal>(height(), lineHeight()));
    if (m_keyWord)
        if (const std::optional<QRectF> word = rangeRect(*m_keyWord))
            at = word->bottomLeft();
    QMenu *menu = makeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_menu = menu;
    menu->popup(mapToGlobal(at.toPoint()));
    // The first item is made active so the keyboard can trigger it at once.
    if (!menu->actions().isEmpty())
        menu->setActiveAction(menu->actions().constFirst());
}

QMenu *MessageTextView::openMenu() const
{
    return m_menu && m_menu->isVisible() ? m_menu.data() : nullptr;
}

bool MessageTextView::handleWordKey(QKeyEvent *event)
{
    // The keypad flag is dropped so keypad keys count as plain keys.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        openContextMenu();
        return true;
    }
    // The remaining keys work only without modifiers, so Shift+arrows and the like go on to other
    // handlers.
    if (modifiers != Qt::NoModifier || !content())
        return false;
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Left: {
        // Reading order: in right-to-left text the next word is on the left.
        const bool forward = (event->key() == Qt::Key_Right) != content()->text.isRightToLeft();
        moveWordHighlight(forward ? 1 : -1);
        return true;
    }
    case Qt::Key_Escape: {
        SelectionTranslationCoordinator *selection = SelectionTranslationCoordinator::existingInstance();
        const bool translating = selection && ((selection->panel() && selection->panel()->isVisible()) ||
                                               (selection->globe() && selection->globe()->isVisible()));
        // With nothing to close, Escape is not consumed and goes on.
        if (!m_keyWord && !translating)
            return false;
        clearWordHighlight();
        if (translating)
            selection->clear();
        return true;
    }
    default:
        return false;
    }
}

bool MessageTextView::moveWordHighlight(int step)
{
    WordHoverCoordinator *hover = WordHoverCoordinator::instance();
    if (!content() || !content()->lookups || !hover->isEnabled())
        return false;
    const QList<Segment> &segments = content()->segments;
    qsizetype index = -1;
    if (m_keyWord) {
        const auto at = std::find_if(segments.cbegin(), segments.cend(),
                                     [this](const Segment &s) { return s.start() == m_keyWord->location; });
        // A highlight whose start no longer matches a segment counts as no highlight.
        index = at == segments.cend() ? -1 : at - segments.cbegin();
    }
    // From no word, step 1 goes to the first and -1 to the last: with 3 segments, -1 gives index
    // 2; from index 2, step 1 gives 3 and returns false.
    const qsizetype target = index < 0 ? (step > 0 ? 0 : segments.size() - 1) : index + step;
    if (target < 0 || target >= segments.size())
        return false;
    m_keyWord = segments.at(target).range();
    update();
    showWordTooltip();
    return true;
}

void MessageTextView::showWordTooltip()
{
    if (!m_keyWord || !content())
        return;
    // The list scrolls the word into view before its screen box is taken for the tooltip.
    if (const std::optional<QRectF> box = rangeRect(*m_keyWord))
        revealRect(box->toAlignedRect());
    const std::optional<QRectF> rect = screenRect(*m_keyWord);
    if (!rect)
        return;
    WordHoverCoordinator *hover = WordHoverCoordinator::instance();
    // The announcer and the settled connection are made once, on the first keyboard tooltip.
    if (!m_announcer) {
        m_announcer = new Announcer(this);
        connect(hover, &WordHoverCoordinator::settled, this, &MessageTextView::wordSettled);
    }
    std::optional<QString> gloss;
    // The gloss comes from the segment starting at the word; none stays unset, and with several
    // matches the last wins.
    for (const Segment &segment : content()->segments)
        if (segment.start() == m_keyWord->location)
            gloss = segment.gloss();
    hover->show(this, QString::number(m_keyWord->location), content()->messageId,
                content()->text.mid(m_keyWord->location, m_keyWord->length), gloss, content()->language, *rect);
}

void MessageTextView::wordSettled(QObject *owner, const HoverTooltipContent &content)
{
    const WordHoverCoordinator *hover = WordHoverCoordinator::existingInstance();
    // Announces only a settled tooltip that is this view's and still shows the highlighted word.
    if (owner != this || !m_keyWord || !hover || !hover->current() ||
        hover->current()->anchor != QString::number(m_keyWord->location))
        return;
    m_announcer->announce(content.spokenText());
}

QString MessageTextView::spokenWord() const
{
    return m_announcer ? m_announcer->sentence() : QString();
}

void MessageTextView::clearWordHighlight()
{
    if (!m_keyWord)
        return;
    m_keyWord.reset();
    update();
    hideOwnedTooltip();
}

void MessageTextView::revealRect(const QRect &rect)
{
    // The message list around the text scrolls as little as brings the rectangle into view.
    if (MessageListView *list = listAround(this))
        list->ensureVisible(this, rect);
}

QMenu *MessageTextView::makeContextMenu()
{
    auto *menu = new QMenu(QStringLiteral("Message"), this);
    // The label follows the selection; copy decides between the selection and the whole text by
    // the same test.
    const bool hasSelection = selectedRange().length > 0;
    menu->addAction(hasSelection ? QStringLiteral("Copy") : QStringLiteral("Copy Message"), this,
                    &MessageTextView::copy);
    menu->addAction(QStringLiteral("Translate Message"), this, &MessageTextView::translateMessage);
    return menu;
}

WordRange MessageTextView::selectedRange() const
{
    // The anchor may lie after the cursor after a backward drag: anchor 8, position 3 gives {3,
    // 5}.
    const qsizetype start = std::min(m_anchor, m_position);
    const qsizetype end = std::max(m_anchor, m_position);
    return WordRange{start, end - start};
}

QString MessageTextView::selectedText() const
{
    if (!content())
        return {};
    const WordRange range = selectedRange();
    return content()->text.mid(range.location, range.length);
}

void MessageTextView::setSelectionQuietly(qsizetype anchor, qsizetype position)
{
    // Both ends are clamped to 0..text length, and to 0 without content.
    const qsizetype length = content() ? content()->text.size() : 0;
    const qsizetype anchorBefore = m_anchor;
    const qsizetype positionBefore = m_position;
    m_anchor = std::clamp<qsizetype>(anchor, 0, length);
    m_position = std::clamp<qsizetype>(position, 0, length);
    update();
    notifySelection(anchorBefore, positionBefore);
}

void MessageTextView::notifySelection(qsizetype oldAnchor, qsizetype oldPosition)
{
    // Nothing is sent while accessibility is off or neither end moved; the cursor event goes out
    // only when the moving end moved.
    if (!QAccessible::isActive() || (oldAnchor == m_anchor && oldPosition == m_position))
        return;
    const WordRange range = selectedRange();
    QAccessibleTextSelectionEvent selection(this, int(range.location), int(range.end()));
    selection.setCursorPosition(int(m_position));
    QAccessible::updateAccessibility(&selection);
    if (oldPosition != m_position) {
        QAccessibleTextCursorEvent cursor(this, int(m_position));
        QAccessible::updateAccessibility(&cursor);
    }
}

void MessageTextView::setCursorPosition(qsizetype position)
{
    select(WordRange{position, 0});
}

void MessageTextView::select(WordRange range)
{
    setSelectionQuietly(range.location, range.end());
    reportSelection();
}

void MessageTextView::selectAll()
{
    if (!content())
        return;
    select(WordRange{0, content()->text.size()});
}

void MessageTextView::reportSelection()
{
    const WordRange range = selectedRange();
    std::optional<QString> text;
    std::optional<QRectF> rect;
    if (range.length > 0) {
        text = selectedText();
        rect = screenRect(range);
        // Where the platform has a primary selection, the selected text is placed there too.
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard && clipboard->supportsSelection())
            clipboard->setText(*text, QClipboard::Selection);
    }
    // An empty selection passes no text and no rectangle.
    SelectionTranslationCoordinator::instance()->updateSelection(
        text, content() ? content()->language : QString(), rect);
}

void MessageTextView::copy()
{
    if (!content())
        return;
    const QString text = selectedRange().length > 0 ? selectedText() : content()->text;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

void MessageTextView::translateMessage()
{
    if (!content())
        return;
    // The whole message's screen box is where the panel opens; a hidden view has none, so nothing
    // opens.
    const std::optional<QRectF> rect = screenRect(WordRange{0, content()->text.size()});
    if (!rect)
        return;
    SelectionTranslationCoordinator::instance()->translateNow(content()->text, content()->language, *rect);
}
