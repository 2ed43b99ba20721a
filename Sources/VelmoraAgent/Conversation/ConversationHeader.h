// The conversation's top bar: who the contact is (a button over avatar, name and subtitle that
// opens the contact editor), then the readings switch, the text settings button and the
// contact settings button.
#pragma once

#include "Models.h"
#include "Theme/AccessibleWidget.h"

#include <QAbstractButton>
#include <QWidget>

class Avatar;
class IconButton;
class LevelTag;
class QLabel;

// A label of one line that elides its end and gives up its width before its neighbours.
class ElidedLabel : public QWidget, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    void setText(const QString &text);
    [[nodiscard]] QString text() const { return m_text; }
    void setColor(const QColor &color);
    [[nodiscard]] QColor color() const { return m_color; }
    [[nodiscard]] QString shownText() const;
    [[nodiscard]] bool isElided() const { return shownText() != m_text; }
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;
    // A screen reader reads the whole text, also where it is shown cut short.
    QAccessible::Role accessibleRole() const override { return QAccessible::StaticText; }
    QString accessibleText() const override { return m_text; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QColor m_color;
};

// The flat button around the avatar and the two lines: all of its rectangle is clickable.
class ContactButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ContactButton(QWidget *parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class ConversationHeader : public QWidget {
    Q_OBJECT
public:
    explicit ConversationHeader(QWidget *parent = nullptr);

    // Shows the contact. chatLanguage: the language the conversation is in; settings: its
    // practised-language entry.
    void apply(const BotProfile &bot, const StoredState &state, const QString &chatLanguage,
               const LanguageSettings &settings, bool isTyping);

    // The subtitle: "typing…" while the contact writes, else its language.
    static QString subtitle(const BotProfile &bot, bool isTyping);
    // The readings switch does something only for a language with readings that is practised.
    static bool offersReadings(const StoredState &state, const QString &chatLanguage);

    [[nodiscard]] ContactButton *contactButton() const { return m_contact; }
    [[nodiscard]] ElidedLabel *nameLabel() const { return m_name; }
    [[nodiscard]] ElidedLabel *subtitleLabel() const { return m_subtitle; }
    [[nodiscard]] LevelTag *levelTag() const { return m_level; }
    [[nodiscard]] IconButton *readingsButton() const { return m_readings; }
    [[nodiscard]] IconButton *textSettingsButton() const { return m_textSettings; }
    [[nodiscard]] IconButton *editButton() const { return m_edit; }

signals:
    void contactSettingsRequested();
    // The user pressed "Abc": the readings of this language switched.
    void readingsToggled(const LanguageSettings &settings);
    void textSettingsRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshColors();

    ContactButton *m_contact;
    Avatar *m_avatar;
    ElidedLabel *m_name;
    ElidedLabel *m_subtitle;
    LevelTag *m_level;
    IconButton *m_readings;
    IconButton *m_textSettings;
    IconButton *m_edit;
    BotProfile m_bot;
    LanguageSettings m_settings;
    bool m_typing = false;
};
