/*
 * A popup that edits a TextSettings value with one labelled slider per field. Two sliders are
 * always shown, and two more when pronunciation is shown. Each slider counts whole steps. A user
 * move turns the position back into a value, stores it through write and emits settingsEdited,
 * while setSettings takes outside changes without emitting anything. refresh is where m_settings
 * and the theme colours reach the labels and sliders. popUpBelow places the popup under its button
 * through placeBelow.
 */
#include "Conversation/TextSettingsPanel.h"

#include "Theme/Fonts.h"
#include "Theme/PlainButton.h"
#include "Theme/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

TextSettingsPanel::TextSettingsPanel(const TextSettings &settings, bool showsPronunciation, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_settings(settings), m_showsPronunciation(showsPronunciation)
{
    setFixedWidth(300);
    // Named as the button that opens it; "Reset" says what it puts back.
    setAccessibleName(QStringLiteral("Text size and spacing"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);

    auto *header = new QHBoxLayout;
    m_heading = new QLabel(QStringLiteral("Text"), this);
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setFont(uiFont(17, FontWeight::bold));
    m_reset = new PlainButton(QStringLiteral("Reset"), 13, FontWeight::semibold,
                              [](const AppColors &colors) { return colors.accent; }, this);
    m_reset->setAccessibleName(QStringLiteral("Reset text size and spacing"));
    header->addWidget(m_heading);
    header->addStretch(1);
    header->addWidget(m_reset);
    column->addLayout(header);

    addBlock(column, QStringLiteral("Text size"), Field::textSize, 12, 28, 1);
    // Line spacing with a 0.05 step gives a slider range of 20 to 48 and a page step of
    // lround(2.8) = 3.
    addBlock(column, QStringLiteral("Line spacing"), Field::lineSpacing, 1.0, 2.4, 0.05);
    if (showsPronunciation) {
        // Pronunciation size with a 0.5 step gives a slider range of 16 to 36 and a page step of
        // 2.
        addBlock(column, QStringLiteral("Pronunciation size"), Field::readingSize, 8, 18, 0.5);
        addBlock(column, QStringLiteral("Pronunciation gap"), Field::readingGap, 0, 12, 1);
    }

    // Reset writes default-constructed settings, so it emits settingsEdited like any slider move.
    connect(m_reset, &QAbstractButton::clicked, this, [this] { write(TextSettings{}); });
    connect(Theme::instance(), &Theme::paletteChanged, this, [this] { refresh(); });
    refresh();
    adjustSize();
}

double &TextSettingsPanel::fieldOf(TextSettings &settings, Field field)
{
    switch (field) {
    case Field::textSize:
        return settings.textSize;
    case Field::lineSpacing:
        return settings.lineSpacing;
    case Field::readingSize:
        return settings.readingSize;
    case Field::readingGap:
        break;
    }
    // readingGap breaks out of the switch, so every path returns a reference into the given
    // settings.
    return settings.readingGap;
}

double TextSettingsPanel::snapped(double value, double step)
{
    // Keeps the value a whole multiple of step. For example, 29 positions at 0.05 gives 1.45.
    return std::round(value / step) * step;
}

QString TextSettingsPanel::wholeText(double value)
{
    const double rounded = std::round(value);
    // Values that are not finite, or beyond the range a double holds as an exact integer, are
    // printed as they are rather than converted to qint64. Otherwise, 14.6 shows as "15".
    if (!std::isfinite(rounded) || std::abs(rounded) > 9.0e15)
        return QString::number(value);
    return QString::number(qint64(rounded));
}

QString TextSettingsPanel::spacingText(double value)
{
    // QString::number ignores the locale: "1.45" under German too.
    return QString::number(value, 'f', 2) + QChar(0x00D7);
}

QString TextSettingsPanel::readingSizeText(double value)
{
    // One decimal, so a 0.5 step shows as "9.5" rather than being rounded away.
    return QString::number(value, 'f', 1);
}

QString TextSettingsPanel::textFor(Field field, double value)
{
    switch (field) {
    case Field::lineSpacing:
        return spacingText(value);
    case Field::readingSize:
        return readingSizeText(value);
    case Field::textSize:
    case Field::readingGap:
        break;
    }
    return wholeText(value);
}

void TextSettingsPanel::addBlock(QVBoxLayout *column, const QString &title, Field field, double low, double high,
                                 double step)
{
    auto *block = new QVBoxLayout;
    block->setSpacing(4);
    auto *caption = new QHBoxLayout;
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(uiFont(13));
    auto *valueLabel = new QLabel(this);
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setFont(uiFont(12, FontWeight::semibold));
    caption->addWidget(titleLabel);
    caption->addStretch(1);
    caption->addWidget(valueLabel);
    block->addLayout(caption);

    // The slider runs over whole steps, so every position is a step times a whole number.
    auto *slider = new QSlider(Qt::Horizontal, this);
    // Both ends are divided by the step and rounded. The slider's integers therefore stand for
    // step multiples, and positions are turned back into values by multiplying.
    slider->setRange(int(std::lround(low / step)), int(std::lround(high / step)));
    slider->setSingleStep(1);
    // The page step is about a tenth of the range and never less than one position.
    slider->setPageStep(std::max(1, int(std::lround((high - low) / step / 10))));
    slider->setTickPosition(QSlider::NoTicks);
    slider->setAccessibleName(title);
    block->addWidget(slider);
    column->addLayout(block);
    m_titles.append(titleLabel);
    m_blocks.append(Block{field, low, high, step, slider, valueLabel});

    // actionTriggered fires only for user actions, not for setValue, so refresh moving the slider
    // never writes back. sliderPosition already holds the new position here, while value() does
    // not yet.
    connect(slider, &QAbstractSlider::actionTriggered, this, [this, field, step, slider](int) {
        TextSettings next = m_settings;
        fieldOf(next, field) = snapped(slider->sliderPosition() * step, step);
        write(next);
    });
}

void TextSettingsPanel::write(const TextSettings &settings)
{
    m_settings = settings;
    refresh();
    emit settingsEdited(m_settings);
}

void TextSettingsPanel::setSettings(const TextSettings &settings)
{
    // Equal settings are ignored, so echoing back a value this panel just emitted does not refresh
    // it again.
    if (settings == m_settings)
        return;
    m_settings = settings;
    refresh();
}

void TextSettingsPanel::refresh()
{
    const AppColors &colors = Theme::instance()->palette();
    auto colour = [](QLabel *label, const QColor &color) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, color);
        label->setPalette(p);
    };
    colour(m_heading, colors.text);
    for (QLabel *title : std::as_const(m_titles))
        colour(title, colors.text);
    for (Block &block : m_blocks) {
        const double value = fieldOf(m_settings, block.field);
        block.value->setText(textFor(block.field, value));
        colour(block.value, colors.secondary);
        // A slider the user is dragging is left alone, so the handle does not jump under the
        // mouse. The blocker keeps setValue from emitting.
        if (!block.slider->isSliderDown()) {
            const QSignalBlocker blocker(block.slider);
            // A non-finite value maps to 0, and the clamp then keeps the position inside the
            // slider's range.
            const double position = std::isfinite(value) ? std::round(value / block.step) : 0.0;
            block.slider->setValue(int(std::clamp(position, double(block.slider->minimum()),
                                                  double(block.slider->maximum()))));
        }
    }
    update();
}

QSlider *TextSettingsPanel::slider(Field field) const
{
    for (const Block &block : m_blocks)
        if (block.field == field)
            return block.slider;
    return nullptr;
}

QLabel *TextSettingsPanel::valueLabel(Field field) const
{
    for (const Block &block : m_blocks)
        if (block.field == field)
            return block.value;
    return nullptr;
}

QPoint TextSettingsPanel::placeBelow(const QRect &anchor, const QSize &size, const QRect &window, const QRect &area)
{
    // Centred below the anchor, moved in to stay over its window where that is wide enough,
    // and always inside the screen's available area; above the anchor when there is no room below.
    int x = anchor.center().x() + 1 - size.width() / 2;
    if (window.width() >= size.width())
        x = std::clamp(x, window.left(), window.right() + 1 - size.width());
    // The inner max keeps the upper bound at least the lower one when the area is narrower than
    // the popup. In that case the popup sits at the area's left edge plus 4.
    x = std::clamp(x, area.left() + 4, std::max(area.left() + 4, area.right() + 1 - size.width() - 4));
    // In the example above, the anchor bottom is 69, so y = 76.
    int y = anchor.bottom() + 1 + 6;
    if (y + size.height() > area.bottom() + 1)
        y = anchor.top() - size.height() - 6;
    // When the popup does not fit above either, it is pinned to the top of the available area.
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    return {x, y};
}

void TextSettingsPanel::popUpBelow(QWidget *anchor)
{
    adjustSize();
    const QRect button(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    // This is the position used when the anchor reports no screen: centred below it, with no
    // clamping.
    QPoint at(button.center().x() + 1 - width() / 2, button.bottom() + 1 + 6);
    if (const QScreen *screen = anchor->screen())
        at = placeBelow(button, size(), anchor->window()->geometry(), screen->availableGeometry());
    move(at);
    show();
    // Focus is taken so that Escape reaches keyPressEvent.
    setFocus(Qt::PopupFocusReason);
}

void TextSettingsPanel::paintEvent(QPaintEvent *)
{
    const AppColors &colors = Theme::instance()->palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), colors.card);
    painter.setPen(QPen(colors.stroke, 1));
    // The half-pixel inset keeps the 1 px border on whole pixels.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void TextSettingsPanel::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void TextSettingsPanel::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    // closed is emitted on every hide, including Escape and any other way the popup closes.
    emit closed();
}
