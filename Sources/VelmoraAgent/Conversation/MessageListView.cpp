#include "Conversation/MessageListView.h"

#include "Conversation/MessageBubble.h"
#include "Conversation/MessageTextContent.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/TypingBubble.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QApplication>
#include <QDateTime>
#include <QEasingCurve>
#include <QLocale>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QSet>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace {

// Starts at the widget's parent, not the widget itself, and returns the first MessageListView
// above it. A row sits on the canvas, which sits on the viewport, so the list is found three
// levels up. A null widget, or one outside any list, gives null.
MessageListView *listAround(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget())
        if (auto *list = qobject_cast<MessageListView *>(w))
            return list;
    return nullptr;
}

// The list's accessible object is its viewport's interface, not the scroll area's. A null list
// gives null.
QAccessibleInterface *listInterface(const MessageListView *list)
{
    return list ? QAccessible::queryAccessibleInterface(list->viewport()) : nullptr;
}

// Tells assistive technology that an item of the list came or went, so that a reader holding
// the list's children learns they changed.
void tellChildChange(QAccessibleInterface *item, QAccessible::Event change)
{
    if (!item)
        return;
    QAccessibleEvent event(item, change);
    QAccessible::updateAccessibility(&event);
}

// A built row: a list item named by the list, whose parent is the list (not the canvas it sits
// on) and whose child is the message's text view. Off the screen it is not showing.
class RowAccessible : public QAccessibleWidget {
public:
    // Built only by accessibleFor, for bubble widgets, with the ListItem role.
    explicit RowAccessible(QWidget *row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    // Gives -1 when no list is found above the row, or when this widget is no longer the live
    // widget of its row (rowIndexOf checks this).
    [[nodiscard]] int index(const MessageListView *list) const { return list ? list->rowIndexOf(widget()) : -1; }
    // Reports the viewport's list interface as the parent, so a reader never sees the canvas
    // between the list and its rows. Outside a list, Qt's usual widget parent applies.
    QAccessibleInterface *parent() const override
    {
        if (QAccessibleInterface *list = listInterface(listAround(widget())))
            return list;
        return QAccessibleWidget::parent();
    }
    // Name and Description come from the list by row index. Other texts, and rows the list does
    // not know, fall back to the widget's own.
    QString text(QAccessible::Text t) const override
    {
        const MessageListView *list = listAround(widget());
        const int i = index(list);
        if (i >= 0 && t == QAccessible::Name)
            return list->rowName(i);
        if (i >= 0 && t == QAccessible::Description)
            return list->rowDescription(i);
        return QAccessibleWidget::text(t);
    }
    // A row is focused only while the viewport has the focus and this row is the current one. Off
    // screen follows the row's computed place, so parked widgets above the canvas also count as
    // off screen.
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        const MessageListView *list = listAround(widget());
        const int i = index(list);
        if (i < 0)
            return state;
        state.focusable = true;
        state.focused = list->isCurrentFocused(i);
        if (!list->isRowShowing(i))
            state.offscreen = true;
        return state;
    }
};

// A released row: the same list item without a widget behind it, until the row is built again.
class ReleasedRowAccessible : public QAccessibleInterface {
public:
    // Keeps the row's id, not its index, so that rows inserted or removed before it do not change
    // which row it stands for. The index is looked up on every call.
    ReleasedRowAccessible(MessageListView *list, QString id) : m_list(list), m_id(std::move(id)) {}

    [[nodiscard]] const QString &id() const { return m_id; }
    [[nodiscard]] int index() const { return m_list ? m_list->rowIndex(m_id) : -1; }

    // Becomes invalid as soon as the id leaves the list, and then every text is empty.
    bool isValid() const override { return index() >= 0; }
    // With no QObject behind it, ListAccessible::indexOfChild has to recognise it by its type
    // instead of by its object.
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_list ? m_list->window()->windowHandle() : nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override { return listInterface(m_list); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        const int i = index();
        if (i < 0)
            return {};
        if (t == QAccessible::Name)
            return m_list->rowName(i);
        if (t == QAccessible::Description)
            return m_list->rowDescription(i);
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    // Always reported as focusable but off screen and invisible, since no widget is drawn for it.
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        state.offscreen = true;
        state.invisible = true;
        return state;
    }

private:
    QPointer<MessageListView> m_list;
    QString m_id;
};

// The list, on the viewport: every row of the conversation in order, found by its index in the
// list and its id, nothing of the canvas the built rows sit on.
class ListAccessible : public QAccessibleWidget {
public:
    ListAccessible(QWidget *viewport, MessageListView *list)
        : QAccessibleWidget(viewport, QAccessible::List), m_list(list)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && m_list)
            return m_list->accessibleListName();
        return QAccessibleWidget::text(t);
    }
    // Counts every row, built or released, so the number readers see does not depend on scrolling.
    int childCount() const override { return m_list ? m_list->rowCount() : 0; }
    QAccessibleInterface *child(int index) const override { return m_list ? m_list->rowInterface(index) : nullptr; }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || !m_list)
            return -1;
        if (auto *released = dynamic_cast<const ReleasedRowAccessible *>(child))
            return m_list->rowIndex(released->id());
        auto *row = qobject_cast<const QWidget *>(child->object());
        const int index = m_list->rowIndexOf(row);
        return index >= 0 && m_list->rowWidget(m_list->rowId(index)) == row ? index : -1;
    }
    // x and y are global coordinates. The viewport's deepest child at the point is walked up to
    // its row; a point on the bare canvas or in a gap gives null.
    QAccessibleInterface *childAt(int x, int y) const override
    {
        if (!m_list)
            return nullptr;
        QWidget *viewport = widget();
        const QPoint local = viewport->mapFromGlobal(QPoint(x, y));
        if (!viewport->rect().contains(local))
            return nullptr;
        const int index = m_list->rowIndexOf(viewport->childAt(local));
        return index >= 0 ? m_list->rowInterface(index) : nullptr;
    }
    // Reports the current row only while the viewport holds the focus. When there is no current
    // row, rowIndex gives -1 and rowInterface gives null.
    QAccessibleInterface *focusChild() const override
    {
        if (!m_list || !widget()->hasFocus())
            return nullptr;
        return m_list->rowInterface(m_list->rowIndex(m_list->currentId()));
    }

private:
    QPointer<MessageListView> m_list;
};

// Qt asks the factory with the class name of the object and of each of its base classes. Bubbles
// become rows. A plain QWidget becomes the list only when it is a MessageListView's viewport, so
// the canvas, whose parent is the viewport, is refused. Any other key gets null, which leaves Qt's
// default handling in place.
QAccessibleInterface *accessibleFor(const QString &key, QObject *object)
{
    if (key == QLatin1String("MessageBubble") || key == QLatin1String("TypingBubble"))
        return new RowAccessible(static_cast<QWidget *>(object));
    if (key == QLatin1String("QWidget") && object && object->isWidgetType()) {
        auto *list = qobject_cast<MessageListView *>(object->parent());
        if (list && list->viewport() == object)
            return new ListAccessible(static_cast<QWidget *>(object), list);
    }
    return nullptr;
}

// Runs as the argument of the base-class constructor, so the factory is in place before the
// viewport and its interface exist. The function-local static installs the factory once per
// process. The parent passes through unchanged.
QWidget *installListAccessibility(QWidget *parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    Q_UNUSED(installed);
    return parent;
}

// The largest scroll bar range used before the bar's steps become more than one pixel each.
constexpr qreal barPixels = qreal(1 << 30);
// How far above the canvas rows away from the visible area wait.
constexpr int parkingGap = 64;

} // namespace

// m_canvas is created after the base constructor, so viewport() already exists. The canvas always
// covers the viewport and never scrolls; rows are placed on it at their offset from the view's
// top.
MessageListView::MessageListView(Timings timings, QWidget *parent)
    : QAbstractScrollArea(installListAccessibility(parent)), m_timings(std::move(timings)),
      m_canvas(new QWidget(viewport()))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The viewport, the list to assistive technology, is the list's one Tab stop and keeps the
    // focus itself (not handing it to the scroll area); a click in the list leaves the focus
    // where it is.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setFocusProxy(nullptr);
    viewport()->setFocusPolicy(Qt::TabFocus);
    viewport()->setAutoFillBackground(false);
    m_canvas->setAutoFillBackground(false);
    m_canvas->setGeometry(viewport()->rect());
    // Values set by layOut itself are ignored through m_layingOut. A user scroll that reaches the
    // maximum sticks the list to its end, and one that leaves the maximum unsticks it. While an
    // animation runs, m_atEnd stays as performScroll set it, so intermediate values cannot flip
    // it.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_layingOut)
            return;
        if (!isScrollAnimating())
            m_atEnd = value >= verticalScrollBar()->maximum();
        layOut();
    });
}

MessageListView::~MessageListView()
{
    for (const Row &row : std::as_const(m_rows))
        dropStandIn(row);
}

// 78% of the list's width, capped at 620: a width of 500 gives 390, and 1000 would give 780, which
// is capped to 620.
qreal MessageListView::bubbleMaxWidth(qreal listWidth)
{
    return std::min(listWidth * 0.78, 620.0);
}

qreal MessageListView::bubbleMaxWidth() const
{
    return bubbleMaxWidth(width());
}

// Gives -1 for an id that is not in the list.
int MessageListView::indexOf(const QString &id) const
{
    return m_index.value(id, -1);
}

// Binary search, which needs rows in increasing y, as placePositions lays them out. It returns the
// first row whose bottom (y + gap + height) lies past y, or the row count when there is none. For
// a row at y 0 with gap 8 and height 40, a y of 48 skips that row, because its bottom is not below
// 48.
int MessageListView::firstRowEndingBelow(qreal y) const
{
    const auto found = std::partition_point(m_rows.cbegin(), m_rows.cend(), [y](const Row &row) {
        return row.y + row.item.gap + row.height <= y;
    });
    return int(found - m_rows.cbegin());
}

// Feeds estimate. UTF-16 code units at or above 0x2E80 count as wide and all others as narrow,
// newlines included. A typing row, which has no message, keeps all counts at zero.
void MessageListView::countText(Row &row)
{
    row.wideChars = 0;
    row.narrowChars = 0;
    row.breaks = 0;
    if (!row.item.message)
        return;
    for (const QChar c : std::as_const(row.item.message->text)) {
        if (c == QLatin1Char('\n'))
            ++row.breaks;
        if (c.unicode() >= 0x2E80)
            ++row.wideChars;
        else
            ++row.narrowChars;
    }
}

// Any change of look or lookups bumps m_estimates, which makes every unbuilt row estimate its
// height again.
void MessageListView::setItems(const QList<Item> &items, const TextSettings &look, bool lookups)
{
    const bool lookChanged = look != m_look || lookups != m_lookups;
    m_look = look;
    m_drawnLook = drawableLook(look);
    m_lookups = lookups;
    if (lookChanged)
        ++m_estimates;

    // What the user reads stays where it is: its row and offset are taken while the rows still
    // stand where they were drawn (new rows have no place yet to search among).
    if (!m_anchor) {
        const qreal current = scrollOffset();
        const int first = firstRowEndingBelow(current);
        if (first < m_rows.size())
            m_anchor = std::make_pair(m_rows.at(first).item.id, m_rows.at(first).y - current);
    }
    // The ids of the new items, used to tell whether the anchored row survives.
    QSet<QString> kept;
    kept.reserve(items.size());
    for (const Item &item : items)
        kept.insert(item.id);
    if (m_anchor && !kept.contains(m_anchor->first)) {
        // The row read is gone: the next one that stays, at its own place.
        const int gone = indexOf(m_anchor->first);
        // The next kept row keeps its distance from the gone row. If the gone row was at y 500
        // with offset -20 (view top at 520) and the next kept row is at 560, the new offset is 560
        // - 500 - 20 = 40, which is where that row already was on screen. An anchor id that is not
        // found leaves no anchor.
        const qreal shift = gone >= 0 ? m_anchor->second - m_rows.at(gone).y : 0;
        m_anchor.reset();
        for (int i = gone + 1; gone >= 0 && i < m_rows.size(); ++i) {
            if (kept.contains(m_rows.at(i).item.id)) {
                m_anchor = std::make_pair(m_rows.at(i).item.id, m_rows.at(i).y + shift);
                break;
            }
        }
    }

    // Rows are matched by id. A matched row keeps its y, height and widget. A change of message,
    // language, readings or look marks it stale and clears its measure and estimate, so its height
    // is worked out again.
    QList<Row> next;
    next.reserve(items.size());
    QHash<QString, int> index;
    index.reserve(items.size());
    bool appended = false;
    for (const Item &item : items) {
        const int old = indexOf(item.id);
        if (old >= 0) {
            Row row = m_rows.at(old);
            const Item &before = row.item;
            const bool textChanged = (before.message ? before.message->text : QString()) !=
                                     (item.message ? item.message->text : QString());
            if (before.message != item.message || before.language != item.language ||
                before.showsReadings != item.showsReadings || lookChanged) {
                row.stale = true;
                row.measuredWidth = -1;
                row.estimatedFor = -1;
            }
            row.item = item;
            if (textChanged)
                countText(row);
            m_rows[old].widget = nullptr; // moved
            m_rows[old].standIn = 0;
            next.append(row);
        } else {
            Row row;
            row.item = item;
            // Only assistant messages arriving after the first setItems are replies, so a history
            // loaded at the start is not announced.
            row.isReply = m_hasItems && item.message && item.message->role == MessageRole::assistant;
            countText(row);
            next.append(row);
            appended = true;
        }
        index.insert(item.id, int(next.size()) - 1);
    }
    // Taken before the index is replaced, so a vanished current row can hand over to the row now
    // at its old position: if index 5 was current and only 3 rows remain, index 2 becomes current.
    const int currentBefore = indexOf(m_currentId);
    for (Row &row : m_rows) {
        if (row.widget) {
            row.widget->hide();
            row.widget->deleteLater();
        }
        dropStandIn(row);
    }
    m_rows = std::move(next);
    m_index = std::move(index);
    m_hasItems = true;
    // The keyboard's row that is gone hands over to the row now at its place.
    if (!m_currentId.isEmpty() && indexOf(m_currentId) < 0) {
        m_currentId = m_rows.isEmpty() ? QString()
                                       : m_rows.at(std::clamp(currentBefore, 0, int(m_rows.size()) - 1)).item.id;
        m_ringedId.clear();
        if (viewport()->hasFocus() && !m_currentId.isEmpty()) {
            showFocusOn(m_currentId, true);
            // Deferred to the next turn, after the rows have been laid out.
            QTimer::singleShot(0, this, [this] { tellCurrentFocused(); });
        }
    }
    // New rows wait for the scroll the owner asks for; the rows on screen stay where they are.
    if (appended && !m_rows.isEmpty() && !isScrollAnimating())
        m_atEnd = m_atEnd && m_scrolls.isEmpty();
    layOut();
}

// A typing row has a fixed height. For a message, the line height is textSize × lineSpacing, plus
// a reading line when readings are shown. A wide unit counts textSize and a narrow one 0.55 ×
// textSize; the text width is divided by the usable width, at least one line, and each line break
// adds a line. With textSize 16, spacing 1.25 (20 px lines), 100 narrow units (880 px), a limit of
// 400 and one break, that gives 3 + 1 = 4 lines, so 80 px plus the padding.
qreal MessageListView::estimate(const Row &row, int rowWidth) const
{
    if (!row.item.message)
        return 2 * TypingBubble::paddingY + TypingBubble::dotSize;
    const TextSettings &look = m_drawnLook;
    qreal line = look.textSize * look.lineSpacing;
    if (row.item.showsReadings && supportsRomanization(row.item.language))
        line += look.readingSize + look.readingGap;
    const qreal limit =
        std::max<qreal>(1, std::min<qreal>(m_appliedMaxWidth, rowWidth - MessageBubble::freeSide) - 2 * MessageBubble::paddingX);
    const qreal width = qreal(row.wideChars) * look.textSize + qreal(row.narrowChars) * look.textSize * 0.55;
    const qreal lines = std::max<qreal>(1, std::ceil(width / limit)) + qreal(row.breaks);
    return std::ceil(lines * line + 2 * MessageBubble::paddingY);
}

// Builds the widget if there is none, applies the content if it is stale, and measures when the
// width changed or the height was not measured on this widget. Widgets are children of the canvas.
void MessageListView::ensureBuilt(Row &row, int rowWidth)
{
    if (!row.widget) {
        // The item that stood for the released row makes way for the row's widget.
        const bool told = QAccessible::isActive();
        if (told && row.standIn)
            tellChildChange(QAccessible::accessibleInterface(row.standIn), QAccessible::ObjectDestroyed);
        dropStandIn(row);
        if (row.item.message)
            row.widget = new MessageBubble(m_canvas);
        else
            row.widget = new TypingBubble(m_canvas);
        row.stale = true;
        row.widget->show();
        // The ring is remembered by id, so a row built again under the ring shows it at once.
        if (row.item.id == m_ringedId)
            showFocusOn(m_ringedId, true);
        if (told)
            tellChildChange(QAccessible::queryAccessibleInterface(row.widget), QAccessible::ObjectCreated);
    }
    if (row.stale) {
        if (auto *bubble = qobject_cast<MessageBubble *>(row.widget))
            bubble->apply(*row.item.message, row.item.language, m_look, row.item.showsReadings, m_lookups,
                          m_appliedMaxWidth);
        row.stale = false;
    }
    // measuredOnWidget is false after a release, so a rebuilt row measures on its new widget even
    // when measuredWidth already matches.
    if (row.measuredWidth != rowWidth || !row.measuredOnWidget) {
        if (auto *bubble = qobject_cast<MessageBubble *>(row.widget))
            row.height = bubble->heightForWidth(rowWidth);
        else
            row.height = row.widget->sizeHint().height();
        row.measuredWidth = rowWidth;
        row.measuredHeight = row.height;
        row.measuredOnWidget = true;
    }
}

// A far row keeps its widget while it is the current row of a focused list, contains the
// application's focus widget, or has selected text. A typing row has no selection.
bool MessageListView::isInUse(const Row &row) const
{
    if (!row.widget)
        return false;
    if (row.item.id == m_currentId && viewport()->hasFocus())
        return true;
    const QWidget *focus = QApplication::focusWidget();
    if (focus && row.widget->isAncestorOf(focus))
        return true;
    if (auto *bubble = qobject_cast<const MessageBubble *>(row.widget))
        return bubble->textView()->selectedRange().length > 0;
    return false;
}

void MessageListView::release(Row &row)
{
    // The measured height stays for the row's place; the widget goes now. Left to a deferred
    // delete it would wait for the event loop's turn, which does not come while input floods
    // the loop (a scroll bar clicked faster than rows are built): every row built meanwhile
    // would stay. A row far from the screen and not in use is in no handler of its own.
    std::unique_ptr<QWidget> widget(std::exchange(row.widget, nullptr));
    row.stale = true;
    row.measuredOnWidget = false;
    widget->hide();
}

// standIn holds the id from registerAccessibleInterface, and zero means there is none. It is reset
// so that the same interface is never deleted twice.
void MessageListView::dropStandIn(const Row &row)
{
    if (!row.standIn)
        return;
    QAccessible::deleteAccessibleInterface(row.standIn);
    row.standIn = 0;
}

// The row width is the viewport width less both side insets, at least 1, and a new width bumps
// m_estimates. A built row keeps its height. A released row reuses its measure if it was taken at
// this width; otherwise it is estimated at most once per estimate generation. Positions then
// accumulate, with y at the top of the gap: with an inset of 12, a first row with gap 0 and height
// 40 sits at 12 and the next row at 52.
void MessageListView::placePositions()
{
    const int rowWidth = std::max(1, viewport()->width() - 2 * sideInset);
    if (rowWidth != m_estimateWidth) {
        m_estimateWidth = rowWidth;
        ++m_estimates;
    }
    qreal y = verticalInset;
    for (Row &row : m_rows) {
        if (!row.widget) {
            if (row.measuredWidth == rowWidth)
                row.height = row.measuredHeight; // released: its measure at this width stands
            else if (row.estimatedFor != m_estimates) {
                row.height = estimate(row, rowWidth);
                row.estimatedFor = m_estimates;
            }
        }
        row.y = y;
        y += row.item.gap + row.height;
    }
}

// Includes the inset above and below, so an empty list is exactly two insets tall.
qreal MessageListView::contentHeight() const
{
    if (m_rows.isEmpty())
        return 2 * verticalInset;
    const Row &last = m_rows.constLast();
    return last.y + last.item.gap + last.height + verticalInset;
}

// Scroll bar steps are m_unit pixels each.
qreal MessageListView::scrollOffset() const
{
    return qreal(verticalScrollBar()->value()) * m_unit;
}

void MessageListView::layOut()
{
    // Re-entry is refused, which also covers the setValue calls below that fire valueChanged.
    if (m_layingOut)
        return;
    m_layingOut = true;
    QScrollBar *bar = verticalScrollBar();
    const int viewWidth = viewport()->width();
    const int viewHeight = std::max(1, viewport()->height());
    const int rowWidth = std::max(1, viewWidth - 2 * sideInset);
    const qreal maxWidth = bubbleMaxWidth();
    // A new width cap changes every bubble's wrapping and every estimate, so all rows are marked
    // stale and unmeasured.
    if (!qFuzzyCompare(maxWidth, m_appliedMaxWidth)) {
        m_appliedMaxWidth = maxWidth;
        ++m_estimates;
        for (Row &row : m_rows) {
            row.stale = true;
            row.measuredWidth = -1;
        }
    }

    // What stays put while rows above it get measured: the first row on screen, or the one taken
    // before the rows changed.
    const bool atEnd = m_atEnd && !isScrollAnimating();
    const qreal current = scrollOffset();
    int anchor = -1;
    qreal anchorOffset = 0;
    if (!atEnd) {
        if (m_anchor && indexOf(m_anchor->first) >= 0) {
            anchor = indexOf(m_anchor->first);
            anchorOffset = m_anchor->second;
        } else {
            anchor = firstRowEndingBelow(current);
            if (anchor < m_rows.size())
                anchorOffset = m_rows.at(anchor).y - current;
            else
                anchor = -1;
        }
    }
    // An anchor from setItems serves this one layout only.
    m_anchor.reset();

    qreal top = 0;
    placePositions();
    // Building rows replaces estimates with real heights, which moves the rows below, and possibly
    // which rows are in view. The rows are therefore placed again and the window rebuilt until
    // nothing changes, for at most 6 passes. Adding 1 inside qFuzzyCompare keeps the comparison
    // meaningful when a height is 0.
    for (int pass = 0; pass < 6; ++pass) {
        const qreal limit = std::max<qreal>(0, contentHeight() - viewHeight);
        if (atEnd)
            top = limit;
        else if (anchor >= 0)
            top = std::clamp(m_rows.at(anchor).y - anchorOffset, 0.0, limit);
        else
            top = std::clamp<qreal>(current, 0, limit);
        // Rows around the screen are built for scrolling; until the list has been drawn once,
        // only the rows on screen are, and the others follow on the turn after the first frame.
        const qreal low = m_drawn ? top - viewHeight : top;
        const qreal high = m_drawn ? top + 2.0 * viewHeight : top + viewHeight;
        bool changed = false;
        for (int i = firstRowEndingBelow(low); i < m_rows.size(); ++i) {
            Row &row = m_rows[i];
            if (row.y > high)
                break;
            // Already built, up to date and measured at this width: nothing to do.
            const bool wasBuilt = row.widget && !row.stale && row.measuredWidth == rowWidth;
            if (wasBuilt)
                continue;
            const qreal before = row.height;
            ensureBuilt(row, rowWidth);
            if (!qFuzzyCompare(before + 1, row.height + 1))
                changed = true;
        }
        if (!changed)
            break;
        placePositions();
    }
    const qreal total = contentHeight();

    // The scroll bar counts pixels (steps of several pixels only for lists past a billion).
    const qreal limit = std::max<qreal>(0, std::ceil(total) - viewHeight);
    // Up to 2^30 of range, one step is one pixel: a limit of 5000 gives a unit of 1 and 5000
    // steps. A limit of 3e9 gives a unit of ceil(3e9 / 2^30) = 3 and 1e9 steps. The page step is
    // one view and the single step about 20 pixels.
    m_unit = std::max(1, int(std::ceil(limit / barPixels)));
    const int steps = int(std::ceil(limit / m_unit));
    bar->setRange(0, steps);
    bar->setPageStep(std::max(1, int(viewHeight / m_unit)));
    bar->setSingleStep(std::max(1, 20 / m_unit));
    // While an animation runs, it owns the bar's value.
    if (!isScrollAnimating())
        bar->setValue(atEnd ? steps : int(std::round(top / m_unit)));
    const qreal shownTop = scrollOffset();

    // Rows near the visible area at their offset from its top; the others wait above the canvas,
    // and those a few screens away are released unless they are in use.
    m_canvas->setGeometry(viewport()->rect());
    const qreal kept = qreal(keptScreens) * viewHeight;
    for (int i = 0; i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        if (!row.widget)
            continue;
        const qreal rowTop = row.y + row.item.gap - shownTop;
        // Rows more than keptScreens views away from the screen lose their widget unless in use.
        // Built rows outside the span from one view above to two views below are parked above the
        // canvas at -height - parkingGap, so they stay built but cannot be seen.
        if ((rowTop + row.height < -kept || rowTop > viewHeight + kept) && !isInUse(row)) {
            // To assistive technology the row's item is replaced by one standing for it.
            const bool told = QAccessible::isActive();
            if (told)
                tellChildChange(QAccessible::queryAccessibleInterface(row.widget), QAccessible::ObjectDestroyed);
            release(row);
            if (told)
                tellChildChange(rowInterface(i), QAccessible::ObjectCreated);
            continue;
        }
        const int height = int(std::ceil(row.height));
        const bool near = rowTop + row.height >= -viewHeight && rowTop <= 2.0 * viewHeight;
        const QRect rect(sideInset, near ? int(std::round(rowTop)) : -height - parkingGap, rowWidth, height);
        if (row.widget->geometry() != rect)
            row.widget->setGeometry(rect);
    }

    // Each message row whose top enters the view is marked shown once and reported once. Replies
    // among them get a NameChanged event.
    QStringList shown;
    QList<QPointer<QWidget>> replies;
    for (int i = firstRowEndingBelow(shownTop); i < m_rows.size(); ++i) {
        Row &row = m_rows[i];
        const qreal rowTop = row.y + row.item.gap;
        if (rowTop >= shownTop + viewHeight)
            break;
        if (row.shown || !row.item.message || !row.widget)
            continue;
        row.shown = true;
        shown.append(row.item.id);
        if (row.isReply)
            replies.append(row.widget);
    }
    // Cleared before the events and callbacks, so a callback may call setItems or layOut again.
    m_layingOut = false;
    // A screen reader learns of a reply through its row's name; the focus stays where it is.
    for (const QPointer<QWidget> &reply : std::as_const(replies)) {
        if (!reply)
            continue;
        QAccessibleEvent event(reply.data(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    if (m_onRowShown) {
        // A callback may delete the list; the QPointer then turns null and the remaining ids are
        // dropped.
        const QPointer<MessageListView> alive(this);
        for (const QString &id : shown) {
            m_onRowShown(id);
            if (!alive)
                return;
        }
    }
}

// Public entry to the same layout, which does nothing while a layout is already running.
void MessageListView::layoutNow()
{
    layOut();
}

bool MessageListView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Paint:
        // The first paint enables the wider build window; the layout that builds it runs on the
        // next turn.
        if (!m_drawn) {
            m_drawn = true;
            QTimer::singleShot(0, this, [this] { layOut(); });
        }
        break;
    case QEvent::ContextMenu:
        // The Menu key: the message's own menu, at the message.
        if (static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard &&
            viewport()->hasFocus()) {
            if (MessageTextView *text = currentText())
                text->openContextMenu();
            // The event is consumed even when the current row has no text view.
            return true;
        }
        break;
    case QEvent::KeyPress: {
        // The keys of the list itself; keys from a message text that has the focus pass on.
        auto *key = static_cast<QKeyEvent *>(event);
        // Word keys of the current message come first. Then only unmodified keys (keypad allowed)
        // move the row: Up and Down by one, Home and End to the first and last row.
        if (!viewport()->hasFocus())
            break;
        // The word tools of the message the keyboard is on.
        if (MessageTextView *text = currentText(); text && text->handleWordKey(key))
            return true;
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            break;
        switch (key->key()) {
        case Qt::Key_Up:
            moveCurrent(-1, false);
            return true;
        case Qt::Key_Down:
            moveCurrent(1, false);
            return true;
        case Qt::Key_Home:
            moveCurrent(-1, true);
            return true;
        case Qt::Key_End:
            moveCurrent(1, true);
            return true;
        default:
            break;
        }
        break;
    }
    case QEvent::FocusIn: {
        // The keyboard comes back to its message while it is on screen, else to the last one
        // on screen.
        int index = indexOf(m_currentId);
        if (index < 0 || !isRowShowing(index))
            index = lastRowOnScreen();
        if (index < 0 && !m_rows.isEmpty())
            index = int(m_rows.size()) - 1;
        // The row is scrolled into view only when it is not already showing.
        setCurrentRow(index, !isRowShowing(index));
        break;
    }
    case QEvent::FocusOut: {
        // A menu or another program keeps the word the keyboard is on.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
            if (MessageTextView *text = currentText())
                text->clearWordHighlight();
        // The ring goes for any focus loss; m_currentId stays for the focus's return.
        showFocusOn(m_ringedId, false);
        break;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layOut();
}

// Left empty so the base does not scroll the viewport's pixels.
void MessageListView::scrollContentsBy(int, int)
{
    // The rows are placed anew by the scroll bar's change.
}

// Calls made in one event-loop turn collapse into one performScroll; the animated flag of the last
// call wins.
void MessageListView::scrollToEnd(bool animated)
{
    m_scrollAnimated = animated;
    if (m_scrollPending)
        return;
    m_scrollPending = true;
    QTimer::singleShot(0, this, [this] { performScroll(); });
}

bool MessageListView::isScrollAnimating() const
{
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

// An empty list does nothing. Without animation, or with a zero duration, the list sticks to its
// end at once. Otherwise m_atEnd is false while the bar moves from its value to the maximum of the
// range just laid out, along an ease-out curve. At the finish, m_atEnd is set and the layout runs
// again, which also reaches an end that grew meanwhile.
void MessageListView::performScroll()
{
    m_scrollPending = false;
    if (m_rows.isEmpty())
        return;
    const bool animated = m_scrollAnimated;
    m_scrolls.append(animated);
    // A stopped animation deletes itself through DeleteWhenStopped.
    if (m_animation)
        m_animation->stop();
    QScrollBar *bar = verticalScrollBar();
    if (!animated || m_timings.conversationScrollAnimation.count() <= 0) {
        m_atEnd = true;
        layOut();
        return;
    }
    m_atEnd = false;
    layOut();
    auto *animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(int(m_timings.conversationScrollAnimation.count()));
    animation->setStartValue(bar->value());
    animation->setEndValue(bar->maximum());
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    animation->setEasingCurve(easeOut);
    connect(animation, &QPropertyAnimation::finished, this, [this] {
        m_atEnd = true;
        layOut();
    });
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Counts the rows that currently own a widget.
int MessageListView::builtRowCount() const
{
    int count = 0;
    for (const Row &row : m_rows)
        count += row.widget ? 1 : 0;
    return count;
}

QWidget *MessageListView::rowWidget(const QString &id) const
{
    const int i = indexOf(id);
    return i >= 0 ? m_rows.at(i).widget : nullptr;
}

MessageBubble *MessageListView::bubble(const QString &id) const
{
    return qobject_cast<MessageBubble *>(rowWidget(id));
}

MessageTextView *MessageListView::currentText() const
{
    MessageBubble *row = m_currentId.isEmpty() ? nullptr : bubble(m_currentId);
    return row ? row->textView() : nullptr;
}

TypingBubble *MessageListView::typingBubble() const
{
    return qobject_cast<TypingBubble *>(rowWidget(typingId));
}

QList<QWidget *> MessageListView::builtRows() const
{
    QList<QWidget *> rows;
    for (const Row &row : m_rows)
        if (row.widget)
            rows.append(row.widget);
    return rows;
}

// Walks up to the child of the canvas and identifies the row by its message id, or by typingId for
// a typing bubble. The index is returned only if that widget is still the row's live widget, so
// widgets waiting for a deferred delete give -1.
int MessageListView::rowIndexOf(const QWidget *widget) const
{
    for (const QWidget *w = widget; w && w != viewport(); w = w->parentWidget()) {
        if (w->parentWidget() != m_canvas)
            continue;
        QString id;
        if (auto *bubble = qobject_cast<const MessageBubble *>(w))
            id = bubble->message().id;
        else if (qobject_cast<const TypingBubble *>(w))
            id = typingId;
        const int index = indexOf(id);
        return index >= 0 && m_rows.at(index).widget == w ? index : -1;
    }
    return -1;
}

QString MessageListView::rowId(int index) const
{
    return index >= 0 && index < m_rows.size() ? m_rows.at(index).item.id : QString();
}

// Works from the row's computed place, not from its widget's geometry. The row must be built and
// overlap the viewport, and the list must be visible.
bool MessageListView::isRowShowing(int index) const
{
    if (index < 0 || index >= m_rows.size() || !isVisible())
        return false;
    const Row &row = m_rows.at(index);
    if (!row.widget)
        return false;
    const qreal top = row.y + row.item.gap - scrollOffset();
    return top < viewport()->height() && top + row.height > 0;
}

// The last row whose top (below its gap) is above the view's bottom, or -1 when there is none.
int MessageListView::lastRowOnScreen() const
{
    const qreal top = scrollOffset();
    int last = -1;
    for (int i = firstRowEndingBelow(top); i < m_rows.size(); ++i) {
        const Row &row = m_rows.at(i);
        if (row.y + row.item.gap >= top + viewport()->height())
            break;
        last = i;
    }
    return last;
}

bool MessageListView::isCurrentFocused(int index) const
{
    return viewport()->hasFocus() && !m_currentId.isEmpty() && indexOf(m_currentId) == index;
}

// With no current row, any move goes to the last row. Otherwise it is clamped: index 3 moved by -1
// gives 2, and index 0 moved by -1 stays 0.
void MessageListView::moveCurrent(int by, bool toEnd)
{
    if (m_rows.isEmpty())
        return;
    const int last = int(m_rows.size()) - 1;
    const int index = indexOf(m_currentId);
    int target;
    if (toEnd)
        target = by < 0 ? 0 : last;
    else if (index < 0)
        target = last;
    else
        target = std::clamp(index + by, 0, last);
    setCurrentRow(target, true);
}

// Out-of-range indexes are ignored. Moving away from a row clears its word highlight. The ring
// shows only while the list is focused. A reveal shows the whole row. Accessibility focus events
// are sent at most once per turn through m_tellPending.
void MessageListView::setCurrentRow(int index, bool reveal)
{
    if (index < 0 || index >= m_rows.size())
        return;
    if (m_currentId != m_rows.at(index).item.id)
        if (MessageTextView *text = currentText())
            text->clearWordHighlight();
    m_currentId = m_rows.at(index).item.id;
    const bool focused = viewport()->hasFocus();
    if (focused)
        showFocusOn(m_currentId, true);
    if (reveal)
        revealRange(index, 0, std::numeric_limits<qreal>::max(), true);
    if (!focused)
        return;
    // Told after the focus event of the list itself, which Qt sends after the focus moved.
    if (!m_tellPending) {
        m_tellPending = true;
        QTimer::singleShot(0, this, [this] { tellCurrentFocused(); });
    }
}

// Sent as a Focus event on the viewport with the row index as the child, so readers find the row
// through ListAccessible.
void MessageListView::tellCurrentFocused()
{
    m_tellPending = false;
    const int index = indexOf(m_currentId);
    if (index < 0 || !viewport()->hasFocus() || !QAccessible::isActive())
        return;
    QAccessibleEvent event(viewport(), QAccessible::Focus);
    event.setChild(index);
    QAccessible::updateAccessibility(&event);
}

// At most one row carries the ring. m_ringedId is remembered even for an unbuilt row, whose ring
// call does nothing, and ensureBuilt applies the ring when the row is built.
void MessageListView::showFocusOn(const QString &id, bool shown)
{
    const auto ring = [this](const QString &rowId, bool on) {
        QWidget *widget = rowWidget(rowId);
        if (auto *bubble = qobject_cast<MessageBubble *>(widget))
            bubble->setFocusRing(on);
        else if (auto *typing = qobject_cast<TypingBubble *>(widget))
            typing->setFocusRing(on);
    };
    if (!m_ringedId.isEmpty() && (m_ringedId != id || !shown))
        ring(m_ringedId, false);
    m_ringedId = shown ? id : QString();
    if (shown)
        ring(id, true);
}

void MessageListView::revealRange(int index, qreal from, qreal to, bool wholeRow)
{
    // from and to are offsets inside the row. A whole row comes with room around it: its gap
    // and the list's inset above, the inset below (so the first and the last row come to the ends).
    QScrollBar *bar = verticalScrollBar();
    // setValue lays out and may build and measure rows, which moves this row, so the target is
    // worked out again, for at most 4 passes. When the value is unchanged and the row is built and
    // current, the loop ends.
    for (int pass = 0; pass < 4 && index >= 0 && index < m_rows.size(); ++pass) {
        const Row &row = m_rows.at(index);
        const qreal rowTop = row.y + row.item.gap;
        const qreal top = rowTop + from;
        const qreal bottom = rowTop + std::min(to, row.height);
        const qreal above = wholeRow ? verticalInset + row.item.gap : 0;
        const qreal below = wholeRow ? verticalInset : 0;
        const qreal shown = scrollOffset();
        const qreal height = viewport()->height();
        // Already in view: stay. Taller than the view, or above it: align the top, with room above
        // unless the row is too tall. Below: align the bottom with room below. With a 600 view at
        // 1000, a row top of 1700, a height of 100 and an inset of 12, the target is 1700 + 100 +
        // 12 - 600 = 1212.
        qreal target = shown;
        if (top >= shown && bottom <= shown + height)
            target = shown; // already in view
        else if (bottom - top + above + below > height || top < shown)
            target = top - (bottom - top + above + below > height ? 0 : above);
        else
            target = bottom + below - height;
        const int value = std::clamp(int(std::round(target / m_unit)), 0, bar->maximum());
        if (value == bar->value()) {
            if (row.widget && !row.stale)
                break;
            layOut(); // builds the row where it stands, then looks again
            continue;
        }
        if (m_animation)
            m_animation->stop();
        bar->setValue(value); // lays out around it
    }
}

// The rect is in the coordinates of the inside widget and is moved into row coordinates. QRect's
// bottom is inclusive, hence the +1. Widgets outside any row are ignored.
void MessageListView::ensureVisible(const QWidget *inside, const QRect &rect)
{
    const int index = rowIndexOf(inside);
    if (index < 0)
        return;
    const QWidget *row = m_rows.at(index).widget;
    const QRect inRow = rect.translated(inside->mapTo(row, QPoint(0, 0)));
    revealRange(index, inRow.top(), inRow.bottom() + 1, false);
}

QAccessibleInterface *MessageListView::rowInterface(int index) const
{
    if (index < 0 || index >= m_rows.size())
        return nullptr;
    const Row &row = m_rows.at(index);
    if (row.widget)
        return QAccessible::queryAccessibleInterface(row.widget);
    if (row.standIn)
        if (QAccessibleInterface *standIn = QAccessible::accessibleInterface(row.standIn))
            return standIn;
    auto *standIn = new ReleasedRowAccessible(const_cast<MessageListView *>(this), row.item.id);
    row.standIn = QAccessible::registerAccessibleInterface(standIn);
    return standIn;
}

QString MessageListView::accessibleListName() const
{
    return QStringLiteral("Conversation with ") + m_contactName;
}

QString MessageListView::rowName(const QWidget *row) const
{
    return rowName(rowIndexOf(row));
}

// A typing row reads "<contact> is typing". A message reads its sender, "You" or the contact, then
// its time. With a format of "h:mm:ss AP", the pattern removes ":ss" and leaves "h:mm AP".
QString MessageListView::rowName(int index) const
{
    if (index < 0 || index >= m_rows.size())
        return {};
    const std::optional<ChatMessage> &message = m_rows.at(index).item.message;
    if (!message)
        return m_contactName + QStringLiteral(" is typing");
    const QString sender = message->role == MessageRole::user ? QStringLiteral("You") : m_contactName;
    // To the minute: the locale's short time style less its seconds (the C locale's has them);
    // the date too when it is not today.
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    // createdAt is read as milliseconds since the epoch.
    const QDateTime written = QDateTime::fromMSecsSinceEpoch(message->createdAt).toLocalTime();
    QString time = locale.toString(written.time(), format);
    if (written.date() != QDate::currentDate())
        time = locale.toString(written.date(), QLocale::ShortFormat) + u' ' + time;
    return sender + QStringLiteral(", ") + time;
}

// The whole message text; a typing row or an unknown index gives an empty string.
QString MessageListView::rowDescription(int index) const
{
    if (index < 0 || index >= m_rows.size() || !m_rows.at(index).item.message)
        return {};
    return m_rows.at(index).item.message->text;
}

// The row's content rect in content coordinates, not viewport ones, without its gap; an unknown id
// gives an empty rect.
QRect MessageListView::rowRect(const QString &id) const
{
    const int i = indexOf(id);
    if (i < 0)
        return {};
    const Row &row = m_rows.at(i);
    return QRect(sideInset, int(std::round(row.y + row.item.gap)), std::max(1, viewport()->width() - 2 * sideInset),
                 int(std::ceil(row.height)));
}
