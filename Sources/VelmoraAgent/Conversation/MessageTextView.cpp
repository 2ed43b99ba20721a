#include "MessageTextView.h"

#include "MessageTextAccessible.h"
#include "SelectionTranslationCoordinator.h"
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

MessageTextView::MessageTextView(QWidget *parent) : QWidget(parent)
{
    installMessageTextAccessibility();
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_layout.setOnSizeChanged([this] { updateGeometry(); });
}

MessageTextView::~MessageTextView()
{
    hideOwnedTooltip();
}

void MessageTextView::apply(const Content &content)
{
    // A change of text is told; the first text of a new view is not a change (a row built while
    // scrolling comes with its text, as a new label does).
    const bool announce = QAccessible::isActive() && m_layout.content();
    const QString oldText = announce ? m_layout.content()->text : QString();
    const MessageTextLayout::Change change = m_layout.apply(content);
    if (change == MessageTextLayout::Change::none)
        return;
    if (change == MessageTextLayout::Change::reflow)
        updateGeometry();
    update();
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
    const QPointF origin = QPointF(mapToGlobal(QPoint(0, 0)));
    return local->translated(origin);
}

void MessageTextView::hideOwnedTooltip()
{
    WordHoverCoordinator *hover = WordHoverCoordinator::existingInstance();
    if (hover && hover->owner() == this)
        hover->hide();
}

void MessageTextView::mouseMoveEvent(QMouseEvent *event)
{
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
    if (!content() || !content()->lookups || selectedRange().length > 0) {
        hideOwnedTooltip();
        return;
    }
    const std::optional<Segment> segment = segmentAt(event->position());
    if (!segment) {
        hideOwnedTooltip();
        return;
    }
    const std::optional<QRectF> rect = screenRect(segment->range());
    if (!rect) {
        hideOwnedTooltip();
        return;
    }
    WordHoverCoordinator::instance()->show(
        this, QString::number(segment->start()), content()->messageId,
        content()->text.mid(segment->start(), segment->end() - segment->start()), segment->gloss(),
        content()->language, *rect);
}

void MessageTextView::mousePressEvent(QMouseEvent *event)
{
    hideOwnedTooltip();
    if (event->button() != Qt::LeftButton || !content()) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const qsizetype position = textLayout().cursorAt(event->position());
    const qsizetype anchorBefore = m_anchor;
    const qsizetype positionBefore = m_position;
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
    m_dragging = false;
    reportSelection();
}

void MessageTextView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !content() || content()->text.isEmpty())
        return;
    m_dragging = false;
    const qsizetype at = std::min<qsizetype>(textLayout().cursorAt(event->position()), content()->text.size() - 1);
    // The word under the point: its segment, else the span between word boundaries.
    select(textLayout().wordAt(at));
}

void MessageTextView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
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
    if (auto *selection = SelectionTranslationCoordinator::existingInstance())
        selection->clear();
    m_dragging = false;
    setSelectionQuietly(m_position, m_position);
}

void MessageTextView::contextMenuEvent(QContextMenuEvent *event)
{
    hideOwnedTooltip();
    QMenu *menu = makeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

QMenu *MessageTextView::makeContextMenu()
{
    auto *menu = new QMenu(QStringLiteral("Message"), this);
    const bool hasSelection = selectedRange().length > 0;
    menu->addAction(hasSelection ? QStringLiteral("Copy") : QStringLiteral("Copy Message"), this,
                    &MessageTextView::copy);
    menu->addAction(QStringLiteral("Translate Message"), this, &MessageTextView::translateMessage);
    return menu;
}

WordRange MessageTextView::selectedRange() const
{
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
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard && clipboard->supportsSelection())
            clipboard->setText(*text, QClipboard::Selection);
    }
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
    const std::optional<QRectF> rect = screenRect(WordRange{0, content()->text.size()});
    if (!rect)
        return;
    SelectionTranslationCoordinator::instance()->translateNow(content()->text, content()->language, *rect);
}
