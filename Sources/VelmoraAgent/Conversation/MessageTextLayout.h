// The layout of one message's text, without a widget: the text broken into lines of a fixed
// height that leaves room above every line for the words' readings, the space after words with
// readings, where the readings sit, the boxes of characters and ranges, and what lies under a
// point. The message view paints and hit-tests with it, and its accessible interface reads the
// same boxes and words from it.
#pragma once

#include "MessageTextContent.h"

#include <QHash>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QTextLayout>

#include <functional>
#include <optional>

class QPainter;

class MessageTextLayout {
public:
    using Content = MessageTextContent;

    // What taking new content changed.
    enum class Change {
        none,    // the content was equal
        redraw,  // only colours, segments, the language or the lookup switch: the lines stand
        reflow,  // the lines must be broken again (the size may change)
    };

    MessageTextLayout();
    MessageTextLayout(const MessageTextLayout &) = delete;
    MessageTextLayout &operator=(const MessageTextLayout &) = delete;

    // Takes the content. The text is rebuilt only when the text, the look or the readings
    // changed; the direction follows the language and the text on every change.
    Change apply(const Content &content);
    [[nodiscard]] const std::optional<Content> &content() const { return m_content; }
    [[nodiscard]] bool isRightToLeft() const { return m_rightToLeft; }

    // Called when the size the text needs may have changed without new content (a text found to
    // measure otherwise than its layout).
    void setOnSizeChanged(std::function<void()> onSizeChanged) { m_onSizeChanged = std::move(onSizeChanged); }

    // The widest the text may be laid out; true when it changed.
    bool setMaxWidth(qreal width);
    [[nodiscard]] qreal maxWidth() const { return m_maxWidth; }
    // The width of the area the text is shown in: lines are broken at it and readings kept inside
    // it (0 while the area has no size yet).
    void setWidth(qreal width);
    [[nodiscard]] qreal width() const { return m_width; }

    // The height of every line: the text's own plus, with readings, room for them above.
    [[nodiscard]] qreal lineHeight() const;
    // The size the text takes when laid out at most `width` wide: the glyph extent plus 1
    // (rounded up, never more than width) by the lines' total height.
    [[nodiscard]] QSizeF fittingSize(qreal width) const;
    // Heights for widths and the preferred size (at the widest), remembered per width.
    [[nodiscard]] int heightForWidth(int width) const;
    [[nodiscard]] QSize sizeHint() const;

    // Lays the text out at the area's width now.
    void ensureLaidOut() const;
    // The size the laid-out text takes at the area's width.
    [[nodiscard]] QSizeF laidOutSize() const;
    [[nodiscard]] int lineCount() const;
    // The UTF-16 range of the line that holds the offset, as the lines are broken at the area's
    // width (its trailing space and line break included); the end of the text is on the last line.
    // Lines are numbered from 0; none outside the text.
    [[nodiscard]] std::optional<WordRange> lineRange(int line) const;
    [[nodiscard]] int lineAt(qsizetype offset) const;

    // The word segment whose grapheme (its box grown by 2 px) holds the point, or none: between
    // lines, past a line's end, over a space.
    [[nodiscard]] std::optional<Segment> segmentAt(QPointF point) const;
    // The cursor position (between characters) nearest to the point: selection by the mouse.
    [[nodiscard]] qsizetype cursorAt(QPointF point) const;
    // The offset of the character whose box holds the point, or -1.
    [[nodiscard]] qsizetype offsetAt(QPointF point) const;
    // The box of the grapheme that holds the offset, on its line (empty when the offset is
    // outside the text).
    [[nodiscard]] QRectF characterBox(qsizetype offset) const;
    // The bounding box of a UTF-16 range, all its lines together.
    [[nodiscard]] std::optional<QRectF> rangeRect(WordRange range) const;
    // The word that holds the offset: its segment, else the span between word boundaries.
    [[nodiscard]] WordRange wordAt(qsizetype offset) const;

    // The extra space after the grapheme that holds the offset (0 when none).
    [[nodiscard]] qreal kerningAt(qsizetype offset) const;
    // Where the readings are drawn, in the order of the readings.
    [[nodiscard]] QList<QRectF> readingRects() const;

    // Draws the text with the selected range highlighted, then the readings, at the origin.
    void draw(QPainter &painter, WordRange selected) const;

    // How often the text was built and broken into lines (for tests and benchmarks).
    [[nodiscard]] int buildCount() const { return m_buildCount; }
    [[nodiscard]] int layoutCount() const { return m_layoutCount; }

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
    void invalidateLines();
    void prepareLayout() const;
    void checkMeasurable() const;
    [[nodiscard]] qreal piecesWidth(const QString &text, qsizetype from, qsizetype to) const;
    [[nodiscard]] std::optional<Measure> measure(qreal width) const;
    void layOut(qreal width) const;
    void placeReadings() const;
    void separateReadings() const;
    [[nodiscard]] qreal widthForLayout() const;
    [[nodiscard]] bool layoutFits(qreal width) const;
    [[nodiscard]] QRectF graphemeBox(const QTextLine &line, qsizetype start, qsizetype end) const;
    [[nodiscard]] qsizetype nextGrapheme(qsizetype offset) const;
    // The start of the grapheme whose box, grown by slop, holds the point, or -1.
    [[nodiscard]] qsizetype graphemeAt(QPointF point, qreal slop) const;

    std::optional<Content> m_content;
    TextSettings m_look;
    qreal m_maxWidth = 400;
    qreal m_width = 0;
    bool m_rightToLeft = false;
    QList<KernedRange> m_kerning;
    std::function<void()> m_onSizeChanged;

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

    int m_buildCount = 0;
    mutable int m_layoutCount = 0;
};
