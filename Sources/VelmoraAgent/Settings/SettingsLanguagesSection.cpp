/*
 * Builds the languages card. SettingsLanguagesSection keeps one LanguageRow per languageKey and
 * works like an accordion: toggle records at most one open key and sets every row's open state
 * from it. Each row has a clickable LanguageRowHeader and a hidden details panel of level, reply
 * length, readings and "Stop practicing". Each control saves a changed copy of the row's entry to
 * the repository, and the row shows the new data when refresh later hands it the stored entry.
 * AddLanguageField and the Add button pass non-blank text to the repository.
 */
#include "Settings/SettingsLanguagesSection.h"

#include "ChatRepository.h"
#include "Settings/ExpandedStateEvent.h"
#include "Settings/SwitchRow.h"
#include "Theme/ChipChoices.h"
#include "Theme/FocusOrder.h"
#include "Theme/Fonts.h"
#include "Theme/LabeledField.h"
#include "Theme/Icons.h"
#include "Theme/LevelChoices.h"
#include "Theme/LevelTag.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Shapes.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QSet>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {
// The order of this list defines the chip ids: a length's index as a string, so short_ is "0" and
// chatty is "3". A length not in the list would get "-1".
const QList<ReplyLength> lengths{ReplyLength::short_, ReplyLength::medium, ReplyLength::long_, ReplyLength::chatty};

QString lengthId(ReplyLength length)
{
    return QString::number(int(lengths.indexOf(length)));
}

ThemedLabel *caption(const QString &text, QWidget *parent)
{
    return new ThemedLabel(text, uiFont(12, FontWeight::semibold), [](const AppColors &p) { return p.secondary; },
                           parent);
}
} // namespace

// The LevelTag starts at a1 only until the first present() call sets the entry's real level.
LanguageRowHeader::LanguageRowHeader(QWidget *parent)
    : DisclosureRow(new LevelTag(CefrLevel::a1), 10, QMargins(), parent),
      m_tag(static_cast<LevelTag *>(leadingWidget())),
      m_name(titleLabel()),
      m_summary(detailLabel())
{
}

// Only the parts that differ are set. The expanded event is sent only when the open flag actually
// changes, so a screen reader hears each opening or closing once.
void LanguageRowHeader::present(const LanguageSettings &entry, bool open)
{
    if (m_tag->level() != entry.level)
        m_tag->setLevel(entry.level);
    if (m_name->text() != entry.language)
        m_name->setText(entry.language);
    const QString summary = SettingsLanguagesSection::summary(entry);
    if (m_summary->text() != summary)
        m_summary->setText(summary);
    Accessibility::setName(this, entry.language);
    Accessibility::setDescription(this, rawValue(entry.level) + u" · "_s + summary);
    if (m_open != open) {
        m_open = open;
        update();
        ExpandedStateEvent::tell(this, m_open);
    }
}

// Expandable, and expanded while open; a closed row is expandable and not expanded, which is how
// a screen reader tells collapsed. The collapsed state itself is left out: a reader keeps a copy
// of the states it read and is told of changes to `expanded` only (Orca listens to no others),
// so a collapsed state read once would stay in its copy, and Orca reads it before expanded.
void LanguageRowHeader::addAccessibleState(QAccessible::State &state) const
{
    state.expandable = true;
    state.expanded = m_open;
}

void LanguageRowHeader::paintEvent(QPaintEvent *)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (showsFocusRing(this))
        paintFocusRing(p, continuousRoundedRect(QRectF(rect()), 8), palette.accent);
    // Up chevron while open, down while closed.
    paintChevron(p, m_open ? Symbol::chevronUp : Symbol::chevronDown);
}

LanguageRow::LanguageRow(ChatRepository *repository, const LanguageSettings &entry, QWidget *parent)
    : QWidget(parent),
      m_repository(repository),
      m_entry(entry),
      m_header(new LanguageRowHeader(this)),
      m_details(new QWidget(this)),
      m_levels(new LevelChoices(m_details)),
      m_lengths(new ChipChoices(m_details)),
      m_readings(new SwitchRow(u"Pronunciation above words"_s, std::nullopt, m_details)),
      m_stop(new SecondaryButton(QString(), m_details))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(10);
    column->addWidget(m_header);
    column->addWidget(m_details);

    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(10);
    details->addWidget(caption(u"Level"_s, m_details));
    details->addWidget(m_levels);
    details->addWidget(caption(u"Reply length"_s, m_details));
    details->addWidget(m_lengths);
    details->addWidget(m_readings);
    auto *stopRow = new QHBoxLayout;
    stopRow->addWidget(m_stop);
    stopRow->addStretch(1);
    details->addLayout(stopRow);
    // The stop button is drawn as destructive, but it only emits removeRequested. The sheet asks
    // for confirmation before anything is removed.
    m_stop->setDestructive(true);

    // The chip options are built from the same lengths list, so each chip's id maps back through
    // lengths.at(index).
    QList<ChipOption> options;
    for (ReplyLength length : lengths)
        options.append(ChipOption{lengthId(length), title(length)});
    m_lengths->setOptions(options);
    m_levels->setAccessibleName(u"Level"_s);
    m_lengths->setAccessibleName(u"Reply length"_s);

    // A header click only asks. The section decides which row opens and calls setOpen.
    connect(m_header, &QAbstractButton::clicked, this, &LanguageRow::toggleRequested);
    connect(m_levels, &LevelChoices::levelSelected, this, [this](CefrLevel level) {
        // Each save copies m_entry and changes one field, so the other settings go back to the
        // repository exactly as last shown.
        LanguageSettings changed = m_entry;
        changed.level = level;
        m_repository->saveLanguage(changed);
    });
    connect(m_lengths, &ChipChoices::optionSelected, this, [this](const QString &id) {
        const int index = id.toInt();
        // Ignores an id that is not a valid index into lengths, such as a non-number, for which
        // toInt gives 0 only if it parses.
        if (index < 0 || index >= lengths.size())
            return;
        LanguageSettings changed = m_entry;
        changed.replyLength = lengths.at(index);
        m_repository->saveLanguage(changed);
    });
    connect(m_readings, &SwitchRow::toggledByUser, this, [this](bool on) {
        LanguageSettings changed = m_entry;
        changed.showsRomanization = on;
        m_repository->saveLanguage(changed);
    });
    // Sends the language name as stored, not its key, for the confirmation text and the removal.
    connect(m_stop, &QAbstractButton::clicked, this, [this] { emit removeRequested(m_entry.language); });

    // Details start hidden, matching m_open's initial false, before setEntry fills every control.
    m_details->setVisible(false);
    setEntry(entry);
}

void LanguageRow::setEntry(const LanguageSettings &entry)
{
    m_entry = entry;
    m_header->present(entry, m_open);
    m_levels->setSelected(entry.level);
    m_lengths->setSelected(lengthId(entry.replyLength));
    // The readings switch is shown only for languages that supportsRomanization accepts, the same
    // test summary uses for the "Pronunciation" part.
    m_readings->setVisible(supportsRomanization(entry.language));
    m_readings->setOn(entry.showsRomanization);
    // The theme's buttons draw "&" as written.
    const QString stop = u"Stop practicing "_s + entry.language;
    // The title is set only when it changes, so a refresh does not reset the button's text.
    if (m_stop->title() != stop)
        m_stop->setTitle(stop);
}

void LanguageRow::setOpen(bool open)
{
    // Calling with the current state does nothing, so refresh can call this on every row without
    // re-announcing or moving focus.
    if (m_open == open)
        return;
    m_open = open;
    m_header->present(m_entry, open);
    m_details->setVisible(open);
    // Opened from the keyboard (or by a screen reader's action on the focused row): the focus
    // goes into what opened, where the next choice is, and a screen reader reads it from there.
    if (open && m_header->hasFocus()) {
        // Tab stops are listed in layout order, so the first one is the first control shown in the
        // details panel.
        const QList<QWidget *> stops = tabStopsInLayoutOrder(m_details);
        QWidget *first = stops.value(0);
        // In a group of choices, as with Qt's radio buttons, the focus lands on the chosen one.
        auto chosen = [](const QWidget *w) -> std::optional<bool> {
            if (const auto *presented = dynamic_cast<const AccessiblePresentation *>(w))
                return presented->accessibleChecked();
            if (const auto *button = qobject_cast<const QAbstractButton *>(w); button && button->isCheckable())
                return button->isChecked();
            return std::nullopt;
        };
        // A first stop that reports false is an unchosen member of a choice group. Focus moves to
        // a sibling under the same parent that reports true. For example, with level chips A1 to
        // C2 and B1 chosen, focus lands on B1. A stop that is not a choice (nullopt) keeps first.
        if (first && chosen(first) == false) {
            for (QWidget *stop : stops) {
                if (stop->parentWidget() == first->parentWidget() && chosen(stop) == true) {
                    first = stop;
                    break;
                }
            }
        }
        // Focus moves only when the header had focus, so a mouse click that opens a row leaves
        // focus where it was.
        if (first)
            focusIntoView(first, Qt::TabFocusReason);
    }
}

AddLanguageField::AddLanguageField(QWidget *parent) : QLineEdit(parent)
{
    setPlaceholderText(u"Add a language, e.g. Japanese"_s);
    setAccessibleName(placeholderText());
    setFont(uiFont(14));
    setMinimumHeight(32);
    insetLikeFields(this);
}

void AddLanguageField::keyPressEvent(QKeyEvent *event)
{
    // Both Return keys are accepted and stop here. Every other key gets the normal line-edit
    // handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit submitted();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

SettingsLanguagesSection::SettingsLanguagesSection(ChatRepository *repository, QWidget *parent)
    : QWidget(parent),
      m_repository(repository),
      m_column(new QVBoxLayout(this)),
      m_field(new AddLanguageField(this)),
      m_add(new SecondaryButton(u"Add"_s, this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(10);
    auto *addRow = new QHBoxLayout;
    addRow->addWidget(m_field, 1);
    addRow->addWidget(m_add);
    m_column->addLayout(addRow);

    connect(m_field, &QLineEdit::textChanged, this, &SettingsLanguagesSection::updateAddButton);
    connect(m_field, &AddLanguageField::submitted, this, &SettingsLanguagesSection::addLanguage);
    connect(m_add, &QAbstractButton::clicked, this, &SettingsLanguagesSection::addLanguage);
    // Runs once at the start, so Add is disabled until the field holds non-blank text.
    updateAddButton();
}

QString SettingsLanguagesSection::summary(const LanguageSettings &entry)
{
    // For example, a length titled "Medium" gives "Medium replies", plus " · Pronunciation off"
    // when the language has readings and they are turned off.
    QStringList parts{title(entry.replyLength) + u" replies"_s};
    if (supportsRomanization(entry.language))
        parts.append(entry.showsRomanization ? u"Pronunciation on"_s : u"Pronunciation off"_s);
    return parts.join(u" · "_s);
}

void SettingsLanguagesSection::addLanguage()
{
    // The text goes to the repository untrimmed; only the blank test trims it. Clearing the field
    // emits textChanged, which disables Add again.
    const QString typed = m_field->text();
    if (typed.trimmed().isEmpty())
        return;
    m_repository->addLanguage(typed);
    m_field->clear();
}

void SettingsLanguagesSection::updateAddButton()
{
    m_add->setEnabled(!m_field->text().trimmed().isEmpty());
}

void SettingsLanguagesSection::toggle(const QString &key)
{
    // Toggling the open key closes it, and any other key replaces it. Setting every row from that
    // one key leaves at most one row open.
    if (m_openLanguage == key)
        m_openLanguage.reset();
    else
        m_openLanguage = key;
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it)
        it.value()->setOpen(m_openLanguage == it.key());
}

void SettingsLanguagesSection::refresh(const StoredState &state)
{
    QSet<QString> present;
    int position = 0;
    for (const LanguageSettings &entry : state.profile.languages) {
        // Rows are keyed by languageKey, not by the raw name, so the same key always maps to the
        // same row.
        const QString key = languageKey(entry.language);
        // The repository keeps one entry per key; a second one would have no row of its own.
        if (present.contains(key))
            continue;
        present.insert(key);
        LanguageRow *row = m_rows.value(key);
        if (!row) {
            row = new LanguageRow(m_repository, entry, this);
            // The key is captured by value, so each row toggles its own language even after others
            // are added or dropped.
            connect(row, &LanguageRow::toggleRequested, this, [this, key] { toggle(key); });
            connect(row, &LanguageRow::removeRequested, this, &SettingsLanguagesSection::removeRequested);
            m_rows.insert(key, row);
            m_column->insertWidget(position, row);
        } else {
            row->setEntry(entry);
            SettingsRows::place(m_column, row, position);
        }
        // The open state is applied after the row has its entry, so a new row for the open key
        // opens and an existing one stays as it was.
        row->setOpen(m_openLanguage == key);
        ++position;
    }
    // Rows for keys no longer in the profile are dropped from m_rows and the layout.
    SettingsRows::dropAbsent(m_rows, present, m_column);
}

QList<LanguageRow *> SettingsLanguagesSection::rows() const
{
    return SettingsRows::inOrder<LanguageRow>(m_column);
}
