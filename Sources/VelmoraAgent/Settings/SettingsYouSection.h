// The "You" card of the settings sheet: the typed name, interests and about text (kept in the
// fields until the sheet saves them), and the appearance, age group and difficulty choices,
// which save at once.
#pragma once

#include "Models.h"

#include <QWidget>

class ChatRepository;
class LabeledField;
class SegmentedPicker;
class SwitchRow;
class ToggleTags;

class SettingsYouSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsYouSection(ChatRepository *repository, QWidget *parent = nullptr);

    // Fills the three typed fields; the sheet calls it once, when it opens.
    void loadTyped(const QString &name, const QString &interests, const QString &about);
    QString name() const;
    QString interests() const;
    QString about() const;

    // Sets the three choices from the state; the typed fields are left alone.
    void refresh(const StoredState &state);

    LabeledField *nameField() const { return m_name; }
    LabeledField *interestsField() const { return m_interests; }
    ToggleTags *interestTips() const { return m_tips; }
    LabeledField *aboutField() const { return m_about; }
    SegmentedPicker *appearancePicker() const { return m_appearance; }
    SegmentedPicker *agePicker() const { return m_age; }
    SwitchRow *difficultyRow() const { return m_difficulty; }

private:
    ChatRepository *m_repository;
    LabeledField *m_name;
    LabeledField *m_interests;
    ToggleTags *m_tips;
    LabeledField *m_about;
    SegmentedPicker *m_appearance;
    SegmentedPicker *m_age;
    SwitchRow *m_difficulty;
};
