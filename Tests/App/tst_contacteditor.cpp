// The contact editor sheet: loading, saving, cancelling and deleting a contact, the form's
// elements and how they follow the working copy and the stored state, and the keyboard.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SwitchRow.h"
#include "UiState/AppModel.h"
#include "StarterBots.h"
#include "Theme/Avatar.h"
#include "Theme/Chip.h"
#include "Theme/ChipChoices.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;


namespace {

// Lets the deferred refresh and deferred deletions run.
void settle()
{
    // Drives ContactEditorView through the Sheet fixture: a RepositoryHarness over a StoredState,
    // an AppModel over its repository, and the view opened over a shown main window. Edits go to a
    // working copy that tests read back through bot() and language(). Tests check that Save,
    // deleting and forgetting facts reach the repository state, while typing, Cancel, Escape and
    // the close button change neither it nor the publications nor the state file. Many changes
    // show only after the event loop turns, so settle runs after each step before results are
    // read; within each of its three rounds, deferred deletions are sent before other posted
    // events are processed.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// What a user's typing does to a one-line field: the whole text replaced as an edit.
void typeInto(QLineEdit *edit, const QString &text)
{
    // Focus first, as a user's click would give it; with an empty text the field ends up cleared.
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    edit->insert(text);
}

// Counts the times a widget appears (a screen reader speaks a notification each time).
class ShowCounter : public QObject {
public:
    // Installs itself on the widget and counts through the reference, so the count must outlive
    // it.
    ShowCounter(QWidget *widget, int &count) : m_count(count) { widget->installEventFilter(this); }

protected:
    // Returns false so the Show event still reaches the widget.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++m_count;
        return false;
    }

private:
    int &m_count;
};

// The reply length is short unless given.
LanguageSettings settings(const QString &language, CefrLevel level, ReplyLength length = ReplyLength::short_)
{
    return LanguageSettings(language, level, length);
}

// The main window with the editor sheet over it, wired as the main view wires it: a sheet that
// goes away lets the model pick the chat to show.
struct Sheet {
    // A botId of nullopt opens the sheet for a new contact.
    explicit Sheet(const StoredState &state, std::optional<QString> botId = std::nullopt, bool signedIn = false)
        : h(state, signedIn), model(*h.repository)
    {
        // Connected before the sheet is set, so every later change that clears the sheet lets the
        // model pick the chat to focus.
        QObject::connect(&model, &AppModel::sheetChanged, &model, [this] {
            if (!model.sheet())
                model.focusMostRelevantChat();
        });
        window.resize(900, 720);
        window.show();
        model.setSheet(AppModel::Sheet::contact(botId));
        // The model's sheet is set before the view is built over the shown window, and open runs
        // before the first settle.
        view = new ContactEditorView(h.repository.get(), &model, botId, &window);
        view->open();
        settle();
    }

    // Returns whether the view became active; tests that send Ctrl+S or Escape to the sheet check
    // it first.
    bool showActive()
    {
        window.activateWindow();
        view->activateWindow();
        return QTest::qWaitForWindowActive(view);
    }

    const StoredState &state() const { return h.repository->state(); }
    // Closed means both that the view is hidden and that the model no longer has a sheet.
    bool closed() const { return !view->isVisible() && !model.sheet(); }

    // The harness is declared before the model, so it is built first and the model's initializer
    // can use its repository.
    RepositoryHarness h;
    AppModel model;
    QWidget window;
    QPointer<ContactEditorView> view;
};

// Contacts a and c learn Spanish and b learns Japanese; c's message at 2000 is newer than b's at
// 1000 and a has none. The profile holds Spanish at b2 with medium replies, then Japanese at a2
// with short replies.
StoredState threeContacts()
{
    StoredState state = onboarded({contact(u"a"_s, u"Lucía"_s, u"Spanish"_s), contact(u"b"_s, u"Kenji"_s, u"Japanese"_s),
                                   contact(u"c"_s, u"Marta"_s, u"Spanish"_s)},
                                  {message(u"m1"_s, u"b"_s, u"hi"_s, 1000), message(u"m2"_s, u"c"_s, u"hola"_s, 2000)});
    state.profile.languages = {settings(u"Spanish"_s, CefrLevel::b2, ReplyLength::medium),
                               settings(u"Japanese"_s, CefrLevel::a2)};
    return state;
}

// Compact JSON, used as the text of a queued model reply.
QString modelText(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Marked chips in the order of the options; an option without a chip is skipped.
QList<Chip *> markedChips(ChipChoices *choices)
{
    QList<Chip *> marked;
    for (const ChipOption &option : choices->options()) {
        if (Chip *chip = choices->chip(option.id); chip && chip->isSelected())
            marked.append(chip);
    }
    return marked;
}

// The focusable controls in the order a Tab from `from` visits them, until it comes back.
QList<QWidget *> tabWalk(QWidget *from, int steps)
{
    // The result leaves out from and ends when the focus is lost, comes back to from, or after the
    // given number of steps.
    QList<QWidget *> seen;
    for (int i = 0; i < steps; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *now = QApplication::focusWidget();
        if (!now || now == from)
            break;
        seen.append(now);
    }
    return seen;
}

} // namespace

class ContactEditorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Theme::instance()->setChoice(ThemeChoice::light); }
    void cleanup() { Theme::instance()->setChoice(ThemeChoice::light); }

    // ---- the sheet ----------------------------------------------------------------------------

    void aNewContactStartsBlankInTheFirstLanguageAndIsSelectedOnSave()
    {
        Sheet s(threeContacts());
        s.model.setSelectedBotId(u"a"_s);
        // The sheet's size is fixed at 560 by 640, and it is window-modal.
        QCOMPARE(s.view->size(), QSize(560, 640));
        QCOMPARE(s.view->windowModality(), Qt::WindowModal);
        QCOMPARE(s.view->titleLabel()->text(), u"New contact"_s);
        QCOMPARE(s.view->windowTitle(), u"New contact"_s); // what the window manager shows
        QCOMPARE(s.view->bot().targetLanguage, u"Spanish"_s);
        QCOMPARE(s.view->bot().accent, StarterBots::botAccents().at(3));
        QCOMPARE(s.view->language(), s.state().profile.languages.at(0));
        QVERIFY(s.view->memoryGroup()->isHidden());
        QVERIFY(s.view->deleteButton()->isHidden());
        QVERIFY(!s.view->canSave());

        // Before this the blank name keeps canSave false; typing one name is enough to allow
        // saving.
        typeInto(s.view->nameField()->lineEdit(), u"Pilar"_s);
        settle();
        QVERIFY(s.view->canSave());
        // The new contact's id already exists in the working copy, and the stored contact keeps
        // it.
        const QString id = s.view->bot().id;
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();

        QCOMPARE(s.state().bots.size(), 4);
        QCOMPARE(s.state().bots.last().id, id);
        QCOMPARE(s.state().bots.last().displayName, u"Pilar"_s);
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(id));
        QVERIFY(s.closed());
    }

    void anIdDeletedMeanwhileOpensANewContactUnderAFreshId()
    {
        // An id that is not in the state opens a blank new contact under another id.
        Sheet s(threeContacts(), u"gone"_s);
        QCOMPARE(s.view->titleLabel()->text(), u"New contact"_s);
        QVERIFY(s.view->bot().id != u"gone"_s);
        QVERIFY(s.view->bot().displayName.isEmpty());
        typeInto(s.view->nameField()->lineEdit(), u"Nora"_s);
        const QString id = s.view->bot().id;
        QVERIFY(s.showActive());
        // Ctrl+S reaches the sheet only while it is the active window.
        QTest::keyClick(s.view, Qt::Key_S, Qt::ControlModifier);
        settle();
        QVERIFY(s.state().bot(id));
        QVERIFY(!s.state().bot(u"gone"_s));
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(id));
        QVERIFY(s.closed());
    }

    void onlyNameAndLanguageAreTrimmed()
    {
        StoredState state = threeContacts();
        // The stored name is saved trimmed even though it was never retyped.
        state.bots[0].displayName = u" Lucía\n"_s; // as another computer might have stored it
        Sheet s(state, u"a"_s);
        s.model.setSelectedBotId(u"b"_s);
        typeInto(s.view->languageField()->lineEdit(), u"  Japanese \t"_s);
        // The topic and style keep their spaces, as the notes do.
        typeInto(s.view->topicField()->lineEdit(), u" tea ,  jazz "_s);
        typeInto(s.view->styleField()->lineEdit(), u"  slow "_s);
        QPlainTextEdit *notes = s.view->notesField()->plainTextEdit();
        notes->setFocus();
        QTest::keyClicks(notes, u"  Be kind"_s);
        QTest::keyClick(notes, Qt::Key_Return);
        settle();
        QCOMPARE(s.view->bot().notes, u"  Be kind\n"_s);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();

        const BotProfile saved = *s.state().bot(u"a"_s);
        QCOMPARE(saved.displayName, u"Lucía"_s);
        QCOMPARE(saved.targetLanguage, u"Japanese"_s);
        QCOMPARE(saved.topic, u" tea ,  jazz "_s);
        QCOMPARE(saved.styleNote, u"  slow "_s);
        QCOMPARE(saved.notes, u"  Be kind\n"_s);
        // An edited contact leaves the selection alone.
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(u"b"_s));
    }

    // Save stays enabled and a stop of Tab while something is missing: Ctrl+S and a press store
    // nothing and say what is missing, in a line under the header that a screen reader speaks
    // as it appears (at every refused press), and with Save itself.
    void aBlankNameOrLanguageCannotBeSavedAndSaveSaysWhy_data()
    {
        // Each row gives the name, the language and the reason that must be shown; both blank
        // gives one combined sentence.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("reason");
        QTest::newRow("name of spaces") << u"   "_s << u"Spanish"_s << u"Add a name to save this contact."_s;
        QTest::newRow("language of spaces") << u"Lucía"_s << u" \t "_s << u"Add a language to save this contact."_s;
        QTest::newRow("neither") << QString() << QString() << u"Add a name and a language to save this contact."_s;
    }
    void aBlankNameOrLanguageCannotBeSavedAndSaveSaysWhy()
    {
        QFETCH(QString, name);
        QFETCH(QString, language);
        QFETCH(QString, reason);
        Sheet s(threeContacts(), u"a"_s);
        QVERIFY(s.showActive());
        // Lets stateFileWritten report only writes made from here on.
        s.h.forgetStateFile();
        const int before = s.h.publications;
        typeInto(s.view->nameField()->lineEdit(), name);
        typeInto(s.view->languageField()->lineEdit(), language);
        settle();
        QVERIFY(!s.view->canSave());
        // Save stays enabled and in the Tab chain even though saving is refused.
        QVERIFY(s.view->saveButton()->isEnabled());
        QVERIFY(s.view->tabChain().contains(s.view->saveButton()));
        QAccessibleInterface *save = QAccessible::queryAccessibleInterface(s.view->saveButton());
        QCOMPARE(save->text(QAccessible::Description), reason);
        QLabel *line = s.view->saveBlockerLabel();
        QVERIFY(line->isHidden());

        int appearances = 0;
        // Installed while the line is still hidden, so every appearance from here on is counted.
        ShowCounter counter(line, appearances);
        QTest::keyClick(s.view->nameField()->lineEdit(), Qt::Key_S, Qt::ControlModifier);
        settle();
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(), reason);
        QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(line);
        QCOMPARE(spoken->role(), QAccessible::Notification);
        QCOMPARE(spoken->text(QAccessible::Name), reason);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        // Two refused presses count two Show events, so the line is shown anew at each press
        // rather than left visible.
        QCOMPARE(appearances, 2);
        QVERIFY(s.view->isVisible());
        QVERIFY(s.model.sheet());
        QCOMPARE(s.h.publications, before);
        QVERIFY(!s.h.stateFileWritten());

        // Filling in what was missing takes the line away, and Save then stores the contact.
        typeInto(s.view->nameField()->lineEdit(), u"Lucía"_s);
        typeInto(s.view->languageField()->lineEdit(), u"Spanish"_s);
        settle();
        QVERIFY(line->isHidden());
        // With both fields filled, Save's description goes back to its shortcut.
        QCOMPARE(save->text(QAccessible::Description), u"Save (Ctrl+S)"_s);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        QVERIFY(s.closed());
    }

    void anyLanguageSavesOnlyTheContact()
    {
        StoredState state = threeContacts();
        // Removing Marta leaves Lucía as the only Spanish contact.
        state.bots.removeAt(2); // Lucía is the only Spanish contact
        Sheet s(state, u"a"_s);
        // Matched to the any-language chip whatever the case, and stored trimmed.
        typeInto(s.view->languageField()->lineEdit(), u"  any LANGUAGE "_s);
        settle();
        QVERIFY(!s.view->anyLanguageNote()->isHidden());
        QVERIFY(s.view->languageSettingsGroup()->isHidden());
        QCOMPARE(s.view->languageChips()->selected(), anyLanguage);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        // The stored language keeps the case as typed, with only the spaces trimmed.
        QCOMPARE(s.state().bot(u"a"_s)->targetLanguage, u"any LANGUAGE"_s);
        // Spanish went with its last contact; Japanese is as it was; nothing for any language.
        QCOMPARE(s.state().profile.languages, QList<LanguageSettings>{settings(u"Japanese"_s, CefrLevel::a2)});
    }

    void theProfilesSpellingOfTheLanguageIsKept()
    {
        Sheet s(threeContacts(), u"c"_s);
        // The contact keeps the spelling typed, while the profile entry keeps its own spelling
        // "Spanish", takes the new level c1 and keeps the medium reply length.
        typeInto(s.view->languageField()->lineEdit(), u"spanish"_s);
        settle();
        QTest::mouseClick(s.view->levelChoices()->chip(CefrLevel::c1), Qt::LeftButton);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        QCOMPARE(s.state().bot(u"c"_s)->targetLanguage, u"spanish"_s);
        const LanguageSettings spanish = s.state().profile.settings(u"Spanish");
        QCOMPARE(spanish.language, u"Spanish"_s);
        QCOMPARE(spanish.level, CefrLevel::c1);
        QCOMPARE(spanish.replyLength, ReplyLength::medium);
    }

    // Level c1 and chatty replies are chosen for Spanish, then Japanese is chosen, then Spanish
    // again; at each switch the working settings are reloaded from the profile, so the Spanish
    // edits are lost.
    void anotherLanguageDropsTheSettingsEditsAndTheSameLanguageKeepsThem()
    {
        Sheet s(threeContacts(), u"a"_s);
        LevelChoices *levels = s.view->levelChoices();
        ChipChoices *chips = s.view->languageChips();
        QTest::mouseClick(levels->chip(CefrLevel::c1), Qt::LeftButton);
        QTest::mouseClick(s.view->replyLengthChips()->chip(u"CHATTY"_s), Qt::LeftButton);
        settle();
        QCOMPARE(s.view->language().level, CefrLevel::c1);

        // Switching shows the profile's Japanese settings: level a2.
        QTest::mouseClick(chips->chip(u"Japanese"_s), Qt::LeftButton);
        settle();
        QCOMPARE(s.view->languageField()->text(), u"Japanese"_s);
        QCOMPARE(s.view->language(), s.state().profile.languages.at(1));
        QCOMPARE(levels->selected(), std::optional(CefrLevel::a2));

        // Back on Spanish the stored b2 and medium return instead of the c1 and chatty chosen
        // before.
        QTest::mouseClick(chips->chip(u"Spanish"_s), Qt::LeftButton);
        settle();
        QCOMPARE(s.view->language(), s.state().profile.languages.at(0));
        QCOMPARE(levels->selected(), std::optional(CefrLevel::b2));
        QCOMPARE(s.view->replyLengthChips()->selected(), u"MEDIUM"_s);

        // Another spelling or an alias of the same language keeps the working settings.
        typeInto(s.view->languageField()->lineEdit(), u"mandarin"_s);
        settle();
        // "mandarin" marks the Chinese chip.
        QCOMPARE(chips->selected(), u"Chinese"_s);
        QTest::mouseClick(levels->chip(CefrLevel::b1), Qt::LeftButton);
        // Level b1 is chosen, then the Chinese chip is clicked and "  CHINESE " is typed; none of
        // them changes the language, so b1 stays.
        QTest::mouseClick(chips->chip(u"Chinese"_s), Qt::LeftButton);
        typeInto(s.view->languageField()->lineEdit(), u"  CHINESE "_s);
        settle();
        QCOMPARE(s.view->language().level, CefrLevel::b1);
        // A language that is no option marks no chip.
        typeInto(s.view->languageField()->lineEdit(), u"Klingon"_s);
        // A language without stored settings starts here at level a1.
        settle();
        QVERIFY(markedChips(chips).isEmpty());
        QCOMPARE(s.view->language().level, CefrLevel::a1);
    }

    void editsThenCancelEscapeOrCloseWriteNothing_data()
    {
        // Three ways to leave the sheet without saving.
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << u"cancel"_s;
        QTest::newRow("Escape") << u"escape"_s;
        QTest::newRow("close button") << u"close"_s;
    }
    void editsThenCancelEscapeOrCloseWriteNothing()
    {
        QFETCH(QString, how);
        Sheet s(threeContacts(), u"a"_s);
        s.model.setSelectedBotId(u"a"_s);
        QVERIFY(s.showActive());
        s.h.forgetStateFile();
        const StoredState before = s.state();
        const int published = s.h.publications;
        typeInto(s.view->nameField()->lineEdit(), u"Someone else"_s);
        QTest::mouseClick(s.view->levelChoices()->chip(CefrLevel::c2), Qt::LeftButton);
        // Three kinds of edit: a typed name, a level chip and the active switch.
        QTest::mouseClick(s.view->activeRow()->switchButton(), Qt::LeftButton);
        settle();
        if (how == u"cancel")
            QTest::mouseClick(s.view->cancelButton(), Qt::LeftButton);
        else if (how == u"escape")
            QTest::keyClick(s.view->nameField()->lineEdit(), Qt::Key_Escape);
        else
            QVERIFY(s.view->close());
        settle();
        QVERIFY(s.closed());
        QCOMPARE(s.h.publications, published);
        // Neither the state nor the selection changes, nothing is published and no file is
        // written.
        QVERIFY(s.state() == before);
        QVERIFY(!s.h.stateFileWritten());
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(u"a"_s));
    }

    void typingPublishesNothingAndWritesNoFile()
    {
        Sheet s(threeContacts(), u"a"_s);
        QVERIFY(s.showActive());
        s.h.forgetStateFile();
        const int published = s.h.publications;
        QLineEdit *name = s.view->nameField()->lineEdit();
        name->setFocus();
        name->end(false);
        QTest::keyClicks(name, u" Sol"_s);
        QTest::keyClicks(s.view->topicField()->lineEdit(), u", surf"_s);
        QTest::keyClicks(s.view->notesField()->plainTextEdit(), u"Hi"_s);
        // A topic suggestion and the sixth swatch are clicked too; these change only the working
        // copy.
        QTest::mouseClick(s.view->topicTags()->chip(StarterBots::topicTips().first()), Qt::LeftButton);
        QTest::mouseClick(s.view->swatches().at(5), Qt::LeftButton);
        settle();
        QCOMPARE(s.view->bot().displayName, u"Lucía Sol"_s);
        // The avatar's initials follow the typed name: "Lucía Sol" gives "LS".
        QCOMPARE(s.view->avatar()->initials(), u"LS"_s);
        QCOMPARE(s.h.publications, published);
        QVERIFY(!s.h.stateFileWritten());
    }

    void returnInAOneLineFieldDoesNothingAndAddsALineInTheWishes()
    {
        Sheet s(threeContacts(), u"a"_s);
        QVERIFY(s.showActive());
        QLineEdit *name = s.view->nameField()->lineEdit();
        // The sheet opens with the focus in the name field.
        QVERIFY(name->hasFocus()); // the sheet opens in the name field
        const int published = s.h.publications;
        QTest::keyClick(name, Qt::Key_Return);
        QTest::keyClick(name, Qt::Key_Enter);
        // Return on a language chip does not choose it; the language stays Spanish.
        QTest::keyClick(s.view->languageChips()->chip(u"Korean"_s), Qt::Key_Return);
        settle();
        QVERIFY(s.view->isVisible());
        QVERIFY(s.model.sheet());
        QCOMPARE(s.h.publications, published);
        QCOMPARE(s.view->bot().targetLanguage, u"Spanish"_s);

        QPlainTextEdit *notes = s.view->notesField()->plainTextEdit();
        notes->setFocus();
        QTest::keyClicks(notes, u"one"_s);
        // In the notes Return adds a line break, so the notes become "one\ntwo" and the sheet
        // stays open.
        QTest::keyClick(notes, Qt::Key_Return);
        QTest::keyClicks(notes, u"two"_s);
        settle();
        QCOMPARE(s.view->bot().notes, u"one\ntwo"_s);
        QVERIFY(s.view->isVisible());
    }

    void tabWalksTheFormInOrderAndTheFocusedFieldStaysInView()
    {
        StoredState state = threeContacts();
        // With facts, the memory group and the delete button are shown and take their places in
        // the chain.
        state.bots[0].memories = {u"likes tea"_s, u"has a cat"_s};
        Sheet s(state, u"a"_s);
        QVERIFY(s.showActive());
        // A chip that came later (the flirty style back for an adult) still takes its place.
        QList<QWidget *> expected;
        // The expected walk is the view's Tab chain without the hidden or disabled widgets, in the
        // chain's order.
        for (QWidget *w : s.view->tabChain()) {
            if (w->isVisibleTo(s.view) && w->isEnabled())
                expected.append(w);
        }
        QWidget *start = s.view->cancelButton();
        start->setFocus(Qt::TabFocusReason);
        // Five steps beyond the chain's length stop the walk if the focus never comes back to
        // Cancel.
        const QList<QWidget *> walked = tabWalk(start, int(expected.size()) + 5);
        // Cancel must be the first entry of the chain, since the walk starts there and leaves it
        // out.
        QCOMPARE(walked.size() + 1, expected.size());
        QCOMPARE(walked, expected.mid(1));
        // The walk ended at the bottom of the form, scrolled into view.
        QWidget *last = s.view->deleteButton();
        last->setFocus(Qt::TabFocusReason);
        settle();
        QScrollArea *scroll = s.view->scrollArea();
        // Focusing the delete button at the bottom scrolls the form down.
        QVERIFY(scroll->verticalScrollBar()->value() > 0);
        const QRect inView(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
        QVERIFY(scroll->viewport()->rect().contains(inView));
        // And back to the top.
        s.view->nameField()->lineEdit()->setFocus(Qt::BacktabFocusReason);
        // Focusing the name field brings the top of the form back into view.
        settle();
        const QRect nameInView(s.view->nameField()->mapTo(scroll->viewport(), QPoint(0, 0)),
                               s.view->nameField()->size());
        QVERIFY(scroll->viewport()->rect().contains(nameInView));
    }

    void theTitleMemoryAndDeleteFollowTheStoredContact()
    {
        StoredState state = threeContacts();
        state.bots[0].memories = {u"likes tea"_s};
        Sheet s(state, u"a"_s);
        QCOMPARE(s.view->titleLabel()->text(), u"Edit contact"_s);
        QVERIFY(!s.view->memoryGroup()->isHidden());
        QVERIFY(!s.view->deleteButton()->isHidden());
        typeInto(s.view->nameField()->lineEdit(), u"Lu"_s);
        // The contact is deleted from the repository while the sheet is open on it.
        s.h.repository->deleteBot(u"a"_s);
        QCOMPARE(s.view->titleLabel()->text(), u"Edit contact"_s); // not before the next turn
        settle();
        QCOMPARE(s.view->titleLabel()->text(), u"New contact"_s);
        QVERIFY(s.view->memoryGroup()->isHidden());
        QVERIFY(s.view->deleteButton()->isHidden());
        // The typed name survives the sheet's turn into a new contact.
        QCOMPARE(s.view->nameField()->text(), u"Lu"_s);
        // Saved, it comes back as a new contact without what the deleted one remembered.
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        QCOMPARE(s.state().bot(u"a"_s)->displayName, u"Lu"_s);
        // Saving stores it again under the same id, without the deleted contact's facts, and
        // selects it as a new contact.
        QVERIFY(s.state().bot(u"a"_s)->memories.isEmpty());
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(u"a"_s));
    }

    // ---- deleting -----------------------------------------------------------------------------

    void theDeleteQuestionNamesTheStoredContactAndKeepsTheEdits()
    {
        Sheet s(threeContacts(), u"a"_s);
        // The typed name reaches only the working copy; the question below still names the stored
        // "Lucía".
        typeInto(s.view->nameField()->lineEdit(), u"Edited"_s);
        settle();
        QTest::mouseClick(s.view->deleteButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.view->deleteConfirmation();
        QVERIFY(alert);
        QTRY_VERIFY(alert->isVisible());
        QCOMPARE(alert->windowModality(), Qt::WindowModal);
        QLabel *title = alert->findChildren<QLabel *>().first();
        QCOMPARE(title->text(), u"Delete Lucía?"_s);
        // Escape rejects the question, and once the loop has turned the view no longer holds it.
        QTest::keyClick(alert, Qt::Key_Escape);
        settle();
        QVERIFY(!s.view->deleteConfirmation());
        // Back from the question the sheet holds what was typed, and the contact is there.
        QVERIFY(s.view->isVisible());
        QCOMPARE(s.view->nameField()->text(), u"Edited"_s);
        QCOMPARE(s.view->bot().displayName, u"Edited"_s);
        QVERIFY(s.state().bot(u"a"_s));
    }

    void deletingMovesTheSelectionOnlyForTheOpenContact_data()
    {
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QString>("selectedAfter");
        // The newest remaining message is c's.
        QTest::newRow("the open contact") << u"a"_s << u"c"_s;
        QTest::newRow("another contact") << u"b"_s << u"a"_s;
    }
    void deletingMovesTheSelectionOnlyForTheOpenContact()
    {
        QFETCH(QString, deleted);
        QFETCH(QString, selectedAfter);
        Sheet s(threeContacts(), deleted);
        // The sheet is open on the deleted contact while a is selected. Deleting a moves the
        // selection to c, whose message at 2000 is the newest left; deleting b leaves a selected.
        s.model.setSelectedBotId(u"a"_s);
        QTest::mouseClick(s.view->deleteButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.view->deleteConfirmation();
        QVERIFY(alert);
        QList<QAbstractButton *> buttons = alert->buttonWidgets();
        QCOMPARE(buttons.size(), 2);
        // The first button is the destructive one.
        QTest::mouseClick(buttons.at(0), Qt::LeftButton); // "Delete"
        settle();
        QVERIFY(!s.state().bot(deleted));
        // There were two messages, and a deletion must not leave more.
        QVERIFY(s.state().messages.size() <= 2);
        QVERIFY(s.closed());
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(selectedAfter));
    }

    // ---- remembered facts ---------------------------------------------------------------------

    void aForgottenFactStaysForgotten_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("then Cancel") << false;
        QTest::newRow("then Save") << true;
    }
    void aForgottenFactStaysForgotten()
    {
        QFETCH(bool, save);
        StoredState state = threeContacts();
        // Three facts; the middle one is forgotten.
        state.bots[0].memories = {u"likes tea"_s, u"has a cat"_s, u"lives in Lyon"_s};
        Sheet s(state, u"a"_s);
        QCOMPARE(s.view->factRows(), state.bots[0].memories);
        IconButton *forget = s.view->forgetButton(u"has a cat"_s);
        QVERIFY(forget);
        QCOMPARE(forget->toolTip(), u"Forget this"_s);
        // The row of a kept fact is noted so the check can show the same widget is still there
        // after the refresh.
        QWidget *keptRow = s.view->forgetButton(u"likes tea"_s)->parentWidget();
        typeInto(s.view->nameField()->lineEdit(), u"Lucía B."_s);
        QTest::mouseClick(forget, Qt::LeftButton);
        // At once in the repository; the row goes on the next turn, the others stay as they are.
        QCOMPARE(s.state().bot(u"a"_s)->memories, (QStringList{u"likes tea"_s, u"lives in Lyon"_s}));
        settle();
        QCOMPARE(s.view->factRows(), (QStringList{u"likes tea"_s, u"lives in Lyon"_s}));
        QCOMPARE(s.view->forgetButton(u"likes tea"_s)->parentWidget(), keptRow);
        QVERIFY(!s.view->forgetEverythingButton()->isHidden());

        // Cancel and Save both leave the fact forgotten; only Save also stores the typed name.
        QTest::mouseClick(save ? static_cast<QAbstractButton *>(s.view->saveButton()) : s.view->cancelButton(),
                          Qt::LeftButton);
        settle();
        const BotProfile after = *s.state().bot(u"a"_s);
        QCOMPARE(after.memories, (QStringList{u"likes tea"_s, u"lives in Lyon"_s}));
        QCOMPARE(after.displayName, save ? u"Lucía B."_s : u"Lucía"_s);
    }

    void forgetEverythingEmptiesTheList()
    {
        StoredState state = threeContacts();
        state.bots[0].memories = {u"likes tea"_s, u"has a cat"_s};
        Sheet s(state, u"a"_s);
        // Forgetting everything empties the list, shows the note for no facts and hides the button
        // itself.
        QTest::mouseClick(s.view->forgetEverythingButton(), Qt::LeftButton);
        settle();
        QVERIFY(s.state().bot(u"a"_s)->memories.isEmpty());
        QVERIFY(s.view->factRows().isEmpty());
        QVERIFY(!s.view->memoryNote()->isHidden());
        QVERIFY(s.view->forgetEverythingButton()->isHidden());
    }

    void aFactArrivingWhileOpenIsListedAndTheTypedNameIsKept()
    {
        StoredState state = threeContacts();
        state.bots[0].memories = {u"likes tea"_s};
        // Signed in, so the message sent below goes to the harness's service.
        Sheet s(state, u"a"_s, true);
        QVERIFY(s.showActive());
        QLineEdit *name = s.view->nameField()->lineEdit();
        name->setFocus();
        name->end(false);
        QTest::keyClicks(name, u" Ro"_s);
        // The cursor is placed mid-name so the check can show that the refresh leaves it where it
        // was.
        name->setCursorPosition(3);
        settle();
        // The queued reply carries a fact to remember, which the repository adds to a after the
        // message is sent; the check waits up to 10 seconds for the row.
        s.h.service.queueReplyTexts({modelText(QJsonObject{{u"message"_s, u"¡Qué bien!"_s},
                                                           {u"remember"_s, u"plays the cello"_s}})});
        s.h.repository->send(u"a"_s, u"Toco el violonchelo"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.view->factRows(), (QStringList{u"likes tea"_s, u"plays the cello"_s}), 10000);
        QVERIFY(name->hasFocus());
        QCOMPARE(name->text(), u"Lucía Ro"_s);
        QCOMPARE(name->cursorPosition(), 3);
        QVERIFY(!s.view->forgetEverythingButton()->isHidden());
        // Ctrl+S stores the typed name and keeps the new fact.
        QTest::keyClick(name, Qt::Key_S, Qt::ControlModifier);
        settle();
        const BotProfile after = *s.state().bot(u"a"_s);
        QCOMPARE(after.displayName, u"Lucía Ro"_s);
        QCOMPARE(after.memories, (QStringList{u"likes tea"_s, u"plays the cello"_s}));
    }

    // ---- the form -----------------------------------------------------------------------------

    void theMemoryGroupByNumberOfFacts_data()
    {
        // The heading uses the contact's name, or "this contact" when the name is blank. The note
        // shows only without facts, and Forget everything only with two facts or more.
        QTest::addColumn<QStringList>("facts");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("heading");
        QTest::newRow("none") << QStringList() << u"Lucía"_s << u"What Lucía remembers"_s;
        QTest::newRow("one") << QStringList{u"likes tea"_s} << u"Lucía"_s << u"What Lucía remembers"_s;
        QTest::newRow("two") << QStringList{u"likes tea"_s, u"has a cat"_s} << u"Lucía"_s
                             << u"What Lucía remembers"_s;
        QTest::newRow("blank name") << QStringList{u"likes tea"_s} << u" \n "_s << u"What this contact remembers"_s;
    }
    void theMemoryGroupByNumberOfFacts()
    {
        QFETCH(QStringList, facts);
        QFETCH(QString, name);
        QFETCH(QString, heading);
        StoredState state = threeContacts();
        state.bots[0].memories = facts;
        state.bots[0].displayName = name;
        Sheet s(state, u"a"_s);
        QCOMPARE(s.view->memoryHeading()->text(), heading);
        QCOMPARE(s.view->memoryNote()->isHidden(), !facts.isEmpty());
        QCOMPARE(s.view->factRows(), facts);
        QCOMPARE(s.view->forgetEverythingButton()->isHidden(), facts.size() < 2);
        if (!facts.isEmpty()) {
            QCOMPARE(s.view->forgetButton(facts.first())->symbol(), std::optional(Symbol::xmark));
            // Each forget button shows the xmark symbol at a diameter of 26.
            QCOMPARE(s.view->forgetButton(facts.first())->diameter(), 26.0);
        }
    }

    void theFlirtyStyleIsForAdultsOnly_data()
    {
        QTest::addColumn<UserAgeGroup>("age");
        QTest::addColumn<ConversationStyle>("style");
        QTest::addColumn<bool>("offered");
        // The flirty style is offered only to adults: 15 options with flirty last, otherwise 14.
        QTest::newRow("under 18") << UserAgeGroup::under18 << ConversationStyle::casual << false;
        QTest::newRow("under 18, contact already flirty") << UserAgeGroup::under18 << ConversationStyle::flirty
                                                          << false;
        QTest::newRow("adult") << UserAgeGroup::adult << ConversationStyle::flirty << true;
    }
    void theFlirtyStyleIsForAdultsOnly()
    {
        QFETCH(UserAgeGroup, age);
        QFETCH(ConversationStyle, style);
        QFETCH(bool, offered);
        StoredState state = threeContacts();
        state.profile.ageGroup = age;
        state.bots[0].conversationStyle = style;
        Sheet s(state, u"a"_s);
        ChipChoices *styles = s.view->styleChips();
        const QString flirty = rawValue(ConversationStyle::flirty);
        QCOMPARE(styles->chip(flirty) != nullptr, offered);
        QCOMPARE(styles->options().size(), offered ? 15 : 14);
        if (offered)
            QCOMPARE(styles->options().last().id, flirty);
        const QList<Chip *> marked = markedChips(styles);
        // A flirty contact seen by someone under 18 has no chip marked, yet the style must survive
        // Save.
        if (style == ConversationStyle::flirty && !offered) {
            QVERIFY(marked.isEmpty());
        } else {
            QCOMPARE(marked.size(), 1);
            QCOMPARE(marked.first()->title(), title(style));
        }
        // Kept through Save while hidden.
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        QCOMPARE(s.state().bot(u"a"_s)->conversationStyle, style);
    }

    void theAgeGroupIsReadAtEachRefresh()
    {
        Sheet s(threeContacts(), u"a"_s);
        QVERIFY(s.view->styleChips()->chip(u"FLIRTY"_s));
        // The age group changes behind the open sheet, and the flirty chip goes at the next
        // refresh.
        s.h.repository->saveProfile([](UserProfile &p) { p.ageGroup = UserAgeGroup::under18; });
        settle();
        QVERIFY(!s.view->styleChips()->chip(u"FLIRTY"_s));
    }

    void aSwatchIsMarkedIgnoringCaseAndStoresTheListsSpelling()
    {
        StoredState state = threeContacts();
        // A lower-case accent, which the list spells in upper case.
        state.bots[0].accent = u"#5bb6ff"_s;
        Sheet s(state, u"a"_s);
        ColorSwatch *marked = nullptr;
        for (ColorSwatch *swatch : s.view->swatches()) {
            QCOMPARE(swatch->size(), QSize(32, 32));
            if (swatch->isSelected()) {
                // At most one swatch is marked.
                QVERIFY(!marked);
                marked = swatch;
            }
        }
        QVERIFY(marked);
        QCOMPARE(marked->accent(), u"#5BB6FF"_s);
        // The marked swatch is drawn with a border of 3.
        QCOMPARE(marked->borderWidth(), 3.0);
        QTest::mouseClick(marked, Qt::LeftButton);
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        QCOMPARE(s.state().bot(u"a"_s)->accent, u"#5BB6FF"_s);
    }

    // The swatches are read by colour names, each its own, and every set of choices of the form
    // is a grouping named by its question.
    void choicesAreGroupedByTheirQuestionAndSwatchesNamed()
    {
        Sheet s(threeContacts(), u"a"_s);
        QStringList names;
        for (ColorSwatch *swatch : s.view->swatches()) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(swatch);
            QCOMPARE(iface->role(), QAccessible::RadioButton);
            names.append(iface->text(QAccessible::Name));
        }
        QCOMPARE(names, (QStringList{u"Sky blue"_s, u"Orange"_s, u"Green"_s, u"Purple"_s, u"Pink"_s, u"Yellow"_s,
                                     u"Teal"_s, u"Indigo"_s, u"Red"_s, u"Lime green"_s, u"Magenta"_s, u"Gray"_s}));
        QCOMPARE(ColorSwatch::colorName(u"#5bb6ff"_s), u"Sky blue"_s);
        // A colour not in the list is named by its own text.
        QCOMPARE(ColorSwatch::colorName(u"#123456"_s), u"#123456"_s);

        // Each set of choices and its question; the swatches' parent is the colour group.
        const QList<std::pair<QWidget *, QString>> groups{
            {s.view->languageChips(), u"Language"_s},
            {s.view->levelChoices(), u"Level"_s},
            {s.view->replyLengthChips(), u"Reply length"_s},
            {s.view->topicTags(), u"Topic"_s},
            {s.view->personalityTags(), u"Personality"_s},
            {s.view->styleChips(), u"Conversation style"_s},
            {s.view->genderChips(), u"Persona gender"_s},
            {s.view->ageChips(), u"Persona age"_s},
            {s.view->swatches().first()->parentWidget(), u"Color"_s},
        };
        for (const auto &[box, question] : groups) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(box);
            // Each set of choices is a grouping named by its question.
            QCOMPARE(iface->role(), QAccessible::Grouping);
            QCOMPARE(iface->text(QAccessible::Name), question);
        }
    }

    // One stop of Tab per set of choices (the chosen one), suggestions one each; the arrows
    // choose within a set and Save stores what they chose, as it stores a click.
    void eachChoiceIsOneStopAndTheArrowsEditAsAClick()
    {
        StoredState state = threeContacts();
        // The accent at index 10 makes swatch 10 the marked one.
        state.bots[0].accent = StarterBots::botAccents().at(10);
        Sheet s(state, u"a"_s);
        QVERIFY(s.showActive());
        const QList<QWidget *> chain = s.view->tabChain();
        // Collects the chain's stops that lie inside the given box, in the chain's order.
        const auto stopsIn = [&chain](QWidget *box) {
            QList<QWidget *> inside;
            for (QWidget *w : chain)
                if (box->isAncestorOf(w))
                    inside.append(w);
            return inside;
        };
        const QList<ChipChoices *> sets{s.view->languageChips(), s.view->replyLengthChips(), s.view->styleChips(),
                                        s.view->genderChips(), s.view->ageChips()};
        // Each chip set has one stop, its selected chip.
        for (ChipChoices *set : sets) {
            const QList<QWidget *> inside = stopsIn(set);
            QCOMPARE(inside.size(), 1);
            QCOMPARE(inside.first(), set->chip(set->selected()));
        }
        // The level's one stop is the chip of the stored Spanish level, b2.
        QCOMPARE(stopsIn(s.view->levelChoices()), (QList<QWidget *>{s.view->levelChoices()->chip(CefrLevel::b2)}));
        QCOMPARE(stopsIn(s.view->swatches().first()->parentWidget()), (QList<QWidget *>{s.view->swatches().at(10)}));
        // Every topic suggestion is its own stop.
        QCOMPARE(stopsIn(s.view->topicTags()).size(), s.view->topicTags()->tips().size());

        const auto press = [](QWidget *from, Qt::Key key) {
            from->setFocus(Qt::TabFocusReason);
            QTest::keyClick(from, key);
            settle();
        };
        const QList<ChipOption> styles = s.view->styleChips()->options();
        // Finds the position of the selected style; the step below relies on a style after it.
        const qsizetype style = styles.indexOf(*std::find_if(styles.cbegin(), styles.cend(), [&s](const ChipOption &o) {
            return o.id == s.view->styleChips()->selected();
        }));
        press(s.view->styleChips()->chip(styles.at(style).id), Qt::Key_Right);
        QCOMPARE(rawValue(s.view->bot().conversationStyle), styles.at(style + 1).id);
        QCOMPARE(QApplication::focusWidget(), s.view->styleChips()->chip(styles.at(style + 1).id));
        // Right moves from swatch 10 to 11; there are twelve, so at 11 Right stays and keeps the
        // focus.
        press(s.view->swatches().at(10), Qt::Key_Right);
        QCOMPARE(s.view->bot().accent, StarterBots::botAccents().at(11));
        press(s.view->swatches().at(11), Qt::Key_Right); // the last colour: nowhere to go
        QCOMPARE(s.view->bot().accent, StarterBots::botAccents().at(11));
        QCOMPARE(QApplication::focusWidget(), s.view->swatches().at(11));
        // Left moves the level one step down, from b2 to b1.
        press(s.view->levelChoices()->chip(CefrLevel::b2), Qt::Key_Left);
        QCOMPARE(s.view->language().level, CefrLevel::b1);
        // The language: Left from Spanish to the first chip, Any language, and no further.
        press(s.view->languageChips()->chip(u"Spanish"_s), Qt::Key_Left);
        QCOMPARE(s.view->bot().targetLanguage, u"Any language"_s);
        press(s.view->languageChips()->chip(u"Any language"_s), Qt::Key_Left);
        QCOMPARE(s.view->bot().targetLanguage, u"Any language"_s);

        // The values chosen with the arrows are stored just as clicks would store them.
        QTest::mouseClick(s.view->saveButton(), Qt::LeftButton);
        settle();
        const BotProfile stored = *s.state().bot(u"a"_s);
        QCOMPARE(rawValue(stored.conversationStyle), styles.at(style + 1).id);
        QCOMPARE(stored.accent, StarterBots::botAccents().at(11));
        QCOMPARE(stored.targetLanguage, u"Any language"_s);
    }

    void theLanguageSettingsByLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("romanization");
        QTest::addColumn<QString>("sentence");
        // The sentence uses the field's text untrimmed, so " korean" gives two spaces, and a blank
        // field says "language". The romanization row shows only for Japanese and Korean.
        QTest::newRow("blank") << u"  "_s << false
                               << u"Level, length and pronunciation apply to every language contact."_s;
        QTest::newRow("Japanese") << u"Japanese"_s << true
                                  << u"Level, length and pronunciation apply to every Japanese contact."_s;
        QTest::newRow("Spanish") << u"Spanish"_s << false
                                 << u"Level, length and pronunciation apply to every Spanish contact."_s;
        QTest::newRow("typed with spaces") << u" korean"_s << true
                                           << u"Level, length and pronunciation apply to every  korean contact."_s;
    }
    void theLanguageSettingsByLanguage()
    {
        QFETCH(QString, language);
        QFETCH(bool, romanization);
        QFETCH(QString, sentence);
        Sheet s(threeContacts(), u"a"_s);
        typeInto(s.view->languageField()->lineEdit(), language);
        settle();
        QVERIFY(s.view->anyLanguageNote()->isHidden());
        QVERIFY(!s.view->languageSettingsGroup()->isHidden());
        QCOMPARE(s.view->romanizationRow()->isHidden(), !romanization);
        QCOMPARE(s.view->sharedSettingsNote()->text(), sentence);
        if (romanization) {
            // The switch and the working settings agree both before and after a click.
            QCOMPARE(s.view->romanizationRow()->isOn(), s.view->language().showsRomanization);
            QTest::mouseClick(s.view->romanizationRow()->switchButton(), Qt::LeftButton);
            settle();
            QCOMPARE(s.view->romanizationRow()->isOn(), s.view->language().showsRomanization);
        }
    }

    void outsideTextIsShownLiterally()
    {
        // Text that looks like markup must show as typed.
        const QString name = u"<b>x</b> & Co"_s;
        StoredState state = threeContacts();
        state.bots[0].displayName = name;
        state.bots[0].memories = {u"<i>loves</i> & hates"_s};
        Sheet s(state, u"a"_s);
        QCOMPARE(s.view->nameField()->text(), name);
        QCOMPARE(s.view->memoryHeading()->text(), u"What <b>x</b> & Co remembers"_s);
        QCOMPARE(s.view->memoryHeading()->textFormat(), Qt::PlainText);
        // Every label of the sheet is plain text, so no text is read as markup.
        for (QLabel *label : s.view->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        QTest::mouseClick(s.view->deleteButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.view->deleteConfirmation();
        QVERIFY(alert);
        const QList<QLabel *> labels = alert->findChildren<QLabel *>();
        QCOMPARE(labels.first()->text(), u"Delete <b>x</b> & Co?"_s);
        for (QLabel *label : labels)
            QCOMPARE(label->textFormat(), Qt::PlainText);
        // Reject closes the question without deleting.
        alert->reject();
    }

    // Pictures to look at: a contact with a Japanese name, readings on, and facts.
    void screenshots_data()
    {
        QTest::addColumn<ThemeChoice>("choice");
        QTest::newRow("light") << ThemeChoice::light;
        QTest::newRow("dark") << ThemeChoice::dark;
    }
    void screenshots()
    {
        QFETCH(ThemeChoice, choice);
        Theme::instance()->setChoice(choice);
        StoredState state = threeContacts();
        // A Japanese name, a new accent and three facts, one of them long.
        state.bots[1].displayName = u"佐藤 さくら"_s;
        state.bots[1].accent = u"#ff9466"_s;
        state.bots[1].memories = {u"東京に住んでいる"_s, u"Has a cat called Mochi"_s,
                                  u"Is learning to cook ramen at home and wants to try it with friends"_s};
        Sheet s(state, u"b"_s);
        QVERIFY(s.showActive());
        settle();
        const QString folder = QStringLiteral(VERBLY_SCREENSHOT_DIR);
        // The folder is created if needed, and each picture must save.
        QVERIFY(QDir().mkpath(folder));
        const QString suffix = choice == ThemeChoice::dark ? u"dark"_s : u"light"_s;
        QVERIFY(s.view->grab().save(folder + u"/contacteditor-"_s + suffix + u".png"_s));
        // The whole form, top to bottom.
        QWidget *form = s.view->scrollArea()->widget();
        // It scrolls as far as its last element and no further.
        QCOMPARE(form->height(), form->heightForWidth(form->width()));
        // The delete button's bottom must lie within 37 px (22 + 1 + 14) of the form's bottom.
        QVERIFY(s.view->deleteButton()->geometry().bottom() >= form->height() - 22 - 1 - 14);
        QVERIFY(form->grab().save(folder + u"/contacteditor-form-"_s + suffix + u".png"_s));
        QTest::mouseClick(s.view->deleteButton(), Qt::LeftButton);
        // The question appears on a later turn, so the check waits for it.
        QTRY_VERIFY(s.view->deleteConfirmation() && s.view->deleteConfirmation()->isVisible());
        QVERIFY(s.view->deleteConfirmation()->grab().save(folder + u"/contacteditor-alert-"_s + suffix + u".png"_s));
        // Rejecting closes the question after its picture is saved.
        s.view->deleteConfirmation()->reject();
    }
};

VERBLY_TEST_MAIN(ContactEditorTest)
#include "tst_contacteditor.moc"
