/*
 * Builds the settings dialog: a header with Done over a scrolling column of four section cards,
 * plus an account card that refresh adds or removes as an account comes and goes. Repository
 * changes, app activation and model sheet changes feed refresh through markDirty or close the
 * dialog. The typed "You" fields are loaded once and written back only on the way out, in goAway,
 * and only while the account signed in at opening is still signed in. Sign-out and deletion are
 * confirmed first and then run as coroutines that hold QPointers, so they can outlive the sheet. A
 * running deletion keeps typed changes in a shared DeletionCarry and writes them only if it fails.
 * openSheets lets a quit save every sheet at once.
 */
#include "Settings/SettingsView.h"

#include "ChatRepository.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsContactsSection.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "UiState/AppModel.h"
#include "StarterBots.h"
#include "Theme/AccessibleWidget.h"
#include "Theme/FocusOrder.h"
#include "Theme/Fonts.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"
#include "Theme/VersionLabel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// Every settings sheet that exists, for the save at quit.
QSet<SettingsView *> &openSheets()
{
    // A function-local static, filled by the constructor and emptied by the destructor, so it
    // holds exactly the sheets alive now.
    static QSet<SettingsView *> sheets;
    return sheets;
}

// The scrolling column. Its height is the one its layout needs at the viewport's width: the
// chip rows' minimum (every chip on a row of its own) must not stretch it.
class ScrollContent : public QWidget {
public:
    // A zero minimum stops the layout's widest minimum from setting the content height. The scroll
    // area's width decides the layout instead.
    QSize minimumSizeHint() const override { return {0, 0}; }
};

bool showsSettings(const AppModel *model)
{
    // False for a null model, no sheet, or any other kind of sheet.
    return model && model->sheet() && model->sheet()->kind == AppModel::Sheet::Kind::settings;
}

} // namespace

// The typed changes a running deletion keeps for the case that the sheet goes away before it
// fails.
struct SettingsView::DeletionCarry {
    // changes is filled only when the sheet goes away mid-deletion. openingEmail is copied at the
    // start, so the write check still works after the view is destroyed.
    std::optional<TypedProfileChanges> changes;
    std::optional<QString> openingEmail;
};

// Each field that is set replaces the profile's whole value. Fields left unset keep what the
// profile holds.
void TypedProfileChanges::applyTo(UserProfile &profile) const
{
    if (displayName)
        profile.displayName = *displayName;
    if (interests)
        profile.interests = *interests;
    if (about)
        profile.about = *about;
}

SettingsView::SettingsView(ChatRepository *repository, AppModel *model, QWidget *parent)
    : QDialog(parent), m_repository(repository), m_model(model)
{
    // A screen reader hears the sheet once it shows, not every widget of it being built.
    Accessibility::quietUntilShown(this);
    openSheets().insert(this);
    setWindowTitle(u"Settings"_s);
    setWindowModality(Qt::WindowModal);
    setFixedSize(600, 640);
    setSizeGripEnabled(false);

    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(22, 14, 22, 14);
    headerRow->addWidget(
        new ThemedLabel(u"Settings"_s, uiFont(17, FontWeight::bold), [](const AppColors &p) { return p.text; }, header));
    headerRow->addStretch(1);
    m_done = new PrimaryButton(u"Done"_s, header);
    // Done takes focus only by Tab, never by a click.
    m_done->setFocusPolicy(Qt::TabFocus);
    headerRow->addWidget(m_done);
    frame->addWidget(header);
    frame->addWidget(new SettingsDivider(this));

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setFocusPolicy(Qt::NoFocus); // Tab goes from control to control; the sheet follows the focus
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *content = new ScrollContent;
    content->setAutoFillBackground(false);
    m_content = new QVBoxLayout(content);
    // No constraint means the content widget's size comes from the scroll area, not from the
    // layout's hints.
    m_content->setSizeConstraint(QLayout::SetNoConstraint);
    m_content->setContentsMargins(22, 22, 22, 22);
    m_content->setSpacing(10);

    m_conversations = new SettingsConversationsSection(m_repository);
    m_contacts = new SettingsContactsSection;
    m_languages = new SettingsLanguagesSection(m_repository);
    m_you = new SettingsYouSection(m_repository);
    m_content->addWidget(new SettingsSection(u"Conversations"_s, m_conversations, content));
    m_content->addWidget(new SettingsSection(u"Contacts"_s, m_contacts, content));
    m_content->addWidget(new SettingsSection(u"Languages to practice"_s, m_languages, content));
    m_content->addWidget(new SettingsSection(u"You"_s, m_you, content));

    auto *footnoteBox = new QWidget(content);
    auto *footnoteLayout = new QVBoxLayout(footnoteBox);
    footnoteLayout->setContentsMargins(0, 12, 0, 0);
    auto *footnote = new ThemedLabel(
        u"Words you point at are translated once and then remembered, so repeat lookups are free."_s, uiFont(12),
        [](const AppColors &p) { return p.secondary; }, footnoteBox);
    footnote->setWordWrap(true);
    Accessibility::setTextRole(footnote, QAccessible::Paragraph);
    footnoteLayout->addWidget(footnote);
    m_content->addWidget(footnoteBox);
    auto *versionBox = new QWidget(content);
    auto *versionLayout = new QVBoxLayout(versionBox);
    versionLayout->setContentsMargins(0, 0, 0, 8);
    versionLayout->addWidget(new VersionLabel(versionBox));
    m_content->addWidget(versionBox);
    // The stretch keeps the cards at the top when they are shorter than the viewport.
    m_content->addStretch(1);
    m_scroll->setWidget(content);
    frame->addWidget(m_scroll, 1);

    // The typed fields are loaded once; nothing refreshes them while the sheet is open.
    const StoredState &state = m_repository->state();
    m_loadedName = state.profile.displayName;
    // The interests are joined with ", " both here and for loadTyped, so typedChanges compares
    // like with like.
    m_loadedInterests = state.profile.interests.join(u", "_s);
    m_loadedAbout = state.profile.about;
    m_you->loadTyped(m_loadedName, m_loadedInterests, m_loadedAbout);
    // The opening email is kept only when an account exists. Without one, accountStillOpen returns
    // true whenever the repository exists.
    if (const std::optional<Account> account = m_repository->account())
        m_openingEmail = account->email;

    connect(m_done, &QAbstractButton::clicked, this, &QDialog::accept);
    // Repository signals only ask m_refresher for a refresh instead of running it at once.
    connect(m_repository, &ChatRepository::stateChanged, this, &SettingsView::markDirty);
    connect(m_repository, &ChatRepository::accountChanged, this, &SettingsView::markDirty);
    // Refreshing on activation also asks again whether an installer manages start at login, which
    // can change outside the app.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState appState) {
        if (appState == Qt::ApplicationActive)
            markDirty();
    });
    connect(m_model, &AppModel::sheetChanged, this, &SettingsView::onSheetChanged);
    connect(m_contacts, &SettingsContactsSection::contactChosen, this, &SettingsView::openContact);
    connect(m_languages, &SettingsLanguagesSection::removeRequested, this, &SettingsView::askRemove);
    // Repaints the canvas when the theme changes.
    connect(Theme::instance(), &Theme::paletteChanged, this, qOverload<>(&QWidget::update));

    // The first refresh runs directly, so the sheet is filled before it is shown.
    refresh();
}

SettingsView::~SettingsView()
{
    // The sheet leaves the set before goAway, so a quit-time loop never reaches a sheet being
    // destroyed. goAway returns at once if it already ran.
    openSheets().remove(this);
    goAway();
}

QString SettingsView::deleteWarning()
{
    return u"Your chats, contacts and settings are deleted from Verbly and from this computer. This can't be undone."_s;
}

QString SettingsView::signOutMessage()
{
    return u"Your chats stay with your account, ready when you sign in again. This computer keeps none of them."_s;
}

QString SettingsView::deletionFailedNotice()
{
    return u"Your account couldn't be deleted right now. Try again in a moment."_s;
}

SettingsAccountSection *SettingsView::account() const
{
    // Returns null while no account card exists, so callers need not know that m_account goes
    // together with the card.
    return m_accountSection ? m_account : nullptr;
}

// ---- refresh ----------------------------------------------------------------------------------

void SettingsView::markDirty()
{
    m_refresher.request();
}

void SettingsView::refresh()
{
    if (!m_repository)
        return;
    // Counts every refresh that reaches the repository.
    ++m_refreshes;
    const StoredState &state = m_repository->state();
    m_conversations->refresh(state);
    m_contacts->refresh(state.bots);
    m_languages->refresh(state);
    m_you->refresh(state);

    const std::optional<Account> account = m_repository->account();
    if (account) {
        // The card is created on the first refresh that finds an account and then reused.
        if (!m_accountSection) {
            m_account = new SettingsAccountSection;
            connect(m_account, &SettingsAccountSection::signOutRequested, this, &SettingsView::askSignOut);
            connect(m_account, &SettingsAccountSection::deleteRequested, this, &SettingsView::askDelete);
            // The card is parented to the scroll content. Index 4 places it after the four section
            // cards.
            m_accountSection = new SettingsSection(u"Account"_s, m_account, m_content->parentWidget());
            // After "You", before the footnote.
            m_content->insertWidget(4, m_accountSection);
        }
        m_account->setAccount(*account);
        // Deleting is re-applied on every refresh, so a card created mid-deletion shows
        // "Deleting…" too.
        m_account->setDeleting(m_deleting);
    } else if (m_accountSection) {
        // The card leaves the layout and is hidden now, but deleted only later. Both pointers are
        // cleared so account() returns null at once.
        m_content->removeWidget(m_accountSection);
        m_accountSection->hide();
        m_accountSection->deleteLater();
        m_accountSection = nullptr;
        m_account = nullptr;
    }
}

// ---- typed fields and the way out ---------------------------------------------------------------

TypedProfileChanges SettingsView::typedChanges() const
{
    TypedProfileChanges changes;
    const QString name = m_you->name().trimmed();
    // Comparing trimmed text means added or removed outer whitespace is no change. For example,
    // "Ana " against "Ana" writes nothing.
    if (name != m_loadedName.trimmed())
        changes.displayName = name;
    const QStringList interests = StarterBots::parseList(m_you->interests());
    // Interests are compared after parseList on both sides, so text that parses to the same list
    // counts as unchanged.
    if (interests != StarterBots::parseList(m_loadedInterests))
        changes.interests = interests;
    const QString about = m_you->about().trimmed();
    if (about != m_loadedAbout.trimmed())
        changes.about = about;
    return changes;
}

bool SettingsView::accountStillOpen() const
{
    if (!m_repository)
        return false;
    if (!m_openingEmail)
        return true;
    const std::optional<Account> account = m_repository->account();
    // Only the same email as at opening counts. Signing out or switching accounts stops the save.
    return account && account->email == *m_openingEmail;
}

void SettingsView::write(ChatRepository &repository, const TypedProfileChanges &changes,
                         const std::optional<QString> &openingEmail)
{
    // An empty change set writes nothing.
    if (changes.isEmpty())
        return;
    // The email is checked here as well, because write can run from runDeletion after the view is
    // gone and the account has changed.
    if (openingEmail) {
        const std::optional<Account> account = repository.account();
        if (!account || account->email != *openingEmail)
            return;
    }
    // The lambda holds its own copy of the changes.
    repository.saveProfile([changes](UserProfile &profile) { changes.applyTo(profile); });
}

void SettingsView::saveTyped()
{
    if (!accountStillOpen())
        return;
    write(*m_repository, typedChanges(), m_openingEmail);
}

void SettingsView::goAway()
{
    // goAway runs its body once. Done, sheet changes, the destructor and the quit loop can all
    // reach it.
    if (m_wentAway)
        return;
    m_wentAway = true;
    // The sheet's own sign-out saved already; a finished deletion leaves nothing to write into.
    if (m_signOutStarted || m_deleted || !m_repository)
        return;
    // During a deletion nothing is saved. The typed changes go into the carry, to be written only
    // if the deletion fails.
    if (m_deleting) {
        // Written only if the deletion fails.
        if (m_carry)
            m_carry->changes = typedChanges();
        return;
    }
    saveTyped();
}

void SettingsView::saveAllBeforeQuit()
{
    // The set is iterated through a copy. goAway marks each sheet, so the destructor later skips
    // the save.
    const QSet<SettingsView *> sheets = openSheets();
    for (SettingsView *sheet : sheets)
        sheet->goAway();
}

void SettingsView::saveAllTyped()
{
    const QSet<SettingsView *> sheets = openSheets();
    for (SettingsView *sheet : sheets) {
        // Saves without setting m_wentAway, so each sheet still saves again on its way out. Sheets
        // that are signing out, deleting or deleted are skipped.
        if (!sheet->m_wentAway && !sheet->m_signOutStarted && !sheet->m_deleted && !sheet->m_deleting)
            sheet->saveTyped();
    }
}

void SettingsView::done(int result)
{
    // Saving comes first, before any sheet change can affect the model.
    goAway();
    // Clearing the model's sheet emits sheetChanged. onSheetChanged returns because m_closing is
    // set, and a nested done only finishes the dialog.
    if (m_closing) {
        QDialog::done(result);
        return;
    }
    m_closing = true;
    const bool shown = showsSettings(m_model);
    if (shown)
        m_model->setSheet(std::nullopt);
    QDialog::done(result);
    // Focus moves to a chat only when this dialog was the model's sheet.
    if (shown && m_model)
        m_model->focusMostRelevantChat();
}

void SettingsView::onSheetChanged()
{
    // Nothing happens while settings is still the model's sheet, or while this dialog is already
    // closing itself.
    if (showsSettings(m_model) || m_closing)
        return;
    // Another sheet took this one's place, or the sheet was closed from outside.
    goAway();
    m_closing = true;
    QDialog::done(QDialog::Rejected);
}

void SettingsView::openContact(const std::optional<QString> &botId)
{
    // The typed fields are saved before the editor opens.
    goAway();
    // Setting a contact sheet triggers onSheetChanged, which closes this dialog. goAway has
    // already run, so nothing is saved twice.
    if (m_model)
        m_model->setSheet(AppModel::Sheet::contact(botId));
}

void SettingsView::keyPressEvent(QKeyEvent *event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad flag is ignored, so keypad Enter counts. Return with Shift or another modifier
    // goes to the base handler.
    if (isReturn && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // The sheet's buttons and rows take Return themselves, so it comes here from a one-line
        // field, a switch, a choice or nothing in particular, and means "Done". A destructive
        // button leaves it to its window (an alert's "Delete" is never chosen with Return), but
        // here such a button only asks first: Return presses it, as Space would.
        auto *asking = qobject_cast<SecondaryButton *>(focusWidget());
        if (asking && asking->isDestructive() && asking->isEnabled() && asking->hasFocus()) {
            // An auto-repeated Return is swallowed, so holding the key opens only one alert.
            if (!event->isAutoRepeat())
                asking->click();
            return;
        }
        m_done->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool SettingsView::focusNextPrevChild(bool next)
{
    // Rows made after the sheet was built (contacts, languages, the account) would otherwise
    // come last.
    return moveFocusInLayoutOrder(this, next) || QDialog::focusNextPrevChild(next);
}

void SettingsView::paintEvent(QPaintEvent *)
{
    // Fills the whole dialog with the theme's canvas colour on each paint.
    QPainter(this).fillRect(rect(), Theme::instance()->palette().canvas);
}

// ---- alerts and account actions ----------------------------------------------------------------

void SettingsView::askSignOut()
{
    ConfirmationDialog::ask(this, u"Sign out?"_s, signOutMessage(),
                            {ConfirmationDialog::Button{u"Sign out"_s, ConfirmationDialog::Role::normal,
                                                        [this] { signOut(); }},
                             ConfirmationDialog::Button{u"Cancel"_s, ConfirmationDialog::Role::cancel, {}}});
}

void SettingsView::askDelete()
{
    // No second delete confirmation is offered while a deletion runs.
    if (m_deleting)
        return;
    ConfirmationDialog::ask(this, u"Delete your account?"_s, deleteWarning(),
                            {ConfirmationDialog::Button{u"Delete"_s, ConfirmationDialog::Role::destructive,
                                                        [this] { startDeletion(); }},
                             ConfirmationDialog::Button{u"Cancel"_s, ConfirmationDialog::Role::cancel, {}}});
}

void SettingsView::askRemove(const QString &language)
{
    ConfirmationDialog::ask(this, u"Stop practicing "_s + language + u"?"_s, u"Its contacts and their chats are deleted."_s,
                            {ConfirmationDialog::Button{u"Remove"_s, ConfirmationDialog::Role::destructive,
                                                        [this, language] {
                                                            // Checked when Remove is pressed, since the
                                                            // repository may be gone by then.
                                                            if (m_repository)
                                                                m_repository->removeLanguage(language);
                                                        }},
                             ConfirmationDialog::Button{u"Cancel"_s, ConfirmationDialog::Role::cancel, {}}});
}

void SettingsView::signOut()
{
    // A second sign-out, a sign-out during a deletion, or a missing repository is ignored.
    if (m_signOutStarted || m_deleting || !m_repository)
        return;
    // Saving comes before the flag is set. Afterwards, done's goAway skips the save because of the
    // flag.
    saveTyped();
    m_signOutStarted = true;
    // If settings is the model's sheet, clearing the sheet closes this dialog through
    // onSheetChanged. Otherwise it closes directly.
    if (showsSettings(m_model))
        m_model->setSheet(std::nullopt);
    else
        done(QDialog::Accepted);
    // The repository carries the sign-out to its end; the sheet is gone meanwhile.
    runSignOut(m_repository);
}

QCoro::Task<> SettingsView::runSignOut(QPointer<ChatRepository> repository)
{
    try {
        // The QPointer is null if the repository was destroyed before the coroutine ran. Any
        // exception from the sign-out is caught and dropped.
        if (!repository)
            co_return;
        QCoro::Task<> signingOut = repository->signOut();
        co_await std::move(signingOut);
    } catch (...) {
        // Signing out reports nothing.
    }
}

void SettingsView::startDeletion()
{
    // Starts at most once, and never after a finished deletion.
    if (m_deleting || m_deleted || !m_repository)
        return;
    m_deleting = true;
    if (SettingsAccountSection *section = account())
        section->setDeleting(true);
    // The carry is shared between this view and the coroutine, so whichever lives longer writes
    // the typed changes after a failure.
    m_carry = std::make_shared<DeletionCarry>();
    m_carry->openingEmail = m_openingEmail;
    runDeletion(QPointer<SettingsView>(this), m_repository, m_model, m_carry);
}

QCoro::Task<> SettingsView::runDeletion(QPointer<SettingsView> view, QPointer<ChatRepository> repository,
                                        QPointer<AppModel> model, std::shared_ptr<DeletionCarry> carry)
{
    // A repository that is already gone counts as failure.
    bool succeeded = false;
    try {
        if (repository) {
            QCoro::Task<> deletion = repository->deleteAccount();
            co_await std::move(deletion);
            succeeded = true;
        }
    } catch (...) {
        // The error itself is not shown; the notice says what the user needs to know.
        succeeded = false;
    }
    // While the view lives, deletionEnded handles both outcomes and the coroutine does nothing
    // more.
    if (view) {
        view->deletionEnded(succeeded);
        co_return;
    }
    // The view is gone at this point: a failure shows the notice through the model and writes any
    // carried changes, still gated by the opening email.
    if (succeeded)
        co_return;
    if (model)
        model->show(deletionFailedNotice());
    if (repository && carry->changes)
        write(*repository, *carry->changes, carry->openingEmail);
}

void SettingsView::deletionEnded(bool succeeded)
{
    m_deleting = false;
    // The carry is moved out, so a later goAway has none to fill.
    std::shared_ptr<DeletionCarry> carry = std::move(m_carry);
    if (succeeded) {
        // m_deleted makes every later goAway skip the save.
        m_deleted = true;
        if (showsSettings(m_model))
            m_model->setSheet(std::nullopt);
        return;
    }
    // After a failure the notice shows and the card comes back from "Deleting…". If the sheet went
    // away meanwhile, the carried changes are written now.
    if (m_model)
        m_model->show(deletionFailedNotice());
    if (SettingsAccountSection *section = account())
        section->setDeleting(false);
    // The sheet went away while the deletion ran: what was typed is written now.
    if (m_wentAway && carry && carry->changes && m_repository)
        write(*m_repository, *carry->changes, carry->openingEmail);
}
