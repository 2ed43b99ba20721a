/*
 * Shows a word's meaning in a dark, rounded floating window that never takes the focus or mouse
 * input. setContent fills the labels for one of three states (loading, ready or failed) and
 * resizes the window to fit them. show then places the window beside the word's rectangle within
 * its screen area and reapplies the rounded shape. spokenText gives the same content as a single
 * line of text, and shownTexts returns what the labels currently show.
 */
#include "HoverTooltip.h"

#include "OverlayPlacement.h"
#include "Theme/FloatingWindow.h"
#include "Theme/Fonts.h"

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <cmath>

namespace {

// Labels are plain text, so markup in a word shows literally. They are white at the given opacity
// and let the mouse pass through.
QLabel *makeLabel(QWidget *parent, qreal px, FontWeight weight, qreal opacity)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(px, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, float(opacity)));
    label->setPalette(palette);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A wrapping label takes its text's own width up to the wrap width, then grows in height.
void setWrappedText(QLabel *label, const QString &text)
{
    label->setText(text);
    const QFontMetricsF metrics(label->font());
    qreal widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // For example, a widest line of 120.3 px gives a width of 122, which is the ceiling plus one
    // so rounding does not force a wrap. Anything wider than wrapWidth is capped there and wraps.
    // Empty text gives a width of 1.
    const int width = std::min(HoverTooltipWindow::wrapWidth, int(std::ceil(widest)) + 1);
    label->setWordWrap(true);
    label->setFixedWidth(std::max(1, width));
    // Fixing the height to the wrapped text's height hands both sizes to the fixed-size layout.
    label->setFixedHeight(label->heightForWidth(label->width()));
}

} // namespace

QString HoverTooltipContent::spokenText() const
{
    // For word W, pronunciation P, meaning M and alternatives A and B, the result is "W (P): M, A,
    // B". An empty pronunciation and empty meanings are left out. A loading state gives only the
    // word and the pronunciation, and a failed state always appends ": " and the failure.
    QString text = word;
    if (pronunciation && !pronunciation->isEmpty())
        text += QStringLiteral(" (") + *pronunciation + u')';
    switch (state) {
    case State::loading:
        break;
    case State::ready: {
        QStringList meanings{meaning.text};
        meanings.append(meaning.alternatives);
        meanings.removeAll(QString());
        if (!meanings.isEmpty())
            text += QStringLiteral(": ") + meanings.join(QStringLiteral(", "));
        break;
    }
    case State::failed:
        text += QStringLiteral(": ") + failure;
        break;
    }
    return text;
}

HoverTooltipWindow::HoverTooltipWindow()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    prepareFloatingWindow(this);

    m_word = makeLabel(this, 15, FontWeight::semibold, 1.0);
    m_pronunciation = makeLabel(this, 12, FontWeight::regular, 0.65);
    m_main = makeLabel(this, 14, FontWeight::medium, 1.0);
    m_second = makeLabel(this, 12, FontWeight::regular, 0.65);

    auto *top = new QHBoxLayout;
    top->setSpacing(8);
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_word, 0, Qt::AlignBaseline);
    top->addWidget(m_pronunciation, 0, Qt::AlignBaseline);
    top->addStretch(1);

    auto *column = new QVBoxLayout(this);
    column->setSpacing(3);
    column->setContentsMargins(12, 8, 12, 8);
    // The window's size follows the labels' fixed sizes, which is what adjustSize in setContent
    // relies on.
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addLayout(top);
    column->addWidget(m_main);
    column->addWidget(m_second);

    // Starting from empty content lays the window out in the loading state.
    setContent(HoverTooltipContent{});
}

void HoverTooltipWindow::setContent(const HoverTooltipContent &content)
{
    m_content = content;
    m_word->setText(content.word);
    // The pronunciation is hidden only when absent; an empty value still shows as an empty label.
    m_pronunciation->setVisible(content.pronunciation.has_value());
    m_pronunciation->setText(content.pronunciation.value_or(QString()));

    QPalette mainPalette = m_main->palette();
    switch (content.state) {
    case HoverTooltipContent::State::loading:
        m_main->setFont(uiFont(14, FontWeight::regular));
        mainPalette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.65f));
        m_main->setPalette(mainPalette);
        setWrappedText(m_main, QStringLiteral("…"));
        m_second->hide();
        break;
    case HoverTooltipContent::State::ready:
        m_main->setFont(uiFont(14, FontWeight::medium));
        mainPalette.setColor(QPalette::WindowText, QColor(Qt::white));
        m_main->setPalette(mainPalette);
        setWrappedText(m_main, content.meaning.text);
        if (content.meaning.alternatives.isEmpty()) {
            m_second->hide();
        } else {
            setWrappedText(m_second, content.meaning.alternatives.join(QStringLiteral(" · ")));
            m_second->show();
        }
        break;
    case HoverTooltipContent::State::failed:
        m_main->setFont(uiFont(12, FontWeight::regular));
        mainPalette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.7f));
        m_main->setPalette(mainPalette);
        setWrappedText(m_main, content.failure);
        m_second->hide();
        break;
    }
    // Activating the layout first lets adjustSize use the new label sizes at once.
    if (QLayout *column = layout())
        column->activate();
    adjustSize();
}

QStringList HoverTooltipWindow::shownTexts() const
{
    QStringList texts{m_word->text()};
    // There are always four entries in a fixed order, and a hidden label gives an empty string, so
    // callers can compare by position.
    texts.append(m_pronunciation->isVisibleTo(this) ? m_pronunciation->text() : QString());
    texts.append(m_main->text());
    texts.append(m_second->isVisibleTo(this) ? m_second->text() : QString());
    return texts;
}

void HoverTooltipWindow::show(const HoverTooltipContent &content, const QRectF &wordRect)
{
    setContent(content);
    const QRectF area = screenAreaFor(wordRect, currentScreens(), primaryScreen(), true);
    // Placement uses the window's new size, so setContent has to run before it.
    const QRectF frame = OverlayPlacement::tooltip(QSizeF(size()), wordRect, area);
    move(frame.topLeft().toPoint());
    const bool wasVisible = isVisible();
    QWidget::show();
    raise();
    if (!wasVisible) {
        // A tooltip window gets a new native window at every show, without the empty input
        // shape that lets clicks through: set it again.
        if (QWindow *window = windowHandle()) {
            window->setFlag(Qt::WindowTransparentForInput, false);
            window->setFlag(Qt::WindowTransparentForInput, true);
        }
    }
    // The shape is applied after showing and sizing, because the rounded rectangle depends on the
    // current size.
    applyFloatingShape(this, shape());
    update();
}

QPainterPath HoverTooltipWindow::shape() const
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    return path;
}

void HoverTooltipWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFloatingBackground(painter, this, shape(), QColor::fromRgbF(0, 0, 0, 0.88f));
}

void HoverTooltipWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Each resize changes the rounded rectangle, so the shape is set again.
    applyFloatingShape(this, shape());
}

void HoverTooltipWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyFloatingShape(this, shape());
}
