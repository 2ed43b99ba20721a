// What a notification card shows: a dark rounded card with the contact's avatar, name, language
// line with the card's age, the message, an optional hint and a close button. A click anywhere
// on the rounded card outside the close button asks to open the conversation; so does the card's
// press action for assistive technology, which reads the texts as labels.
#pragma once

#include "Notifications/NotificationPayload.h"

#include <QAbstractButton>
#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QLocale>
#include <QPainterPath>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <optional>

// The card's colour: the contact's accent, or blue where its text does not parse.
QColor cardAccent(const QString &accentHex);

// How long ago createdAt was, as the locale writes it in short units ("5 min. ago").
QString cardAge(const QDateTime &createdAt, const QDateTime &now, const QLocale &locale = QLocale());

// One run of plain text in one font and colour: a single line cut off with "…" where it does not
// fit, or wrapped to as many lines as it needs with extra space between the lines.
class CardText : public QWidget {
    Q_OBJECT
public:
    CardText(const QString &text, const QFont &font, const QColor &color, bool wraps, qreal lineSpacing = 0,
             QWidget *parent = nullptr);

    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    bool wraps() const { return m_wraps; }
    // The width of the whole text on one line.
    qreal naturalWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wraps; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The wrapped text laid out at one width, kept for painting until the width or the font
    // changes: the text is shaped once, when the card measures it.
    const QTextLayout &layoutAt(int width) const;

    QString m_text;
    QColor m_color;
    bool m_wraps;
    qreal m_lineSpacing;
    mutable std::optional<QSize> m_sizeHint;
    mutable std::unique_ptr<QTextLayout> m_layout;
    mutable int m_layoutWidth = -1;
    mutable qreal m_layoutHeight = 0;
};

// The card's close button: the cross on a faint rounded square.
class CardCloseButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CardCloseButton(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

class NotificationCardView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardWidth = 360;
    static constexpr qreal cornerRadius = 26;

    // The age is written once, against now.
    NotificationCardView(const NotificationPayload &payload, const QDateTime &now, QWidget *parent = nullptr);

    // The height the content needs at the card's width, its insets included.
    int fittingHeight() const;
    // Gives the card its height and places the content in it at once.
    void setCardHeight(int height);
    // The rounded card in this widget's coordinates: its outline, hit area and mask.
    QPainterPath shape() const;
    QColor accent() const { return m_accent; }
    // Draws the card's background (base, glass, glow and border) ahead of its first paint. A
    // card that is shown does it itself as soon as the program is idle, while the window
    // manager maps its window, so that its first paint only copies the picture.
    void prepareBackground();

    CardText *titleText() const { return m_title; }
    CardText *subtitleText() const { return m_subtitle; }
    CardText *bodyText() const { return m_body; }
    // Absent when the payload has no hint or an empty one.
    CardText *hintText() const { return m_hint; }
    CardCloseButton *closeButton() const { return m_close; }
    QWidget *content() const { return m_content; }

signals:
    void closeRequested();
    void openRequested();
    void hoverChanged(bool over);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void placeContent();

    void paintBackground(QPainter &p) const;

    QColor m_accent;
    QPainterPath m_outline;
    QImage m_background;
    QWidget *m_content = nullptr;
    CardText *m_title = nullptr;
    CardText *m_subtitle = nullptr;
    CardText *m_body = nullptr;
    CardText *m_hint = nullptr;
    CardCloseButton *m_close = nullptr;
    bool m_pressed = false;
};
