/*
 * A plain-text editor that sizes itself to its wrapped text and turns Return into a submit signal.
 * Every text change, whether typed or set, reruns updateHeight. updateHeight asks fittingHeight to
 * lay out each block at the viewport width and fixes the field's height to between one and five
 * lines. Only user edits emit edited, because setText raises m_settingText around its own change.
 * keyPressEvent splits Return three ways: it commits an input-method composition, inserts a
 * newline with Shift or Alt, or emits submitted. Pasted text and text() both map line and
 * paragraph separators to newlines.
 */
#include "Conversation/ComposerTextView.h"

#include "Theme/Fonts.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <cmath>

ComposerTextView::ComposerTextView(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 0, 0, 0);
    document()->setDocumentMargin(0);
    // The field grows in height instead of scrolling. Past five lines it follows the caret through
    // ensureCursorVisible.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTabChangesFocus(true);
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(uiFont(m_fontSize));
    // textChanged also fires for setPlainText, so m_settingText is what keeps programmatic changes
    // from emitting edited.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        updateHeight();
        if (!m_settingText)
            emit edited(text());
    });
    // Sizes the still-empty field to one line before any text change arrives.
    updateHeight();
}

QString ComposerTextView::text() const
{
    // toPlainText() turns no-break spaces into plain ones; the raw text keeps them.
    QString raw = document()->toRawText();
    raw.replace(QChar(0x2028), QLatin1Char('\n'));
    raw.replace(QChar(0x2029), QLatin1Char('\n'));
    return raw;
}

void ComposerTextView::setText(const QString &text)
{
    // The comparison goes through text(), with separators already mapped, so an owner echoing back
    // the same text leaves the caret and undo history untouched.
    if (this->text() == text)
        return;
    m_settingText = true;
    setPlainText(text);
    moveCursor(QTextCursor::End);
    m_settingText = false;
}

void ComposerTextView::setFontSize(qreal px)
{
    if (qFuzzyCompare(px, m_fontSize))
        return;
    m_fontSize = px;
    setFont(uiFont(px));
    updateHeight();
}

void ComposerTextView::setFocusToken(int token)
{
    // A repeated token is ignored. m_focusRequests counts only the tokens that were accepted.
    if (token == m_focusToken)
        return;
    m_focusToken = token;
    ++m_focusRequests;
    // The QPointer turns the deferred call into a no-op if the field has been destroyed. Focus is
    // taken only if the field is visible in a window at that moment.
    QTimer::singleShot(0, this, [field = QPointer<ComposerTextView>(this)] {
        if (field && field->window() && field->isVisible())
            field->setFocus(Qt::OtherFocusReason);
    });
}

int ComposerTextView::lineHeight() const
{
    return int(std::ceil(QFontMetricsF(font()).lineSpacing()));
}

int ComposerTextView::fittingHeight() const
{
    const int line = lineHeight();
    // The width falls back to 300 while the viewport has no width yet, and it is never below 40.
    // For example, a 25-pixel viewport is laid out at 40.
    const qreal width = std::max(40, viewport()->width() > 0 ? viewport()->width() : 300);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    int lines = 0;
    // Counting stops once six lines are reached, since the result is capped at five lines anyway.
    for (QTextBlock block = document()->begin(); block.isValid() && lines < 6; block = block.next()) {
        QTextLayout layout(block.text(), font());
        layout.setTextOption(option);
        layout.beginLayout();
        int blockLines = 0;
        for (QTextLine textLine = layout.createLine(); textLine.isValid(); textLine = layout.createLine()) {
            textLine.setLineWidth(width);
            ++blockLines;
        }
        layout.endLayout();
        // An empty block still counts as one line.
        lines += std::max(1, blockLines);
    }
    // Example with a line height of 20 and blocks wrapping to 2, 1 and 4 lines: the count reaches
    // 7, so the height is min(100, 140) = 100. An empty document yields max(20, 20) = 20.
    return std::min(5 * line, std::max(lines * line, line));
}

void ComposerTextView::updateHeight()
{
    const int height = fittingHeight();
    // The minimum-height check also catches a field whose current height happens to match but
    // whose fixed height is not yet set, such as at construction.
    if (height != this->height() || minimumHeight() != height)
        setFixedHeight(height);
    // Keep the caret's line in view once the text is taller than the field.
    ensureCursorVisible();
}

void ComposerTextView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // A new width can rewrap lines, so the height is recomputed after the base class has handled
    // the resize.
    const int height = fittingHeight();
    if (height != this->height())
        setFixedHeight(height);
}

bool ComposerTextView::composing() const
{
    const QTextBlock block = textCursor().block();
    // Non-empty preedit text in the caret's block means an input method is still composing.
    return block.isValid() && block.layout() && !block.layout()->preeditAreaText().isEmpty();
}

void ComposerTextView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        const Qt::KeyboardModifiers modifiers = event->modifiers();
        if (composing()) {
            // Return ends the composition: the composed text is committed, nothing is sent.
            const QString composed = textCursor().block().layout()->preeditAreaText();
            // The preedit text goes through inputMethodEvent as a commit, so it lands in the
            // document just as if the input method had committed it.
            QInputMethodEvent commit;
            commit.setCommitString(composed);
            inputMethodEvent(&commit);
            event->accept();
            return;
        }
        // Ctrl alone is not in this mask, so Ctrl+Return falls through and submits.
        if (modifiers & (Qt::ShiftModifier | Qt::AltModifier)) {
            // A plain line break, never the line separator Qt types for Shift+Return.
            textCursor().insertText(QStringLiteral("\n"));
            ensureCursorVisible();
            event->accept();
            return;
        }
        event->accept();
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

bool ComposerTextView::canInsertFromMimeData(const QMimeData *source) const
{
    // Only text is accepted, so drops or pastes without a text form are refused.
    return source && source->hasText();
}

void ComposerTextView::insertFromMimeData(const QMimeData *source)
{
    if (!source || !source->hasText())
        return;
    QString text = source->text();
    // Uses the same separator mapping as text(), so a pasted separator reads back as "\n".
    text.replace(QChar(0x2028), QLatin1Char('\n'));
    text.replace(QChar(0x2029), QLatin1Char('\n'));
    textCursor().insertText(text);
    ensureCursorVisible();
}

void ComposerTextView::setPlaceholderText(const QString &text)
{
    QPlainTextEdit::setPlaceholderText(text);
    // Placeholder text doubles as the accessible name.
    setAccessibleName(text);
}
