/*
 * Builds the "You" settings card as one column: name, interests and about fields, a row of
 * interest chips, and pickers for appearance and age beside a difficulty switch. The typed text is
 * read back through name(), interests() and about(). Changes to the pickers and the switch go
 * straight to the repository through their signal handlers. refresh() maps stored values back onto
 * those controls, and loadTyped() fills the text fields and the chips together.
 */
#include "Settings/SettingsYouSection.h"

#include "ChatRepository.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SwitchRow.h"
#include "StarterBots.h"
#include "Theme/LabeledField.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"

#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {
// List order is the picker's index order. A picker id is turned into a value with at(id), and
// refresh() turns a value back into an id with indexOf, so index 2 here means dark.
const QList<ThemeChoice> themeChoices{ThemeChoice::system, ThemeChoice::light, ThemeChoice::dark};
const QList<UserAgeGroup> ageGroups{UserAgeGroup::under18, UserAgeGroup::adult};

// Labels come out in the same order as the values, so each label's position matches the id the
// picker reports.
template <typename T> QStringList titles(const QList<T> &values)
{
    QStringList list;
    for (T value : values)
        list.append(title(value));
    return list;
}
} // namespace

SettingsYouSection::SettingsYouSection(ChatRepository *repository, QWidget *parent)
    : QWidget(parent),
      m_repository(repository),
      m_name(new LabeledField(u"Name"_s, u"What your contacts will call you"_s, std::nullopt, false, this)),
      m_interests(new LabeledField(u"Interests"_s, u"e.g. music, football, cooking"_s, std::nullopt, false, this)),
      m_tips(new ToggleTags(this)),
      m_about(new LabeledField(u"About you"_s, u"e.g. I'm moving to Madrid in March and I work in design."_s,
                               u"Anything every contact should know."_s, true, this)),
      m_appearance(new SegmentedPicker(titles(themeChoices), 240)),
      m_age(new SegmentedPicker(titles(ageGroups), 180)),
      m_difficulty(new SwitchRow(u"Grow difficulty slowly"_s, std::nullopt, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(m_name);
    column->addWidget(m_interests);
    column->addWidget(m_tips);
    column->addWidget(m_about);
    column->addWidget(settingsRow(u"Appearance"_s, m_appearance, this));
    column->addWidget(settingsRow(u"Age"_s, m_age, this));
    column->addWidget(m_difficulty);

    m_tips->setTips(StarterBots::topicTips());
    // Each set of choices is named by the question it answers.
    m_tips->setAccessibleName(u"Interests"_s);
    m_appearance->setAccessibleName(u"Appearance"_s);
    m_age->setAccessibleName(u"Age"_s);
    // The field and the chips edit one text.
    connect(m_interests, &LabeledField::textEdited, m_tips, &ToggleTags::setValue);
    // A chip edit is written into the interests field and then handed back to the chips, so both
    // controls show the same text afterwards.
    connect(m_tips, &ToggleTags::valueEdited, this, [this](const QString &value) {
        m_interests->setText(value);
        m_tips->setValue(value);
    });

    connect(m_appearance, &SegmentedPicker::chosen, this, [this](int id) {
        // An id outside the list, such as -1, is ignored, and nothing is saved.
        if (id < 0 || id >= themeChoices.size())
            return;
        const ThemeChoice choice = themeChoices.at(id);
        m_repository->setTheme(choice);
        // The whole window takes the new look at once.
        Theme::instance()->setChoice(choice);
    });
    connect(m_age, &SegmentedPicker::chosen, this, [this](int id) {
        if (id < 0 || id >= ageGroups.size())
            return;
        const UserAgeGroup group = ageGroups.at(id);
        // Only the age group is changed inside the profile that saveProfile passes in; every other
        // profile field is left as it was.
        m_repository->saveProfile([group](UserProfile &profile) { profile.ageGroup = group; });
    });
    connect(m_difficulty, &SwitchRow::toggledByUser, this, [this](bool on) {
        m_repository->saveProfile([on](UserProfile &profile) { profile.progressiveDifficulty = on; });
    });
}

void SettingsYouSection::loadTyped(const QString &name, const QString &interests, const QString &about)
{
    m_name->setText(name);
    m_interests->setText(interests);
    // The chips get the same text as the field, so they start out in agreement.
    m_tips->setValue(interests);
    m_about->setText(about);
}

QString SettingsYouSection::name() const
{
    return m_name->text();
}

QString SettingsYouSection::interests() const
{
    return m_interests->text();
}

QString SettingsYouSection::about() const
{
    return m_about->text();
}

void SettingsYouSection::refresh(const StoredState &state)
{
    m_appearance->setCurrent(int(themeChoices.indexOf(state.theme)));
    m_age->setCurrent(int(ageGroups.indexOf(state.profile.ageGroup)));
    // setOn emits nothing, so loading the stored value here does not write it back to the
    // repository.
    m_difficulty->setOn(state.profile.progressiveDifficulty);
}
