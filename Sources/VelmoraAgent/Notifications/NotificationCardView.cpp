/*
 * Builds and paints a notification card: a header row with avatar, title, a subtitle that carries
 * the card's age and a close button, then a wrapped message and an optional hint. CardText draws
 * one text, either as a single elided line or wrapped, and caches its size hint and its layout for
 * the last width asked. The card keeps a fixed width, takes its height from setCardHeight and
 * places its content column by hand, centred or cut off at the bottom. Its background is painted
 * once into an image in device pixels and reused until the size or pixel ratio changes. A left
 * click inside the rounded outline emits openRequested, the close button emits closeRequested and
 * entering or leaving emits hoverChanged, while an accessibility factory installed with the first
 * card exposes the card as a notification with a press action.
 */
#include "Notifications/NotificationCardView.h"

#include "Theme/ColorHex.h"
#include "Theme/Fonts.h"
#include "Theme/Icons.h"
#include "Theme/Shapes.h"
#include "Theme/TranslucentBackground.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QTextLayout>
#include <QTimer>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <map>
#include <memory>

QColor cardAccent(const QString &accentHex)
{
    // A hex that does not parse falls back to a fixed default accent.
    return colorFromHex(accentHex).value_or(QColor(0x0A, 0x84, 0xFF));
}

QString cardAge(const QDateTime &createdAt, const QDateTime &now, const QLocale &locale)
{
    // Whole seconds back from now; a card made "in the future" reads forwards.
    const double seconds = std::trunc(double(createdAt.msecsTo(now)) / 1000.0);
    const double magnitude = std::abs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double amount = magnitude;
    // The largest unit that fits wins, with months of 30 days and years of 365. Example: 45 days
    // is 3,888,000 s, at least 30 days but less than 365, so the unit is a month and the amount
    // floor(45 / 30) = 1.
    if (magnitude >= 365 * 86400.0) {
        unit = UDAT_REL_UNIT_YEAR;
        amount = std::floor(magnitude / (365 * 86400.0));
    } else if (magnitude >= 30 * 86400.0) {
        unit = UDAT_REL_UNIT_MONTH;
        amount = std::floor(magnitude / (30 * 86400.0));
    } else if (magnitude >= 7 * 86400.0) {
        unit = UDAT_REL_UNIT_WEEK;
        amount = std::floor(magnitude / (7 * 86400.0));
    } else if (magnitude >= 86400.0) {
        unit = UDAT_REL_UNIT_DAY;
        amount = std::floor(magnitude / 86400.0);
    } else if (magnitude >= 3600.0) {
        unit = UDAT_REL_UNIT_HOUR;
        amount = std::floor(magnitude / 3600.0);
    } else if (magnitude >= 60.0) {
        unit = UDAT_REL_UNIT_MINUTE;
        amount = std::floor(magnitude / 60.0);
    }
    // The past is a negative offset; -0 keeps "0 sec. ago" for a card made just now.
    const double offset = seconds < 0 ? amount : -amount;

    QString name = locale.name();
    // The C locale is formatted as en_US.
    if (locale.language() == QLocale::C)
        name = QStringLiteral("en_US");
    // Making a formatter loads the locale's data; keep one per locale (cards are made on the
    // GUI thread only).
    static std::map<QString, std::unique_ptr<icu::RelativeDateTimeFormatter>> formatters;
    std::unique_ptr<icu::RelativeDateTimeFormatter> &formatter = formatters[name];
    UErrorCode status = U_ZERO_ERROR;
    if (!formatter) {
        formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
            icu::Locale(name.toUtf8().constData()), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE, status);
        if (U_FAILURE(status)) {
            formatter.reset();
            return {};
        }
    }
    icu::UnicodeString result;
    // Numeric style keeps a number in every case, "1 day ago" rather than a word for it.
    formatter->formatNumeric(offset, unit, result, status);
    if (U_FAILURE(status))
        return {};
    // Copies the UTF-16 buffer into the QString; an empty string stands for any failure.
    return QString(reinterpret_cast<const QChar *>(result.getBuffer()), result.length());
}

// ---- CardText

CardText::CardText(const QString &text, const QFont &font, const QColor &color, bool wraps, qreal lineSpacing,
                   QWidget *parent)
    : QWidget(parent), m_text(text), m_color(color), m_wraps(wraps), m_lineSpacing(lineSpacing)
{
    setFont(font);
    // Presses pass through to the card, which decides clicks by its own outline.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (wraps) {
        // A wrapped text's height depends on its width, so it offers heightForWidth; a single line
        // keeps a fixed height.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    } else {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
}

namespace {

// Lays text out in lines of at most width; returns the height of all lines.
qreal layOut(QTextLayout &layout, qreal width, qreal lineSpacing)
{
    // Lines are stacked with lineSpacing between them, not after the last: three lines of 17 px
    // with a spacing of 2 give 55.
    QTextOption option;
    // A word longer than the width breaks mid-word instead of running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    bool first = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (!first)
            y += lineSpacing;
        line.setPosition(QPointF(0, y));
        y += line.height();
        first = false;
    }
    layout.endLayout();
    return y;
}

} // namespace

qreal CardText::naturalWidth() const
{
    // The advance of the whole text on one line, unwrapped.
    return QFontMetricsF(font()).horizontalAdvance(m_text);
}

QSize CardText::sizeHint() const
{
    // Asked for again at every layout pass; the text and its font stay.
    if (!m_sizeHint) {
        const QFontMetricsF metrics(font());
        const int width = int(std::ceil(naturalWidth()));
        if (!m_wraps) {
            m_sizeHint = QSize(width, int(std::ceil(metrics.height())));
        } else {
            QTextLayout layout(m_text, font());
            m_sizeHint = QSize(width, int(std::ceil(layOut(layout, qMax(1, width), m_lineSpacing))));
        }
    }
    return *m_sizeHint;
}

QSize CardText::minimumSizeHint() const
{
    // Zero minimum width lets the layout narrow the text; a single line still needs its full
    // height, while a wrapped one gets its real height from heightForWidth.
    if (!m_wraps)
        return {0, int(std::ceil(QFontMetricsF(font()).height()))};
    return {0, 0};
}

const QTextLayout &CardText::layoutAt(int width) const
{
    // Zero or negative widths are treated as 1. The layout is rebuilt only when the width changes,
    // and heightForWidth and paintEvent share it.
    width = qMax(1, width);
    if (!m_layout || m_layoutWidth != width) {
        m_layout = std::make_unique<QTextLayout>(m_text, font());
        m_layoutHeight = layOut(*m_layout, width, m_lineSpacing);
        m_layoutWidth = width;
    }
    return *m_layout;
}

int CardText::heightForWidth(int width) const
{
    if (!m_wraps)
        return sizeHint().height();
    // Called for its side effect: it sets m_layoutHeight for this width.
    layoutAt(width);
    return int(std::ceil(m_layoutHeight));
}

void CardText::changeEvent(QEvent *event)
{
    // Both caches depend on the font; updateGeometry makes the layouts ask for the sizes again.
    if (event->type() == QEvent::FontChange) {
        m_sizeHint.reset();
        m_layout.reset();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void CardText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(m_color);
    p.setFont(font());
    if (!m_wraps) {
        const QFontMetricsF metrics(font());
        // Cut to the widget's width with an ellipsis at the right.
        const QString shown = metrics.elidedText(m_text, Qt::ElideRight, width());
        p.drawText(QPointF(0, metrics.ascent()), shown);
        return;
    }
    layoutAt(width()).draw(&p, QPointF(0, 0));
}

// ---- CardCloseButton

CardCloseButton::CardCloseButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(24, 24);
    setCursor(Qt::ArrowCursor);
    // Takes no keyboard focus.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Close"));
}

void CardCloseButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An 8 px rounded square of translucent white behind the cross.
    p.fillPath(continuousRoundedRect(QRectF(rect()), 8), QColor(255, 255, 255, qRound(255 * 0.08)));
    // The cross of an 11 px bold symbol.
    const QRectF box(QPointF(0, 0), QSizeF(11, 11));
    // The 11 px box is moved so its centre sits on the button's: an offset of (24 - 11) / 2 = 6.5
    // px on each axis.
    drawSymbol(p, Symbol::xmark, box.translated(QRectF(rect()).center() - box.center()),
               QColor(255, 255, 255, qRound(255 * 0.78)), 1.6);
}

// ---- the avatar

namespace {

// A 42 px circle filled with a diagonal gradient from the accent to the accent at 45% alpha, the
// initials in white on top.
class CardAvatar : public QWidget {
public:
    CardAvatar(const QString &initials, const QColor &accent, QWidget *parent)
        : QWidget(parent), m_initials(initials), m_accent(accent)
    {
        setFixedSize(42, 42);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, width(), height());
        fill.setColorAt(0, m_accent);
        fill.setColorAt(1, withAlpha(m_accent, 0.45));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(rect()));
        p.setPen(Qt::white);
        p.setFont(uiFont(15, FontWeight::bold));
        p.drawText(rect(), Qt::AlignCenter, m_initials);
    }

private:
    QString m_initials;
    QColor m_accent;
};

} // namespace

// ---- what assistive technology sees

namespace {

// A run of card text reads as a label does: its whole text is its name.
class CardTextAccessible : public QAccessibleWidget {
public:
    explicit CardTextAccessible(CardText *text) : QAccessibleWidget(text, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        // An accessible name set on the widget wins; otherwise the full text is read, not the
        // elided one on screen.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const CardText *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// The card is a notification named by its sender and pressed as it is clicked: that opens the
// conversation. Its message is read once, as the text under it (a screen reader speaks the texts
// of a notification, or its description when it has none; the message is not both).
class CardAccessible : public QAccessibleWidget {
public:
    explicit CardAccessible(NotificationCardView *card) : QAccessibleWidget(card, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override
    {
        const auto *card = static_cast<const NotificationCardView *>(widget());
        // The card is named by its title; other texts come from the base class.
        if (t == QAccessible::Name)
            return card->titleText()->text();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        // Press is listed first, before the base class's actions.
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        // Pressing through assistive technology does what a click does.
        if (action == pressAction())
            emit static_cast<NotificationCardView *>(widget())->openRequested();
        else
            QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface *cardAccessibleFactory(const QString &className, QObject *object)
{
    // Matched by class name; any other class gets nullptr, so Qt's own interfaces serve it.
    if (className == QLatin1String("NotificationCardView"))
        return new CardAccessible(static_cast<NotificationCardView *>(object));
    if (className == QLatin1String("CardText"))
        return new CardTextAccessible(static_cast<CardText *>(object));
    return nullptr;
}

} // namespace

// ---- NotificationCardView

NotificationCardView::NotificationCardView(const NotificationPayload &payload, const QDateTime &now, QWidget *parent)
    : QWidget(parent), m_accent(cardAccent(payload.accentHex))
{
    // Installs the factory once, when the first card is made.
    static const bool accessibleByFactory = [] {
        QAccessible::installFactory(cardAccessibleFactory);
        return true;
    }();
    Q_UNUSED(accessibleByFactory);
    setAttribute(Qt::WA_Hover);
    // The content widget is placed by placeContent; the card itself has no layout.
    m_content = new QWidget(this);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);

    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new CardAvatar(payload.initials, m_accent, m_content), 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->setSpacing(4);
    m_title = new CardText(payload.title, uiFont(16, FontWeight::bold), Qt::white, false, 0, m_content);
    // The age is worked out once, from the now that is passed in; the subtitle does not update by
    // itself.
    m_subtitle = new CardText(payload.subtitle + QStringLiteral("  ") + cardAge(payload.createdAt, now),
                              uiFont(11, FontWeight::medium), QColor(255, 255, 255, qRound(255 * 0.62)), false, 0,
                              m_content);
    names->addWidget(m_title);
    names->addWidget(m_subtitle);
    row->addLayout(names, 1);
    row->setAlignment(names, Qt::AlignTop);
    m_close = new CardCloseButton(m_content);
    row->addWidget(m_close, 0, Qt::AlignTop);
    column->addLayout(row);

    // The message wraps with 2 px between lines; the hint wraps with none.
    m_body = new CardText(payload.body, uiFont(14, FontWeight::medium), QColor(255, 255, 255, qRound(255 * 0.96)),
                          true, 2, m_content);
    column->addWidget(m_body);
    if (payload.hint && !payload.hint->isEmpty()) {
        m_hint = new CardText(*payload.hint, uiFont(12, FontWeight::semibold), withAlpha(m_accent, 0.95), true, 0,
                              m_content);
        column->addWidget(m_hint);
    }
    column->addStretch(0);

    connect(m_close, &QAbstractButton::clicked, this, &NotificationCardView::closeRequested);
    // The width is fixed and the height starts out fitting the content.
    setFixedWidth(cardWidth);
    setCardHeight(fittingHeight());
}

int NotificationCardView::fittingHeight() const
{
    // The content column's height, margins included, at the card's width.
    return m_content->layout()->totalHeightForWidth(cardWidth);
}

QPainterPath NotificationCardView::shape() const
{
    // Also used for hit tests, so presses in the cut-off corners do not count.
    return m_outline;
}

void NotificationCardView::setCardHeight(int height)
{
    // The height may be set taller or shorter than the content; placeContent copes with both.
    setFixedHeight(height);
    placeContent();
}

void NotificationCardView::resizeEvent(QResizeEvent *)
{
    placeContent();
}

void NotificationCardView::placeContent()
{
    m_outline = continuousRoundedRect(QRectF(rect()), cornerRadius);
    // The old background no longer fits; clearing it makes the next paint build a new one.
    m_background = {};
    // A card taller than its content centres it; a shorter one cuts the message off at the bottom.
    const int needed = fittingHeight();
    // Example: a card 200 high with content needing 160 puts the content at y = 20; at 100 high it
    // sits at y = 0 and its bottom 60 px fall outside.
    m_content->setGeometry(0, qMax(0, (height() - needed) / 2), cardWidth, needed);
}

void NotificationCardView::showEvent(QShowEvent *)
{
    // Queued so the background is built in the next event loop pass; if paintEvent comes first it
    // builds it, and the size check makes the second call do nothing.
    QTimer::singleShot(0, this, &NotificationCardView::prepareBackground);
}

void NotificationCardView::prepareBackground()
{
    const qreal ratio = devicePixelRatioF();
    // In device pixels, so it stays sharp: a 100×50 card at ratio 2 gives a 200×100 image.
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // Reused while size and pixel ratio are unchanged.
    if (!m_background.isNull() && m_background.size() == pixels && m_background.devicePixelRatio() == ratio)
        return;
    m_background = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_background.setDevicePixelRatio(ratio);
    m_background.fill(Qt::transparent);
    QPainter p(&m_background);
    paintBackground(p);
}

void NotificationCardView::paintEvent(QPaintEvent *)
{
    prepareBackground();
    QPainter p(this);
    p.drawImage(QPointF(0, 0), m_background);
}

void NotificationCardView::paintBackground(QPainter &p) const
{
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below stays inside the rounded outline.
    p.setClipPath(m_outline);

    // Base and glass.
    p.fillPath(m_outline, QColor(0, 0, 0, qRound(255 * 0.78)));
    p.fillPath(m_outline, TranslucentBackground::tint(TranslucentBackground::Material::hudWindow));

    // A soft glow of the accent from beyond the top left corner: a 160 px circle at (-30, -46),
    // blurred by 26 px. Nothing of it reaches past its own square.
    const qreal radius = 80;
    const qreal blur = 26;
    // The centre of the circle: (-30 + 80, -46 + 80) = (50, 34).
    const QPointF centre(-30 + radius, -46 + radius);
    QRadialGradient glow(centre, radius + blur);
    const QColor glowColor = withAlpha(m_accent, 0.22);
    // The blur's soft edge, approximated by a falloff over the last 2 × blur of the radius.
    const qreal inner = (radius - blur) / (radius + blur);
    glow.setColorAt(0, glowColor);
    for (const qreal step : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        // For steps 0, 0.25, 0.5, 0.75 and 1 the fade is 1, 0.84, 0.5, 0.16 and 0.
        const qreal fade = 1 - step * step * (3 - 2 * step); // smoothstep
        glow.setColorAt(inner + (1 - inner) * step, withAlpha(m_accent, 0.22 * fade));
    }
    const qreal reach = radius + blur;
    // Only the 212 px square around the centre, from (-56, -72) to (156, 140), cut to the card, is
    // filled.
    p.fillRect(QRectF(centre.x() - reach, centre.y() - reach, 2 * reach, 2 * reach).toAlignedRect() & rect(), glow);

    // The border, drawn just inside the edge.
    QLinearGradient border(0, 0, width(), height());
    border.setColorAt(0, withAlpha(m_accent, 0.42));
    border.setColorAt(0.5, QColor(255, 255, 255, qRound(255 * 0.16)));
    border.setColorAt(1, Qt::transparent);
    // The path is inset by half the line width and its radius shrunk by as much, so the whole 1.1
    // px stroke stays inside the outline.
    const qreal line = 1.1;
    p.setPen(QPen(QBrush(border), line));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2),
                                     cornerRadius - line / 2));
}

void NotificationCardView::mousePressEvent(QMouseEvent *event)
{
    // Only a left press inside the outline is accepted; any other is left unaccepted so it goes on
    // to the parent.
    m_pressed = event->button() == Qt::LeftButton && shape().contains(event->position());
    event->setAccepted(m_pressed);
}

void NotificationCardView::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs a press and a release both with the left button and inside the outline;
    // dragging out before the release cancels it.
    const bool click = m_pressed && event->button() == Qt::LeftButton && shape().contains(event->position());
    m_pressed = false;
    event->setAccepted(click);
    if (click)
        emit openRequested();
}

void NotificationCardView::enterEvent(QEnterEvent *)
{
    // Enter and leave only report the hover; the card does not change its look here.
    emit hoverChanged(true);
}

void NotificationCardView::leaveEvent(QEvent *)
{
    emit hoverChanged(false);
}
