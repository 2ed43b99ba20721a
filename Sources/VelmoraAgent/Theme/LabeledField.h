// A form field: a caption (13 px semibold), the framed text field (14 px; a frameless line edit,
// or a plain-text edit that grows with its text from 3 to 6 lines and then scrolls) and an
// optional note (12 px, secondary colour) below it. Every change of the text is reported at once
// and untrimmed, however it came (typing, or assistive technology setting or inserting text);
// only setText() emits nothing, and it keeps cursor and selection when the text is the same.
#pragma once

#include "AccessibleWidget.h"

#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;
class FieldFrame;

// How far the text of a field stands from its border, left and right.
inline constexpr int fieldTextInset = 12;

// Gives a framed line edit of its own (not in a LabeledField) the text inset of the fields.
void insetLikeFields(QLineEdit *edit);

// To a screen reader a plain container of the caption and the field; the focus is the editor's.
class LabeledField : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    LabeledField(const QString &label, const QString &hint, std::optional<QString> note = std::nullopt,
                 bool multiline = false, QWidget *parent = nullptr);

    QAccessible::Role accessibleRole() const override { return QAccessible::Client; }

    QString text() const;
    void setText(const QString &text);
    bool isMultiline() const { return m_plain != nullptr; }

    // The editor inside the frame: exactly one of them is there.
    QLineEdit *lineEdit() const { return m_line; }
    QPlainTextEdit *plainTextEdit() const { return m_plain; }
    QWidget *frame() const;
    QLabel *captionLabel() const { return m_caption; }
    QLabel *noteLabel() const { return m_note; }
    // The visible lines of the multi-line form (3 to 6).
    int visibleLines() const { return m_lines; }

signals:
    // The text changed other than through setText().
    void textEdited(const QString &text);
    // Return in the single-line form (the screen's default action).
    void returnPressed();

protected:
    void changeEvent(QEvent *event) override;

private:
    void fitLines();

    QVBoxLayout *m_column;
    QLabel *m_caption;
    FieldFrame *m_frame;
    QLineEdit *m_line = nullptr;
    QPlainTextEdit *m_plain = nullptr;
    QLabel *m_note = nullptr;
    int m_lines = 3;
};
