#include "Conversation/MessageListView.h"

#include "Conversation/MessageBubble.h"
#include "Conversation/TypingBubble.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

MessageListView::MessageListView(Timings timings, QWidget *parent)
    : QScrollArea(parent), m_timings(std::move(timings)), m_canvas(new QWidget)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    m_canvas->setAutoFillBackground(false);
    setWidget(m_canvas);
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

void MessageListView::setItems(const QList<Item> &items, const TextSettings &look, bool lookups)
{
    const bool lookChanged = look != m_look || lookups != m_lookups;
    m_look = look;
    m_lookups = lookups;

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
            if (before.message != item.message || before.language != item.language ||
                before.showsReadings != item.showsReadings || lookChanged) {
                row.stale = true;
                row.measuredWidth = -1;
            }
            row.item = item;
            m_rows[old].widget = nullptr; // moved
            next.append(row);
        } else {
            Row row;
            row.item = item;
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
    // New rows wait for the scroll the owner asks for; the rows on screen stay where they are.
    if (appended && !m_rows.isEmpty() && !isScrollAnimating())
        m_atEnd = m_atEnd && m_scrolls.isEmpty();
    layOut();
}

qreal MessageListView::estimate(const Row &row, int rowWidth) const
{
    if (!row.item.message)
        return 2 * TypingBubble::paddingY + TypingBubble::dotSize;
    const TextSettings look = m_look;
    qreal line = look.textSize * look.lineSpacing;
    if (row.item.showsReadings && supportsRomanization(row.item.language))
        line += look.readingSize + look.readingGap;
    const qreal limit =
        std::max<qreal>(1, std::min<qreal>(m_appliedMaxWidth, rowWidth - MessageBubble::freeSide) - 2 * MessageBubble::paddingX);
    qreal width = 0;
    int breaks = 0;
    for (const QChar c : row.item.message->text) {
        if (c == QLatin1Char('\n'))
            ++breaks;
        width += c.unicode() >= 0x2E80 ? look.textSize : look.textSize * 0.55;
    }
    const qreal lines = std::max<qreal>(1, std::ceil(width / limit)) + breaks;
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
    qreal y = verticalInset;
    for (Row &row : m_rows) {
        if (row.measuredWidth != rowWidth && !row.widget)
            row.height = estimate(row, rowWidth);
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
        for (Row &row : m_rows) {
            row.stale = true;
            row.measuredWidth = -1;
        }
    }

    // What stays put while rows above it get measured: the first row on screen.
    const bool atEnd = m_atEnd && !isScrollAnimating();
    int anchor = -1;
    qreal anchorOffset = 0;
    if (!atEnd) {
        const int value = bar->value();
        for (int i = 0; i < m_rows.size(); ++i) {
            const Row &row = m_rows.at(i);
            if (row.y + row.item.gap + row.height > value) {
                anchor = i;
                anchorOffset = row.y - value;
                break;
            }
        }
    }

    qreal top = 0;
    for (int pass = 0; pass < 6; ++pass) {
        placePositions();
        const qreal limit = std::max<qreal>(0, contentHeight() - viewHeight);
        if (atEnd)
            top = limit;
        else if (anchor >= 0)
            top = std::clamp(m_rows.at(anchor).y - anchorOffset, 0.0, limit);
        else
            top = std::clamp<qreal>(bar->value(), 0, limit);
        // Rows around the screen are built for scrolling; until the list has been drawn once,
        // only the rows on screen are, and the others follow on the turn after the first frame.
        const qreal low = m_drawn ? top - viewHeight : top;
        const qreal high = m_drawn ? top + 2.0 * viewHeight : top + viewHeight;
        bool changed = false;
        for (Row &row : m_rows) {
            if (row.y + row.item.gap + row.height < low || row.y > high)
                continue;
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
    }
    placePositions();
    const qreal total = contentHeight();
    m_canvas->resize(viewWidth, int(std::ceil(total)));
    for (const Row &row : m_rows) {
        if (!row.widget)
            continue;
        const QRect rect(sideInset, int(std::round(row.y + row.item.gap)), rowWidth, int(std::ceil(row.height)));
        if (row.widget->geometry() != rect)
            row.widget->setGeometry(rect);
    }
    const int limit = std::max(0, int(std::ceil(total)) - viewHeight);
    bar->setRange(0, limit);
    bar->setPageStep(viewHeight);
    bar->setSingleStep(20);
    if (!isScrollAnimating())
        bar->setValue(atEnd ? limit : int(std::round(top)));

    QStringList shown;
    const int value = bar->value();
    for (Row &row : m_rows) {
        if (row.shown || !row.item.message)
            continue;
        const qreal rowTop = row.y + row.item.gap;
        if (rowTop + row.height > value && rowTop < value + viewHeight && row.widget) {
            row.shown = true;
            shown.append(row.item.id);
        }
    }
    m_layingOut = false;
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
    return QScrollArea::viewportEvent(event);
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    layOut();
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

QRect MessageListView::rowRect(const QString &id) const
{
    const int i = indexOf(id);
    if (i < 0)
        return {};
    const Row &row = m_rows.at(i);
    return QRect(sideInset, int(std::round(row.y + row.item.gap)), std::max(1, viewport()->width() - 2 * sideInset),
                 int(std::ceil(row.height)));
}
