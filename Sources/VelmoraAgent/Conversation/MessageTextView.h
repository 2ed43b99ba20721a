// The text of one message: one text layout with a fixed line height that leaves room above every
// line for the words' readings, its own hit testing and mouse selection. Pointing at a word asks
// the word tooltip to show it; a settled selection goes to the selection translation.
#pragma once

#include "MessageTextContent.h"

#include <QTextLayout>
#include <QWidget>

#include <optional>

class QMenu;

class MessageTextView : public QWidget {
    Q_OBJECT
public:
    using Content = MessageTextContent;

    explicit MessageTextView(QWidget *parent = nullptr);
    ~MessageTextView() override;

    // Shows the content. Equal content does nothing; a change of only the id, segments,
    // language, reading or selection colour or the lookup switch keeps the laid-out text.
    void apply(const Content &content);
    [[nodiscard]] const std::optional<Content> &content() const { return m_content; }

    // The widest the text may be laid out (the size hint and height for width respect it).
    void setMaxWidth(qreal width);
    [[nodiscard]] qreal maxWidth() const { return m_maxWidth; }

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
    // Copies the selection, or the whole message without one, as plain text.
    void copy();
    // Opens the translation panel for the whole message beside it.
    void translateMessage();
    // The context menu ("Copy" or "Copy Message", "Translate Message"); the caller owns it.
    [[nodiscard]] QMenu *makeContextMenu();

    // How often the text was built and broken into lines (for tests and benchmarks).
    [[nodiscard]] int buildCount() const { return m_buildCount; }
    [[nodiscard]] int layoutCount() const { return m_layoutCount; }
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
    struct KernedRange {
        qsizetype start;   // the grapheme carrying the space
        qsizetype end;
        qreal kerning;
        qsizetype wordEnd; // the end of the reading's range
        bool onWord;       // carried by the word's own last grapheme
    };
    struct PlacedReading {
        QPointF baseline;
        QString text;
        qreal width;
    };

    struct Measure {
        int lines;
        qreal widest;
    };

    void rebuild();
    void prepareLayout() const;
    void checkMeasurable() const;
    [[nodiscard]] qreal piecesWidth(const QString &text, qsizetype from, qsizetype to) const;
    [[nodiscard]] std::optional<Measure> measure(qreal width) const;
    void layOut(qreal width) const;
    void placeReadings() const;
    void separateReadings() const;
    [[nodiscard]] qreal widthForLayout() const;
    [[nodiscard]] bool layoutFits(qreal width) const;
    [[nodiscard]] qsizetype cursorAt(QPointF point) const;
    [[nodiscard]] QRectF graphemeBox(const QTextLine &line, qsizetype start, qsizetype end) const;
    [[nodiscard]] qsizetype nextGrapheme(qsizetype offset) const;
    void hideOwnedTooltip();
    void reportSelection();
    void setSelectionQuietly(qsizetype anchor, qsizetype position);

    std::optional<Content> m_content;
    TextSettings m_look;
    qreal m_maxWidth = 400;
    bool m_rightToLeft = false;
    QList<KernedRange> m_kerning;

    QString m_layoutText; // the text as laid out: line breaks as line separators
    mutable QTextLayout m_layout;
    mutable bool m_layoutStale = true;
    mutable bool m_laidOut = false;
    mutable qreal m_layoutWidth = -1;
    mutable qreal m_fittingWidth = 0;
    mutable int m_lineCount = 0;
    mutable bool m_readingsPlaced = false;
    mutable QList<PlacedReading> m_placedReadings;
    mutable QHash<int, QSizeF> m_fittingCache;
    // Measuring by the widths of the text's pieces (remembered per string) rather than shaping
    // the whole text: off for texts it cannot measure exactly, and for a text whose layout broke
    // its lines otherwise.
    mutable bool m_measureChecked = false;
    mutable bool m_measurable = false;
    qreal m_lineHeight = 22;

    qsizetype m_anchor = 0;
    qsizetype m_position = 0;
    bool m_dragging = false;

    int m_buildCount = 0;
    mutable int m_layoutCount = 0;
};
