// What screen readers and magnifiers are told about a message's text: a static text named by the
// message, its readings in the description, and the text itself with its characters' boxes,
// words and selection, all taken from the layout the view paints.
#pragma once

#include <QAccessibleWidget>

class MessageTextView;

// Registers the accessible interface of message texts with Qt (once; later calls do nothing).
void installMessageTextAccessibility();

class MessageTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit MessageTextAccessible(MessageTextView *view);

    void *interface_cast(QAccessible::InterfaceType type) override;
    [[nodiscard]] QString text(QAccessible::Text type) const override;
    [[nodiscard]] QAccessible::State state() const override;

    // The readings as the description lists them: each word with its reading in brackets.
    [[nodiscard]] static QString readingsDescription(const MessageTextView &view);

    // Text interface. Offsets are UTF-16 offsets of the message text; rectangles and points
    // are in screen coordinates.
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    [[nodiscard]] int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    [[nodiscard]] int cursorPosition() const override;
    void setCursorPosition(int position) override;
    [[nodiscard]] QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;
    [[nodiscard]] int characterCount() const override;
    [[nodiscard]] QRect characterRect(int offset) const override;
    [[nodiscard]] int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    [[nodiscard]] MessageTextView *view() const;
    [[nodiscard]] const QString &messageText() const;
    // A line as the text is broken on the screen (none outside the text: offsets -1).
    QString lineText(int line, int *startOffset, int *endOffset) const;
};
