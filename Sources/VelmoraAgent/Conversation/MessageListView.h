// The scrolling list of one conversation: one row per message and, while the contact writes,
// the typing row. Rows are built and measured only near the visible area (unbuilt rows count
// with an estimated height) and kept per id afterwards, so that an update gives existing rows
// their new content instead of rebuilding them; rows a few screens away are released again and
// keep their measured height, so a long scroll back costs no more memory than the screen does.
// A row in use is never released: the message the keyboard is on, one whose text has the focus
// or a selection. A row's first appearance on screen is reported once. The rows sit on a canvas
// the size of the viewport, placed at their offset from the top of the visible area, so that a
// conversation of any length fits in what a widget may measure; rows far from the visible area
// wait above the canvas.
//
// The list is one Tab stop (its viewport takes the focus): Up and Down go to the message before
// and after, Home and End to the first and the last, each scrolled into view and ringed; Page Up
// and Page Down scroll. The word keys of a message (Right, Left, the Menu key, Shift+F10,
// Escape) go to the text of the message the keyboard is on. To assistive technology the viewport is a list named after the
// conversation holding one item per row of the whole conversation in order, released rows
// included, each named with its sender ("You" or the contact's name) and time and described by
// its text, with the message's text view inside while it is built; rows off the screen are not
// showing. The scroll bar beside it tells its value. A reply that arrives while the list is open
// tells so when its row first comes on screen, without taking the keyboard focus.
#pragma once

#include "Models.h"
#include "Timings.h"

#include <QAccessible>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QAbstractScrollArea>
#include <functional>
#include <optional>
#include <utility>

class MessageBubble;
class MessageTextView;
class QPropertyAnimation;
class TypingBubble;

class MessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static inline const QString typingId = QStringLiteral("typing");
    static constexpr int sideInset = 20;
    static constexpr int verticalInset = 16;

    struct Item {
        QString id;                     // the message id, or typingId
        std::optional<ChatMessage> message; // none for the typing row
        QString language;
        bool showsReadings = true;
        int gap = 3;
    };

    explicit MessageListView(Timings timings = {}, QWidget *parent = nullptr);

    // The rows in order. Existing rows keep their widgets; new ones come in at their place,
    // rows that are gone are deleted later.
    void setItems(const QList<Item> &items, const TextSettings &look, bool lookups);
    // After the pending layout, on the next event-loop turn: the last row at the bottom.
    void scrollToEnd(bool animated);

    // The contact's name, which names the contact's rows and the list.
    void setContactName(const QString &name) { m_contactName = name; }
    [[nodiscard]] const QString &contactName() const { return m_contactName; }
    // The accessible name of a row: its sender and, for a message, the time it was written; the
    // typing row's says who is typing. The description is the message's text.
    [[nodiscard]] QString rowName(const QWidget *row) const;
    [[nodiscard]] QString rowName(int index) const;
    [[nodiscard]] QString rowDescription(int index) const;
    // The accessible name of the list: "Conversation with" the contact.
    [[nodiscard]] QString accessibleListName() const;
    // The built rows, in the list's order.
    [[nodiscard]] QList<QWidget *> builtRows() const;
    // The index of a row by its id or by its widget (or a widget inside it), or -1.
    [[nodiscard]] int rowIndex(const QString &id) const { return indexOf(id); }
    [[nodiscard]] int rowIndexOf(const QWidget *widget) const;
    [[nodiscard]] QString rowId(int index) const;
    // Whether any of the row lies in the visible area.
    [[nodiscard]] bool isRowShowing(int index) const;

    // The row the keyboard is on (its id, or empty), and whether it has the focus now.
    [[nodiscard]] const QString &currentId() const { return m_currentId; }
    [[nodiscard]] bool isCurrentFocused(int index) const;
    // Makes a row the current one and, with reveal, scrolls it into view.
    void setCurrentRow(int index, bool reveal = true);
    // Scrolls as little as brings the rectangle (in the coordinates of a widget inside a row)
    // into view.
    void ensureVisible(const QWidget *inside, const QRect &rect);

    // Called once per message row when it first comes on screen.
    void setOnRowShown(std::function<void(const QString &id)> handler) { m_onRowShown = std::move(handler); }

    // The widest a bubble may be: 78 % of the list's width, at most 620.
    [[nodiscard]] qreal bubbleMaxWidth() const;
    static qreal bubbleMaxWidth(qreal listWidth);

    // Tests and benchmarks.
    [[nodiscard]] int builtRowCount() const;
    // Rows a few screens away from the visible area are released when the list lays out.
    static constexpr int keptScreens = 3;
    [[nodiscard]] QWidget *rowWidget(const QString &id) const;
    [[nodiscard]] MessageBubble *bubble(const QString &id) const;
    [[nodiscard]] TypingBubble *typingBubble() const;
    // The text of the message the keyboard is on, while it is built.
    [[nodiscard]] MessageTextView *currentText() const;
    [[nodiscard]] int rowCount() const { return int(m_rows.size()); }
    // A row's rectangle in the whole list, from the list's top (not the visible area's).
    [[nodiscard]] QRect rowRect(const QString &id) const;
    // The whole list's height, and the offset of the visible area's top in it.
    [[nodiscard]] qreal contentHeight() const;
    [[nodiscard]] qreal scrollOffset() const;
    [[nodiscard]] bool isScrollAnimating() const;
    // Every scroll to the end so far: true when it was animated.
    [[nodiscard]] const QList<bool> &scrolls() const { return m_scrolls; }
    // Lays out now what the next turn would.
    void layoutNow();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

public:
    ~MessageListView() override;
    // The accessible item of a row: its widget's while it is built, else one standing for it.
    [[nodiscard]] QAccessibleInterface *rowInterface(int index) const;

private:
    struct Row {
        Item item;
        QWidget *widget = nullptr; // a MessageBubble or the TypingBubble, owned by the canvas
        bool stale = true;         // content not yet given to the widget
        int measuredWidth = -1;
        qreal height = 0;          // without the gap
        qreal measuredHeight = 0;  // the height measured at measuredWidth, kept when released
        bool measuredOnWidget = false; // measured on the widget the row has now
        qreal y = 0;               // top of the gap
        bool shown = false;
        bool isReply = false; // a contact's message that arrived while the list was open
        // What the estimate needs of the text, counted once per text: wide (CJK and beyond)
        // and narrow characters and line breaks.
        qsizetype wideChars = 0;
        qsizetype narrowChars = 0;
        qsizetype breaks = 0;
        int estimatedFor = -1; // the estimate generation the height was estimated in
        mutable QAccessible::Id standIn = 0; // the accessible item of the row while released
    };

    void scheduleLayout();
    void layOut();
    void ensureBuilt(Row &row, int rowWidth);
    [[nodiscard]] qreal estimate(const Row &row, int rowWidth) const;
    static void countText(Row &row);
    void placePositions();
    // Whether a built row is in use: the keyboard's, or its text has the focus or a selection.
    [[nodiscard]] bool isInUse(const Row &row) const;
    static void release(Row &row);
    static void dropStandIn(const Row &row);
    void moveCurrent(int by, bool toEnd);
    void revealRange(int index, qreal from, qreal to, bool wholeRow);
    void tellCurrentFocused();
    // The last row whose top is on screen, or -1.
    [[nodiscard]] int lastRowOnScreen() const;
    void showFocusOn(const QString &id, bool shown);
    void performScroll();
    [[nodiscard]] int indexOf(const QString &id) const;
    // The first row whose bottom lies below y (the row count when there is none).
    [[nodiscard]] int firstRowEndingBelow(qreal y) const;

    Timings m_timings;
    QWidget *m_canvas;
    QList<Row> m_rows;
    QHash<QString, int> m_index;
    TextSettings m_look;
    TextSettings m_drawnLook; // the look kept within what the message views draw, which every measure uses
    bool m_lookups = true;
    int m_estimates = 0;     // generation of the estimates: look, widths
    int m_estimateWidth = -1;
    int m_unit = 1;          // pixels per scroll bar step; more than 1 only past a billion pixels
    qreal m_appliedMaxWidth = -1;
    bool m_layoutPending = false;
    bool m_layingOut = false;
    bool m_drawn = false; // the list has been drawn once
    bool m_scrollPending = false;
    bool m_scrollAnimated = false;
    bool m_atEnd = true; // opens at the end
    // What the user reads, taken before the rows change: the first row on screen and its offset
    // from the top of the visible area.
    std::optional<std::pair<QString, qreal>> m_anchor;
    QString m_currentId;     // the row the keyboard is on
    QString m_ringedId;      // the row drawn with the focus ring
    bool m_tellPending = false;
    bool m_hasItems = false; // items were given once: later contact's messages are replies
    QString m_contactName;
    QPointer<QPropertyAnimation> m_animation;
    QList<bool> m_scrolls;
    std::function<void(const QString &)> m_onRowShown;
};
