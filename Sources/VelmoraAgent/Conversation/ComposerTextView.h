// The composer's text field: plain text that grows from one to five lines, sends on Return,
// breaks the line on Shift+Return or Alt+Return, moves the focus on Tab and takes the keyboard
// focus once for every new focus token its owner hands it.
#pragma once

#include <QPlainTextEdit>

class ComposerTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerTextView(QWidget *parent = nullptr);

    // The text as typed: no-break spaces kept, line and paragraph separators as "\n".
    [[nodiscard]] QString text() const;
    // Sets the text only when it differs, so that the caret and the undo history survive.
    void setText(const QString &text);
    // The hint shown while the field is empty; it also names the field for a screen reader,
    // which is not told a QPlainTextEdit's placeholder.
    void setPlaceholderText(const QString &text);

    // The text's font size in logical pixels; the field's line height follows it.
    void setFontSize(qreal px);
    [[nodiscard]] qreal fontSize() const { return m_fontSize; }

    // A token that differs from the last one acted upon asks once for the focus, on the next
    // event-loop turn.
    void setFocusToken(int token);
    [[nodiscard]] int focusRequests() const { return m_focusRequests; }

    // The height of one line (the font's line spacing rounded up) and the height the field
    // takes for its text: one to five lines.
    [[nodiscard]] int lineHeight() const;
    [[nodiscard]] int fittingHeight() const;

signals:
    // Return or Enter outside an input-method composition, also with Ctrl.
    void submitted();
    // The user changed the text.
    void edited(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void updateHeight();
    [[nodiscard]] bool composing() const;

    qreal m_fontSize = 16;
    int m_focusToken = -1;
    int m_focusRequests = 0;
    bool m_settingText = false;
};
