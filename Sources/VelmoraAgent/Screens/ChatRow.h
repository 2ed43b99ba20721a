// One contact in the chat list: avatar, name, time of the latest message, a one-line preview
// (or "typing…", or an invitation to write first) and the unread badge. Selected rows sit on
// accentSoft, hovered ones on the fill colour; a disabled contact is drawn faded.
#pragma once

#include "Models.h"
#include "Theme/AccessibleWidget.h"

#include <QDateTime>
#include <QLocale>
#include <QWidget>

#include <optional>

class Avatar;
class QGraphicsOpacityEffect;

// What one row shows of a contact.
struct ChatRowData {
    BotProfile bot;
    std::optional<ChatMessage> last;
    int unread = 0;
    bool isTyping = false;
    bool selected = false;

    bool operator==(const ChatRowData &) const = default;
};

// The second line before line feeds become spaces.
QString chatPreview(const BotProfile &bot, const std::optional<ChatMessage> &last, bool isTyping);
// The time of a message: the short time when it is from today (by now's local date), else the
// abbreviated month and day in the locale's order; never the year.
QString timeLabel(qint64 createdAtMs, const QDateTime &now, const QLocale &locale);
// Makes ahead what timeLabel needs for the locale; safe on any thread.
void prepareTimeLabels(const QLocale &locale);
// The list's rows: the contacts matching the query (name, language or topic, trimmed and case
// ignored), active ones first, then by the time of their latest stored message, newest first;
// ties keep the stored order. isTyping and selected are left false.
QList<ChatRowData> orderedRows(const StoredState &state, const QString &query);
// All contacts' rows in that order; matchingRows() then keeps those of a query, in order, so
// that a change of the query alone needs no new pass over the messages.
QList<ChatRowData> orderedRows(const StoredState &state);
QList<ChatRowData> matchingRows(const QList<ChatRowData> &rows, const QString &query);
// Whether a contact matches the query of the search field.
bool matchesQuery(const BotProfile &bot, const QString &query);

// Space or Return chooses it like a click; Up, Down, Home and End ask the list for another row
// (the list makes one row at a time its Tab stop). A screen reader sees a list item whose name
// reads the contact's name, the preview, the time and the unread count, and which is selected
// while its conversation is the one shown.
class ChatRow : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit ChatRow(QWidget *parent = nullptr);

    void setData(const ChatRowData &data, const QDateTime &now);
    [[nodiscard]] const ChatRowData &data() const { return m_data; }

    [[nodiscard]] QString nameText() const;
    [[nodiscard]] QString previewText() const;
    [[nodiscard]] QString timeText() const { return m_time; }
    [[nodiscard]] bool isHovering() const { return m_hovering; }
    [[nodiscard]] QColor backgroundColor() const;
    [[nodiscard]] QColor previewColor() const;
    [[nodiscard]] qreal rowOpacity() const { return m_data.bot.isEnabled ? 1.0 : 0.45; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::ListItem; }
    QString accessibleText() const override;
    void addAccessibleState(QAccessible::State &state) const override;
    bool acceptsAccessiblePress() const override { return true; }
    void accessiblePress() override { emit clicked(m_data.bot.id); }

signals:
    void clicked(const QString &botId);
    // Up, Down, Home or End without modifiers.
    void stepRequested(Qt::Key key);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    ChatRowData m_data;
    QString m_time;
    bool m_hovering = false;
    bool m_pressed = false;
    Avatar *m_avatar;
    QGraphicsOpacityEffect *m_fade = nullptr;
};
