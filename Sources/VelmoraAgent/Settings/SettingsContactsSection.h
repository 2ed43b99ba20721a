// The "Contacts" card of the settings sheet: one row per contact that opens its editor, and
// "Add contact". Rows are kept by contact id and updated in place.
#pragma once

#include "Settings/SettingsViewParts.h"

#include "Models.h"
#include "Theme/SecondaryButton.h"

#include <QAbstractButton>
#include <QHash>
#include <QList>
#include <QWidget>

#include <optional>

class Avatar;
class QVBoxLayout;
class ThemedLabel;

// One contact: avatar, name over "language · topic", and a chevron. The whole row is one flat
// button: a click anywhere on it, or Space or Return while it has the focus, opens the contact.
class ContactRow : public DisclosureRow {
    Q_OBJECT
public:
    explicit ContactRow(const BotProfile &bot, QWidget *parent = nullptr);

    QString botId() const { return m_botId; }
    // Updates what changed; the child widgets stay.
    void setBot(const BotProfile &bot);

    // The stored language and topic that are not blank, joined with " · ".
    static QString subtitle(const BotProfile &bot);

    ThemedLabel *nameLabel() const { return m_name; }
    ThemedLabel *subtitleLabel() const { return m_subtitle; }
    Avatar *avatar() const { return m_avatar; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QString m_botId;
    Avatar *m_avatar;
    ThemedLabel *m_name;
    ThemedLabel *m_subtitle;
    bool m_hovering = false;
};

// "Add contact" with a plus before it.
class AddContactButton : public SecondaryButton {
    Q_OBJECT
public:
    explicit AddContactButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class SettingsContactsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsContactsSection(QWidget *parent = nullptr);

    void refresh(const QList<BotProfile> &bots);

    ContactRow *row(const QString &botId) const { return m_rows.value(botId); }
    // The rows in the order shown.
    QList<ContactRow *> rows() const;
    AddContactButton *addButton() const { return m_add; }

signals:
    // A row (with its contact's id) or "Add contact" (without one).
    void contactChosen(const std::optional<QString> &botId);

private:
    QVBoxLayout *m_column;
    QHash<QString, ContactRow *> m_rows;
    AddContactButton *m_add;
};
