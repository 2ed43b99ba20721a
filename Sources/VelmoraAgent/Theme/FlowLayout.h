// Places its children in rows from left to right like words in a paragraph, each at its ideal
// size (sizeHint), starting a new row when the next child would not fit. A row is as tall as
// its tallest child, whose neighbours are centred vertically in it; rows are left-aligned. It
// reports a height for every width, so chips wrap inside scroll areas and dialogs; its minimum
// size is the widest child by one row.
#pragma once

#include <QLayout>
#include <QList>
#include <QSizeF>
#include <QWidget>
#include <limits>
#include <optional>

struct FlowRow {
    QList<int> indices; // positions of the row's children in the list given to flowRows()
    qreal width = 0;    // their widths plus the spacing between them
    qreal height = 0;   // the tallest of them
};

// Builds the rows for the available width (infinity: everything in one row). A row takes the
// next child while its width + spacing + the child's width is at most width; a child that is
// first in its row always stays, so a child wider than width gets a row of its own.
QList<FlowRow> flowRows(const QList<QSizeF> &sizes, qreal width, qreal spacing);

// The size the layout asks for: the proposed width (or the widest row when none is proposed)
// by the rows' heights plus rowSpacing between them.
QSizeF flowSize(const QList<QSizeF> &sizes, std::optional<qreal> proposedWidth, qreal spacing, qreal rowSpacing);

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget *parent = nullptr, qreal spacing = 8, qreal rowSpacing = 8);
    ~FlowLayout() override;

    qreal horizontalSpacing() const { return m_spacing; }
    qreal rowSpacing() const { return m_rowSpacing; }
    void setHorizontalSpacing(qreal spacing);
    void setRowSpacing(qreal spacing);

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    // Moves the item at from to position to (the order of the chips).
    void moveItem(int from, int to);

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    QList<QSizeF> visibleSizes(QList<QLayoutItem *> *items = nullptr) const;

    QList<QLayoutItem *> m_items;
    qreal m_spacing;
    qreal m_rowSpacing;
};

// Puts the widgets for `keys` into the layout in the keys' order: the widget of a key that
// stays is kept (found among `current` with keyOf), a new key gets make(key), and the widgets
// of keys that left are removed with deleteLater(). Returns the widgets in the keys' order.
template <typename W, typename Key, typename KeyOf, typename Make>
QList<W *> reconcileWidgets(FlowLayout *layout, QList<W *> current, const QList<Key> &keys, KeyOf keyOf, Make make)
{
    QList<W *> widgets;
    for (const Key &key : keys) {
        W *widget = nullptr;
        for (qsizetype i = 0; i < current.size(); ++i) {
            if (keyOf(current[i]) == key) {
                widget = current.takeAt(i);
                break;
            }
        }
        if (!widget) {
            widget = make(key);
            layout->addWidget(widget);
        }
        widgets.append(widget);
    }
    for (W *widget : current) {
        layout->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    }
    for (int i = 0; i < widgets.size(); ++i)
        layout->moveItem(layout->indexOf(widgets[i]), i);
    return widgets;
}
