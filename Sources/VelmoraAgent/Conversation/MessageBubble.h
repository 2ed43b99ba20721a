// One message of the conversation as a speech bubble: the user's on the right in the accent
// colour, the contact's on the left on a card, with the message text view inside.
#pragma once

#include "BubbleShape.h"
#include "MessageTextView.h"

#include <QWidget>

class MessageBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal paddingX = 14;
    static constexpr qreal paddingY = 9;
    static constexpr qreal freeSide = 40;

    explicit MessageBubble(QWidget *parent = nullptr);

    // Shows a message. The palette comes from the theme and follows its changes.
    void apply(const ChatMessage &message, const QString &language, const TextSettings &look,
               bool showsReadings, bool lookups, qreal maxWidth);

    [[nodiscard]] bool isMine() const { return m_mine; }
    [[nodiscard]] const ChatMessage &message() const { return m_message; }
    [[nodiscard]] qreal maxWidth() const { return m_maxWidth; }
    [[nodiscard]] MessageTextView *textView() const { return m_text; }
    // The bubble's rectangle inside the row at the row's current width.
    [[nodiscard]] QRectF bubbleRect() const;
    // Rings the bubble: the message the keyboard is on in the list that has the focus.
    void setFocusRing(bool shown);
    [[nodiscard]] bool hasFocusRing() const { return m_focusRing; }
    // The widest the text may be for a row of the given width.
    [[nodiscard]] qreal textWidthLimit(qreal rowWidth) const;

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildContent();
    void placeText();
    [[nodiscard]] QRectF bubbleRectFor(qreal rowWidth) const;

    MessageTextView *m_text;
    ChatMessage m_message;
    QString m_language;
    TextSettings m_look;
    bool m_showsReadings = true;
    bool m_lookups = true;
    bool m_mine = false;
    bool m_focusRing = false;
    qreal m_maxWidth = 480;
};
