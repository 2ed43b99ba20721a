/*
 * Implements the painted switch and the row that pairs it with a wrapping caption. SwitchTextBlock
 * measures and paints through the same QTextLayout routine, so the height it reports for a width
 * matches what it draws. SwitchButton reads its colours from the theme palette each time it
 * paints, and repaints whenever that palette changes. SwitchRow places the caption and an optional
 * subtitle beside the switch, ties both texts to the switch for screen readers, passes toggled on
 * as toggledByUser, and blocks signals in setOn.
 */
#include "SwitchRow.h"

#include "Theme/Fonts.h"
#include "Theme/Theme.h"

#include <QBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>

// A block of plain text that wraps at word boundaries, and inside a word too long for the width,
// so that it never reaches past its width; its height follows its width. A reader reads its text.
class SwitchTextBlock : public QWidget, public AccessiblePresentation {
public:
    SwitchTextBlock(const QFont &font, QWidget *parent) : QWidget(parent) {
        setFont(font);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setText(const QString &text) {
        QString shown = text;
        // A newline becomes QChar::LineSeparator, so QTextLayout breaks the line there within a
        // single paragraph, and sizeHint splits on the same character.
        shown.replace(u'\n', QChar::LineSeparator);
        // Identical text skips the relayout, the repaint and the accessibility notice.
        if (shown == m_text)
            return;
        m_text = shown;
        updateGeometry();
        update();
        Accessibility::nameChanged(this);
    }

    QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }
    QString accessibleText() const override { return m_text; }

    void setColor(const QColor &color) {
        m_color = color;
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        QTextLayout layout;
        // A width below 1 is raised to 1 so the text still lays out. The height is rounded up: two
        // lines of 17.4 give 34.8, which becomes 35.
        return qCeil(lay(layout, qMax(width, 1)));
    }
    QSize sizeHint() const override {
        // As wide as the longest line wants, wrapped only where the text breaks its lines.
        qreal widest = 0;
        const QFontMetricsF metrics(font());
        for (const QString &line : m_text.split(QChar::LineSeparator))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        // The preferred width is the widest explicit line, so the text only breaks where it has
        // its own line breaks; the height is then measured at that width.
        const int width = qCeil(widest);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override {
        // The minimum is four average characters wide and one line tall. Narrower text still fits
        // because wrapping may break inside a word.
        const int width = QFontMetrics(font()).averageCharWidth() * 4;
        return {width, QFontMetrics(font()).height()};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setPen(m_color);
        QTextLayout layout;
        // The text is painted with the same lay() used for measuring, at the current width, so the
        // drawn lines match heightForWidth.
        lay(layout, width());
        layout.draw(&painter, QPointF(0, 0));
    }

private:
    qreal lay(QTextLayout &layout, int width) const {
        layout.setText(m_text);
        layout.setFont(font());
        QTextOption option(Qt::AlignLeading | Qt::AlignTop);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(layoutDirection());
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
        qreal y = 0;
        layout.beginLayout();
        // Each new line takes the full width and sits directly below the one before it; y adds up
        // the line heights, and that sum is the total height returned.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        return y;
    }

    QString m_text;
    QColor m_color;
};

namespace {

// The track of the switch, and the room kept around it for the focus ring.
constexpr qreal trackWidth = 36;
constexpr qreal trackHeight = 20;
constexpr qreal knobInset = 2;
// The focus ring reaches 2.5 past the track, plus half of its 2-pixel pen, which makes 3.5; the 4
// pixels kept on each side leave room for it.
constexpr int ringRoom = 4;

} // namespace

// ---- SwitchButton ------------------------------------------------------------------------------

SwitchButton::SwitchButton(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    // Only Tab gives the switch focus; a mouse click does not take it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(Theme::instance(), &Theme::paletteChanged, this, qOverload<>(&QWidget::update));
}

QSize SwitchButton::sizeHint() const {
    // 36 + 8 by 20 + 8 gives 44 by 28.
    return {int(trackWidth) + 2 * ringRoom, int(trackHeight) + 2 * ringRoom};
}

void SwitchButton::paintEvent(QPaintEvent *) {
    const AppColors &colors = Theme::instance()->palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);

    QRectF track(0, 0, trackWidth, trackHeight);
    // The track is centred in the widget, so any extra size from the layout is split evenly around
    // it.
    track.moveCenter(QRectF(rect()).center());
    const qreal radius = trackHeight / 2;

    QColor offTrack = colors.secondary;
    // The off track is the secondary colour made translucent, with more opacity on a dark palette.
    offTrack.setAlphaF(colors.dark ? 0.45f : 0.35f);
    QColor trackColor = isChecked() ? colors.accent : offTrack;
    if (isDown())
        trackColor = trackColor.darker(110);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, radius, radius);

    const qreal knob = trackHeight - 2 * knobInset;
    // The knob is 20 − 2×2 = 16 across. In a 44-wide widget the track runs from 4 to 40, so the
    // knob starts at 22 when on and at 6 when off.
    const qreal knobX = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    const QRectF knobRect(knobX, track.top() + knobInset, knob, knob);
    // A faint shadow is drawn 0.75 lower first; the white knob drawn over it leaves only a thin
    // edge showing below.
    painter.setBrush(QColor(0, 0, 0, colors.dark ? 90 : 45));
    painter.drawEllipse(knobRect.translated(0, 0.75));
    painter.setBrush(QColor(Qt::white));
    painter.drawEllipse(knobRect);

    if (hasFocus()) {
        painter.setPen(QPen(colors.accent, 2));
        painter.setBrush(Qt::NoBrush);
        // The ring's corner radius grows by the same 2.5 so that it stays concentric with the
        // track.
        const QRectF ring = track.adjusted(-2.5, -2.5, 2.5, 2.5);
        painter.drawRoundedRect(ring, radius + 2.5, radius + 2.5);
    }
}

// ---- SwitchRow ---------------------------------------------------------------------------------

SwitchRow::SwitchRow(const QString &title, const std::optional<QString> &subtitle, QWidget *parent)
    : QWidget(parent), m_title(title) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);

    auto *label = new QVBoxLayout;
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(2);
    // The subtitle starts hidden; setSubtitle below decides whether it shows.
    m_titleText = new SwitchTextBlock(uiFont(14), this);
    m_titleText->setText(title);
    label->addWidget(m_titleText);
    m_subtitleText = new SwitchTextBlock(uiFont(12), this);
    m_subtitleText->hide();
    label->addWidget(m_subtitleText);
    // The caption (with its subtitle) shares one centre line with the switch.
    auto *centred = new QVBoxLayout;
    centred->setContentsMargins(0, 0, 0, 0);
    centred->setSpacing(0);
    // The stretches above and below centre the caption vertically against the switch.
    centred->addStretch(1);
    centred->addLayout(label);
    centred->addStretch(1);
    // Stretch 1 gives the caption all the spare width, while the switch keeps its fixed size at
    // the trailing edge.
    row->addLayout(centred, 1);

    m_switch = new SwitchButton(this);
    m_switch->setAccessibleName(title);
    // The caption is the switch's name and the line under it its description: to a screen
    // reader both texts are the switch's.
    Accessibility::tieText(m_titleText, m_switch);
    Accessibility::tieText(m_subtitleText, m_switch);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // The state is written back from every change that setOn() did not make: a click, Space, or
    // a screen reader's Toggle, which flips the switch without a click.
    connect(m_switch, &QAbstractButton::toggled, this, &SwitchRow::toggledByUser);

    // This call comes after the switch exists because setSubtitle also sets the switch's
    // accessible description.
    setSubtitle(subtitle);
    applyPalette();
    connect(Theme::instance(), &Theme::paletteChanged, this, &SwitchRow::applyPalette);
}

void SwitchRow::setSubtitle(const std::optional<QString> &subtitle) {
    // An empty string is stored as no subtitle, so subtitle() returns nullopt for it.
    m_subtitle = subtitle && !subtitle->isEmpty() ? subtitle : std::nullopt;
    m_subtitleText->setText(m_subtitle.value_or(QString()));
    m_subtitleText->setVisible(m_subtitle.has_value());
    m_switch->setAccessibleDescription(m_subtitle.value_or(QString()));
}

bool SwitchRow::isOn() const {
    return m_switch->isChecked();
}

void SwitchRow::setOn(bool on) {
    // The blocker silences toggled while setChecked runs, so toggledByUser is not emitted; signals
    // come back when the blocker goes out of scope.
    const QSignalBlocker blocker(m_switch);
    m_switch->setChecked(on);
}

void SwitchRow::applyPalette() {
    const AppColors &colors = Theme::instance()->palette();
    // Runs once at construction and again on every palette change, so the caption colours follow
    // the theme.
    m_titleText->setColor(colors.text);
    m_subtitleText->setColor(colors.secondary);
}
