/*
 * Builds and draws one row of the chat list, and prepares the list's data. orderedRows() turns the
 * stored contacts and messages into ChatRowData: each contact's latest message and unread count,
 * active contacts first, newest first. matchingRows() then filters those rows by the search query.
 * ChatRow::setData() takes a row, works out its time label, and updates the avatar, the fade and
 * the accessibility events; paintEvent() draws from that state. Month-and-day formatters are
 * cached per locale behind a mutex, so prepareTimeLabels() can fill the cache on another thread
 * before the GUI thread needs it.
 */
#include "ChatRow.h"

#include "Theme/Avatar.h"
#include "Theme/ColorHex.h"
#include "Theme/Fonts.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// The row's height comes from these: 44 + 2 × 9 = 62 pixels, the height both size hints return.
constexpr int avatarSize = 44;
constexpr int sidePadding = 10;
constexpr int verticalPadding = 9;
constexpr int spacing = 12;

QFont nameFont() { return uiFont(14, FontWeight::semibold); }
// Unread rows use a heavier time and preview font so they stand out from rows already read.
QFont timeFont(bool unread) { return uiFont(11, unread ? FontWeight::semibold : FontWeight::regular); }
QFont previewFont(bool unread) { return uiFont(12.5, unread ? FontWeight::semibold : FontWeight::regular); }
QFont badgeFont() { return uiFont(11, FontWeight::bold); }

// "MMMd" in the locale's own pattern, one formatter per locale (they are costly to make, so the
// start-up makes the default locale's on a worker thread). A formatter is used on the GUI thread
// only; the table is shared.
struct MonthDayFormats {
    // Guards byLocale only; prepareTimeLabels() and the GUI thread may both reach the table at
    // once.
    std::mutex mutex;
    QHash<QString, std::shared_ptr<icu::SimpleDateFormat>> byLocale;
};

MonthDayFormats &monthDayFormats()
{
    static MonthDayFormats formats;
    return formats;
}

// The formatter is built on the first request for a locale name and cached under that name. A
// failure at any ICU step caches a null pointer, so a locale that fails is not retried on each
// call, and monthDay() falls back to Qt's own formatting.
std::shared_ptr<icu::SimpleDateFormat> monthDayFormat(const QLocale &locale)
{
    MonthDayFormats &formats = monthDayFormats();
    const QString name = locale.name();
    const std::lock_guard lock(formats.mutex);
    auto it = formats.byLocale.find(name);
    if (it == formats.byLocale.end()) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale icuLocale(name.toUtf8().constData());
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icuLocale, status));
        std::shared_ptr<icu::SimpleDateFormat> format;
        if (U_SUCCESS(status)) {
            // The generator orders and spells the skeleton the way the locale does, for example
            // "MMM d" in one locale and "d MMM" in another.
            const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("MMMd"), status);
            if (U_SUCCESS(status)) {
                auto made = std::make_shared<icu::SimpleDateFormat>(pattern, icuLocale, status);
                if (U_SUCCESS(status))
                    format = made;
            }
        }
        it = formats.byLocale.insert(name, format);
    }
    return *it;
}

// The locale's short time style without seconds: the C locale's has them ("HH:mm:ss"), and a
// message's time is given to the minute.
QString shortTimeFormat(const QLocale &locale)
{
    // Matches ":ss", ".ss", ":s" or ".s", so "HH:mm:ss" becomes "HH:mm" and a format without
    // seconds stays as it is.
    static const QRegularExpression seconds(QStringLiteral("[:.]ss?"));
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    return format;
}

QString monthDay(qint64 ms, const QLocale &locale)
{
    const std::shared_ptr<icu::SimpleDateFormat> format = monthDayFormat(locale);
    if (!format)
        return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).date(), QStringLiteral("MMM d"));
    icu::UnicodeString out;
    // UDate counts milliseconds since the epoch, as a double, so the stored time converts without
    // any scaling.
    format->format(UDate(ms), out);
    // ICU keeps UTF-16 code units, the same layout as QChar, so the buffer is copied into the
    // QString as it is.
    return QString(reinterpret_cast<const QChar *>(out.getBuffer()), out.length());
}

} // namespace

// Checked in priority order: typing beats the last message, and the invitation to write is shown
// only when the contact has no message at all.
QString chatPreview(const BotProfile &bot, const std::optional<ChatMessage> &last, bool isTyping)
{
    if (isTyping)
        return QStringLiteral("typing\u2026");
    if (last)
        return last->role == MessageRole::user ? QStringLiteral("You: ") + last->text : last->text;
    if (bot.isAnyLanguage())
        return QStringLiteral("Say hi in any language");
    return QStringLiteral("Say hi in ") + bot.targetLanguage;
}

void prepareTimeLabels(const QLocale &locale)
{
    // Called for its side effect of filling the cache; the returned formatter is dropped.
    monthDayFormat(locale);
}

QString timeLabel(qint64 createdAtMs, const QDateTime &now, const QLocale &locale)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(createdAtMs);
    // Compares calendar dates in local time, not elapsed hours. A message sent at 23:50 and read
    // at 00:10 the next day already shows its month and day.
    if (date.toLocalTime().date() == now.toLocalTime().date())
        return locale.toString(date.toLocalTime().time(), shortTimeFormat(locale));
    return monthDay(createdAtMs, locale);
}

bool matchesQuery(const BotProfile &bot, const QString &query)
{
    // Matching is a case-insensitive substring test on three fields; a blank query matches every
    // contact.
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return true;
    return bot.displayName.toLower().contains(q) || bot.targetLanguage.toLower().contains(q) ||
           bot.topic.toLower().contains(q);
}

QList<ChatRowData> orderedRows(const StoredState &state, const QString &query)
{
    // Builds every row first and then filters, the same path used when only the query changes.
    return matchingRows(orderedRows(state), query);
}

QList<ChatRowData> orderedRows(const StoredState &state)
{
    // The latest message of a contact is its last one in stored order: walking back from the
    // end stops once every contact has one, which in a long history is after a few messages.
    QHash<QString, const ChatMessage *> latest;
    // Each contact starts with a null slot; missing counts the slots still null so the backward
    // walk can stop early.
    latest.reserve(state.bots.size());
    for (const BotProfile &bot : state.bots)
        latest.insert(bot.id, nullptr);
    qsizetype missing = latest.size();
    for (auto it = state.messages.crbegin(); missing > 0 && it != state.messages.crend(); ++it) {
        const auto slot = latest.find(it->botId);
        // Messages for a botId that is not a contact are skipped. A slot already filled keeps the
        // later message met first, and missing drops once per contact.
        if (slot != latest.end() && !*slot) {
            *slot = &*it;
            --missing;
        }
    }
    const QMap<QString, int> unread = state.unreadCounts();

    QList<ChatRowData> rows;
    rows.reserve(state.bots.size());
    for (const BotProfile &bot : state.bots) {
        ChatRowData row;
        row.bot = bot;
        // A contact with no message keeps last empty, so it shows no time and an invitation as its
        // preview.
        if (const ChatMessage *last = latest.value(bot.id))
            row.last = *last;
        row.unread = unread.value(bot.id);
        rows.append(std::move(row));
    }
    // A row without a message sorts as time 0, so it falls after every row with a message in the
    // same enabled group.
    auto time = [](const ChatRowData &row) { return row.last ? row.last->createdAt : qint64(0); };
    // Stable, so rows that tie on both keys keep the order of state.bots.
    std::stable_sort(rows.begin(), rows.end(), [&time](const ChatRowData &a, const ChatRowData &b) {
        if (a.bot.isEnabled != b.bot.isEnabled)
            return a.bot.isEnabled;
        return time(a) > time(b);
    });
    return rows;
}

QList<ChatRowData> matchingRows(const QList<ChatRowData> &rows, const QString &query)
{
    // A blank query returns the rows unchanged without a per-row test.
    if (query.trimmed().isEmpty())
        return rows;
    QList<ChatRowData> out;
    for (const ChatRowData &row : rows) {
        if (matchesQuery(row.bot, query))
            out.append(row);
    }
    return out;
}

// The avatar is a child widget placed once; the row paints everything else itself.
ChatRow::ChatRow(QWidget *parent) : QWidget(parent), m_avatar(new Avatar(avatarSize, this))
{
    setAttribute(Qt::WA_Hover);
    // The list makes one of its rows the Tab stop.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_avatar->move(sidePadding, verticalPadding);
    // Lets presses on the avatar reach the row, so they count as clicks on it.
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    repaintOnThemeChange(this);
}

void ChatRow::setData(const ChatRowData &data, const QDateTime &now)
{
    // The label is recomputed on every call because it depends on now. The same data still
    // repaints when the day changes and the label turns from a time into a date.
    const QString time = data.last ? timeLabel(data.last->createdAt, now, QLocale()) : QString();
    if (data == m_data && time == m_time)
        return;
    // The avatar is only reset when the contact itself differs, not on a new message or unread
    // count.
    if (!(data.bot == m_data.bot))
        m_avatar->setBot(data.bot);
    const bool selectionChanged = data.selected != m_data.selected;
    // Taken from the old state so a change of the spoken name can be reported once m_data is
    // replaced.
    const QString name = accessibleText();
    m_data = data;
    m_time = time;
    if (accessibleText() != name)
        Accessibility::nameChanged(this);
    // As an item view tells of its items: Qt's bridge passes a selection on only as these.
    if (selectionChanged && QAccessible::isActive()) {
        QAccessibleEvent event(this, m_data.selected ? QAccessible::SelectionAdd : QAccessible::SelectionRemove);
        QAccessible::updateAccessibility(&event);
    }
    // A disabled contact's row, avatar included, is drawn at 45 %.
    if (m_data.bot.isEnabled && m_fade) {
        setGraphicsEffect(nullptr);
        m_fade = nullptr;
    } else if (!m_data.bot.isEnabled && !m_fade) {
        m_fade = new QGraphicsOpacityEffect(this);
        m_fade->setOpacity(0.45);
        setGraphicsEffect(m_fade);
    }
    update();
}

QString ChatRow::nameText() const
{
    // A blank or whitespace-only name shows as "Unnamed"; a non-blank name is kept with its
    // original spacing.
    return m_data.bot.displayName.trimmed().isEmpty() ? QStringLiteral("Unnamed") : m_data.bot.displayName;
}

QString ChatRow::previewText() const
{
    QString text = chatPreview(m_data.bot, m_data.last, m_data.isTyping);
    // Keeps a multi-line message on the row's single preview line.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

QString ChatRow::accessibleText() const
{
    // Reads as, for example, "Ana, You: hi, 10:42, 3 unread"; the time and count parts are left
    // out when empty or zero.
    QStringList parts{nameText(), previewText()};
    if (!m_time.isEmpty())
        parts.append(m_time);
    if (m_data.unread > 0)
        parts.append(QStringLiteral("%1 unread").arg(m_data.unread));
    return parts.join(QStringLiteral(", "));
}

void ChatRow::addAccessibleState(QAccessible::State &state) const
{
    // Every row takes the keyboard (by the arrows), though only one is the list's Tab stop.
    state.focusable = true;
    // Selectable and selected tell screen readers which conversation is open, matching the
    // SelectionAdd and SelectionRemove events sent from setData().
    state.selectable = true;
    state.selected = m_data.selected;
}

QColor ChatRow::backgroundColor() const
{
    // Selection takes precedence over hover. A hovered row uses the fill colour at 70 % of its own
    // alpha, so 0.5 becomes 0.35.
    const AppColors &palette = Theme::instance()->palette();
    if (m_data.selected)
        return palette.accentSoft;
    if (m_hovering) {
        QColor fill = palette.fill;
        fill.setAlphaF(fill.alphaF() * 0.7);
        return fill;
    }
    return Qt::transparent;
}

QColor ChatRow::previewColor() const
{
    const AppColors &palette = Theme::instance()->palette();
    if (m_data.isTyping)
        return colorFromHex(m_data.bot.accent).value_or(fallbackAccentColor());
    return m_data.unread > 0 ? palette.text : palette.secondary;
}

QSize ChatRow::sizeHint() const
{
    // The width is only a preference; the Expanding horizontal policy lets the list stretch the
    // row.
    return {300, avatarSize + 2 * verticalPadding};
}

QSize ChatRow::minimumSizeHint() const
{
    // 2 × 10 + 44 + 12 + 40 = 116 pixels: padding, avatar, gap and 40 pixels left for text.
    return {sidePadding * 2 + avatarSize + spacing + 40, avatarSize + 2 * verticalPadding};
}

void ChatRow::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor background = backgroundColor();
    // A fully transparent background is skipped rather than filled.
    if (background.alpha() > 0) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(path, background);
    }
    if (showsFocusRing(this)) {
        QPainterPath ring;
        ring.addRoundedRect(QRectF(rect()), 12, 12);
        paintFocusRing(painter, ring, palette.accent);
    }

    const bool unread = m_data.unread > 0;
    const qreal left = sidePadding + avatarSize + spacing;
    const qreal right = width() - sidePadding;

    // First line: the name, then the time at the trailing edge.
    const QFont nFont = nameFont();
    const QFont tFont = timeFont(unread);
    const QFontMetricsF nMetrics(nFont);
    const QFontMetricsF tMetrics(tFont);
    const QFont pFont = previewFont(unread);
    const QFontMetricsF pMetrics(pFont);
    const qreal lineGap = 3;
    const qreal firstHeight = std::max(nMetrics.height(), tMetrics.height());
    // When a badge is shown, the second line is at least its 20-pixel height so the capsule fits
    // inside the line.
    const qreal secondHeight = std::max(pMetrics.height(), unread ? 20.0 : 0.0);
    // Centres the two lines and the 3-pixel gap between them vertically in the row.
    const qreal top = (height() - firstHeight - lineGap - secondHeight) / 2;

    qreal nameRight = right;
    if (!m_time.isEmpty()) {
        const qreal timeWidth = tMetrics.horizontalAdvance(m_time);
        painter.setFont(tFont);
        painter.setPen(unread ? palette.accent : palette.secondary);
        painter.drawText(QRectF(right - timeWidth, top, timeWidth + 1, firstHeight), Qt::AlignRight | Qt::AlignVCenter,
                         m_time);
        // The name stops 6 pixels short of the time.
        nameRight = right - timeWidth - 6;
    }
    painter.setFont(nFont);
    painter.setPen(palette.text);
    // Clamped at 0 so a row narrower than its avatar and time never passes a negative width to
    // elidedText.
    const QString name = nMetrics.elidedText(nameText(), Qt::ElideRight, std::max<qreal>(0, nameRight - left));
    painter.drawText(QRectF(left, top, nameRight - left, firstHeight), Qt::AlignLeft | Qt::AlignVCenter, name);

    // Second line: the preview, then the badge.
    const qreal secondTop = top + firstHeight + lineGap;
    qreal previewRight = right;
    if (unread) {
        const QString count = QString::number(m_data.unread);
        const QFont bFont = badgeFont();
        // At least 20 pixels wide, so a single digit gives a 20 × 20 circle; longer counts grow by
        // the text width plus 12 pixels of padding.
        const qreal badgeWidth = std::max<qreal>(20, QFontMetricsF(bFont).horizontalAdvance(count) + 12);
        const QRectF badge(right - badgeWidth, secondTop + (secondHeight - 20) / 2, badgeWidth, 20);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, 10, 10);
        painter.fillPath(capsule, palette.accent);
        painter.setFont(bFont);
        painter.setPen(Qt::white);
        painter.drawText(badge, Qt::AlignCenter, count);
        // The preview stops 8 pixels short of the badge.
        previewRight = badge.left() - 8;
    }
    painter.setFont(pFont);
    painter.setPen(previewColor());
    const QString preview =
        pMetrics.elidedText(previewText(), Qt::ElideRight, std::max<qreal>(0, previewRight - left));
    painter.drawText(QRectF(left, secondTop, previewRight - left, secondHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     preview);
}

void ChatRow::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QWidget::enterEvent(event);
}

void ChatRow::leaveEvent(QEvent *event)
{
    m_hovering = false;
    // Clearing m_pressed means a press that leaves the row cannot turn into a click when it is
    // released.
    m_pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void ChatRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = true;
}

void ChatRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A click needs a left press that started on this row and a left release inside it; any
    // release clears the pressed state.
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (click)
        emit clicked(m_data.bot.id);
}

void ChatRow::keyPressEvent(QKeyEvent *event)
{
    // Auto-repeat is ignored, so holding Space or Return chooses the contact only once.
    if (!event->isAutoRepeat() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                                   event->key() == Qt::Key_Enter)) {
        emit clicked(m_data.bot.id);
        return;
    }
    // Keypad arrows carry KeypadModifier, which is masked out so they step like the main arrows;
    // any other modifier passes the key on.
    if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
            emit stepRequested(Qt::Key(event->key()));
            return;
        default:
            break;
        }
    }
    QWidget::keyPressEvent(event);
}

void ChatRow::focusInEvent(QFocusEvent *event)
{
    // Repaints so the focus ring is drawn or removed.
    update();
    QWidget::focusInEvent(event);
}

void ChatRow::focusOutEvent(QFocusEvent *event)
{
    update();
    QWidget::focusOutEvent(event);
}
