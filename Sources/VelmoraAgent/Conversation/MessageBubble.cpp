/*
 * Draws one message as a bubble and places its text view inside with fixed padding. apply stores
 * the message and its settings, and rebuildContent builds the text content from them and the theme
 * palette. Only when that content differs does it update geometry, move the text and repaint. Size
 * and position come from bubbleRectFor, which fits the text to textWidthLimit and puts the user's
 * bubble against the right edge. The palette is one of the inputs to the build, so a theme change
 * rebuilds the content too.
 */
#include "MessageBubble.h"

#include "Theme/Shapes.h"
#include "Theme/Theme.h"

#include <QPainter>

#include <cmath>

MessageBubble::MessageBubble(QWidget *parent) : QWidget(parent), m_text(new MessageTextView(this))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(Theme::instance(), &Theme::paletteChanged, this, [this] {
        rebuildContent();
        update();
    });
}

void MessageBubble::apply(const ChatMessage &message, const QString &language, const TextSettings &look,
                          bool showsReadings, bool lookups, qreal maxWidth)
{
    m_message = message;
    m_language = language;
    m_look = look;
    m_showsReadings = showsReadings;
    m_lookups = lookups;
    m_mine = message.role == MessageRole::user;
    // sizeHint depends on the maximum width, so the layout is told only when that width really
    // changes.
    if (!qFuzzyCompare(m_maxWidth, maxWidth)) {
        m_maxWidth = maxWidth;
        updateGeometry();
    }
    rebuildContent();
}

void MessageBubble::setFocusRing(bool shown)
{
    if (m_focusRing == shown)
        return;
    m_focusRing = shown;
    update();
}

void MessageBubble::rebuildContent()
{
    const MessageTextContent content = MessageTextContent::build(
        m_message, m_language, m_look, m_showsReadings, m_lookups, m_mine, Theme::instance()->palette());
    // Content counts as changed when there was none yet; otherwise relayout and repaint are
    // skipped.
    const bool changed = !m_text->content() || !(*m_text->content() == content);
    m_text->apply(content);
    if (changed) {
        updateGeometry();
        placeText();
        update();
    }
}

qreal MessageBubble::textWidthLimit(qreal rowWidth) const
{
    // The limit is the smaller of the maximum width and the row width less freeSide, minus both
    // paddings, and never below 1; for example a 600-wide row with a maximum of 480 gives 480 − 28
    // = 452.
    return std::max<qreal>(1, std::min(m_maxWidth, rowWidth - freeSide) - 2 * paddingX);
}

QRectF MessageBubble::bubbleRectFor(qreal rowWidth) const
{
    const QSizeF text = m_text->fittingSize(textWidthLimit(rowWidth));
    const QSizeF bubble(text.width() + 2 * paddingX, text.height() + 2 * paddingY);
    const qreal x = m_mine ? rowWidth - bubble.width() : 0;
    return QRectF(QPointF(x, 0), bubble);
}

QRectF MessageBubble::bubbleRect() const
{
    return bubbleRectFor(width());
}

int MessageBubble::heightForWidth(int width) const
{
    return int(std::ceil(bubbleRectFor(width).height()));
}

QSize MessageBubble::sizeHint() const
{
    // The hinted row is exactly wide enough that the text limit equals the maximum width less the
    // padding.
    const qreal row = m_maxWidth + freeSide;
    return QSize(int(row), heightForWidth(int(row)));
}

void MessageBubble::placeText()
{
    const QRectF bubble = bubbleRect();
    const QSizeF text(bubble.width() - 2 * paddingX, bubble.height() - 2 * paddingY);
    m_text->setGeometry(QRectF(bubble.topLeft() + QPointF(paddingX, paddingY), text).toRect());
}

void MessageBubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width moves a right-aligned bubble and changes the text limit, so the text is placed
    // again.
    placeText();
}

void MessageBubble::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bubble = bubbleRect();
    // A half-pixel inset keeps the 1-pixel outline inside the widget.
    const QPainterPath path = BubbleShape{m_mine}.path(bubble.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillPath(path, m_mine ? palette.accent : palette.card);
    if (!m_mine) {
        QPen pen(palette.stroke, 1);
        pen.setCosmetic(true);
        painter.strokePath(path, pen);
    }
    if (m_focusRing)
        paintFocusRing(painter, path, m_mine ? QColor(Qt::white) : palette.accent);
}
