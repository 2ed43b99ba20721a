/*
 * Builds a captioned form field around one of two editors, a QLineEdit or a QPlainTextEdit chosen
 * at construction, set inside a painted rounded FieldFrame with an optional wrapped note below.
 * The editors' own backgrounds are cleared so the frame's card shows through, and focus passes
 * from the field through the frame to the editor. Edits reach textEdited through the editor's
 * textChanged, while setText() blocks those signals. For the multi-line form, fitLines() reads the
 * document layout's size after every change of text, width or font, and fixes the editor's height
 * at three to six lines.
 */
#include "LabeledField.h"

#include "Fonts.h"
#include "Shapes.h"
#include "Theme.h"
#include "ThemedLabel.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtMath>

namespace {
constexpr qreal radius = 12;
constexpr int fewestLines = 3;
constexpr int mostLines = 6;

// Makes the editor's Base colour transparent in the active, inactive and disabled groups and turns
// off auto-fill, so the FieldFrame card painted behind it shows through in every state.
void clearBackground(QWidget *editor)
{
    QPalette palette = editor->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, Qt::transparent);
    editor->setPalette(palette);
    editor->setAutoFillBackground(false);
}
} // namespace

// Sets the line edit's side margins so that the style's own contents inset plus the margin equals
// fieldTextInset.
void insetLikeFields(QLineEdit *edit)
{
    // The style draws the text inside its frame; the margins make up the rest of the inset.
    QStyleOptionFrame option;
    option.initFrom(edit);
    // A sample rect: only the left edge of the contents rect the style returns for it is read
    // below.
    option.rect = QRect(0, 0, 200, 40);
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    const int frame = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).left();
    // Example: if the style puts the contents 3 px in, each margin is 9, for 12 in all; a style
    // inset wider than fieldTextInset gives 0, never a negative margin.
    const int margin = std::max(0, fieldTextInset - frame);
    edit->setTextMargins(margin, 0, margin, 0);
}

// The rounded card behind the editor with its 1 px border.
class FieldFrame : public QWidget, public AccessiblePresentation {
public:
    explicit FieldFrame(QWidget *parent) : QWidget(parent) { repaintOnThemeChange(this); }
    QAccessible::Role accessibleRole() const override { return QAccessible::Client; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppColors &palette = Theme::instance()->palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        p.fillPath(continuousRoundedRect(bounds, radius), palette.card);
        // focusWidget() names the last child given the focus, so the border turns accent only
        // while that child holds the focus now and the field is enabled.
        const bool focused = isEnabled() && focusWidget() && focusWidget()->hasFocus();
        p.setPen(QPen(focused ? withAlpha(palette.accent, 0.6) : palette.stroke, 1));
        p.setBrush(Qt::NoBrush);
        // The border path is inset by half a pixel with its radius reduced to match, so the 1 px
        // stroke falls wholly inside the widget and stays concentric with the fill.
        p.drawPath(continuousRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5));
    }
};

// The caption, the frame and the optional note share one column 6 px apart; the editor sits in the
// frame with fieldTextInset at the sides and 10 px above and below.
LabeledField::LabeledField(const QString &label, const QString &hint, std::optional<QString> note, bool multiline,
                           QWidget *parent)
    : QWidget(parent), m_column(new QVBoxLayout(this)), m_frame(new FieldFrame(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(6);
    m_caption = new ThemedLabel(label, uiFont(13, FontWeight::semibold), [](const AppColors &c) { return c.text; }, this);
    m_column->addWidget(m_caption);

    auto *inside = new QVBoxLayout(m_frame);
    inside->setContentsMargins(fieldTextInset, 10, fieldTextInset, 10);
    inside->setSpacing(0);
    const QFont font = uiFont(14);
    if (multiline) {
        m_plain = new QPlainTextEdit(m_frame);
        m_plain->setFont(font);
        m_plain->setFrameShape(QFrame::NoFrame);
        m_plain->setPlaceholderText(hint);
        m_plain->setTabChangesFocus(true);
        // With no document margin the text starts at the frame's inset, and fitLines() can size
        // the editor from the line spacing alone.
        m_plain->document()->setDocumentMargin(0);
        m_plain->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_plain->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_plain->setAccessibleName(label);
        // A reader is told a line edit's hint, but not this one's.
        m_plain->setAccessibleDescription(hint);
        clearBackground(m_plain);
        clearBackground(m_plain->viewport());
        inside->addWidget(m_plain);
        // Each edit refits the height and then reports the whole plain text.
        connect(m_plain, &QPlainTextEdit::textChanged, this, [this] {
            fitLines();
            emit textEdited(m_plain->toPlainText());
        });
        // Rewrapping after a width change alters the line count with no text change, so the
        // layout's size signal refits too.
        connect(m_plain->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                &LabeledField::fitLines);
        fitLines();
    } else {
        m_line = new QLineEdit(m_frame);
        m_line->setFont(font);
        m_line->setFrame(false);
        m_line->setTextMargins(0, 0, 0, 0);
        m_line->setPlaceholderText(hint);
        m_line->setAccessibleName(label);
        clearBackground(m_line);
        inside->addWidget(m_line);
        // Every change but setText()'s: typing, and text set through a screen reader, voice
        // control or an input method, which never reaches textEdited.
        connect(m_line, &QLineEdit::textChanged, this, &LabeledField::textEdited);
        connect(m_line, &QLineEdit::returnPressed, this, &LabeledField::returnPressed);
    }
    // Exactly one editor exists; it is tied to the caption and takes the focus.
    QWidget *editor = m_plain ? static_cast<QWidget *>(m_plain) : m_line;
    Accessibility::tieText(m_caption, editor);
    m_frame->setFocusProxy(editor);
    // The field forwards focus straight to the editor, the frame's proxy, so focusing either the
    // field or the frame lands in the editor.
    setFocusProxy(m_frame->focusProxy());
    m_column->addWidget(m_frame);

    if (note) {
        m_note = new ThemedLabel(*note, uiFont(12), [](const AppColors &c) { return c.secondary; }, this);
        m_note->setWordWrap(true);
        // What the note explains is told with the field when it takes the focus.
        Accessibility::tieText(m_note, editor);
        editor->setAccessibleDescription(*note);
        m_column->addWidget(m_note);
    }
    // Stretches across its column; the height comes from the hints of caption, frame and note.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The frame alone is captured: focus moves while a focused field is being destroyed.
    connect(qApp, &QApplication::focusChanged, m_frame, [frame = m_frame] { frame->update(); });
}

QWidget *LabeledField::frame() const
{
    return m_frame;
}

QString LabeledField::text() const
{
    return m_line ? m_line->text() : m_plain->toPlainText();
}

void LabeledField::setText(const QString &text)
{
    // Unchanged text returns early, so the editor's cursor and selection stay where they are.
    if (text == this->text())
        return;
    if (m_line) {
        // Blocking the editor's signals keeps textChanged, and with it textEdited, from firing for
        // a programmatic change.
        const QSignalBlocker blocker(m_line);
        m_line->setText(text);
    } else {
        const QSignalBlocker blocker(m_plain);
        m_plain->setPlainText(text);
        // The blocked textChanged handler does not run, so the height is refitted here.
        fitLines();
    }
}

void LabeledField::fitLines()
{
    // The single-line form has nothing to fit.
    if (!m_plain)
        return;
    // The plain-text layout measures its document in lines (wrapped lines included).
    const qreal documentLines = m_plain->document()->documentLayout()->documentSize().height();
    // Fewer than 3 lines still show 3; more than 6 are held at 6 and the rest scrolls.
    const int lines = qBound(fewestLines, qCeil(documentLines), mostLines);
    const QFontMetricsF metrics(m_plain->font());
    // Example: with a line spacing of 17 px and no frame, 4 lines give 68 + 0 + 2 = 70 px.
    const int height = qCeil(lines * metrics.lineSpacing()) + 2 * m_plain->frameWidth() + 2;
    // Only a change of line count or height calls setFixedHeight, which asks the layout again.
    if (lines != m_lines || m_plain->height() != height) {
        m_lines = lines;
        m_plain->setFixedHeight(height);
    }
}

// A new font changes the line spacing, so the height is refitted.
void LabeledField::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        fitLines();
}
