// The "Languages to practice" card of the settings sheet: one row per practised language that
// opens in place to show its level, reply length, readings and "Stop practicing", and a field
// to add a language. Rows are kept by language key and updated in place.
#pragma once

#include "Settings/SettingsViewParts.h"

#include "Models.h"

#include <QAbstractButton>
#include <QHash>
#include <QLineEdit>
#include <QList>
#include <QWidget>

#include <optional>

class ChatRepository;
class ChipChoices;
class LevelChoices;
class LevelTag;
class QVBoxLayout;
class SecondaryButton;
class SwitchRow;
class ThemedLabel;

// The part of a language row that opens and closes it: level tag, name over summary, chevron.
// A screen reader reads it as a button named by the language, with the level and the summary as
// its description, expanded while the row is open; it is told when the row opens or closes.
class LanguageRowHeader : public DisclosureRow, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit LanguageRowHeader(QWidget *parent = nullptr);
    void present(const LanguageSettings &entry, bool open);
    bool isOpen() const { return m_open; }

    QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    void addAccessibleState(QAccessible::State &state) const override;

    LevelTag *levelTag() const { return m_tag; }
    ThemedLabel *nameLabel() const { return m_name; }
    ThemedLabel *summaryLabel() const { return m_summary; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    LevelTag *m_tag;
    ThemedLabel *m_name;
    ThemedLabel *m_summary;
    bool m_open = false;
};

class LanguageRow : public QWidget {
    Q_OBJECT
public:
    LanguageRow(ChatRepository *repository, const LanguageSettings &entry, QWidget *parent = nullptr);

    // Updates the row in place for the entry as stored now.
    void setEntry(const LanguageSettings &entry);
    void setOpen(bool open);
    bool isOpen() const { return m_open; }
    const LanguageSettings &entry() const { return m_entry; }

    LanguageRowHeader *header() const { return m_header; }
    QWidget *details() const { return m_details; }
    LevelChoices *levelChoices() const { return m_levels; }
    ChipChoices *lengthChoices() const { return m_lengths; }
    SwitchRow *readingsRow() const { return m_readings; }
    SecondaryButton *stopButton() const { return m_stop; }

signals:
    void toggleRequested();
    void removeRequested(const QString &language);

private:
    ChatRepository *m_repository;
    LanguageSettings m_entry;
    bool m_open = false;
    LanguageRowHeader *m_header;
    QWidget *m_details;
    LevelChoices *m_levels;
    ChipChoices *m_lengths;
    SwitchRow *m_readings;
    SecondaryButton *m_stop;
};

// The add-language field: Return and Enter submit the text here and go no further, so the
// sheet's "Done" never sees them.
class AddLanguageField : public QLineEdit {
    Q_OBJECT
public:
    explicit AddLanguageField(QWidget *parent = nullptr);

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

class SettingsLanguagesSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsLanguagesSection(ChatRepository *repository, QWidget *parent = nullptr);

    void refresh(const StoredState &state);

    // "<Length> replies", with " · Pronunciation on/off" for a language with readings.
    static QString summary(const LanguageSettings &entry);

    // Adds the typed language unless the field is blank; the field is cleared after an add.
    void addLanguage();

    LanguageRow *row(const QString &languageKey) const { return m_rows.value(languageKey); }
    QList<LanguageRow *> rows() const;
    std::optional<QString> openLanguage() const { return m_openLanguage; }
    AddLanguageField *addField() const { return m_field; }
    SecondaryButton *addButton() const { return m_add; }

signals:
    void removeRequested(const QString &language);

private:
    void toggle(const QString &key);
    void updateAddButton();

    ChatRepository *m_repository;
    QVBoxLayout *m_column;
    QHash<QString, LanguageRow *> m_rows;
    std::optional<QString> m_openLanguage;
    AddLanguageField *m_field;
    SecondaryButton *m_add;
};
