/*
 * Wraps children into rows: flowRows() splits a list of sizes into rows for a width, flowSize()
 * turns those rows into a size, and FlowLayout feeds both with the size hints of its non-empty
 * items. heightForWidth(), sizeHint() and setGeometry() each recompute the rows, so measuring and
 * placing follow one rule. Every change to the items or spacing calls invalidate() so that Qt asks
 * again.
 */
#include "FlowLayout.h"

#include <QWidget>
#include <QtMath>

// With widths 40, 50 and 30, spacing 8 and width 100: 40 opens a row, and 40 + 8 + 50 = 98 fits.
// Then 98 + 8 + 30 = 136 does not, so the rows are {0, 1}, 98 wide, and {2}, 30 wide. No sizes
// give no rows.
QList<FlowRow> flowRows(const QList<QSizeF> &sizes, qreal width, qreal spacing)
{
    QList<FlowRow> rows;
    FlowRow current;
    for (int i = 0; i < sizes.size(); ++i) {
        const QSizeF size = sizes[i];
        if (!current.indices.isEmpty() && current.width + spacing + size.width() > width) {
            rows.append(current);
            current = FlowRow{};
        }
        current.width += size.width() + (current.indices.isEmpty() ? 0 : spacing);
        current.height = qMax(current.height, size.height());
        current.indices.append(i);
    }
    if (!current.indices.isEmpty())
        rows.append(current);
    return rows;
}

QSizeF flowSize(const QList<QSizeF> &sizes, std::optional<qreal> proposedWidth, qreal spacing, qreal rowSpacing)
{
    const QList<FlowRow> rows =
        flowRows(sizes, proposedWidth.value_or(std::numeric_limits<qreal>::infinity()), spacing);
    qreal height = 0;
    qreal widest = 0;
    for (const FlowRow &row : rows) {
        height += row.height;
        widest = qMax(widest, row.width);
    }
    // Row spacing goes only between rows: heights 20 and 24 with rowSpacing 8 give 52.
    if (rows.size() > 1)
        height += rowSpacing * qreal(rows.size() - 1);
    return {proposedWidth.value_or(widest), height};
}

FlowLayout::FlowLayout(QWidget *parent, qreal spacing, qreal rowSpacing)
    : QLayout(parent), m_spacing(spacing), m_rowSpacing(rowSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::setHorizontalSpacing(qreal spacing)
{
    m_spacing = spacing;
    invalidate();
}

void FlowLayout::setRowSpacing(qreal spacing)
{
    m_rowSpacing = spacing;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items[index] : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

void FlowLayout::moveItem(int from, int to)
{
    // Out-of-range positions and a move to the same place change nothing and do not invalidate.
    if (from < 0 || from >= m_items.size() || to < 0 || to >= m_items.size() || from == to)
        return;
    m_items.move(from, to);
    invalidate();
}

// Sizes and items come out in the same order, so setGeometry() can use a row's indices in both.
// Empty items, such as hidden widgets, take no place.
QList<QSizeF> FlowLayout::visibleSizes(QList<QLayoutItem *> *items) const
{
    QList<QSizeF> sizes;
    for (QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        sizes.append(QSizeF(item->sizeHint()));
        if (items)
            items->append(item);
    }
    return sizes;
}

int FlowLayout::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    // Margins wider than the width give 0, where every child gets a row of its own.
    const qreal inner = qMax(0, width - m.left() - m.right());
    return qCeil(flowSize(visibleSizes(), inner, m_spacing, m_rowSpacing).height()) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const
{
    const QMargins m = contentsMargins();
    const QSizeF size = flowSize(visibleSizes(), std::nullopt, m_spacing, m_rowSpacing);
    return QSize(qCeil(size.width()), qCeil(size.height())) + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const
{
    // Narrow enough for the widest child, and as low as one row: the height at the width the
    // layout is given comes from heightForWidth(). A height for the narrowest width would hold
    // every page around the chips (a scroll area's content included) at that height.
    const QMargins m = contentsMargins();
    QSizeF largest;
    for (const QSizeF &size : visibleSizes())
        largest = largest.expandedTo(size);
    return QSize(qCeil(largest.width()), qCeil(largest.height())) + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    QList<QLayoutItem *> items;
    const QList<QSizeF> sizes = visibleSizes(&items);
    const bool rightToLeft = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    qreal y = inner.top();
    for (const FlowRow &row : flowRows(sizes, inner.width(), m_spacing)) {
        qreal x = inner.left();
        for (int index : row.indices) {
            const QSizeF size = sizes[index];
            // Each child is centred in its row: a 20-high chip in a 24-high row sits 2 lower. x
            // adds up unrounded and each child is rounded alone, so rounding does not build up
            // along a row.
            QRect geometry(qRound(x), qRound(y + (row.height - size.height()) / 2), qRound(size.width()),
                           qRound(size.height()));
            if (rightToLeft)
                geometry.moveRight(inner.left() + inner.right() - geometry.left());
            items[index]->setGeometry(geometry);
            x += size.width() + m_spacing;
        }
        y += row.height + m_rowSpacing;
    }
}
