/*
 * Builds the conversations card in two parts. LanguagePicker is a combo box that holds back list
 * updates while its popup is open. SettingsConversationsSection wires each switch straight to the
 * repository and fills them all from stored state in refresh. The login switch shows
 * m_opensAtLogin, first read from LaunchAtLogin and afterwards replaced by whatever
 * LaunchAtLogin::set returns. The picker's list is the starter translation languages, with the
 * current language put first when no list entry shares its key.
 */
#include "Settings/SettingsConversationsSection.h"

#include "ChatRepository.h"
#include "Settings/LaunchAtLogin.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SwitchRow.h"
#include "StarterBots.h"
#include "Theme/Fonts.h"

#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

LanguagePicker::LanguagePicker(QWidget *parent) : QComboBox(parent)
{
    setFixedWidth(180);
    setFont(uiFont(13));
    setFocusPolicy(Qt::StrongFocus);
}

void LanguagePicker::showPopup()
{
    // The flag is set before the base call, so any present() that arrives while the list is
    // showing is postponed.
    m_popupOpen = true;
    QComboBox::showPopup();
}

void LanguagePicker::hidePopup()
{
    // The flag is cleared only after the base call, and then the postponed content is applied.
    // Each present() overwrites m_postponed, so only the latest update is shown.
    QComboBox::hidePopup();
    m_popupOpen = false;
    if (m_postponed) {
        // The pair is copied out before reset() because apply needs it after m_postponed is
        // emptied.
        const auto postponed = *m_postponed;
        m_postponed.reset();
        apply(postponed.first, postponed.second);
    }
}

void LanguagePicker::present(const QStringList &options, const QString &selected)
{
    if (m_popupOpen) {
        m_postponed = qMakePair(options, selected);
        return;
    }
    apply(options, selected);
}

void LanguagePicker::apply(const QStringList &options, const QString &selected)
{
    // The blocker stops clear, addItems and setCurrentIndex from emitting while the picker is
    // filled. activated is a user-only signal, so the repository is never written from here.
    const QSignalBlocker blocker(this);
    QStringList shown;
    shown.reserve(count());
    for (int i = 0; i < count(); ++i)
        shown.append(itemText(i));
    // Items are rebuilt only when the texts differ, so a refresh with the same list keeps the
    // items as they are.
    if (shown != options) {
        clear();
        addItems(options);
    }
    // A selection missing from the options gives -1, which leaves the combo box with no current
    // item.
    const int index = options.indexOf(selected);
    if (currentIndex() != index)
        setCurrentIndex(index);
}

SettingsConversationsSection::SettingsConversationsSection(ChatRepository *repository, QWidget *parent)
    : QWidget(parent),
      m_repository(repository),
      m_starts(new SwitchRow(u"Contacts can start conversations"_s,
                             u"They text you when a chat goes quiet, often about something you told them. "
                             "It uses replies from your daily allowance, always leaving the last few for you."_s,
                             this)),
      m_notifications(new SwitchRow(u"Notifications"_s,
                                    u"Show replies that arrive while Verbly is in the background."_s, this)),
      m_login(new SwitchRow(u"Open Verbly at login"_s,
                            u"Keeps it in the system tray, so replies and notifications reach you."_s, this)),
      m_picker(new LanguagePicker),
      m_words(new SwitchRow(u"Point at words to translate"_s,
                            u"Rest the pointer on a word to see what it means, or select several words to "
                            "translate them."_s,
                            this)),
      m_opensAtLogin(LaunchAtLogin::isEnabled())
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(m_starts);
    column->addWidget(m_notifications);
    column->addWidget(m_login);
    column->addWidget(settingsRow(u"Translate words into"_s, m_picker, this));
    column->addWidget(m_words);

    connect(m_starts, &SwitchRow::toggledByUser, this, [this](bool on) {
        m_repository->setBotsCanStartConversations(on);
    });
    connect(m_notifications, &SwitchRow::toggledByUser, this, [this](bool on) {
        m_repository->setNotificationsEnabled(on);
    });
    connect(m_login, &SwitchRow::toggledByUser, this, [this](bool on) {
        // The switch shows what the system reads back, not what was asked for.
        m_opensAtLogin = LaunchAtLogin::set(on);
        m_login->setOn(m_opensAtLogin);
    });
    // The repository is written only for a real pick. An index of -1 or an empty item text is
    // ignored.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QString chosen = m_picker->itemText(index);
        if (index < 0 || chosen.isEmpty())
            return;
        m_repository->saveProfile([chosen](UserProfile &profile) { profile.nativeLanguage = chosen; });
    });
    // The published state carries the switch to the word tooltip.
    connect(m_words, &SwitchRow::toggledByUser, this, [this](bool on) { m_repository->setWordTranslations(on); });
    // Shows the start-at-login value read at construction before the first refresh.
    m_login->setOn(m_opensAtLogin);
}

void SettingsConversationsSection::refresh(const StoredState &state)
{
    m_starts->setOn(state.botsCanStartConversations);
    m_notifications->setOn(state.notificationsEnabled);
    // Asked again on every refresh. The switch is hidden whenever an installer handles start at
    // login.
    m_login->setVisible(!LaunchAtLogin::managedByInstaller());
    // Comes from m_opensAtLogin rather than from StoredState, because the stored state has no
    // field for it.
    m_login->setOn(m_opensAtLogin);
    const QString current = state.profile.glossLanguage();
    m_picker->present(languageOptions(current), pickerValue(current));
    m_words->setOn(state.wordTranslations);
}

QStringList SettingsConversationsSection::languageOptions(const QString &current)
{
    // If any listed language has the same languageKey as current, the list is returned as is.
    // Otherwise current is put before the whole list.
    const QStringList &languages = StarterBots::translationLanguages();
    const QString key = languageKey(current);
    for (const QString &language : languages) {
        if (languageKey(language) == key)
            return languages;
    }
    QStringList options{current};
    options.append(languages);
    return options;
}

QString SettingsConversationsSection::pickerValue(const QString &current)
{
    const QString key = languageKey(current);
    // Returns the list's own spelling of the matching entry, so that apply's indexOf finds it.
    // With no match it returns current, which languageOptions has placed first.
    for (const QString &option : languageOptions(current)) {
        if (languageKey(option) == key)
            return option;
    }
    return current;
}
