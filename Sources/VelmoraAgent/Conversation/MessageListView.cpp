#include "Conversation/MessageListView.h"

#include "Conversation/MessageBubble.h"
#include "Conversation/MessageTextContent.h"
#include "Conversation/TypingBubble.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDateTime>
#include <QEasingCurve>
#include <QLocale>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// A row: a list item named by the list, whose parent is the list (not the canvas it sits on)
// and whose child is the message's text view.
class RowAccessible : public QAccessibleWidget {
public:
    explicit RowAccessible(QWidget *row) : QAccessibleWidget(row, QAccessible::ListItem) {}

    [[nodiscard]] MessageListView *list() const
    {
        for (QWidget *w = widget()->parentWidget(); w; w = w->parentWidget())
            if (auto *list = qobject_cast<MessageListView *>(w))
                return list;
        return nullptr;
    }
    QAccessibleInterface *parent() const override
    {
        if (MessageListView *owner = list())
            return QAccessible::queryAccessibleInterface(owner);
        return QAccessibleWidget::parent();
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            if (MessageListView *owner = list())
                return owner->rowName(widget());
        }
        return QAccessibleWidget::text(t);
    }
};

// The list: its built rows in order, and nothing of the viewport and canvas they sit on.
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(MessageListView *list) : QAccessibleWidget(list, QAccessible::List) {}

    [[nodiscard]] QList<QWidget *> rows() const { return static_cast<MessageListView *>(widget())->builtRows(); }
    int childCount() const override { return int(rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QWidget *> all = rows();
        return index >= 0 && index < all.size() ? QAccessible::queryAccessibleInterface(all.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        return int(rows().indexOf(qobject_cast<QWidget *>(child->object())));
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QWidget *viewport = static_cast<MessageListView *>(widget())->viewport();
        const QRect visible(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        if (!visible.contains(x, y))
            return nullptr;
        for (QWidget *row : rows())
            if (QRect(row->mapToGlobal(QPoint(0, 0)), row->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(row);
        return nullptr;
    }
};

QAccessibleInterface *accessibleFor(const QString &key, QObject *object)
{
    if (key == QLatin1String("MessageListView"))
        return new ListAccessible(static_cast<MessageListView *>(object));
    if (key == QLatin1String("MessageBubble") || key == QLatin1String("TypingBubble"))
        return new RowAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// The largest scroll bar range used before the bar's steps become more than one pixel each.
constexpr qreal barPixels = qreal(1 << 30);
// How far above the canvas rows away from the visible area wait.
constexpr int parkingGap = 64;

} // namespace

MessageListView::MessageListView(Timings timings, QWidget *parent)
    : QAbstractScrollArea(parent), m_timings(std::move(timings)), m_canvas(new QWidget(viewport()))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::NoFocus);
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleFor);
        return true;
    }();
    Q_UNUSED(accessible);
    viewport()->setAutoFillBackground(false);
    m_canvas->setAutoFillBackground(false);
    m_canvas->setGeometry(viewport()->rect());
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_layingOut)
            return;
        if (!isScrollAnimating())
            m_atEnd = value >= verticalScrollBar()->maximum();
        layOut();
    });
}

qreal MessageListView::bubbleMaxWidth(qreal listWidth)
{
    return std::min(listWidth * 0.78, 620.0);
}

qreal MessageListView::bubbleMaxWidth() const
{
    return bubbleMaxWidth(width());
}

int MessageListView::indexOf(const QString &id) const
{
    return m_index.value(id, -1);
}

int MessageListView::firstRowEndingBelow(qreal y) const
{
    const auto found = std::partition_point(m_rows.cbegin(), m_rows.cend(), [y](const Row &row) {
        return row.y + row.item.gap + row.height <= y;
    });
    return int(found - m_rows.cbegin());
}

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

void MessageListView::setItems(const QList<Item> &items, const TextSettings &look, bool lookups)
{
    const bool lookChanged = look != m_look || lookups != m_lookups;
    m_look = look;
    m_drawnLook = drawableLook(look);
    m_lookups = lookups;
    if (lookChanged)
        ++m_estimates;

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
            next.append(row);
        } else {
            Row row;
            row.item = item;
            row.isReply = m_hasItems && item.message && item.message->role == MessageRole::assistant;
            countText(row);
            next.append(row);
            appended = true;
        }
        index.insert(item.id, int(next.size()) - 1);
    }
    for (Row &row : m_rows) {
        if (row.widget) {
            row.widget->hide();
            row.widget->deleteLater();
        }
    }
    m_rows = std::move(next);
    m_index = std::move(index);
    m_hasItems = true;
    // New rows wait for the scroll the owner asks for; the rows on screen stay where they are.
    if (appended && !m_rows.isEmpty() && !isScrollAnimating())
        m_atEnd = m_atEnd && m_scrolls.isEmpty();
    layOut();
}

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

void MessageListView::ensureBuilt(Row &row, int rowWidth)
{
    if (!row.widget) {
        if (row.item.message)
            row.widget = new MessageBubble(m_canvas);
        else
            row.widget = new TypingBubble(m_canvas);
        row.stale = true;
        row.measuredWidth = -1;
        row.widget->show();
    }
    if (row.stale) {
        if (auto *bubble = qobject_cast<MessageBubble *>(row.widget))
            bubble->apply(*row.item.message, row.item.language, m_look, row.item.showsReadings, m_lookups,
                          m_appliedMaxWidth);
        row.stale = false;
        row.measuredWidth = -1;
    }
    if (row.measuredWidth != rowWidth) {
        if (auto *bubble = qobject_cast<MessageBubble *>(row.widget))
            row.height = bubble->heightForWidth(rowWidth);
        else
            row.height = row.widget->sizeHint().height();
        row.measuredWidth = rowWidth;
    }
}

void MessageListView::placePositions()
{
    const int rowWidth = std::max(1, viewport()->width() - 2 * sideInset);
    if (rowWidth != m_estimateWidth) {
        m_estimateWidth = rowWidth;
        ++m_estimates;
    }
    qreal y = verticalInset;
    for (Row &row : m_rows) {
        if (!row.widget && row.estimatedFor != m_estimates) {
            row.height = estimate(row, rowWidth);
            row.estimatedFor = m_estimates;
        }
        row.y = y;
        y += row.item.gap + row.height;
    }
}

qreal MessageListView::contentHeight() const
{
    if (m_rows.isEmpty())
        return 2 * verticalInset;
    const Row &last = m_rows.constLast();
    return last.y + last.item.gap + last.height + verticalInset;
}

qreal MessageListView::scrollOffset() const
{
    return qreal(verticalScrollBar()->value()) * m_unit;
}

void MessageListView::layOut()
{
    if (m_layingOut)
        return;
    m_layingOut = true;
    QScrollBar *bar = verticalScrollBar();
    const int viewWidth = viewport()->width();
    const int viewHeight = std::max(1, viewport()->height());
    const int rowWidth = std::max(1, viewWidth - 2 * sideInset);
    const qreal maxWidth = bubbleMaxWidth();
    if (!qFuzzyCompare(maxWidth, m_appliedMaxWidth)) {
        m_appliedMaxWidth = maxWidth;
        ++m_estimates;
        for (Row &row : m_rows) {
            row.stale = true;
            row.measuredWidth = -1;
        }
    }

    // What stays put while rows above it get measured: the first row on screen.
    const bool atEnd = m_atEnd && !isScrollAnimating();
    const qreal current = scrollOffset();
    int anchor = -1;
    qreal anchorOffset = 0;
    if (!atEnd) {
        anchor = firstRowEndingBelow(current);
        if (anchor < m_rows.size())
            anchorOffset = m_rows.at(anchor).y - current;
        else
            anchor = -1;
    }

    qreal top = 0;
    placePositions();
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
    m_unit = std::max(1, int(std::ceil(limit / barPixels)));
    const int steps = int(std::ceil(limit / m_unit));
    bar->setRange(0, steps);
    bar->setPageStep(std::max(1, int(viewHeight / m_unit)));
    bar->setSingleStep(std::max(1, 20 / m_unit));
    if (!isScrollAnimating())
        bar->setValue(atEnd ? steps : int(std::round(top / m_unit)));
    const qreal shownTop = scrollOffset();

    // Rows near the visible area at their offset from its top; the others wait above the canvas.
    m_canvas->setGeometry(viewport()->rect());
    for (const Row &row : m_rows) {
        if (!row.widget)
            continue;
        const qreal rowTop = row.y + row.item.gap - shownTop;
        const int height = int(std::ceil(row.height));
        const bool near = rowTop + row.height >= -viewHeight && rowTop <= 2.0 * viewHeight;
        const QRect rect(sideInset, near ? int(std::round(rowTop)) : -height - parkingGap, rowWidth, height);
        if (row.widget->geometry() != rect)
            row.widget->setGeometry(rect);
    }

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
    m_layingOut = false;
    // A screen reader learns of a reply through its row's name; the focus stays where it is.
    for (const QPointer<QWidget> &reply : std::as_const(replies)) {
        if (!reply)
            continue;
        QAccessibleEvent event(reply.data(), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    if (m_onRowShown) {
        const QPointer<MessageListView> alive(this);
        for (const QString &id : shown) {
            m_onRowShown(id);
            if (!alive)
                return;
        }
    }
}

void MessageListView::layoutNow()
{
    layOut();
}

bool MessageListView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Paint && !m_drawn) {
        m_drawn = true;
        QTimer::singleShot(0, this, [this] { layOut(); });
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layOut();
}

void MessageListView::scrollContentsBy(int, int)
{
    // The rows are placed anew by the scroll bar's change.
}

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

void MessageListView::performScroll()
{
    m_scrollPending = false;
    if (m_rows.isEmpty())
        return;
    const bool animated = m_scrollAnimated;
    m_scrolls.append(animated);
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

QString MessageListView::rowName(const QWidget *row) const
{
    const auto *bubble = qobject_cast<const MessageBubble *>(row);
    if (!bubble)
        return m_contactName; // the typing row
    const ChatMessage &message = bubble->message();
    const QString sender = message.role == MessageRole::user ? QStringLiteral("You") : m_contactName;
    // To the minute: the locale's short time style less its seconds (the C locale's has them);
    // the date too when it is not today.
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    const QDateTime written = QDateTime::fromMSecsSinceEpoch(message.createdAt).toLocalTime();
    QString time = locale.toString(written.time(), format);
    if (written.date() != QDate::currentDate())
        time = locale.toString(written.date(), QLocale::ShortFormat) + u' ' + time;
    return sender + QStringLiteral(", ") + time;
}

QRect MessageListView::rowRect(const QString &id) const
{
    const int i = indexOf(id);
    if (i < 0)
        return {};
    const Row &row = m_rows.at(i);
    return QRect(sideInset, int(std::round(row.y + row.item.gap)), std::max(1, viewport()->width() - 2 * sideInset),
                 int(std::ceil(row.height)));
}
