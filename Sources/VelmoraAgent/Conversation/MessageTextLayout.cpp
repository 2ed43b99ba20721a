#include "MessageTextLayout.h"

#include "Theme/Fonts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr qreal hitSlop = 2;
// The least room between two readings side by side.
constexpr qreal readingSpacing = 3;

bool containsLineBreak(QStringView text)
{
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'\n' || unit == u'\r' || unit == 0x2028 || unit == 0x2029)
            return true;
    }
    return false;
}

bool isRightToLeftLanguage(const QString &language)
{
    const QString key = languageKey(language);
    return key == QLatin1String("arabic") || key == QLatin1String("hebrew") ||
           key == QLatin1String("persian") || key == QLatin1String("urdu");
}

// The text as the layout sees it: the same UTF-16 units, line breaks turned into line
// separators (a CR before an LF into an invisible break opportunity, so offsets stay one to one).
QString layoutText(const QString &text)
{
    QString mapped = text;
    const qsizetype size = mapped.size();
    QChar *units = mapped.data();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = units[i].unicode();
        if (unit == u'\n')
            units[i] = QChar(0x2028);
        else if (unit == u'\r')
            units[i] = (i + 1 < size && text.at(i + 1) == u'\n') ? QChar(0x200B) : QChar(0x2028);
    }
    return mapped;
}

// Letters that join their neighbours in cursive scripts.
bool joins(QChar c)
{
    const QChar::JoiningType type = c.joiningType();
    return type == QChar::Joining_Dual || type == QChar::Joining_Right || type == QChar::Joining_Left ||
           type == QChar::Joining_Causing;
}

// Fonts, metrics and measured widths of one text size: made once and shared by every message
// drawn at that size, since making fonts and shaping the same words again is most of the cost of
// showing a conversation.
class SizedFont {
public:
    explicit SizedFont(qreal px) : m_font(uiFont(px)), m_metrics(m_font) {}

    const QFont &font() const { return m_font; }
    const QFontMetricsF &metrics() const { return m_metrics; }

    // The advance of a string; conversations repeat their words, so the widths are remembered
    // (starting afresh when there are many).
    qreal width(QStringView text)
    {
        // Most pieces of Chinese and Japanese text are one character: found without making a string.
        if (text.size() == 1 && !text.front().isSurrogate()) {
            const char16_t unit = text.front().unicode();
            const auto found = m_unitWidths.constFind(unit);
            if (found != m_unitWidths.cend())
                return *found;
            const qreal measured = m_metrics.horizontalAdvance(text.toString());
            m_unitWidths.insert(unit, measured);
            return measured;
        }
        return width(text.toString());
    }

    qreal width(const QString &text)
    {
        const auto found = m_widths.constFind(text);
        if (found != m_widths.cend())
            return *found;
        const qreal measured = m_metrics.horizontalAdvance(text);
        if (m_widths.size() >= 16384)
            m_widths.clear();
        m_widths.insert(text, measured);
        return measured;
    }

    // How far a character's glyph reaches past its advance (0 for most).
    qreal overhang(QChar c)
    {
        const auto found = m_overhangs.constFind(c.unicode());
        if (found != m_overhangs.cend())
            return *found;
        const qreal reach = c.isSurrogate() ? 0 : std::max<qreal>(0, -m_metrics.rightBearing(c));
        m_overhangs.insert(c.unicode(), reach);
        return reach;
    }

private:
    QFont m_font;
    QFontMetricsF m_metrics;
    QHash<QString, qreal> m_widths;
    QHash<char16_t, qreal> m_unitWidths;
    QHash<char16_t, qreal> m_overhangs;
};

// Text widths as the layout keeps them: in 64ths of a pixel.
qreal onLayoutGrid(qreal value)
{
    return std::round(value * 64) / 64;
}

SizedFont &sizedFont(qreal px)
{
    // Never destroyed: fonts must not outlive the application's font cache at exit.
    static auto *fonts = new QHash<qreal, SizedFont *>;
    SizedFont *&font = (*fonts)[px];
    if (!font)
        font = new SizedFont(px);
    return *font;
}

qreal lineHeightFor(const TextSettings &look, bool hasReadings)
{
    qreal extra = 0;
    if (hasReadings) {
        const QFontMetricsF &reading = sizedFont(look.readingSize).metrics();
        extra = std::ceil(look.readingGap + reading.ascent() + reading.descent());
    }
    return std::ceil(look.textSize * look.lineSpacing + extra);
}

} // namespace

MessageTextLayout::MessageTextLayout() = default;

MessageTextLayout::Change MessageTextLayout::apply(const Content &content)
{
    if (m_content && *m_content == content)
        return Change::none;
    const bool mustRebuild = !m_content || m_content->text != content.text ||
                             m_content->look != content.look || m_content->readings != content.readings;
    const bool languageChanged = m_content && m_content->language != content.language;
    m_content = content;
    if (mustRebuild) {
        rebuild();
        return Change::reflow;
    }
    if (!languageChanged)
        return Change::redraw;
    // The same text in a language written the other way round: the lines are broken and aligned
    // again in the new direction.
    const bool rightToLeft = isRightToLeftLanguage(content.language) || content.text.isRightToLeft();
    if (rightToLeft != m_rightToLeft) {
        m_rightToLeft = rightToLeft;
        invalidateLines();
        return Change::reflow;
    }
    return Change::redraw;
}

void MessageTextLayout::rebuild()
{
    ++m_buildCount;
    const Content &c = *m_content;
    m_look = drawableLook(c.look);
    m_lineHeight = lineHeightFor(m_look, !c.readings.isEmpty());
    m_rightToLeft = isRightToLeftLanguage(c.language) || c.text.isRightToLeft();

    SizedFont &textFont = sizedFont(m_look.textSize);
    SizedFont &readingFont = sizedFont(m_look.readingSize);

    // The space after a word with a reading: 3 px plus however much the reading is wider than
    // the word, as letter spacing of the grapheme that holds the word's last unit. A cursive
    // letter (Arabic and the like) would lose its joining at the format change, so there the
    // space goes onto the grapheme after the word, or onto an invisible one after the text.
    m_kerning.clear();
    m_kerning.reserve(c.readings.size());
    const qsizetype length = c.text.size();
    QString mapped = layoutText(c.text);
    bool tailAdded = false;
    GraphemeClusters clusters(c.text);
    const auto clusterAround = [&clusters](qsizetype index) {
        const WordRange cluster = clusters.around(index);
        return std::pair{cluster.location, cluster.end()};
    };
    // Each reading with its own width and its word's.
    struct Measured {
        const Reading *reading;
        qreal readingWidth;
        qreal wordWidth;
    };
    QVarLengthArray<Measured, 64> measured;
    for (const Reading &reading : c.readings) {
        if (reading.range.length <= 0 || reading.range.location < 0 || reading.range.end() > length)
            continue;
        measured.append(Measured{&reading, readingFont.width(reading.text),
                                 textFont.width(QStringView(c.text).sliced(reading.range.location, reading.range.length))});
    }
    for (qsizetype i = 0; i < measured.size(); ++i) {
        const Reading &reading = *measured[i].reading;
        const qreal readingWidth = measured[i].readingWidth;
        const qreal wordWidth = measured[i].wordWidth;
        qreal kerning = std::max<qreal>(0, readingWidth - wordWidth) + 3;
        // Half of a reading wider than its word reaches over the word before it: keep the two
        // readings of neighbouring words on one line apart.
        if (i + 1 < measured.size()) {
            const Measured &next = measured[i + 1];
            const qsizetype from = reading.range.end();
            const qsizetype to = next.reading->range.location;
            if (to >= from) {
                const QStringView between = QStringView(c.text).sliced(from, to - from);
                if (!containsLineBreak(between)) {
                    const qreal betweenWidth = between.isEmpty() ? 0 : textFont.width(between);
                    kerning = std::max(kerning, readingSpacing + (readingWidth - wordWidth) / 2 +
                                                    (next.readingWidth - next.wordWidth) / 2 - betweenWidth);
                }
            }
        }
        auto [start, end] = clusterAround(reading.range.end() - 1);
        bool onWord = true;
        if (joins(c.text.at(reading.range.end() - 1))) {
            if (end < length && !joins(c.text.at(end))) {
                std::tie(start, end) = clusterAround(end);
            } else if (end >= length) {
                if (!tailAdded)
                    mapped.append(QChar(0x200B));
                tailAdded = true;
                start = length;
                end = length + 1;
            }
            onWord = start < reading.range.end();
        }
        // A later reading over the same grapheme replaces the earlier one.
        if (!m_kerning.isEmpty() && m_kerning.last().start == start) {
            m_kerning.last() = KernedRange{start, end, kerning, reading.range.end(), onWord};
            continue;
        }
        m_kerning.append(KernedRange{start, end, kerning, reading.range.end(), onWord});
    }
    m_layoutText = mapped;
    invalidateLines();
}

void MessageTextLayout::invalidateLines()
{
    // The layout is given its text when it is first needed: measuring does without it, and most
    // messages of a long conversation are measured and never drawn.
    m_layoutStale = true;
    m_laidOut = false;
    m_layoutWidth = -1;
    m_readingsPlaced = false;
    m_fittingCache.clear();
    m_measureChecked = false;
}

void MessageTextLayout::prepareLayout() const
{
    m_layoutStale = false;
    m_layout.setFont(sizedFont(m_look.textSize).font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(m_rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    m_layout.setTextOption(option);
    m_layout.setCacheEnabled(true);

    // Neighbouring graphemes with the same spacing (most characters of a Chinese text) share one
    // format: every format run is shaped on its own, and that is most of the cost of a layout.
    QList<QTextLayout::FormatRange> formats;
    formats.reserve(m_kerning.size());
    for (const KernedRange &kerned : std::as_const(m_kerning)) {
        if (!formats.isEmpty() && formats.last().start + formats.last().length == kerned.start &&
            formats.last().format.fontLetterSpacing() == kerned.kerning) {
            formats.last().length += int(kerned.end - kerned.start);
            continue;
        }
        QTextLayout::FormatRange range;
        range.start = int(kerned.start);
        range.length = int(kerned.end - kerned.start);
        range.format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        range.format.setFontLetterSpacing(kerned.kerning);
        formats.append(range);
    }
    m_layout.setText(m_layoutText);
    m_layout.setFormats(formats);
}

qreal MessageTextLayout::piecesWidth(const QString &text, qsizetype from, qsizetype to) const
{
    // The layout shapes the text in runs split where the spacing changes: so are the pieces
    // measured here, each grapheme with spacing adding it once.
    SizedFont &font = sizedFont(m_look.textSize);
    auto kerned = std::lower_bound(m_kerning.cbegin(), m_kerning.cend(), from,
                                   [](const KernedRange &range, qsizetype at) { return range.end <= at; });
    qreal total = 0;
    for (qsizetype at = from; at < to;) {
        if (kerned != m_kerning.cend() && kerned->start <= at) {
            const qsizetype end = std::min(kerned->end, to);
            total += font.width(QStringView(text).sliced(at, end - at)) + onLayoutGrid(kerned->kerning);
            at = end;
            ++kerned;
            continue;
        }
        const qsizetype end = kerned != m_kerning.cend() ? std::min(kerned->start, to) : to;
        total += font.width(QStringView(text).sliced(at, end - at));
        at = end;
    }
    return total;
}

void MessageTextLayout::checkMeasurable() const
{
    m_measureChecked = true;
    m_measurable = false;
    // Right-to-left text, tabs, soft hyphens, objects and unusual spaces are measured by laying
    // the text out.
    if (!m_content || m_rightToLeft || m_layoutText.isEmpty())
        return;
    for (const QChar c : m_layoutText) {
        const char16_t unit = c.unicode();
        if (unit == u' ' || unit == 0x2028 || unit == 0x3000 || unit == 0x200B)
            continue;
        if (unit < 0x20 || unit == 0x00AD || unit == 0x2029 || unit == 0xFFFC || c.isSpace())
            return;
    }
    for (qsizetype i = 1; i < m_kerning.size(); ++i) {
        if (m_kerning.at(i).start < m_kerning.at(i - 1).end)
            return;
    }
    m_measurable = true;
}

std::optional<MessageTextLayout::Measure> MessageTextLayout::measure(qreal width) const
{
    if (!m_measureChecked)
        checkMeasurable();
    if (!m_measurable)
        return std::nullopt;
    // Lines filled as the layout fills them: a line takes the next word (up to a space or a
    // line-break opportunity) while it and the spaces before it fit, counting how far its last
    // glyph reaches past its advance; spaces at a line's end hang past it; a line separator ends
    // a line.
    const QString &text = m_layoutText;
    SizedFont &font = sizedFont(m_look.textSize);
    const qreal limit = onLayoutGrid(width);
    const auto isSpace = [](char16_t unit) { return unit == u' ' || unit == 0x3000 || unit == 0x2028; };
    int lines = 0;
    qreal widest = 0;
    qreal line = 0;
    qreal pending = 0;
    qreal reach = 0; // of the line's last glyph
    bool open = false;
    bool endedByBreak = false;
    const auto endLine = [&] {
        widest = std::max(widest, line + reach);
        ++lines;
        line = 0;
        pending = 0;
        reach = 0;
        open = false;
    };
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype from = 0; from < text.size();) {
        qsizetype to = breaks.toNextBoundary();
        if (to <= from || to > text.size())
            to = text.size();
        for (qsizetype at = from; at < to;) {
            qsizetype wordEnd = at;
            while (wordEnd < to && !isSpace(text.at(wordEnd).unicode()))
                ++wordEnd;
            qsizetype spaceEnd = wordEnd;
            bool hardBreak = false;
            while (spaceEnd < to && isSpace(text.at(spaceEnd).unicode())) {
                hardBreak = hardBreak || text.at(spaceEnd).unicode() == 0x2028;
                ++spaceEnd;
            }
            if (wordEnd > at) {
                const qreal word = piecesWidth(text, at, wordEnd);
                const qreal overhang = font.overhang(text.at(wordEnd - 1));
                if (open && line + pending + word + overhang > limit)
                    endLine();
                if (!open && word + overhang > limit)
                    return std::nullopt; // a word wider than the line breaks inside it: left to the layout
                line += pending + word;
                reach = overhang;
                pending = 0;
            }
            open = true;
            pending += hardBreak ? 0 : piecesWidth(text, wordEnd, spaceEnd);
            endedByBreak = hardBreak;
            if (hardBreak)
                endLine();
            at = spaceEnd;
        }
        from = to;
    }
    if (open || endedByBreak) // a text ending in a line break has an empty last line
        endLine();
    return Measure{lines, widest};
}

bool MessageTextLayout::setMaxWidth(qreal width)
{
    if (qFuzzyCompare(width, m_maxWidth))
        return false;
    m_maxWidth = width;
    m_fittingCache.clear();
    return true;
}

void MessageTextLayout::setWidth(qreal width)
{
    if (width == m_width)
        return;
    m_width = width;
    m_readingsPlaced = false; // kept inside the new width
}

qreal MessageTextLayout::lineHeight() const
{
    return m_content ? m_lineHeight : 22;
}

void MessageTextLayout::layOut(qreal width) const
{
    ++m_layoutCount;
    if (m_layoutStale)
        prepareLayout();
    const qreal lh = lineHeight();
    qreal widest = 0;
    int count = 0;
    m_layout.beginLayout();
    for (;;) {
        QTextLine line = m_layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // Glyphs sit at the bottom of their line box; the room above is the readings'.
        line.setPosition(QPointF(0, (count + 1) * lh - line.height()));
        widest = std::max(widest, line.naturalTextWidth());
        ++count;
    }
    m_layout.endLayout();
    m_laidOut = true;
    m_layoutWidth = width;
    m_lineCount = count;
    m_fittingWidth = std::ceil(std::min(width, widest + 1));
    m_readingsPlaced = false;

    // The measure by pieces must agree with the layout; a text where it does not is measured by
    // laying it out from now on, and the view asks for its right size.
    if (!m_measureChecked)
        checkMeasurable();
    if (m_measurable) {
        const std::optional<Measure> measured = measure(width);
        if (measured && (measured->lines != count ||
                         std::abs(std::ceil(std::min(width, measured->widest + 1)) - m_fittingWidth) > 1)) {
            m_measurable = false;
            m_fittingCache.clear();
            if (m_onSizeChanged)
                m_onSizeChanged();
        }
    }
}

bool MessageTextLayout::layoutFits(qreal width) const
{
    if (!m_laidOut)
        return false;
    if (qFuzzyCompare(width, m_layoutWidth))
        return true;
    // Left-aligned lines break alike at any width from the text's own width to the width they
    // were broken at; right-to-left lines are aligned to the exact width.
    return !m_rightToLeft && width >= m_fittingWidth && width <= m_layoutWidth;
}

qreal MessageTextLayout::widthForLayout() const
{
    return std::max<qreal>(1, m_width);
}

void MessageTextLayout::ensureLaidOut() const
{
    if (!m_content)
        return;
    const qreal w = widthForLayout();
    if (!layoutFits(w))
        layOut(w);
}

QSizeF MessageTextLayout::fittingSize(qreal width) const
{
    if (!m_content)
        return {0, 0};
    const qreal w = std::max<qreal>(1, width);
    if (!layoutFits(w)) {
        if (const std::optional<Measure> measured = measure(w))
            return {std::ceil(std::min(w, measured->widest + 1)), std::ceil(measured->lines * lineHeight())};
        layOut(w);
    }
    return {m_fittingWidth, std::ceil(m_lineCount * lineHeight())};
}

QSizeF MessageTextLayout::laidOutSize() const
{
    if (!m_content)
        return {0, 0};
    ensureLaidOut();
    return {m_fittingWidth, std::ceil(m_lineCount * lineHeight())};
}

int MessageTextLayout::heightForWidth(int width) const
{
    if (!m_content)
        return 0;
    const int w = int(std::min<qreal>(width, m_maxWidth));
    auto cached = m_fittingCache.constFind(w);
    if (cached == m_fittingCache.cend())
        cached = m_fittingCache.insert(w, fittingSize(w));
    return int(cached->height());
}

QSize MessageTextLayout::sizeHint() const
{
    if (!m_content)
        return {0, 0};
    const int w = int(m_maxWidth);
    auto cached = m_fittingCache.constFind(w);
    if (cached == m_fittingCache.cend())
        cached = m_fittingCache.insert(w, fittingSize(w));
    return cached->toSize();
}

qreal MessageTextLayout::kerningAt(qsizetype offset) const
{
    for (const KernedRange &range : m_kerning) {
        if (range.start <= offset && offset < range.end)
            return range.kerning;
    }
    return 0;
}

qsizetype MessageTextLayout::nextGrapheme(qsizetype offset) const
{
    const int next = m_layout.nextCursorPosition(int(offset));
    return next > offset ? next : offset + 1;
}

QRectF MessageTextLayout::graphemeBox(const QTextLine &line, qsizetype start, qsizetype end) const
{
    int a = int(start);
    int b = int(end);
    const qreal x0 = line.cursorToX(&a);
    const qreal x1 = line.cursorToX(&b);
    return QRectF(QPointF(std::min(x0, x1), line.y()), QPointF(std::max(x0, x1), line.y() + line.height()));
}

void MessageTextLayout::placeReadings() const
{
    m_placedReadings.clear();
    m_readingsPlaced = true;
    if (!m_content || m_content->readings.isEmpty())
        return;
    SizedFont &readingFont = sizedFont(m_look.readingSize);
    const QFontMetricsF &readingMetrics = readingFont.metrics();
    const QFontMetricsF &textMetrics = sizedFont(m_look.textSize).metrics();
    const qsizetype length = m_content->text.size();
    for (const Reading &reading : m_content->readings) {
        if (reading.range.length <= 0 || reading.range.location < 0 || reading.range.end() > length)
            continue;
        const QTextLine line = m_layout.lineForTextPosition(int(reading.range.location));
        if (!line.isValid())
            continue;
        const qsizetype lineEnd = line.textStart() + line.textLength();
        const qsizetype partEnd = std::min(reading.range.end(), lineEnd);
        int a = int(reading.range.location);
        int b = int(partEnd);
        qreal x0 = line.cursorToX(&a);
        qreal x1 = line.cursorToX(&b);
        // The word's own extent: without the space added after its last grapheme.
        if (partEnd == reading.range.end()) {
            for (const KernedRange &kerned : m_kerning) {
                if (kerned.wordEnd == partEnd && kerned.onWord)
                    x1 += x1 >= x0 ? -kerned.kerning : kerned.kerning;
            }
        }
        const qreal mid = (x0 + x1) / 2;
        const qreal baseline = line.y() + line.ascent();
        const qreal top = baseline - textMetrics.ascent();
        const qreal bottom = top - m_look.readingGap;
        const qreal width = readingFont.width(reading.text);
        m_placedReadings.append(PlacedReading{QPointF(mid - width / 2, bottom - readingMetrics.descent()),
                                              reading.text, width});
    }
    separateReadings();
}

void MessageTextLayout::separateReadings() const
{
    // A reading wider than the room beside its word at the start or end of a line stays inside
    // the view rather than being cut off at its edge; readings moved in from an edge push their
    // neighbours on the same line along, so that no two touch while there is room for them.
    const qreal room = m_width > 0 ? m_width : m_layoutWidth;
    QVarLengthArray<int, 64> order;
    for (int i = 0; i < m_placedReadings.size(); ++i)
        order.append(i);
    std::sort(order.begin(), order.end(), [this](int a, int b) {
        const QPointF &pa = m_placedReadings.at(a).baseline;
        const QPointF &pb = m_placedReadings.at(b).baseline;
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    const auto sameLine = [this](int a, int b) {
        return m_placedReadings.at(a).baseline.y() == m_placedReadings.at(b).baseline.y();
    };
    for (qsizetype k = 0; k < order.size(); ++k) {
        PlacedReading &reading = m_placedReadings[order[k]];
        qreal x = std::min(reading.baseline.x(), room - reading.width);
        x = std::max<qreal>(0, x);
        if (k > 0 && sameLine(order[k - 1], order[k])) {
            const PlacedReading &before = m_placedReadings.at(order[k - 1]);
            x = std::max(x, before.baseline.x() + before.width + readingSpacing);
        }
        reading.baseline.setX(x);
    }
    for (qsizetype k = order.size() - 1; k >= 0; --k) {
        PlacedReading &reading = m_placedReadings[order[k]];
        qreal x = std::min(reading.baseline.x(), room - reading.width);
        if (k + 1 < order.size() && sameLine(order[k], order[k + 1]))
            x = std::min(x, m_placedReadings.at(order[k + 1]).baseline.x() - readingSpacing - reading.width);
        reading.baseline.setX(std::max<qreal>(0, x));
    }
}

QList<QRectF> MessageTextLayout::readingRects() const
{
    QList<QRectF> rects;
    if (!m_content || m_content->readings.isEmpty())
        return rects;
    ensureLaidOut();
    if (!m_readingsPlaced)
        placeReadings();
    const QFontMetricsF &metrics = sizedFont(m_look.readingSize).metrics();
    for (const PlacedReading &reading : std::as_const(m_placedReadings))
        rects.append(QRectF(reading.baseline.x(), reading.baseline.y() - metrics.ascent(), reading.width,
                            metrics.ascent() + metrics.descent()));
    return rects;
}
qsizetype MessageTextLayout::graphemeAt(QPointF point, qreal slop) const
{
    if (!m_content || m_content->text.isEmpty())
        return -1;
    ensureLaidOut();
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() - slop || point.y() > line.y() + line.height() + slop)
            continue;
        const qsizetype lineStart = line.textStart();
        const qsizetype lineEnd = lineStart + line.textLength();
        if (lineEnd <= lineStart)
            continue;
        qsizetype nearest = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        nearest = std::clamp(nearest, lineStart, lineEnd);
        // The grapheme under the point, or the one before it when the point is past the line's end.
        qsizetype candidates[2] = {nearest, -1};
        if (nearest >= lineEnd)
            candidates[0] = m_layout.previousCursorPosition(int(lineEnd));
        else if (nearest > lineStart)
            candidates[1] = m_layout.previousCursorPosition(int(nearest));
        for (const qsizetype start : candidates) {
            if (start < lineStart || start >= lineEnd)
                continue;
            const qsizetype end = std::min(nextGrapheme(start), lineEnd);
            const QRectF box = graphemeBox(line, start, end).adjusted(-slop, -slop, slop, slop);
            if (box.contains(point))
                return start;
        }
        return -1;
    }
    return -1;
}

std::optional<Segment> MessageTextLayout::segmentAt(QPointF point) const
{
    const qsizetype at = graphemeAt(point, hitSlop);
    if (at < 0)
        return std::nullopt;
    return Segments::at(m_content->segments, at);
}

qsizetype MessageTextLayout::offsetAt(QPointF point) const
{
    return graphemeAt(point, 0);
}

QRectF MessageTextLayout::characterBox(qsizetype offset) const
{
    if (!m_content || offset < 0 || offset >= m_content->text.size())
        return {};
    ensureLaidOut();
    const QTextLine line = m_layout.lineForTextPosition(int(offset));
    if (!line.isValid())
        return {};
    const int start = m_layout.previousCursorPosition(int(offset) + 1);
    const qsizetype lineEnd = line.textStart() + line.textLength();
    return graphemeBox(line, start, std::min(nextGrapheme(start), std::max<qsizetype>(lineEnd, start + 1)));
}

WordRange MessageTextLayout::wordAt(qsizetype offset) const
{
    if (!m_content || m_content->text.isEmpty())
        return {0, 0};
    const QString &text = m_content->text;
    const qsizetype at = std::clamp<qsizetype>(offset, 0, text.size() - 1);
    if (const std::optional<Segment> segment = Segments::at(m_content->segments, at))
        return segment->range();
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at);
    qsizetype start = words.isAtBoundary() ? at : words.toPreviousBoundary();
    words.setPosition(at);
    qsizetype end = words.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0 || end <= start)
        end = std::min<qsizetype>(start + 1, text.size());
    return WordRange{start, end - start};
}

int MessageTextLayout::lineCount() const
{
    if (!m_content)
        return 0;
    ensureLaidOut();
    return m_layout.lineCount();
}

std::optional<WordRange> MessageTextLayout::lineRange(int line) const
{
    if (!m_content || line < 0)
        return std::nullopt;
    ensureLaidOut();
    if (line >= m_layout.lineCount())
        return std::nullopt;
    const qsizetype start = m_layout.lineAt(line).textStart();
    const qsizetype end =
        line + 1 < m_layout.lineCount() ? qsizetype(m_layout.lineAt(line + 1).textStart()) : m_content->text.size();
    return WordRange{start, std::max<qsizetype>(0, end - start)};
}

int MessageTextLayout::lineAt(qsizetype offset) const
{
    if (!m_content || offset < 0 || offset > m_content->text.size())
        return -1;
    ensureLaidOut();
    const int count = m_layout.lineCount();
    if (count == 0)
        return -1;
    if (offset == m_content->text.size())
        return count - 1;
    const QTextLine line = m_layout.lineForTextPosition(int(offset));
    return line.isValid() ? line.lineNumber() : -1;
}

void MessageTextLayout::draw(QPainter &painter, WordRange selected) const
{
    if (!m_content)
        return;
    ensureLaidOut();
    painter.setPen(m_content->textColor);
    QList<QTextLayout::FormatRange> selections;
    if (selected.length > 0) {
        QTextLayout::FormatRange range;
        range.start = int(selected.location);
        range.length = int(selected.length);
        range.format.setBackground(m_content->selectionColor);
        range.format.setForeground(m_content->textColor);
        selections.append(range);
    }
    m_layout.draw(&painter, QPointF(0, 0), selections);

    if (m_content->readings.isEmpty())
        return;
    if (!m_readingsPlaced)
        placeReadings();
    painter.setFont(sizedFont(m_look.readingSize).font());
    painter.setPen(m_content->readingColor);
    for (const PlacedReading &reading : std::as_const(m_placedReadings))
        painter.drawText(reading.baseline, reading.text);
}

std::optional<QRectF> MessageTextLayout::rangeRect(WordRange range) const
{
    if (!m_content || range.length <= 0)
        return std::nullopt;
    ensureLaidOut();
    const qsizetype end = std::min<qsizetype>(range.end(), m_content->text.size());
    QRectF united;
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        const qsizetype lineStart = line.textStart();
        const qsizetype lineEnd = lineStart + line.textLength();
        const qsizetype from = std::max(range.location, lineStart);
        const qsizetype to = std::min(end, lineEnd);
        if (from >= to)
            continue;
        qreal left = std::numeric_limits<qreal>::max();
        qreal right = std::numeric_limits<qreal>::lowest();
        for (qsizetype at = from; at < to;) {
            const qsizetype next = std::min(nextGrapheme(at), to);
            const QRectF box = graphemeBox(line, at, next);
            left = std::min(left, box.left());
            right = std::max(right, box.right());
            at = next;
        }
        united = united.united(QRectF(QPointF(left, line.y()), QPointF(right, line.y() + line.height())));
    }
    if (united.isNull())
        return std::nullopt;
    return united;
}

qsizetype MessageTextLayout::cursorAt(QPointF point) const
{
    ensureLaidOut();
    const int count = m_layout.lineCount();
    if (count == 0)
        return 0;
    const qreal lh = lineHeight();
    const int index = std::clamp(int(std::floor(point.y() / lh)), 0, count - 1);
    if (point.y() < 0)
        return m_layout.lineAt(0).textStart();
    const QTextLine line = m_layout.lineAt(index);
    if (point.y() >= count * lh)
        return line.textStart() + line.textLength();
    return line.xToCursor(point.x(), QTextLine::CursorBetweenCharacters);
}

