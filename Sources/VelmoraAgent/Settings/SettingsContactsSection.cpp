/*
 * Builds the contacts card out of three widgets. ContactRow paints a flat button around its avatar
 * and its name and subtitle labels. AddContactButton centres a plus and its title.
 * SettingsContactsSection keeps one row per contact id in m_rows. refresh walks the contact list
 * in order: it reuses or creates each row and puts it at its position counted from zero, so the
 * "Add contact" layout, added first, always ends up after the rows. A row's click and the add
 * button both end in contactChosen, with the contact's id or with no id.
 */
#include "Settings/SettingsContactsSection.h"

#include "Theme/Avatar.h"
#include "Theme/Fonts.h"
#include "Theme/Icons.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QSet>
#include <QVBoxLayout>
#include <QtMath>

using namespace Qt::StringLiterals;

namespace {
// The plus symbol's square side and the gap after it, in pixels. sizeHint widens the base button
// by both together, rounded up (12 + 6 = 18), so the plus and the title both fit.
constexpr qreal plusSide = 12;
constexpr qreal plusGap = 6;
} // namespace

// The 34-pixel Avatar handed to DisclosureRow comes back as leadingWidget(), which is why the
// static_cast is sound. The row takes over the base row's title and detail labels as its name and
// subtitle.
ContactRow::ContactRow(const BotProfile &bot, QWidget *parent)
    : DisclosureRow(new Avatar(34), 12, QMargins(0, 4, 0, 4), parent),
      m_botId(bot.id),
      m_avatar(static_cast<Avatar *>(leadingWidget())),
      m_name(titleLabel()),
      m_subtitle(detailLabel())
{
    setBot(bot);
}

void ContactRow::setBot(const BotProfile &bot)
{
    m_avatar->setBot(bot);
    // Each text is compared before it is set, so a refresh with unchanged data leaves the labels
    // untouched.
    if (m_name->text() != bot.displayName)
        m_name->setText(bot.displayName);
    const QString sub = subtitle(bot);
    if (m_subtitle->text() != sub)
        m_subtitle->setText(sub);
    // Read as the contact, then the line under its name.
    Accessibility::setName(this, bot.displayName.trimmed().isEmpty() ? u"Unnamed contact"_s : bot.displayName);
    // The accessible name falls back to a fixed phrase when the display name is blank, so a screen
    // reader never reads an empty button.
    Accessibility::setDescription(this, sub);
}

// Each part is tested trimmed but kept as stored. For example, language "Spanish" with topic "  "
// gives "Spanish", and two blank parts give an empty string.
QString ContactRow::subtitle(const BotProfile &bot)
{
    QStringList parts;
    for (const QString &text : {bot.targetLanguage, bot.topic}) {
        if (!text.trimmed().isEmpty())
            parts.append(text);
    }
    return parts.join(u" · "_s);
}

QSize ContactRow::sizeHint() const
{
    // Takes the larger of the button's own hint and the layout's hint, so the avatar and the two
    // labels are not squeezed.
    return QAbstractButton::sizeHint().expandedTo(layout()->sizeHint());
}

bool ContactRow::event(QEvent *event)
{
    // Hover is tracked only from Enter and Leave, followed by a repaint. The event still goes on
    // to the base class.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        m_hovering = event->type() == QEvent::Enter;
        update();
    }
    return DisclosureRow::event(event);
}

void ContactRow::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pressed fill reaches 4 pixels past each side of the row, while the focus ring stays
    // inside the row's own rect.
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()).adjusted(-4, 0, 4, 0), 10);
    if (isDown())
        p.fillPath(shape, withAlpha(palette.fill, 0.9));
    if (showsFocusRing(this))
        paintFocusRing(p, continuousRoundedRect(QRectF(rect()), 10), palette.accent);
    paintChevron(p, Symbol::chevronRight);
}

AddContactButton::AddContactButton(QWidget *parent) : SecondaryButton(u"Add contact"_s, parent) {}

QSize AddContactButton::sizeHint() const
{
    const QSize base = SecondaryButton::sizeHint();
    return {base.width() + qCeil(plusSide + plusGap), base.height()};
}

void AddContactButton::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRoundedRect(QRectF(rect()), 10);
    p.fillPath(shape, withAlpha(palette.fill, currentFillOpacity()));
    p.setPen(QPen(palette.stroke, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5));
    if (showsFocusRing(this))
        paintFocusRing(p, shape, palette.accent);
    const QFont font = uiFont(13.5, FontWeight::semibold);
    const qreal textWidth = QFontMetricsF(font).horizontalAdvance(title());
    const qreal total = plusSide + plusGap + textWidth;
    // Centres the plus, the gap and the text as one group. For example, width 200 and a 100-pixel
    // title give total 118, left 41, and text starting at 59. The text rect is 2 pixels wider than
    // measured.
    const qreal left = (width() - total) / 2;
    drawSymbol(p, Symbol::plus, QRectF(left, (height() - plusSide) / 2, plusSide, plusSide), palette.text, 1.3);
    p.setFont(font);
    p.setPen(palette.text);
    p.drawText(QRectF(left + plusSide + plusGap, 0, textWidth + 2, height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title());
}

SettingsContactsSection::SettingsContactsSection(QWidget *parent)
    : QWidget(parent), m_column(new QVBoxLayout(this)), m_add(new AddContactButton(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(10);
    auto *addRow = new QHBoxLayout;
    addRow->addWidget(m_add);
    addRow->addStretch(1);
    m_column->addLayout(addRow);
    // No id means a new contact rather than an existing one.
    connect(m_add, &QAbstractButton::clicked, this, [this] { emit contactChosen(std::nullopt); });
}

void SettingsContactsSection::refresh(const QList<BotProfile> &bots)
{
    QSet<QString> present;
    int position = 0;
    for (const BotProfile &bot : bots) {
        // A repeated id is skipped, so only its first entry sets the row's place and data.
        if (present.contains(bot.id))
            continue;
        present.insert(bot.id);
        ContactRow *row = m_rows.value(bot.id);
        if (!row) {
            row = new ContactRow(bot, this);
            const QString id = bot.id;
            connect(row, &QAbstractButton::clicked, this, [this, id] { emit contactChosen(id); });
            m_rows.insert(bot.id, row);
            // New rows are inserted at the running position, which keeps them in list order and
            // before the add row.
            m_column->insertWidget(position, row);
        } else {
            row->setBot(bot);
            // An existing row gets the new data and is moved to the current position, so a
            // reordered list reorders the rows without rebuilding them.
            SettingsRows::place(m_column, row, position);
        }
        ++position;
    }
    // Rows whose ids were not seen in this list are dropped from m_rows and the layout.
    SettingsRows::dropAbsent(m_rows, present, m_column);
}

QList<ContactRow *> SettingsContactsSection::rows() const
{
    return SettingsRows::inOrder<ContactRow>(m_column);
}
