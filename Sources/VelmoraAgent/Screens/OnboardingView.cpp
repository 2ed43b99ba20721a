/*
 * Builds the onboarding page as one scrolled column of centred rows: an update-banner row, the
 * mark and title, an intro, the name, languages and interests fields with suggestion tags under
 * the last two, a translation-language picker, the start button and a footnote. Each field and its
 * tags are kept on one shared text, and every edit on either side reruns refresh(). refresh()
 * enables the button only while the languages text parses to a non-empty list. start() (from a
 * click, or from Return while the button is enabled) passes the name, translation language,
 * languages and interests to ChatRepository::completeOnboarding. The banner row is refilled on
 * each AppModel::updateChanged.
 */
#include "OnboardingView.h"

#include "ChatRepository.h"
#include "Models.h"
#include "Screens/ScreenPage.h"
#include "UiState/AppModel.h"
#include "StarterBots.h"
#include "Theme/BrandMark.h"
#include "Theme/Fonts.h"
#include "Theme/LabeledField.h"
#include "Theme/PrimaryButton.h"
#include "Theme/ThemedLabel.h"
#include "Theme/ToggleTags.h"
#include "Theme/UpdateBanner.h"
#include "Theme/VersionLabel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace StarterBots;

namespace {

// Colour roles handed to ThemedLabel instead of fixed colours, so a label takes its colour from
// the current AppColors.
QColor textRole(const AppColors &c) { return c.text; }
QColor secondaryRole(const AppColors &c) { return c.secondary; }

} // namespace

// The translation language is derived from the locale in the initializer list, before any widget
// exists, so the picker can start on it further down.
OnboardingView::OnboardingView(ChatRepository &repository, AppModel &model, ScreenFactories factories,
                               QWidget *parent, QLocale locale)
    : QWidget(parent), m_repository(repository), m_model(model),
      m_factories(factories.withDefaults(repository, model)), m_translateInto(defaultTranslationLanguage(locale))
{
    setObjectName(QStringLiteral("OnboardingView"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    // The column: at most 560 wide, 32 from the sides, centred.
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(32, 0, 32, 0);
    column->setSpacing(14);
    // A box layout puts no spacing beside a spacer: the gap across one is 14 + its length, so
    // each of the page's spaces (20, 8, 8, 16) is a spacer 14 longer than it.
    outer->addWidget(ScreenPage::scrollArea(content));
    // Caps each row at the column's 560 and centres it; every field, tag row, note and the button
    // go through it so their edges line up.
    auto wide = [](QWidget *widget) { return ScreenPage::centred(widget, 560); };

    // An empty holder whose layout refreshBanner() fills; its margins are zero, so a banner put in
    // it lines up with the rows below.
    m_bannerRow = new QWidget;
    m_bannerLayout = new QVBoxLayout(m_bannerRow);
    m_bannerLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_bannerRow);
    column->addSpacing(14 + 20);
    column->addWidget(new PulsingMark, 0, Qt::AlignHCenter);
    column->addWidget(new ThemedLabel(QStringLiteral("Verbly"), uiFont(30, FontWeight::bold, -0.4), textRole), 0,
                      Qt::AlignHCenter);
    column->addWidget(new Motto(11), 0, Qt::AlignHCenter);
    auto *intro = new ThemedLabel(
        QStringLiteral("AI chat partners that text with you any time, in the language you're learning and about "
                       "the things you love. They remember what you share and can message you first to keep the "
                       "chat going. Point at any word to see what it means."),
        uiFont(15), secondaryRole);
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(wide(intro));
    column->addSpacing(14 + 8);

    m_name = new LabeledField(QStringLiteral("Your name"), QStringLiteral("What your contacts will call you"),
                              QStringLiteral("Optional"));
    m_name->setObjectName(QStringLiteral("nameField"));
    m_languages = new LabeledField(QStringLiteral("Languages to practice"), QStringLiteral("e.g. Spanish, Japanese"),
                                   QStringLiteral("Type them or click below. Each one gets its own contact."));
    m_languages->setObjectName(QStringLiteral("languagesField"));
    m_languageTags = new ToggleTags;
    m_languageTags->setTips(languageTips());
    m_interests = new LabeledField(QStringLiteral("Things you like"), QStringLiteral("e.g. music, football, cooking"),
                                   QStringLiteral("Type them or click below. Your contacts chat about these."));
    m_interests->setObjectName(QStringLiteral("interestsField"));
    m_interestTags = new ToggleTags;
    m_interestTags->setTips(topicTips());
    // The suggestions are named by the question of their field.
    m_languageTags->setAccessibleName(QStringLiteral("Languages to practice"));
    m_interestTags->setAccessibleName(QStringLiteral("Things you like"));
    // The five inputs stack in focus order: name, languages, language tags, interests, interest
    // tags.
    for (QWidget *item : std::initializer_list<QWidget *>{m_name, m_languages, m_languageTags, m_interests, m_interestTags})
        column->addWidget(wide(item));

    // A field and its tags share one text: typing tells the tags, a tag click sets the field.
    auto pair = [this](LabeledField *field, ToggleTags *tags) {
        // Typing hands the whole text to the tags, so their toggled state follows the words typed;
        // refresh() then re-checks whether starting is allowed.
        connect(field, &LabeledField::textEdited, this, [this, tags](const QString &text) {
            tags->setValue(text);
            refresh();
        });
        // The field's signals are blocked while its text is set, so the text change is not fed
        // back into these handlers; the tags then take the same value as the field.
        connect(tags, &ToggleTags::valueEdited, this, [this, field, tags](const QString &value) {
            {
                const QSignalBlocker block(field);
                field->setText(value);
            }
            tags->setValue(value);
            refresh();
        });
    };
    pair(m_languages, m_languageTags);
    pair(m_interests, m_interestTags);

    auto *translationBlock = new QWidget;
    auto *translation = new QVBoxLayout(translationBlock);
    translation->setContentsMargins(0, 0, 0, 0);
    translation->setSpacing(6);
    auto *translationCaption =
        new ThemedLabel(QStringLiteral("Translate words into"), uiFont(13, FontWeight::semibold), textRole);
    translation->addWidget(translationCaption);
    m_picker = new QComboBox;
    // A combo box is read by its label (its own name is the current choice).
    translationCaption->setBuddy(m_picker);
    m_picker->setObjectName(QStringLiteral("translationPicker"));
    m_picker->setFont(uiFont(13));
    m_picker->setMaximumWidth(240);
    m_picker->setMinimumWidth(160);
    m_picker->setMinimumHeight(28);
    m_picker->addItems(translationLanguages());
    // The picker starts on the entry chosen from the locale; with translationLanguages()
    // unchanged, an index here maps back to that entry.
    m_picker->setCurrentIndex(int(translationLanguages().indexOf(m_translateInto)));
    // activated fires only for a choice made by the user. value(index, m_translateInto) keeps the
    // current language if the index is out of the list's range.
    connect(m_picker, &QComboBox::activated, this,
            [this](int index) { m_translateInto = translationLanguages().value(index, m_translateInto); });
    translation->addWidget(m_picker, 0, Qt::AlignLeft);
    auto *translationNote =
        new ThemedLabel(QStringLiteral("Words you point at are shown in this language."), uiFont(12), secondaryRole);
    translation->addWidget(translationNote);
    // The note below the picker doubles as its accessible description, so a screen reader reads
    // both with the combo box.
    m_picker->setAccessibleDescription(translationNote->text());
    column->addWidget(wide(translationBlock));
    column->addSpacing(14 + 8);

    m_start = new PrimaryButton(QStringLiteral("Start chatting"));
    m_start->setObjectName(QStringLiteral("startButton"));
    m_start->setFullWidth(true);
    connect(m_start, &QAbstractButton::clicked, this, &OnboardingView::start);
    column->addWidget(wide(m_start));
    m_footnote = new ThemedLabel({}, uiFont(12), secondaryRole);
    m_footnote->setObjectName(QStringLiteral("footnote"));
    m_footnote->setWordWrap(true);
    m_footnote->setAlignment(Qt::AlignHCenter);
    column->addWidget(wide(m_footnote));
    column->addSpacing(8);
    column->addWidget(new VersionLabel, 0, Qt::AlignHCenter);
    column->addSpacing(14 + 16);
    // The stretch takes any leftover height, so the column stays at the top instead of spreading
    // its rows apart.
    column->addStretch(1);

    connect(&model, &AppModel::updateChanged, this, &OnboardingView::refreshBanner);
    refreshBanner();
    refresh();
}

// For example, a German locale gives "German", and the entry whose languageKey matches that text's
// key is returned. The C and AnyLanguage values name no real language, so they skip the search and
// fall back to "English".
QString OnboardingView::defaultTranslationLanguage(const QLocale &locale)
{
    const QLocale::Language language = locale.language();
    QString english;
    if (language != QLocale::C && language != QLocale::AnyLanguage)
        english = QLocale::languageToString(language);
    if (!english.isEmpty()) {
        const QString key = languageKey(english);
        for (const QString &entry : translationLanguages()) {
            if (languageKey(entry) == key)
                return entry;
        }
    }
    return QStringLiteral("English");
}

void OnboardingView::start()
{
    // This is the same test refresh() uses to enable the button, so a click and Return both do
    // nothing while no language is given.
    const QStringList languages = parseList(m_languages->text());
    if (languages.isEmpty())
        return;
    // Publishes at once; the root view switches on its next turn, after this click has ended.
    m_repository.completeOnboarding(m_name->text(), m_translateInto, languages, parseList(m_interests->text()));
}

void OnboardingView::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Masking KeypadModifier lets the keypad's Enter count as Return, while Shift+Return or
    // Ctrl+Return goes on to QWidget. A plain Return is consumed even while the button is
    // disabled.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (m_start->isEnabled())
            start();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OnboardingView::refresh()
{
    // The footnote tells the user why the button is disabled, and once it is enabled it says the
    // choices can be changed later.
    const bool ready = !parseList(m_languages->text()).isEmpty();
    m_start->setEnabled(ready);
    m_footnote->setText(ready ? QStringLiteral("You can change all of this later in Settings.")
                              : QStringLiteral("Add at least one language to start."));
}

void OnboardingView::refreshBanner()
{
    // Called from the constructor and on each updateChanged. It passes the model, the opener, the
    // banner pointer, its row and layout, and the column's 560 width to ScreenPage::presentUpdate.
    ScreenPage::presentUpdate(m_model, m_factories.opener, m_banner, m_bannerRow, m_bannerLayout, 560);
}
