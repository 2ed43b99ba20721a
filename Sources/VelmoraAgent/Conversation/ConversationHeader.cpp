/*
 * Builds the conversation's top bar. On the left is a clickable contact block with the avatar,
 * name, subtitle and level tag, then a stretch, then the readings toggle, text-settings and edit
 * buttons. ElidedLabel paints one line, cut with an ellipsis to fit its width. ContactButton draws
 * only a keyboard focus ring around children that pass clicks through to it. The owner calls
 * apply() with the bot, state and settings. apply() stores them for refreshColors and the readings
 * toggle, then sets texts and accessibility names. It sets the toggle with signals blocked, so
 * only user presses emit readingsToggled, and palette changes recolour through refreshColors.
 */
#include "Conversation/ConversationHeader.h"

#include "Theme/AppColors.h"
#include "Theme/Avatar.h"
#include "Theme/ColorHex.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/LevelTag.h"
#include "Theme/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

ElidedLabel::ElidedLabel(QWidget *parent) : QWidget(parent)
{
    // Shrinks down to nothing before anything beside it does.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFont(uiFont(12, FontWeight::medium));
}

void ElidedLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // sizeHint depends on the text's width, so the layout must be told to recompute.
    updateGeometry();
    update();
    // Read by its whole text (accessibleText), also where it is elided.
    Accessibility::nameChanged(this);
}

void ElidedLabel::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

QString ElidedLabel::shownText() const
{
    // Elides at the widget's current width, so the painted text follows whatever width the layout
    // gave it.
    return QFontMetricsF(font()).elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // The width is the full text's advance rounded up plus one pixel, and the height is the font's
    // height rounded up.
    return QSize(int(std::ceil(metrics.horizontalAdvance(m_text))) + 1, int(std::ceil(metrics.height())));
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets the layout shrink the label to nothing, with elision cutting the
    // text.
    return QSize(0, sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_color);
    const QFontMetricsF metrics(font());
    // The baseline centres the font's height vertically. For example, height 20, font height 16
    // and ascent 12 give a baseline at 2 + 12 = 14.
    painter.drawText(QPointF(0, (height() - metrics.height()) / 2 + metrics.ascent()), shownText());
}

// ---------------------------------------------------------------------------------------------

ContactButton::ContactButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize ContactButton::sizeHint() const
{
    // With its layout, the button sizes itself to the avatar and text lines. Without one, it falls
    // back to a 38-pixel square.
    return layout() ? layout()->sizeHint() : QSize(38, 38);
}

QSize ContactButton::minimumSizeHint() const
{
    return layout() ? layout()->minimumSize() : QSize(38, 38);
}

void ContactButton::paintEvent(QPaintEvent *)
{
    // Nothing is drawn unless the button has focus that arrived by keyboard. Its children paint
    // the rest.
    if (!hasFocus() || !(testAttribute(Qt::WA_KeyboardFocusChange)))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Theme::instance()->palette().accent, 2));
    // The 1-pixel inset keeps the 2-pixel pen inside the widget's rectangle.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
}

// ---------------------------------------------------------------------------------------------

ConversationHeader::ConversationHeader(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    // The row's own padding: the top leaves no room for a title bar drawn into the window.
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(6);

    m_contact = new ContactButton(this);
    m_contact->setToolTip(QStringLiteral("Contact settings"));
    // The contact button owns its own layout, which is what its size hints read.
    auto *label = new QHBoxLayout(m_contact);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(12);
    m_avatar = new Avatar(38, m_contact);
    label->addWidget(m_avatar);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    m_name = new ElidedLabel(m_contact);
    m_name->setFont(uiFont(15, FontWeight::semibold));
    lines->addWidget(m_name);
    auto *subtitleRow = new QHBoxLayout;
    subtitleRow->setSpacing(6);
    m_subtitle = new ElidedLabel(m_contact);
    m_level = new LevelTag(CefrLevel::a1, m_contact);
    // The tag follows the subtitle's text; the row's free width stays after the tag.
    subtitleRow->addWidget(m_subtitle, 0);
    subtitleRow->addWidget(m_level, 0);
    subtitleRow->addStretch(1);
    lines->addLayout(subtitleRow);
    label->addLayout(lines, 1);
    // The children are drawings only: a click anywhere, gaps included, is the button's.
    for (QWidget *child : {static_cast<QWidget *>(m_avatar), static_cast<QWidget *>(m_name),
                           static_cast<QWidget *>(m_subtitle), static_cast<QWidget *>(m_level)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A Maximum horizontal policy keeps the block from growing past its hint. The stretch after it
    // therefore takes any spare width, keeping the icon buttons at the right edge.
    m_contact->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    row->addWidget(m_contact, 0);
    row->addStretch(1);

    m_readings = new IconButton(36, false, this);
    m_readings->setLabelText(QStringLiteral("Abc"));
    m_readings->setLabelFont(uiFont(12, FontWeight::bold));
    // On while the readings show. A screen reader hears the same name at every press and the
    // state that changed; the tool tip says what the next press does.
    m_readings->setCheckable(true);
    m_readings->setFixedAccessibleName(QStringLiteral("Pronunciation above words"));
    m_textSettings = new IconButton(36, false, this);
    m_textSettings->setLabelText(QStringLiteral("Aa"));
    m_textSettings->setLabelFont(uiFont(14, FontWeight::bold));
    m_textSettings->setToolTip(QStringLiteral("Text size and spacing"));
    m_edit = new IconButton(36, false, this);
    m_edit->setSymbol(Symbol::squareAndPencil);
    m_edit->setToolTip(QStringLiteral("Contact settings"));
    row->addWidget(m_readings);
    row->addWidget(m_textSettings);
    row->addWidget(m_edit);

    // The contact block and the pencil both emit the same request.
    connect(m_contact, &QAbstractButton::clicked, this, &ConversationHeader::contactSettingsRequested);
    connect(m_edit, &QAbstractButton::clicked, this, &ConversationHeader::contactSettingsRequested);
    connect(m_textSettings, &QAbstractButton::clicked, this, &ConversationHeader::textSettingsRequested);
    // Every change apply() did not make: a click, Space, or a screen reader's Toggle.
    connect(m_readings, &QAbstractButton::toggled, this, [this](bool on) {
        // Copies the last applied settings and changes only showsRomanization, so the owner
        // receives a complete settings value.
        LanguageSettings next = m_settings;
        next.showsRomanization = on;
        emit readingsToggled(next);
    });
    connect(Theme::instance(), &Theme::paletteChanged, this, [this] {
        refreshColors();
        update();
    });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ConversationHeader::subtitle(const BotProfile &bot, bool isTyping)
{
    // While typing, the subtitle is "typing" followed by U+2026, whatever the bot's language.
    if (isTyping)
        return QStringLiteral("typing") + QChar(0x2026);
    // An any-language bot shows the language it is speaking, or anyLanguage when that is blank.
    // Any other bot shows its target language.
    if (bot.isAnyLanguage())
        return isBlank(bot.speaking) ? anyLanguage : bot.speaking;
    return bot.targetLanguage;
}

bool ConversationHeader::offersReadings(const StoredState &state, const QString &chatLanguage)
{
    // The toggle is offered only for a language that romanization supports and that the profile
    // has settings for, matched by languageKey.
    if (!supportsRomanization(chatLanguage))
        return false;
    const QString key = languageKey(chatLanguage);
    for (const LanguageSettings &entry : state.profile.languages)
        if (entry.id() == key)
            return true;
    return false;
}

void ConversationHeader::apply(const BotProfile &bot, const StoredState &state, const QString &chatLanguage,
                               const LanguageSettings &settings, bool isTyping)
{
    m_bot = bot;
    m_settings = settings;
    m_typing = isTyping;
    m_avatar->setBot(bot);
    m_name->setText(bot.displayName);
    m_subtitle->setText(subtitle(bot, isTyping));
    // The level tag is hidden only for an any-language bot with no spoken language set.
    const bool tagged = !(bot.isAnyLanguage() && isBlank(bot.speaking));
    m_level->setVisible(tagged);
    if (tagged)
        m_level->setLevel(state.profile.level(bot));
    // A screen reader reads the button as the contact it stands for, then what it holds and
    // what it opens; the pencil beside it is the one named "Contact settings".
    Accessibility::setName(m_contact, bot.displayName.trimmed().isEmpty() ? QStringLiteral("Unnamed contact")
                                                                          : bot.displayName);
    // Passing false keeps "typing" out of the description. For example, "Russian", the level's raw
    // value and the tool tip join as "Russian · level. Contact settings".
    QStringList about{subtitle(bot, false)};
    if (tagged)
        about.append(rawValue(state.profile.level(bot)));
    Accessibility::setDescription(m_contact, about.join(QStringLiteral(" · ")) + QStringLiteral(". ") +
                                                 m_contact->toolTip());
    m_readings->setVisible(offersReadings(state, chatLanguage));
    m_readings->setToolTip(settings.showsRomanization ? QStringLiteral("Hide pronunciation")
                                                      : QStringLiteral("Show pronunciation"));
    {
        // Blocking the toggle's signals stops this programmatic setChecked from emitting
        // readingsToggled back at the owner.
        const QSignalBlocker blocker(m_readings);
        m_readings->setChecked(settings.showsRomanization);
    }
    // Colours depend on m_typing and m_settings, which were only just stored above.
    refreshColors();
}

void ConversationHeader::refreshColors()
{
    const AppColors &colors = Theme::instance()->palette();
    m_name->setColor(colors.text);
    // While typing, the subtitle takes the bot's accent colour parsed from hex, or the fallback
    // accent when the hex does not parse.
    m_subtitle->setColor(m_typing ? colorFromHex(m_bot.accent).value_or(fallbackAccentColor()) : colors.secondary);
    // The Abc label shows the accent colour while readings are on and the secondary colour while
    // they are off.
    m_readings->setLabelColor(m_settings.showsRomanization ? colors.accent : colors.secondary);
}

void ConversationHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Only the card colour is painted here; the child widgets draw everything else.
    painter.fillRect(rect(), Theme::instance()->palette().card);
}
