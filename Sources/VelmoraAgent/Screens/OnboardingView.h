// The screen of a signed-in user whose profile is not set up: a name, the languages to
// practise, interests and the language words are translated into. "Start chatting" hands them
// to the repository, which publishes the new profile; the root view then shows the messenger.
#pragma once

#include "Screens/ScreenFactories.h"

#include <QLocale>
#include <QPointer>
#include <QWidget>

class AppModel;
class ChatRepository;
class LabeledField;
class PrimaryButton;
class QComboBox;
class QLabel;
class QVBoxLayout;
class ToggleTags;
#include "Theme/UpdateBanner.h"

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(ChatRepository &repository, AppModel &model, ScreenFactories factories = {},
                   QWidget *parent = nullptr, QLocale locale = QLocale::system());

    // The entry of translationLanguages() for the locale's language, else "English".
    static QString defaultTranslationLanguage(const QLocale &locale);

    LabeledField *nameField() const { return m_name; }
    LabeledField *languagesField() const { return m_languages; }
    LabeledField *interestsField() const { return m_interests; }
    ToggleTags *languageTags() const { return m_languageTags; }
    ToggleTags *interestTags() const { return m_interestTags; }
    QComboBox *translationPicker() const { return m_picker; }
    PrimaryButton *startButton() const { return m_start; }
    QLabel *footnote() const { return m_footnote; }
    UpdateBanner *banner() const { return m_banner; }

    // "Start chatting" (also Return anywhere on the screen while the button is enabled).
    void start();

protected:
    // Return is the screen's default action: it starts wherever the focus is, while it can.
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refresh();
    void refreshBanner();

    ChatRepository &m_repository;
    AppModel &m_model;
    ScreenFactories m_factories;
    QString m_translateInto;

    QWidget *m_bannerRow = nullptr;
    QVBoxLayout *m_bannerLayout = nullptr;
    QPointer<UpdateBanner> m_banner;
    LabeledField *m_name = nullptr;
    LabeledField *m_languages = nullptr;
    LabeledField *m_interests = nullptr;
    ToggleTags *m_languageTags = nullptr;
    ToggleTags *m_interestTags = nullptr;
    QComboBox *m_picker = nullptr;
    PrimaryButton *m_start = nullptr;
    QLabel *m_footnote = nullptr;
};
