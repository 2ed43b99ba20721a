// The text of one message: shows its layout (lines with room above for the words' readings) and
// handles the mouse and the keys over it. Pointing at a word asks the word tooltip to show it; a
// settled selection goes to the selection translation. Screen readers read the text, its words,
// boxes and selection through its accessible interface.
//
// The keyboard reaches the same tools: Right and Left (swapped in right-to-left text) move a
// highlight from word to word and show the word's tooltip, whose word, reading and meaning a
// screen reader is told once they stand; the Menu key and Shift+F10 open the context menu at the
// message; Escape takes the highlight away and closes the translation. The message list hands
// these keys to the text of the message it is on.
#pragma once

#include "MessageTextContent.h"
#include "MessageTextLayout.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class Announcer;
class QKeyEvent;
class QMenu;
struct HoverTooltipContent;

class MessageTextView : public QWidget {
    Q_OBJECT
public:
    using Content = MessageTextContent;

    explicit MessageTextView(QWidget *parent = nullptr);
    ~MessageTextView() override;

    // Shows the content. Equal content does nothing; a change of only the id, segments,
    // language, reading or selection colour or the lookup switch keeps the laid-out text.
    void apply(const Content &content);
    [[nodiscard]] const std::optional<Content> &content() const { return m_layout.content(); }

    // The widest the text may be laid out (the size hint and height for width respect it).
    void setMaxWidth(qreal width);
    [[nodiscard]] qreal maxWidth() const { return m_layout.maxWidth(); }

    // The height of every line: the text's own plus, with readings, room for them above.
    [[nodiscard]] qreal lineHeight() const;
    // The size the text takes when laid out at most `width` wide: the glyph extent plus 1
    // (rounded up, never more than width) by the lines' total height.
    [[nodiscard]] QSizeF fittingSize(qreal width) const;

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

    // The word segment whose grapheme (its box grown by 2 px) holds the point (view
    // coordinates), or none: between lines, past a line's end, over a space.
    [[nodiscard]] std::optional<Segment> segmentAt(QPointF point) const;
    // The bounding box of a UTF-16 range in view coordinates, and in global coordinates (none
    // while the view is not visible).
    [[nodiscard]] std::optional<QRectF> rangeRect(WordRange range) const;
    [[nodiscard]] std::optional<QRectF> screenRect(WordRange range) const;

    // Selection, as UTF-16 offsets of the message text.
    [[nodiscard]] WordRange selectedRange() const;
    [[nodiscard]] QString selectedText() const;
    // Selects a range and reports it as a settled selection.
    void select(WordRange range);
    void selectAll();
    // The cursor (the moving end of the selection); setting it empties the selection.
    [[nodiscard]] qsizetype cursorPosition() const { return m_position; }
    void setCursorPosition(qsizetype position);
    // Copies the selection, or the whole message without one, as plain text.
    void copy();
    // Opens the translation panel for the whole message beside it.
    void translateMessage();
    // The context menu ("Copy" or "Copy Message", "Translate Message"); the caller owns it.
    [[nodiscard]] QMenu *makeContextMenu();
    // Opens the context menu from the keyboard: below the highlighted word, else below the
    // message's first line, with its first item chosen. The open menu, while it is open.
    void openContextMenu();
    [[nodiscard]] QMenu *openMenu() const;

    // The word the keyboard is on (a segment's range), if any.
    [[nodiscard]] const std::optional<WordRange> &wordHighlight() const { return m_keyWord; }
    // Moves the highlight to the next (step 1) or previous (-1) word in reading order and shows
    // its tooltip; from no word, to the first or the last. False when there is no word to go
    // to (no words, lookups off, or already at the end).
    bool moveWordHighlight(int step);
    // Takes the highlight away and hides the tooltip it showed.
    void clearWordHighlight();
    // Handles the keys of the word tools (arrows, Menu, Shift+F10, Escape) for this message,
    // whether the text or the list around it has the focus. False when the key is not one.
    bool handleWordKey(QKeyEvent *event);
    // What a screen reader was last told of a word (empty before the first).
    [[nodiscard]] QString spokenWord() const;
    // Scrolls the message list around the text as little as brings the rectangle (view
    // coordinates) into view.
    void revealRect(const QRect &rect);

    // The layout at the view's width: what is painted and hit-tested.
    [[nodiscard]] const MessageTextLayout &textLayout() const;

    // How often the text was built and broken into lines (for tests and benchmarks).
    [[nodiscard]] int buildCount() const { return m_layout.buildCount(); }
    [[nodiscard]] int layoutCount() const { return m_layout.layoutCount(); }
    // The extra space after the grapheme that holds the offset (0 when none).
    [[nodiscard]] qreal kerningAt(qsizetype offset) const;
    // Where the readings are drawn, in view coordinates, in the order of the readings.
    [[nodiscard]] QList<QRectF> readingRects() const;
    // Lays the text out at the view's width now (tests and benchmarks).
    void ensureLaidOut() const;
    // The size the laid-out text takes at the view's width (fittingSize measures without laying
    // the text out where it can; tests compare the two).
    [[nodiscard]] QSizeF laidOutSize() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void hideOwnedTooltip();
    void showWordTooltip();
    void wordSettled(QObject *owner, const HoverTooltipContent &content);
    void reportSelection();
    void setSelectionQuietly(qsizetype anchor, qsizetype position);
    void notifySelection(qsizetype oldAnchor, qsizetype oldPosition);

    // Synced with the view's width whenever it is read (a hidden view's width changes without a
    // resize event).
    mutable MessageTextLayout m_layout;

    qsizetype m_anchor = 0;
    qsizetype m_position = 0;
    bool m_dragging = false;
    std::optional<WordRange> m_keyWord;
    // Tells a screen reader the highlighted word's tooltip (made on the first word).
    Announcer *m_announcer = nullptr;
    QPointer<QMenu> m_menu;
};
