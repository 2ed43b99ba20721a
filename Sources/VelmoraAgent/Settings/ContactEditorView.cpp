/*
 * Builds and runs the window-modal sheet that creates or edits one contact: a header with Cancel
 * and Save, a scrolling form of fields, chips, swatches and switches, the facts the stored contact
 * remembers, and a delete button. Every control writes into a working copy of the contact (m_bot)
 * or into the per-language settings (m_language), then asks for a refresh that copies both back
 * into all controls and re-reads the repository; repository state changes ask for the same
 * refresh. The working copy is loaded on the first non-spontaneous show of each opening, and
 * reaches the repository only through save, which stores the contact and its language settings.
 * Save, Cancel, Escape, delete and any outside accept or reject all end in finish and the
 * overridden done, which also clear the model's sheet so the host can take the dialog down.
 * ColorSwatch draws one round colour choice and SaveBlockerLabel announces why Save did nothing.
 */
#include "ContactEditorView.h"

#include "Settings/ConfirmationDialog.h"
#include "Settings/SwitchRow.h"
#include "UiState/AppModel.h"
#include "Theme/AccessibleWidget.h"
#include "Theme/Avatar.h"
#include "Theme/Chip.h"
#include "Theme/ChipChoices.h"
#include "Theme/ChoiceGroup.h"
#include "Theme/ColorHex.h"
#include "Theme/FlowLayout.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"
#include "Theme/ToggleTags.h"

#include "ChatRepository.h"
#include "StarterBots.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// Gap between rows of the form, reused inside the language group, the memory group and the fact
// rows so that all rows of the sheet are spaced alike.
constexpr int formSpacing = 14;
// Padding on all four sides of the form; the header uses the same 22 px on its sides so that its
// title and buttons line up with the fields.
constexpr int formPadding = 22;

// Shown instead of the level, length and pronunciation group when the contact is set to any
// language; refresh switches between the two.
const QString anyLanguageNoteText = QStringLiteral(
    "Tell this contact in the chat which language and level you want, like \"Let's speak Japanese at A2\". "
    "It keeps them until you ask for others.");

// Handed to ThemedLabel as the way to pick a label's colour from the palette, like the lambda that
// SaveBlockerLabel passes.
QColor secondaryColor(const AppColors &palette)
{
    return palette.secondary;
}

QColor textColor(const AppColors &palette)
{
    return palette.text;
}

// The language chips: the any-language choice first, then the starter tips in their order. refresh
// matches the typed language against this same list by languageKey to decide which chip is marked.
QList<QString> languageOptions()
{
    QList<QString> options{anyLanguage};
    options.append(StarterBots::languageTips());
    return options;
}

// Each chip's id is the case's raw value and its label the case's title. The chip handlers parse
// the id back with the matching fromRaw function and refresh selects by rawValue, so both
// directions rely on the same raw strings.
template <typename E> QList<ChipOption> enumOptions(const QList<E> &cases)
{
    QList<ChipOption> options;
    for (E value : cases)
        options.append({rawValue(value), title(value)});
    return options;
}

// Every style is offered to an adult; any other age group gets all of them except flirty.
QList<ChipOption> styleOptions(UserAgeGroup ageGroup)
{
    QList<ConversationStyle> styles = allConversationStyles();
    if (ageGroup != UserAgeGroup::adult)
        styles.removeAll(ConversationStyle::flirty);
    return enumOptions(styles);
}

// The remembered facts once each, in stored order.
QStringList distinctFacts(const QStringList &memories)
{
    QStringList facts;
    // A linear search keeps the first occurrence where it stands, so memories a, b, a give a, b.
    // Rows are keyed by their fact text in m_factRows, so a repeated fact would otherwise claim
    // two places for a single row.
    for (const QString &fact : memories) {
        if (!facts.contains(fact))
            facts.append(fact);
    }
    return facts;
}

// The hairline under the header.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        // One pixel high and as wide as the layout allows.
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // paintEvent reads the stroke colour at paint time, so a repaint is enough to follow a
        // theme change.
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Theme::instance()->palette().stroke);
    }
};

// The scrolling body. The scroll area makes it at least as tall as its minimum size, and the
// minimum of a wrapping row of chips is every chip on a row of its own: the form would end in a
// long empty stretch. Its height follows its width instead.
class FormBody : public QWidget {
public:
    QSize minimumSizeHint() const override { return {0, 0}; }
};

} // namespace

// ---- ColorSwatch ----------------------------------------------------------------------------

ColorSwatch::ColorSwatch(const QString &accent, QWidget *parent)
    : QAbstractButton(parent), m_accent(accent), m_color(colorFromHex(accent).value_or(fallbackAccentColor()))
{
    // Tab reaches a swatch but a click does not give it focus. m_color falls back to the fallback
    // accent when the accent string is not a colour, while m_accent keeps the string as given for
    // the comparison in refresh.
    setFocusPolicy(Qt::TabFocus);
    // The fixed 32 px square matches the circle drawn in paintEvent and the 16 px radius tested in
    // hitButton.
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
    // A screen reader hears the colour's name, or the accent string itself when it is not in the
    // table.
    setAccessibleName(colorName(accent));
    repaintOnThemeChange(this);
}

QString ColorSwatch::colorName(const QString &accent)
{
    // The keys are upper-case; the lookup trims and upper-cases the accent, so a lower-case or
    // padded spelling of a key finds the same name and an unknown accent comes back unchanged.
    static const QHash<QString, QString> names{
        {QStringLiteral("#5BB6FF"), QStringLiteral("Sky blue")},
        {QStringLiteral("#FF9466"), QStringLiteral("Orange")},
        {QStringLiteral("#67D16E"), QStringLiteral("Green")},
        {QStringLiteral("#B38BFF"), QStringLiteral("Purple")},
        {QStringLiteral("#FF7FA8"), QStringLiteral("Pink")},
        {QStringLiteral("#FFC94D"), QStringLiteral("Yellow")},
        {QStringLiteral("#2DD4BF"), QStringLiteral("Teal")},
        {QStringLiteral("#818CF8"), QStringLiteral("Indigo")},
        {QStringLiteral("#F87171"), QStringLiteral("Red")},
        {QStringLiteral("#A3E635"), QStringLiteral("Lime green")},
        {QStringLiteral("#E879F9"), QStringLiteral("Magenta")},
        {QStringLiteral("#94A3B8"), QStringLiteral("Gray")},
    };
    return names.value(accent.trimmed().toUpper(), accent);
}

void ColorSwatch::setSelected(bool selected)
{
    // Nothing repaints and no checked-state change is reported when the state is already the one
    // asked for.
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
    // Tells assistive technology that the swatch's checked state changed.
    Accessibility::checkedChanged(this);
}

// A press counts only inside the drawn circle, not in the square's corners. The 0.5 measures from
// the pixel's centre: with centre (16, 16), pixel (31, 16) gives d = (15.5, 0.5), squared length
// 240.5 ≤ 256, a hit; pixel (31, 31) gives 480.5, a miss.
bool ColorSwatch::hitButton(const QPoint &pos) const
{
    const QPointF centre = QRectF(rect()).center();
    const QPointF d = QPointF(pos) + QPointF(0.5, 0.5) - centre;
    return d.x() * d.x() + d.y() * d.y() <= 16.0 * 16.0;
}

void ColorSwatch::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The circle fills the whole 32 px widget.
    const QRectF circle(0, 0, 32, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(circle);
    if (m_selected) {
        // The border lies inside the circle's edge.
        const qreal w = borderWidth();
        p.setPen(QPen(palette.text, w));
        p.setBrush(Qt::NoBrush);
        // Inset by half the pen width: a stroke straddles its path, so this puts the outer edge of
        // the border exactly on the circle's edge.
        p.drawEllipse(circle.adjusted(w / 2, w / 2, -w / 2, -w / 2));
    }
    if (hasFocus()) {
        QColor ring = palette.accent;
        ring.setAlphaF(0.9f);
        p.setPen(QPen(ring, 2, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // The dotted focus ring moves further in (5 px) when selected, where the selection border
        // takes the edge; otherwise 1 px keeps its 2 px pen inside the widget.
        const qreal inset = m_selected ? 5 : 1;
        p.drawEllipse(circle.adjusted(inset, inset, -inset, -inset));
    }
}

// ---- SaveBlockerLabel -------------------------------------------------------------------------

namespace {

// The line that says why Save did nothing. A screen reader speaks it when it appears, as a
// notification, without the focus leaving Save.
class SaveBlockerLabel : public ThemedLabel, public AccessiblePresentation {
public:
    // Starts empty and hidden; trySave sets its text and shows it, in the palette's danger colour.
    explicit SaveBlockerLabel(QWidget *parent)
        : ThemedLabel(QString(), uiFont(12, FontWeight::medium), [](const AppColors &p) { return p.danger; }, parent)
    {
    }

    // The notification role is what makes a screen reader speak the line when it appears, without
    // moving the focus.
    QAccessible::Role accessibleRole() const override { return QAccessible::Notification; }
    // The spoken text is the label's current text, so each new blocker message is what gets read.
    QString accessibleText() const override { return text(); }
};

} // namespace

// ---- ContactEditorView ----------------------------------------------------------------------

ContactEditorView::ContactEditorView(ChatRepository *repository, AppModel *model, std::optional<QString> botId,
                                     QWidget *parent)
    : QDialog(parent),
      m_repository(repository),
      m_model(model),
      m_botId(std::move(botId)),
      m_bot(StarterBots::blank(QString(), 0)),
      m_language(QString(), CefrLevel::a1, ReplyLength::short_, supportsRomanization(u"")),
      m_languageKey(languageKey(u""))
{
    // A screen reader hears the sheet once it shows, not every widget of it being built.
    Accessibility::quietUntilShown(this);
    setObjectName(QStringLiteral("ContactEditor"));
    // Blocks input only to its parent window, not to the whole application.
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);
    setSizeGripEnabled(false);
    setAutoFillBackground(true);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    buildHeader(outer);
    outer->addWidget(new Divider(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // Tab goes from field to field, never to the frame
    // The form takes the viewport's width, which is what lets FormBody's zero minimum leave its
    // height to follow its width.
    m_scroll->setWidgetResizable(true);
    // Without a horizontal scroll bar the wrapping chip rows and swatches must fit the sheet's
    // width and wrap instead.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Made without a parent; setWidget below gives the scroll area ownership of it.
    auto *form = new FormBody;
    form->setObjectName(QStringLiteral("ContactEditorForm"));
    form->setAutoFillBackground(false);
    buildForm(form);
    m_scroll->setWidget(form);
    outer->addWidget(m_scroll, 1);

    // Ctrl+S does what Save does.
    auto *saveShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    // Active wherever the focus is in the sheet's window.
    saveShortcut->setContext(Qt::WindowShortcut);
    // Goes through trySave, as the button does, so a refused Ctrl+S also shows what is missing.
    connect(saveShortcut, &QShortcut::activated, this, &ContactEditorView::trySave);

    // The stored contact, its memories and the profile's age group can change while the sheet is
    // open; each change leads to a refresh.
    connect(m_repository, &ChatRepository::stateChanged, this, &ContactEditorView::scheduleRefresh);
    connect(Theme::instance(), &Theme::paletteChanged, this, &ContactEditorView::applyPalette);
    // Every focus change in the application passes here; keepFocusInView ignores the ones outside
    // the form.
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget *, QWidget *now) { keepFocusInView(now); });
    applyPalette();
    // Fills the controls from the blank placeholder contact; the real contact comes in with load
    // on the first show.
    refresh();
}

ContactEditorView::~ContactEditorView()
{
    // The delete question, a window of its own, can still hold the focus: its closing below must
    // not reach this half torn-down sheet.
    QObject::disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    // Let the focus go while every field is still whole: a field that loses it as it is being
    // destroyed would be told of the change half torn down.
    if (QWidget *focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
        focused->clearFocus();
}

void ContactEditorView::buildHeader(QVBoxLayout *outer)
{
    auto *header = new QHBoxLayout;
    // The same 22 px sides as the form's padding.
    header->setContentsMargins(22, 14, 22, 14);
    // Starts as "New contact"; refresh changes it to "Edit contact" once a stored contact exists.
    m_title = new ThemedLabel(QStringLiteral("New contact"), uiFont(17, FontWeight::bold), textColor, this);
    header->addWidget(m_title);
    header->addStretch(1);
    m_cancel = new SecondaryButton(QStringLiteral("Cancel"), this);
    // Cancel ends the sheet with Rejected through finish; nothing of the working copy is stored.
    connect(m_cancel, &QAbstractButton::clicked, this, &ContactEditorView::cancel);
    header->addWidget(m_cancel);
    m_save = new PrimaryButton(QStringLiteral("Save"), this);
    m_save->setToolTip(QStringLiteral("Save (Ctrl+S)"));
    // Save stays enabled (and a stop of Tab) with something missing: a press says what.
    connect(m_save, &QAbstractButton::clicked, this, &ContactEditorView::trySave);
    header->addWidget(m_save);
    outer->addLayout(header);

    // Hidden until a refused save; refresh hides it again as soon as nothing is missing.
    m_saveBlocker = new SaveBlockerLabel(this);
    m_saveBlocker->hide();
    auto *below = new QVBoxLayout;
    // Takes no room while hidden.
    below->setContentsMargins(22, 0, 22, 14);
    // Right-aligned, under the Save button it explains.
    below->addWidget(m_saveBlocker, 0, Qt::AlignRight);
    outer->addLayout(below);
}

// A section heading with 6 px extra above it, marked as a heading so that screen reader navigation
// by headings reaches each section.
QLabel *ContactEditorView::caption(const QString &text, QWidget *parent)
{
    auto *label = new ThemedLabel(text, uiFont(13, FontWeight::semibold), secondaryColor, parent);
    label->setContentsMargins(0, 6, 0, 0);
    Accessibility::setTextRole(label, QAccessible::Heading);
    return label;
}

// A wrapping line of smaller secondary text beneath a field or group.
QLabel *ContactEditorView::note(const QString &text, QWidget *parent)
{
    auto *label = new ThemedLabel(text, uiFont(12), secondaryColor, parent);
    label->setWordWrap(true);
    // Read where it stands, not collected into the sheet's description.
    Accessibility::setTextRole(label, QAccessible::Paragraph);
    return label;
}

void ContactEditorView::buildForm(QWidget *form)
{
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(formPadding, formPadding, formPadding, formPadding);
    column->setSpacing(formSpacing);

    // 1. The avatar of the working copy, centred.
    auto *avatarRow = new QHBoxLayout;
    avatarRow->addStretch(1);
    // Follows the working copy: refresh hands it m_bot after every change, so name and accent show
    // as they are edited.
    m_avatar = new Avatar(72, form);
    avatarRow->addWidget(m_avatar);
    avatarRow->addStretch(1);
    column->addLayout(avatarRow);

    // 2-4. Name, language and the language chips.
    m_name = new LabeledField(QStringLiteral("Name"), QStringLiteral("e.g. Cafe Camila"), std::nullopt, false, form);
    // Each text field writes one member of the working copy through editBot, which then schedules
    // a refresh.
    connect(m_name, &LabeledField::textEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.displayName = text; }); });
    column->addWidget(m_name);

    m_languageField = new LabeledField(QStringLiteral("Language"), QStringLiteral("e.g. Spanish"), std::nullopt, false, form);
    // A typed language goes through setTargetLanguage rather than editBot, because the language
    // also decides which language settings are shown.
    connect(m_languageField, &LabeledField::textEdited, this, &ContactEditorView::setTargetLanguage);
    column->addWidget(m_languageField);

    m_languageChips = new ChipChoices(form);
    QList<ChipOption> languages;
    // Each chip's id and label are the language text itself, so choosing a chip sends the same
    // text to setTargetLanguage as typing it would.
    for (const QString &option : languageOptions())
        languages.append({option, option});
    m_languageChips->setOptions(languages);
    m_languageChips->setAccessibleName(QStringLiteral("Language"));
    connect(m_languageChips, &ChipChoices::optionSelected, this, &ContactEditorView::setTargetLanguage);
    column->addWidget(m_languageChips);

    // 5. The settings of the contact's language, or the note of a contact set to any language.
    m_anyLanguageNote = note(anyLanguageNoteText, form);
    column->addWidget(m_anyLanguageNote);

    m_languageGroup = new QWidget(form);
    auto *group = new QVBoxLayout(m_languageGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(formSpacing);
    group->addWidget(caption(QStringLiteral("Level"), m_languageGroup));
    m_levels = new LevelChoices(m_languageGroup);
    m_levels->setAccessibleName(QStringLiteral("Level"));
    // Level, reply length and pronunciation change m_language, not the contact; save stores them
    // per language, shared by every contact of that language.
    connect(m_levels, &LevelChoices::levelSelected, this, [this](CefrLevel level) {
        m_language.level = level;
        scheduleRefresh();
    });
    group->addWidget(m_levels);
    group->addWidget(caption(QStringLiteral("Reply length"), m_languageGroup));
    m_replyLengths = new ChipChoices(m_languageGroup);
    m_replyLengths->setOptions(enumOptions(allReplyLengths()));
    m_replyLengths->setAccessibleName(QStringLiteral("Reply length"));
    connect(m_replyLengths, &ChipChoices::optionSelected, this, [this](const QString &id) {
        // An id that parses to no reply length is ignored.
        if (const auto length = replyLengthFromRaw(id)) {
            m_language.replyLength = *length;
            scheduleRefresh();
        }
    });
    group->addWidget(m_replyLengths);
    m_romanization = new SwitchRow(QStringLiteral("Pronunciation above words"),
                                   QStringLiteral("Pinyin, romaji or Latin letters in small print over each word."),
                                   m_languageGroup);
    connect(m_romanization, &SwitchRow::toggledByUser, this, [this](bool on) {
        m_language.showsRomanization = on;
        scheduleRefresh();
    });
    group->addWidget(m_romanization);
    // Its text is set in refresh, naming the contact's language.
    m_sharedNote = note(QString(), m_languageGroup);
    group->addWidget(m_sharedNote);
    column->addWidget(m_languageGroup);

    // 6-11. Topic, personality, style and wishes.
    m_topic = new LabeledField(QStringLiteral("Topic"), QStringLiteral("e.g. coffee, music, football"), std::nullopt,
                               false, form);
    // The field and the topic tags both write the topic, and refresh pushes the result back into
    // both, which keeps them in step.
    connect(m_topic, &LabeledField::textEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.topic = text; }); });
    column->addWidget(m_topic);
    m_topicTags = new ToggleTags(form);
    m_topicTags->setTips(StarterBots::topicTips());
    m_topicTags->setAccessibleName(QStringLiteral("Topic"));
    connect(m_topicTags, &ToggleTags::valueEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.topic = text; }); });
    column->addWidget(m_topicTags);

    m_personality = new LabeledField(QStringLiteral("Personality"), QStringLiteral("e.g. warm and friendly"),
                                     std::nullopt, false, form);
    connect(m_personality, &LabeledField::textEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.personality = text; }); });
    column->addWidget(m_personality);
    m_personalityTags = new ToggleTags(form);
    m_personalityTags->setTips(StarterBots::personalityTips());
    m_personalityTags->setAccessibleName(QStringLiteral("Personality"));
    connect(m_personalityTags, &ToggleTags::valueEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.personality = text; }); });
    column->addWidget(m_personalityTags);

    m_style = new LabeledField(QStringLiteral("Style"), QStringLiteral("e.g. talks like a casual friend"), std::nullopt,
                               false, form);
    connect(m_style, &LabeledField::textEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.styleNote = text; }); });
    column->addWidget(m_style);

    m_notes = new LabeledField(QStringLiteral("Anything else?"),
                               QStringLiteral("e.g. Correct my mistakes gently. Ask about my trip to Tokyo."),
                               QStringLiteral("What this contact should know about you or how it should talk."), true,
                               form);
    connect(m_notes, &LabeledField::textEdited, this,
            [this](const QString &text) { editBot([&](BotProfile &b) { b.notes = text; }); });
    column->addWidget(m_notes);

    // 12-16. Conversation style and persona.
    column->addWidget(caption(QStringLiteral("Conversation style"), form));
    m_styles = new ChipChoices(form);
    // Offered by the age group at build time; refresh re-reads the age group and replaces the
    // options when it changed.
    m_styles->setOptions(styleOptions(m_repository->state().profile.ageGroup));
    m_styles->setAccessibleName(QStringLiteral("Conversation style"));
    connect(m_styles, &ChipChoices::optionSelected, this, [this](const QString &id) {
        // An id that parses to no style is ignored, as for gender and age below.
        if (const auto style = conversationStyleFromRaw(id))
            editBot([&](BotProfile &b) { b.conversationStyle = *style; });
    });
    column->addWidget(m_styles);

    column->addWidget(caption(QStringLiteral("Persona"), form));
    m_genders = new ChipChoices(form);
    m_genders->setOptions(enumOptions(allPersonaGenders()));
    m_genders->setAccessibleName(QStringLiteral("Persona gender"));
    connect(m_genders, &ChipChoices::optionSelected, this, [this](const QString &id) {
        if (const auto gender = personaGenderFromRaw(id))
            editBot([&](BotProfile &b) { b.personaGender = *gender; });
    });
    column->addWidget(m_genders);
    m_ages = new ChipChoices(form);
    m_ages->setOptions(enumOptions(allPersonaAges()));
    m_ages->setAccessibleName(QStringLiteral("Persona age"));
    connect(m_ages, &ChipChoices::optionSelected, this, [this](const QString &id) {
        if (const auto age = personaAgeFromRaw(id))
            editBot([&](BotProfile &b) { b.personaAge = *age; });
    });
    column->addWidget(m_ages);

    // 17-18. The contact's colour.
    column->addWidget(caption(QStringLiteral("Color"), form));
    auto *swatchBox = new GroupingWidget(form);
    swatchBox->setAccessibleName(QStringLiteral("Color"));
    auto *swatchFlow = new FlowLayout(swatchBox, 12, 8);
    swatchFlow->setContentsMargins(0, 0, 0, 0);
    for (const QString &accent : StarterBots::botAccents()) {
        auto *swatch = new ColorSwatch(accent, swatchBox);
        // Each swatch writes its accent, captured by value, into the working copy.
        connect(swatch, &QAbstractButton::clicked, this,
                [this, accent] { editBot([&](BotProfile &b) { b.accent = accent; }); });
        swatchFlow->addWidget(swatch);
        m_swatches.append(swatch);
    }
    m_swatchGroup = new ChoiceGroup(swatchBox);
    m_swatchGroup->setButtons({m_swatches.cbegin(), m_swatches.cend()});
    column->addWidget(swatchBox);

    // 19. What the stored contact remembers.
    m_memoryGroup = new QWidget(form);
    auto *memory = new QVBoxLayout(m_memoryGroup);
    memory->setContentsMargins(0, 0, 0, 0);
    memory->setSpacing(formSpacing);
    m_memoryHeading = caption(QString(), m_memoryGroup);
    m_memoryHeading->setWordWrap(true);
    memory->addWidget(m_memoryHeading);
    m_memoryNote = note(QStringLiteral("Nothing yet. What you share in the chat shows up here, and the contact "
                                       "brings it up later."),
                        m_memoryGroup);
    memory->addWidget(m_memoryNote);
    // Starts empty; refreshMemories adds, removes and orders one row per distinct fact.
    m_factLayout = new QVBoxLayout;
    m_factLayout->setContentsMargins(0, 0, 0, 0);
    m_factLayout->setSpacing(formSpacing);
    memory->addLayout(m_factLayout);
    auto *forgetAllRow = new QHBoxLayout;
    m_forgetAll = new SecondaryButton(QStringLiteral("Forget everything"), m_memoryGroup);
    // Acts on the stored contact at once, not on the working copy, and does nothing for a contact
    // without an id. It is shown only when there are two or more facts.
    connect(m_forgetAll, &QAbstractButton::clicked, this, [this] {
        if (m_botId)
            m_repository->forget(*m_botId);
    });
    forgetAllRow->addWidget(m_forgetAll);
    forgetAllRow->addStretch(1);
    memory->addLayout(forgetAllRow);
    column->addWidget(m_memoryGroup);

    // 20. Active.
    m_active = new SwitchRow(QStringLiteral("Active"),
                             QStringLiteral("Inactive contacts never text and move to the bottom."), form);
    // Flipping the switch changes only the working copy; it is stored with Save.
    connect(m_active, &SwitchRow::toggledByUser, this,
            [this](bool on) { editBot([&](BotProfile &b) { b.isEnabled = on; }); });
    column->addWidget(m_active);

    // 21. Delete.
    auto *deleteRow = new QHBoxLayout;
    m_delete = new SecondaryButton(QStringLiteral("Delete contact"), form);
    m_delete->setDestructive(true);
    // Asks first; the contact is deleted only from the question's Delete button.
    connect(m_delete, &QAbstractButton::clicked, this, &ContactEditorView::askToDelete);
    deleteRow->addWidget(m_delete);
    deleteRow->addStretch(1);
    column->addLayout(deleteRow);
    // Keeps the rows at the top when the form is shorter than the viewport.
    column->addStretch(1);
}

// ---- state ------------------------------------------------------------------------------------

bool ContactEditorView::canSave() const
{
    // Save is allowed exactly when there is no message to show.
    return saveBlocker().isEmpty();
}

QString ContactEditorView::saveBlocker() const
{
    // Both fields are trimmed first, so a name of only spaces counts as missing; with both empty
    // the message asks for a name and a language.
    const bool name = !m_bot.displayName.trimmed().isEmpty();
    const bool language = !m_bot.targetLanguage.trimmed().isEmpty();
    if (!name && !language)
        return QStringLiteral("Add a name and a language to save this contact.");
    if (!name)
        return QStringLiteral("Add a name to save this contact.");
    if (!language)
        return QStringLiteral("Add a language to save this contact.");
    return {};
}

void ContactEditorView::trySave()
{
    const QString blocker = saveBlocker();
    if (blocker.isEmpty()) {
        save();
        return;
    }
    // Shown again at every refused press, so that a screen reader says it each time.
    m_saveBlocker->hide();
    m_saveBlocker->setText(blocker);
    m_saveBlocker->show();
}

// Empty while editing a new contact; otherwise the repository's current copy of the contact, which
// can also come back empty once the contact has been deleted.
std::optional<BotProfile> ContactEditorView::storedBot() const
{
    if (!m_botId)
        return std::nullopt;
    return m_repository->state().bot(*m_botId);
}

void ContactEditorView::showEvent(QShowEvent *event)
{
    // Once per opening: a window that comes back from being minimised, or the sheet coming back
    // to the front after the delete question, keeps what the user typed.
    if (!m_loaded && !event->spontaneous()) {
        m_loaded = true;
        load();
        // The name field takes the focus at every opening.
        m_name->setFocus(Qt::OtherFocusReason);
    }
    QDialog::showEvent(event);
}

void ContactEditorView::load()
{
    const StoredState &state = m_repository->state();
    if (const std::optional<BotProfile> stored = storedBot()) {
        m_bot = *stored;
    } else {
        // A new contact starts in the profile's first learning language, or with no language when
        // the profile has none.
        const QString first = state.profile.languages.isEmpty() ? QString() : state.profile.languages.first().language;
        // Also passes the current number of contacts.
        m_bot = StarterBots::blank(first, std::size_t(state.bots.size()));
    }
    // The level, length and pronunciation shown are the profile's stored ones for this language.
    m_language = state.profile.settings(m_bot.targetLanguage);
    // Recorded so that setTargetLanguage can tell a change of language from another spelling of
    // the same one.
    m_languageKey = languageKey(m_bot.targetLanguage);
    refresh();
}

void ContactEditorView::editBot(const std::function<void(BotProfile &)> &change)
{
    // change runs at once, before the edit handler returns, so the lambdas that capture the new
    // text by reference still have it.
    change(m_bot);
    scheduleRefresh();
}

void ContactEditorView::setTargetLanguage(const QString &language)
{
    m_bot.targetLanguage = language;
    // Another language shows its own stored settings (or a new language's defaults) and drops
    // the edits made for the one before; another spelling of the same language keeps them.
    const QString key = languageKey(language);
    // Only when the key changes are the settings replaced by the profile's settings for the new
    // language.
    if (key != m_languageKey) {
        m_languageKey = key;
        m_language = m_repository->state().profile.settings(language);
    }
    scheduleRefresh();
}

void ContactEditorView::save()
{
    // Ctrl+S and the button reach save through trySave, which checks too; this check holds for any
    // other caller.
    if (!canSave())
        return;
    // Read before saveBot, which would make it true for a new contact.
    const bool existed = storedBot().has_value();
    BotProfile copy = m_bot;
    copy.displayName = copy.displayName.trimmed();
    // Name and language are stored trimmed, though the fields keep what was typed.
    copy.targetLanguage = copy.targetLanguage.trimmed();
    // A contact deleted while the sheet was open comes back as a new one, without the facts it
    // had remembered: they went with it.
    if (!existed)
        copy.memories.clear();
    m_repository->saveBot(copy);
    // A contact set to any language stores no language settings.
    if (!isAnyLanguageName(copy.targetLanguage)) {
        // The profile's spelling of the language wins over the one typed here.
        const LanguageSettings stored = m_repository->state().profile.settings(copy.targetLanguage);
        // Only the spelling comes from the profile; level, length and pronunciation are the ones
        // edited in the sheet.
        m_repository->saveLanguage(LanguageSettings(stored.language, m_language.level, m_language.replyLength,
                                                    m_language.showsRomanization));
    }
    // A newly made contact becomes the selected one.
    if (!existed)
        m_model->setSelectedBotId(copy.id);
    finish(QDialog::Accepted);
}

void ContactEditorView::cancel()
{
    finish(QDialog::Rejected);
}

void ContactEditorView::askToDelete()
{
    // Only one question at a time: a second press while one is still open does nothing.
    if (m_confirmation)
        return;
    const std::optional<BotProfile> stored = storedBot();
    // A new contact has no stored name, so the question names "this contact".
    const QString name = stored ? stored->displayName : QStringLiteral("this contact");
    // The action runs after the question has closed, when the sheet may already be gone; the guard
    // skips deleteContact then. Cancel has no action.
    QPointer<ContactEditorView> self(this);
    m_confirmation = ConfirmationDialog::ask(
        this, QStringLiteral("Delete ") + name + QStringLiteral("?"), QStringLiteral("The conversation is deleted too."),
        {{QStringLiteral("Delete"), ConfirmationDialog::Role::destructive,
          [self] {
              if (self)
                  self->deleteContact();
          }},
         {QStringLiteral("Cancel"), ConfirmationDialog::Role::cancel, {}}});
}

void ContactEditorView::deleteContact()
{
    // Deletes only if the contact is still stored; the sheet closes either way.
    if (const std::optional<BotProfile> stored = storedBot())
        m_repository->deleteBot(stored->id);
    // Clears the selection only when it points at this contact; for a new contact both sides are
    // empty and the selection stays empty.
    if (m_model->selectedBotId() == m_botId)
        m_model->setSelectedBotId(std::nullopt);
    finish(QDialog::Accepted);
}

void ContactEditorView::finish(int result)
{
    // A second call while the sheet is closing returns at once, which is also how done tells
    // finish's own call from one coming from outside.
    if (m_closing)
        return;
    m_closing = true;
    QPointer<ContactEditorView> self(this);
    // Closes the dialog through the overridden done, which sees m_closing set and closes for real.
    done(result);
    // The host takes the sheet down (and deletes this dialog later) when the sheet goes.
    m_model->setSheet(std::nullopt);
    // m_closing is reset only if the dialog still exists, so that the same sheet can be opened and
    // closed again.
    if (self)
        m_closing = false;
}

void ContactEditorView::done(int result)
{
    // The real close: m_loaded is reset so that the next show loads the contact again.
    if (m_closing) {
        QDialog::done(result);
        m_loaded = false;
        return;
    }
    // accept() and reject() from outside end the sheet like Cancel.
    finish(QDialog::Rejected);
}

void ContactEditorView::reject()
{
    // Escape and the window's close button.
    cancel();
}

void ContactEditorView::keyPressEvent(QKeyEvent *event)
{
    // Return in a one-line field, a chip or a switch neither saves nor closes the sheet.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Accepting the event keeps QDialog from pressing a default or auto-default button, Save
        // included, on Return.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- refresh ----------------------------------------------------------------------------------

void ContactEditorView::scheduleRefresh()
{
    // Left to m_refresher; refresh cancels any pending request, so a direct refresh is not
    // followed by an extra one.
    m_refresher.request();
}

void ContactEditorView::refresh()
{
    m_refresher.cancel();
    const StoredState &state = m_repository->state();
    const std::optional<BotProfile> stored = storedBot();

    const QString title = stored ? QStringLiteral("Edit contact") : QStringLiteral("New contact");
    // Title and window title are set only when they differ, avoiding needless relayout and
    // accessibility events.
    if (m_title->text() != title)
        m_title->setText(title);
    if (windowTitle() != title)
        setWindowTitle(title);
    // What is missing goes with Save; the line under the header follows it once shown and goes
    // when nothing is missing any more.
    const QString blocker = saveBlocker();
    // What is missing becomes Save's accessible description; an empty string clears it.
    Accessibility::setDescription(m_save, blocker);
    // refresh never shows the line itself: only a refused press does. It hides the line or keeps
    // its text current.
    if (blocker.isEmpty())
        m_saveBlocker->hide();
    else if (m_saveBlocker->text() != blocker)
        m_saveBlocker->setText(blocker);
    m_avatar->setBot(m_bot);

    // The fields hold the working copy already while the user types; setText() changes only a
    // field whose text differs (a chip that wrote a topic, a language chip, the load).
    m_name->setText(m_bot.displayName);
    m_languageField->setText(m_bot.targetLanguage);

    // A typed language whose key equals a chip's key marks that chip, e.g. a spelling that
    // languageKey maps to a tip's key selects the tip; otherwise the typed text is passed on, and
    // no chip has that id.
    QString selectedLanguage = m_bot.targetLanguage;
    const QString key = languageKey(m_bot.targetLanguage);
    for (const QString &option : languageOptions()) {
        if (languageKey(option) == key) {
            selectedLanguage = option;
            break;
        }
    }
    m_languageChips->setSelected(selectedLanguage);

    const bool any = m_bot.isAnyLanguage();
    m_anyLanguageNote->setVisible(any);
    m_languageGroup->setVisible(!any);
    m_levels->setSelected(m_language.level);
    m_replyLengths->setSelected(rawValue(m_language.replyLength));
    // The pronunciation switch is shown only for languages that support it, but keeps its state
    // either way.
    m_romanization->setVisible(supportsRomanization(m_bot.targetLanguage));
    m_romanization->setOn(m_language.showsRomanization);
    // The shared note says "every language contact" while no language is set.
    const QString shown = isBlank(m_bot.targetLanguage) ? QStringLiteral("language") : m_bot.targetLanguage;
    m_sharedNote->setText(QStringLiteral("Level, length and pronunciation apply to every ") + shown +
                          QStringLiteral(" contact."));

    m_topic->setText(m_bot.topic);
    m_topicTags->setValue(m_bot.topic);
    m_personality->setText(m_bot.personality);
    m_personalityTags->setValue(m_bot.personality);
    m_style->setText(m_bot.styleNote);
    m_notes->setText(m_bot.notes);

    // Read at every refresh: the flirty style is offered to adults only. A contact set to it
    // keeps it; no chip is marked then.
    const QList<ChipOption> styles = styleOptions(state.profile.ageGroup);
    if (styles != m_styles->options()) {
        m_styles->setOptions(styles);
        // New options bring new chips, which must be put back into the tab order.
        m_tabOrderDirty = true;
    }
    m_styles->setSelected(rawValue(m_bot.conversationStyle));
    m_genders->setSelected(rawValue(m_bot.personaGender));
    m_ages->setSelected(rawValue(m_bot.personaAge));
    for (ColorSwatch *swatch : m_swatches)
        swatch->setSelected(QString::compare(swatch->accent(), m_bot.accent, Qt::CaseInsensitive) == 0);
    m_swatchGroup->update();

    refreshMemories(stored);
    m_active->setOn(m_bot.isEnabled);
    // Only a stored contact can be deleted.
    m_delete->setVisible(stored.has_value());
    // The tab order is rebuilt only after chips or fact rows changed, not at every refresh.
    if (m_tabOrderDirty) {
        m_tabOrderDirty = false;
        updateTabOrder();
    }
}

void ContactEditorView::refreshMemories(const std::optional<BotProfile> &stored)
{
    // A new contact has no memories to show.
    m_memoryGroup->setVisible(stored.has_value());
    const QStringList facts = stored ? distinctFacts(stored->memories) : QStringList();
    if (stored) {
        // A stored contact with a blank name is headed "What this contact remembers".
        const QString name = isBlank(stored->displayName) ? QStringLiteral("this contact") : stored->displayName;
        m_memoryHeading->setText(QStringLiteral("What ") + name + QStringLiteral(" remembers"));
    }
    m_memoryNote->setVisible(facts.isEmpty());

    // Rows are kept by their fact: a fact that goes takes only its own row with it.
    for (auto it = m_factRows.begin(); it != m_factRows.end();) {
        if (facts.contains(it.key())) {
            ++it;
            continue;
        }
        QWidget *row = it.value();
        // The row leaves the layout and is hidden at once, and is deleted when control returns to
        // the event loop.
        m_factLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
        it = m_factRows.erase(it);
    }
    for (int i = 0; i < facts.size(); ++i) {
        const QString &fact = facts.at(i);
        // A fact already shown keeps its row; a new fact gets a new row.
        QWidget *row = m_factRows.value(fact);
        if (!row) {
            row = new QWidget(m_memoryGroup);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto *text = new ThemedLabel(fact, uiFont(13), textColor, row);
            text->setWordWrap(true);
            text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            Accessibility::setTextRole(text, QAccessible::Paragraph);
            line->addWidget(text, 1);
            auto *forget = new IconButton(26, false, row);
            forget->setSymbol(Symbol::xmark);
            forget->setToolTip(QStringLiteral("Forget this"));
            // Each one forgets something else: read with what it forgets.
            forget->setAccessibleName(QStringLiteral("Forget: ") + fact);
            forget->setObjectName(QStringLiteral("forget"));
            // The fact is captured by value, so the button forgets the text it was made for.
            connect(forget, &QAbstractButton::clicked, this, [this, fact] {
                if (m_botId)
                    m_repository->forget(*m_botId, fact);
            });
            line->addWidget(forget, 0, Qt::AlignVCenter);
            m_factRows.insert(fact, row);
        }
        // Rows are moved only when out of place: with facts b, a and rows a, b, row b moves to the
        // front and row a is then already second.
        if (m_factLayout->indexOf(row) != i) {
            m_factLayout->removeWidget(row);
            m_factLayout->insertWidget(i, row);
        }
    }
    // The stored order is also what factRows returns and what focusOrder walks.
    if (m_factOrder != facts) {
        m_factOrder = facts;
        m_tabOrderDirty = true;
    }
    // With a single fact, its own forget button does the same job.
    m_forgetAll->setVisible(facts.size() >= 2);
}

QStringList ContactEditorView::factRows() const
{
    return m_factOrder;
}

IconButton *ContactEditorView::forgetButton(const QString &fact) const
{
    QWidget *row = m_factRows.value(fact);
    // Found by the object name given to each row's forget button.
    return row ? row->findChild<IconButton *>(QStringLiteral("forget")) : nullptr;
}

ConfirmationDialog *ContactEditorView::deleteConfirmation() const
{
    return m_confirmation.data();
}

QList<QWidget *> ContactEditorView::tabChain() const
{
    // A set of choices is one stop: the chip or swatch that Tab goes to now.
    QList<QWidget *> chain = focusOrder();
    // Keeps only widgets whose focus policy includes Tab focus.
    chain.removeIf([](const QWidget *w) { return (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus; });
    return chain;
}

QList<QWidget *> ContactEditorView::focusOrder() const
{
    // Lists the form's controls in the order they appear on screen, hidden ones included; Tab
    // passes over widgets that are not visible.
    QList<QWidget *> chain{m_cancel, m_save, m_name->lineEdit(), m_languageField->lineEdit()};
    for (const ChipOption &option : m_languageChips->options())
        chain.append(m_languageChips->chip(option.id));
    for (CefrLevel level : allCefrLevels())
        chain.append(m_levels->chip(level));
    for (const ChipOption &option : m_replyLengths->options())
        chain.append(m_replyLengths->chip(option.id));
    chain.append(m_romanization->switchButton());
    chain.append(m_topic->lineEdit());
    for (const QString &tip : m_topicTags->tips())
        chain.append(m_topicTags->chip(tip));
    chain.append(m_personality->lineEdit());
    for (const QString &tip : m_personalityTags->tips())
        chain.append(m_personalityTags->chip(tip));
    chain.append(m_style->lineEdit());
    chain.append(m_notes->plainTextEdit());
    for (ChipChoices *choices : {m_styles, m_genders, m_ages}) {
        for (const ChipOption &option : choices->options())
            chain.append(choices->chip(option.id));
    }
    for (ColorSwatch *swatch : m_swatches)
        chain.append(swatch);
    for (const QString &fact : m_factOrder)
        chain.append(forgetButton(fact));
    chain.append(m_forgetAll);
    chain.append(m_active->switchButton());
    chain.append(m_delete);
    // chip() and forgetButton can return null, and those entries are dropped.
    chain.removeAll(nullptr);
    return chain;
}

void ContactEditorView::updateTabOrder()
{
    // Chips and fact rows made after the form was built would otherwise come last.
    const QList<QWidget *> chain = focusOrder();
    // Chains each widget after the one before it, so Tab follows the list from Cancel to Delete.
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain.at(i - 1), chain.at(i));
}

void ContactEditorView::applyPalette()
{
    QPalette pal = palette();
    // The window background (filled because of setAutoFillBackground in the constructor) follows
    // the theme's canvas colour.
    pal.setColor(QPalette::Window, Theme::instance()->palette().canvas);
    setPalette(pal);
}

void ContactEditorView::keepFocusInView(QWidget *now)
{
    QWidget *form = m_scroll->widget();
    // Focus in the header, in another window or nowhere is left alone.
    if (!now || !form || !form->isAncestorOf(now))
        return;
    // A field scrolls into view with its caption.
    QWidget *target = now;
    // Walks up from the focused widget to the nearest LabeledField, so the field's caption scrolls
    // into view with it.
    for (QWidget *w = now; w && w != form; w = w->parentWidget()) {
        if (qobject_cast<LabeledField *>(w)) {
            target = w;
            break;
        }
    }
    // A field taller than the viewport cannot be shown whole, so the focused widget itself is
    // scrolled to instead.
    if (target->height() > m_scroll->viewport()->height())
        target = now;
    // Scrolls vertically only, leaving 12 px of room above or below the target.
    m_scroll->ensureWidgetVisible(target, 0, 12);
}
