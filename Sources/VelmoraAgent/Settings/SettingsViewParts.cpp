/*
 * Implements the settings sheet's building blocks. A section stacks its caption over a card and
 * moves the given content into the card's column. A card and the segmented picker paint themselves
 * with the theme palette and repaint when the theme changes. A picker's segments are wired so that
 * checking one unchecks the rest silently and emits chosen() once. A disclosure row takes every
 * click itself and keeps clear space at its trailing edge for the chevron its subclasses paint.
 */
#include "Settings/SettingsViewParts.h"

#include "Theme/ButtonKeys.h"
#include "Theme/Fonts.h"
#include "Theme/Icons.h"
#include "Theme/SectionLabel.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QFontMetricsF>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QtMath>

namespace {
// The card's fill uses this radius; its border uses half a pixel less so both outlines stay
// concentric.
constexpr qreal cardRadius = 14;
constexpr qreal segmentRadius = 7;
} // namespace

SettingsCard::SettingsCard(QWidget *parent) : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    repaintOnThemeChange(this);
}

void SettingsCard::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(continuousRoundedRect(QRectF(rect()), cardRadius), palette.card);
    p.setPen(QPen(palette.stroke, 1));
    p.setBrush(Qt::NoBrush);
    // Insetting the rectangle by half a pixel centres the 1 px pen on whole pixels, so the border
    // is crisp and stays inside the widget.
    p.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5));
}

SettingsSection::SettingsSection(const QString &caption, QWidget *content, QWidget *parent)
    : QWidget(parent), m_caption(new SectionLabel(caption, this)), m_card(new SettingsCard(this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 14, 0, 0);
    column->setSpacing(10);
    column->addWidget(m_caption);
    column->addWidget(m_card);
    // Whatever parent the content had, it ends up a child of the card and is owned by it.
    content->setParent(m_card);
    m_card->column()->addWidget(content);
}

SettingsDivider::SettingsDivider(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

void SettingsDivider::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Theme::instance()->palette().stroke);
}

QWidget *settingsRow(const QString &title, QWidget *control, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new ThemedLabel(title, uiFont(14), [](const AppColors &p) { return p.text; }, row);
    // A combo box is read by its label (its own name is the current choice).
    if (qobject_cast<QComboBox *>(control))
        label->setBuddy(control);
    Accessibility::tieText(label, control);
    layout->addWidget(label);
    layout->addStretch(1);
    // The control is reparented into the row, so the row owns it and deletes it with itself.
    control->setParent(row);
    layout->addWidget(control);
    return row;
}

SegmentButton::SegmentButton(const QString &title, QWidget *parent) : QAbstractButton(parent), m_title(title)
{
    setCheckable(true);
    // Tab focus only: clicking a segment does not take keyboard focus from elsewhere.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

QSize SegmentButton::sizeHint() const
{
    const QFontMetricsF metrics(uiFont(13, FontWeight::medium));
    // The title's advance plus 10 px on each side, rounded up, by a fixed 28 px. A 61.3 px title
    // gives 82 × 28.
    return {qCeil(metrics.horizontalAdvance(m_title) + 20), 28};
}

void SegmentButton::nextCheckState()
{
    // Clicking an unchecked segment checks it. A click on the checked one changes nothing and
    // emits no toggled(), so the picker never ends with no segment checked.
    if (!isChecked())
        setChecked(true);
}

void SegmentButton::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2 px inset leaves a gap between segment and track; the radius of 5.5 follows that inset.
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    const QPainterPath shape = continuousRoundedRect(box, segmentRadius - 1.5);
    if (isChecked()) {
        p.fillPath(shape, palette.dark ? palette.stroke : palette.card);
        // In the dark palette the outline's alpha is 0, so only the fill marks the checked
        // segment.
        p.setPen(QPen(withAlpha(palette.text, palette.dark ? 0.0 : 0.08), 1));
        p.drawPath(shape);
    } else if (isDown()) {
        p.fillPath(shape, withAlpha(palette.stroke, 0.6));
    }
    if (showsFocusRing(this))
        paintFocusRing(p, shape, palette.accent);
    p.setFont(uiFont(13, isChecked() ? FontWeight::semibold : FontWeight::medium));
    p.setPen(isChecked() ? palette.text : palette.secondary);
    p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, m_title);
}

SegmentedPicker::SegmentedPicker(const QStringList &titles, int width, QWidget *parent)
    : GroupingWidget(parent), m_group(new ChoiceGroup(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < titles.size(); ++i) {
        auto *segment = new SegmentButton(titles.at(i), this);
        layout->addWidget(segment);
        m_segments.append(segment);
        // Each handler captures its own index. Only the newly checked segment acts; the others are
        // unchecked under blockers, so no toggled() reaches anyone else and chosen() fires exactly
        // once per choice.
        connect(segment, &QAbstractButton::toggled, this, [this, i](bool checked) {
            if (!checked)
                return;
            for (int j = 0; j < m_segments.size(); ++j) {
                if (j == i)
                    continue;
                const QSignalBlocker blocker(m_segments.at(j));
                m_segments.at(j)->setChecked(false);
            }
            m_group->update();
            emit chosen(i);
        });
    }
    // The group gets the segments only after all are created, in their left-to-right order.
    m_group->setButtons({m_segments.cbegin(), m_segments.cend()});
    // The picker's width is fixed by the caller, for example 240 px for three segments of 80 px,
    // since they expand equally.
    setFixedSize(width, 32);
    repaintOnThemeChange(this);
}

int SegmentedPicker::current() const
{
    for (int i = 0; i < m_segments.size(); ++i)
        if (m_segments.at(i)->isChecked())
            return i;
    // Returns -1 when no segment is checked, as after setCurrent() with an index out of range.
    return -1;
}

void SegmentedPicker::setCurrent(int index)
{
    // No segment matches an index out of range: none is marked.
    for (int i = 0; i < m_segments.size(); ++i) {
        // Blocking each segment keeps the toggled handler from running, so a programmatic change
        // never emits chosen().
        const QSignalBlocker blocker(m_segments.at(i));
        m_segments.at(i)->setChecked(i == index);
    }
    m_group->update();
}

void SegmentedPicker::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), segmentRadius);
    p.fillPath(shape, palette.fill);
    p.setPen(QPen(palette.stroke, 1));
    p.drawPath(shape);
}

namespace {
constexpr qreal chevronSide = 11;
} // namespace

DisclosureRow::DisclosureRow(QWidget *leading, int spacing, QMargins margins, QWidget *parent)
    : QAbstractButton(parent),
      m_leading(leading),
      m_title(new ThemedLabel(QString(), uiFont(14), [](const AppColors &p) { return p.text; }, this)),
      m_detail(new ThemedLabel(QString(), uiFont(12), [](const AppColors &p) { return p.secondary; }, this))
{
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    leading->setParent(this);
    // With the children transparent to the mouse, a press anywhere lands on the row, and
    // hitButton() accepts the whole rectangle.
    for (QWidget *child : {leading, static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_detail)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The row is named and described by its two lines.
    Accessibility::tieText(m_title, this);
    Accessibility::tieText(m_detail, this);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    layout->addWidget(leading);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    layout->addLayout(texts, 1);
    // Reserves 15 px, the chevron's 11 plus 4, so the texts never run under the chevron.
    layout->addSpacing(int(chevronSide) + 4);
    repaintOnThemeChange(this);
}

bool DisclosureRow::event(QEvent *event)
{
    if (ButtonKeys::handleReturn(this, event))
        return true;
    return QAbstractButton::event(event);
}

void DisclosureRow::paintChevron(QPainter &painter, Symbol symbol) const
{
    // An 11 px square flush with the trailing edge; in a 44 px tall row its top sits at 16.5.
    const QRectF chevron(width() - chevronSide, (height() - chevronSide) / 2, chevronSide, chevronSide);
    drawSymbol(painter, symbol, chevron, Theme::instance()->palette().secondary, 1.3);
}
