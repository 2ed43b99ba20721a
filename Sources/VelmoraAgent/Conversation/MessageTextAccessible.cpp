/*
 * Gives assistive technology a read-only, selectable static text for each MessageTextView, made by
 * a factory that Qt asks for objects of that class. The name and description come from the view's
 * content: the message text and its readings. Offsets, lines, words, character boxes and hit tests
 * all go through the view's text layout, so they match what the view paints. Selection and cursor
 * requests go back to the view, which holds at most one selection. Qt uses the factory only after
 * installMessageTextAccessibility has run.
 */
#include "MessageTextAccessible.h"

#include "MessageTextView.h"

#include <algorithm>

namespace {

// Only a widget whose class name is exactly MessageTextView gets this interface; nullptr lets Qt
// try its other factories or its default.
QAccessibleInterface *messageTextFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("MessageTextView") && object && object->isWidgetType())
        return new MessageTextAccessible(static_cast<MessageTextView *>(object));
    return nullptr;
}

// A word range as the text interface gives it: the text, its start and its end.
QString wordText(const QString &text, WordRange word, int *startOffset, int *endOffset)
{
    *startOffset = int(word.location);
    *endOffset = int(word.end());
    // Offsets are UTF-16 positions and the end is location plus length: a word at 4 of length 3
    // gives 4 and 7, and text.mid(4, 3).
    return text.mid(word.location, word.length);
}

} // namespace

void installMessageTextAccessibility()
{
    // The initializer of a function-local static runs only once, so the factory is registered a
    // single time however often this is called.
    static const bool installed = [] {
        QAccessible::installFactory(messageTextFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

MessageTextAccessible::MessageTextAccessible(MessageTextView *view)
    : QAccessibleWidget(view, QAccessible::StaticText)
{
}

MessageTextView *MessageTextAccessible::view() const
{
    return static_cast<MessageTextView *>(widget());
}

const QString &MessageTextAccessible::messageText() const
{
    // With no content the name is this empty string, kept static so that a reference can be
    // returned.
    static const QString none;
    const std::optional<MessageTextContent> &content = view()->content();
    return content ? content->text : none;
}

// Only the text interface is added here; every other interface type is answered by
// QAccessibleWidget.
void *MessageTextAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString MessageTextAccessible::readingsDescription(const MessageTextView &view)
{
    const std::optional<MessageTextContent> &content = view.content();
    if (!content)
        return {};
    QStringList parts;
    parts.reserve(content->readings.size());
    // Each reading's range is cut from the text and followed by the reading in brackets; for text
    // "ab c" with reading "x" on 0..2 the part is "ab (x)". Parts are joined with ", ", and the
    // result is empty without content or readings.
    for (const Reading &reading : content->readings) {
        const QString word = content->text.mid(reading.range.location, reading.range.length);
        parts.append(word + QStringLiteral(" (") + reading.text + QLatin1Char(')'));
    }
    return parts.join(QStringLiteral(", "));
}

QString MessageTextAccessible::text(QAccessible::Text type) const
{
    switch (type) {
    case QAccessible::Name:
        return messageText();
    case QAccessible::Description:
        return readingsDescription(*view());
    default:
        return QAccessibleWidget::text(type);
    }
}

QAccessible::State MessageTextAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.selectableText = true;
    // multiLine holds only when there is content and the layout broke it into more than one line.
    state.multiLine = view()->content() && view()->textLayout().lineCount() > 1;
    return state;
}

QString MessageTextAccessible::lineText(int line, int *startOffset, int *endOffset) const
{
    // With no such line, both offsets are -1. This is also how textBeforeOffset and
    // textAfterOffset report that there is no line before the first or after the last.
    const std::optional<WordRange> range = view()->textLayout().lineRange(line);
    if (!range) {
        *startOffset = *endOffset = -1;
        return {};
    }
    *startOffset = int(range->location);
    *endOffset = int(range->end());
    return messageText().mid(range->location, range->length);
}

void MessageTextAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
    // Only selection 0 exists, and only while its length is positive; any other case leaves both
    // offsets at 0.
    const WordRange range = view()->selectedRange();
    if (selectionIndex != 0 || range.length <= 0)
        return;
    *startOffset = int(range.location);
    *endOffset = int(range.end());
}

int MessageTextAccessible::selectionCount() const
{
    return view()->selectedRange().length > 0 ? 1 : 0;
}

void MessageTextAccessible::addSelection(int startOffset, int endOffset)
{
    // The text has one selection: a new one replaces it.
    setSelection(0, startOffset, endOffset);
}

void MessageTextAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        view()->setCursorPosition(view()->cursorPosition());
}

void MessageTextAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    // An end of -1 stands for the end of the text.
    const int size = characterCount();
    // With 10 characters: (7, -1) selects 7..10, (8, 2) is swapped to select 2..8, and (-5, 20) is
    // clamped to 0..10.
    const int last = endOffset < 0 ? size : endOffset;
    const qsizetype start = std::clamp(std::min(startOffset, last), 0, size);
    const qsizetype end = std::clamp(std::max(startOffset, last), 0, size);
    view()->select(WordRange{start, end - start});
}

int MessageTextAccessible::cursorPosition() const
{
    return int(view()->cursorPosition());
}

void MessageTextAccessible::setCursorPosition(int position)
{
    view()->setCursorPosition(position);
}

QString MessageTextAccessible::text(int startOffset, int endOffset) const
{
    const QString &text = messageText();
    // The end is never below the start, so a reversed range gives empty text instead of a negative
    // length: with 5 characters, (3, 1) gives start 3 and end 3.
    const qsizetype start = std::clamp<qsizetype>(startOffset, 0, text.size());
    // -1 stands for the end of the text.
    const qsizetype end = endOffset < 0 ? text.size() : std::clamp<qsizetype>(endOffset, start, text.size());
    return text.mid(start, end - start);
}

QString MessageTextAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    const QString &text = messageText();
    // Line boundaries follow the view's own line breaks, not Qt's default line search.
    if (boundaryType == QAccessible::LineBoundary)
        return lineText(view()->textLayout().lineAt(offset), startOffset, endOffset);
    // Other boundary types, and offsets outside the text, fall back to Qt's default, which works
    // from text(start, end) and characterCount.
    if (boundaryType != QAccessible::WordBoundary || offset < 0 || offset >= text.size())
        return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
    // The words the view selects on a double click and looks up under the pointer.
    return wordText(text, view()->textLayout().wordAt(offset), startOffset, endOffset);
}

QString MessageTextAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                                int *startOffset, int *endOffset) const
{
    const QString &text = messageText();
    if (boundaryType == QAccessible::LineBoundary) {
        const int line = view()->textLayout().lineAt(offset);
        return lineText(line < 0 ? -1 : line - 1, startOffset, endOffset);
    }
    if (boundaryType != QAccessible::WordBoundary || offset <= 0 || offset > text.size())
        return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset, endOffset);
    const MessageTextLayout &layout = view()->textLayout();
    // An offset equal to the size is just past the end, where no word lies. An empty range there
    // makes the last word the one before.
    const WordRange current = offset < text.size() ? layout.wordAt(offset) : WordRange{offset, 0};
    // When the current word starts the text, there is nothing before it.
    if (current.location <= 0) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return wordText(text, layout.wordAt(current.location - 1), startOffset, endOffset);
}

QString MessageTextAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                               int *startOffset, int *endOffset) const
{
    const QString &text = messageText();
    if (boundaryType == QAccessible::LineBoundary) {
        const int line = view()->textLayout().lineAt(offset);
        return lineText(line < 0 ? -1 : line + 1, startOffset, endOffset);
    }
    if (boundaryType != QAccessible::WordBoundary || offset < 0 || offset >= text.size())
        return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset, endOffset);
    const MessageTextLayout &layout = view()->textLayout();
    const WordRange current = layout.wordAt(offset);
    // When the current word reaches the end of the text there is no next word: with 10 characters
    // and a word at 6..10, both offsets are -1.
    if (current.end() >= text.size()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    // current.end() is the first offset after the current word, so wordAt there gives the word
    // that follows.
    return wordText(text, layout.wordAt(current.end()), startOffset, endOffset);
}

int MessageTextAccessible::characterCount() const
{
    return int(messageText().size());
}

QRect MessageTextAccessible::characterRect(int offset) const
{
    const QRectF box = view()->textLayout().characterBox(offset);
    if (box.isEmpty())
        return {};
    // The box is in view coordinates. Shifting it by the view's top-left on the screen gives
    // screen coordinates, and toAlignedRect rounds outward to whole pixels.
    return box.translated(QPointF(view()->mapToGlobal(QPoint(0, 0)))).toAlignedRect();
}

int MessageTextAccessible::offsetAtPoint(const QPoint &point) const
{
    // The screen point is mapped into the view before the layout's hit test.
    return int(view()->textLayout().offsetAt(QPointF(view()->mapFromGlobal(point))));
}

void MessageTextAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    const int size = characterCount();
    const int start = std::clamp(startIndex, 0, size);
    const int end = endIndex < 0 ? size : std::clamp(endIndex, start, size);
    // An empty range is widened to one character so that rangeRect still has a box: start 4 and
    // end 4 become {4, 1}. Without a box nothing scrolls.
    const std::optional<QRectF> box = view()->rangeRect(WordRange{start, std::max(1, end - start)});
    if (box)
        view()->revealRect(box->toAlignedRect());
}

QString MessageTextAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // One run without attributes of its own: the whole text.
    Q_UNUSED(offset);
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}
