// Every two-state control of the settings sheet, the contact editor, onboarding and the
// conversation header does the same whether it is clicked, flipped with Space, or operated by a
// screen reader's Toggle or Press action: the same state is stored, and the control shows what
// was stored.
#include "Conversation/ConversationHeader.h"
#include "Conversation/ConversationView.h"
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Screens/MainView.h"
#include "ShellHarness.h"
#include "Shell/ChatWindowController.h"
#include "Screens/OnboardingView.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "Settings/SwitchRow.h"
#include "Settings/LaunchAtLogin.h"
#include "Theme/Chip.h"
#include "Theme/ChipChoices.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/PrimaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"
#include "UiState/AppModel.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLineEdit>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <functional>
#include <memory>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// Each of the three rounds first carries out pending deleteLater calls and then handles everything
// else that is queued. Handling events can post new deletions or new queued work, so a later round
// catches what an earlier one started. The test then reads state only after the views have caught
// up with what operate() set off.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// The ways a user operates a control.
enum class Way { click, space, toggleAction, pressAction };

// The click and Space names appear only in failure messages. The two action names are Qt's own
// action strings, and operate() looks for exactly these in actionNames(), so they must not be
// changed to friendlier text.
QString wayName(Way way)
{
    switch (way) {
    case Way::click:
        return u"click"_s;
    case Way::space:
        return u"Space"_s;
    case Way::toggleAction:
        return QAccessibleActionInterface::toggleAction();
    case Way::pressAction:
        return QAccessibleActionInterface::pressAction();
    }
    // Reached only for a value outside the four enumerators; the empty name then matches no
    // offered action.
    return {};
}

// Operates the control; false (with a message) when the way is not offered.
bool operate(QAbstractButton *control, Way way, QString *problem)
{
    // Click and Space always report success. Only the two accessibility ways can fail, when the
    // control does not offer that action.
    switch (way) {
    case Way::click:
        // The click lands on the centre of the control's own rectangle, so the press and the
        // release both fall inside it, as a real click's would.
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
        return true;
    case Way::space:
        // Focus is given as a user reaching the control with Tab would give it, before the key is
        // sent to the control.
        control->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control, Qt::Key_Space);
        return true;
    case Way::toggleAction:
    case Way::pressAction: {
        // A missing interface and a missing action interface are both reported as "none". The
        // control is then not driven at all.
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control);
        QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
        // Only the exact name asked for counts. A control that offers Press but not Toggle fails
        // the Toggle way, and the message lists what it does offer.
        if (!actions || !actions->actionNames().contains(wayName(way))) {
            *problem = u"no %1 action; offered: %2"_s.arg(wayName(way), actions ? actions->actionNames().join(u", ") : u"none"_s);
            return false;
        }
        // The action is looked up by name, so the same string must be used for the check above and
        // for this call.
        actions->doAction(wayName(way));
        return true;
    }
    }
    // Not reached for any of the four ways.
    return false;
}

// What a screen reader is told of the control's state.
bool readsChecked(QWidget *control)
{
    // Both flags are needed, so a control a reader is not told is checkable reads as unchecked
    // even when its checked flag is set.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(control);
    return iface && iface->state().checkable && iface->state().checked;
}

// Loads the file at the path through a new StateStore. What is compared is what was written to
// disk, not what the repository holds in memory.
StoredState stored(const QString &path)
{
    return StateStore(path).load();
}

StoredState settingsState()
{
    // Two contacts, the interest "Music", two languages and progressive difficulty switched on.
    // These give the "interest tip (chosen)" row an already chosen chip and the difficulty switch
    // a known starting state.
    StoredState state = onboarded({contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s), contact(u"c-ja"_s, u"Haruki"_s, u"Japanese"_s)});
    state.profile.interests = {u"Music"_s};
    state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)};
    state.profile.progressiveDifficulty = true;
    return state;
}

// The settings sheet over a repository whose state file the test reads.
struct SettingsSheet {
    // The repository harness is built from settingsState(). The model is made on its repository,
    // and the sheet is set to settings before the view is created and opened. settle() then lets
    // opening finish before a control is looked up.
    SettingsSheet() : h(settingsState())
    {
        model = std::make_unique<AppModel>(*h.repository);
        model->setSheet(AppModel::Sheet::settings());
        view = new SettingsView(h.repository.get(), model.get());
        view->open();
        settle();
    }
    // The view is held by a QPointer, so if it was already destroyed this deletes a null pointer
    // and does nothing. Members are then destroyed in reverse order: the model goes before the
    // harness that owns its repository.
    ~SettingsSheet() { delete view.data(); }
    // Opens a language's row, as the user would before reaching its controls.
    LanguageRow *language(const QString &key)
    {
        // Rows are looked up by a lowercase key, such as "spanish", while settingsState() names
        // the languages with a capital letter.
        LanguageRow *row = view->languages()->row(key);
        // The header is clicked only when the row is closed, so calling language() twice does not
        // click it a second time.
        if (!row->isOpen())
            QTest::mouseClick(row->header(), Qt::LeftButton);
        settle();
        // The row is looked up again after settling rather than returning the pointer from above,
        // so the caller gets whatever row the list holds once the click has been handled.
        return view->languages()->row(key);
    }
    // Closes the sheet (which writes what was typed) and reads the state file.
    StoredState closeAndRead()
    {
        // Pressing Done is what writes the typed values. flush() then makes the repository write
        // to disk before the file is read back with a new StateStore.
        view->doneButton()->click();
        settle();
        h.repository->flush();
        return stored(h.statePath());
    }

    // Owns the repository and the path of its state file. Declared first, so it is built first and
    // destroyed last.
    RepositoryHarness h;
    // Built on the harness's repository, so it must not outlive it.
    std::unique_ptr<AppModel> model;
    // A guarded pointer, so the destructor can tell whether the view still exists.
    QPointer<SettingsView> view;
};

using SettingsControl = std::function<QAbstractButton *(SettingsSheet &)>;

// The contact editor of an existing contact.
struct EditorSheet {
    // The model is initialised from h.repository. This works only because h is declared before
    // model, since members are built in declaration order.
    EditorSheet() : h(editorState()), model(*h.repository)
    {
        // The editor is made as a child of a shown window, so it is visible when clicks, Space
        // presses and actions reach its controls.
        window.resize(900, 720);
        window.show();
        // The sheet names the same contact id that the editor is then built for, c-es.
        model.setSheet(AppModel::Sheet::contact(u"c-es"_s));
        view = new ContactEditorView(h.repository.get(), &model, u"c-es"_s, &window);
        view->open();
        settle();
    }
    // One Spanish contact. Explicit levels (A2 and A1) and short replies for both languages give
    // the level and reply-length chips a known starting choice.
    static StoredState editorState()
    {
        BotProfile bot = contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s);
        StoredState state = onboarded({bot});
        state.profile.languages = {LanguageSettings(u"Spanish"_s, CefrLevel::a2, ReplyLength::short_),
                                   LanguageSettings(u"Japanese"_s, CefrLevel::a1, ReplyLength::short_)};
        return state;
    }
    // Save writes the edited contact. The settle, flush and fresh read work as in
    // SettingsSheet::closeAndRead().
    StoredState saveAndRead()
    {
        view->saveButton()->click();
        settle();
        h.repository->flush();
        return stored(h.statePath());
    }

    // Declared before model, which is initialised from its repository.
    RepositoryHarness h;
    AppModel model;
    // Parent of the editor view, so the view is deleted with the window. The window goes before
    // the model and the harness, because destruction runs in reverse declaration order.
    QWidget window;
    QPointer<ContactEditorView> view;
};

using EditorControl = std::function<QAbstractButton *(EditorSheet &)>;

// A chip of a ChipChoices whose option has this label.
Chip *chipLabelled(ChipChoices *choices, const QString &label)
{
    // Returns the chip of the first option whose label matches exactly. It returns null when no
    // option matches, which the tests' QVERIFY(button) then reports.
    for (const ChipOption &option : choices->options())
        if (option.label == label)
            return choices->chip(option.id);
    return nullptr;
}

QList<Way> everyWay()
{
    // Click comes first on purpose. The tests record what a click stored or showed in the first
    // pass, and each later way is compared against it.
    return {Way::click, Way::space, Way::toggleAction, Way::pressAction};
}

// The changes of the checked state that a screen reader's bridge is told of, per object.
// Accessibility is on meanwhile, as when a screen reader runs.
struct CheckedEvents {
    // Static because Qt's update handler is a plain function pointer with no object, so record()
    // can reach only static state.
    static inline QList<const QObject *> seen;
    // Only state-change events that include a change of the checked state are counted. Every
    // event, counted or not, is passed on to the handler that was installed before, so the usual
    // bridge still gets it.
    static void record(QAccessibleEvent *event)
    {
        if (event->type() == QAccessible::StateChanged &&
            static_cast<QAccessibleStateChangeEvent *>(event)->changedStates().checked)
            seen.append(event->object());
        if (previous)
            previous(event);
    }
    // The handler that was in place before installation, put back by the destructor.
    static inline QAccessible::UpdateHandler previous = nullptr;
    // Clears earlier counts and installs record(). It then makes the platform's accessibility
    // active, as a running screen reader would, so updates are sent to the handler.
    CheckedEvents()
    {
        seen.clear();
        previous = QAccessible::installUpdateHandler(&CheckedEvents::record);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    // Undoes the constructor in reverse order: accessibility off, then the earlier handler put
    // back.
    ~CheckedEvents()
    {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(previous);
    }
    // How many checked-state changes were reported for this object since the last clear.
    static qsizetype of(const QObject *object) { return seen.count(object); }
};

} // namespace

// Declared as metatypes so the std::function types can be used as QTest data columns and read back
// with QFETCH.
Q_DECLARE_METATYPE(SettingsControl)
Q_DECLARE_METATYPE(EditorControl)

class TestAccessibleActions : public QObject {
    Q_OBJECT

private slots:
    // Turned on once for the whole run, before any control is made.
    void initTestCase() { QAccessible::setActive(true); }
    // Runs before every test function and data row, so each starts in the light theme whatever an
    // earlier one left.
    void init() { Theme::instance()->setChoice(ThemeChoice::light); }

    // Each row holds a function rather than a widget. Every way builds a fresh SettingsSheet, so
    // the control has to be found again in each new sheet.
    void settingsControls_data()
    {
        QTest::addColumn<SettingsControl>("control");
        const auto row = [](const char *name, SettingsControl control) { QTest::newRow(name) << control; };
        row("Grow difficulty slowly", [](SettingsSheet &s) { return s.view->you()->difficultyRow()->switchButton(); });
        row("Contacts can start conversations",
            [](SettingsSheet &s) { return s.view->conversations()->startsConversationsRow()->switchButton(); });
        row("Notifications", [](SettingsSheet &s) { return s.view->conversations()->notificationsRow()->switchButton(); });
        row("Word translations", [](SettingsSheet &s) { return s.view->conversations()->wordsRow()->switchButton(); });
        // Index 2 is the third segment. The names test expects the Appearance choices in the order
        // Automatic, Light, Dark, so this is Dark.
        row("Appearance Dark", [](SettingsSheet &s) { return s.view->you()->appearancePicker()->segment(2); });
        row("Age Under 18", [](SettingsSheet &s) { return s.view->you()->agePicker()->segment(0); });
        row("interest tip (chosen)", [](SettingsSheet &s) { return s.view->you()->interestTips()->chip(u"music"_s); });
        // The last tip is taken as one that settingsState() did not choose.
        row("interest tip (not chosen)",
            [](SettingsSheet &s) { return s.view->you()->interestTips()->chip(s.view->you()->interestTips()->tips().last()); });
        row("Japanese pronunciation", [](SettingsSheet &s) { return s.language(u"japanese"_s)->readingsRow()->switchButton(); });
        row("Spanish level B2", [](SettingsSheet &s) { return s.language(u"spanish"_s)->levelChoices()->chip(CefrLevel::b2); });
        // The last reply-length option, so the chosen length is changed.
        row("Spanish reply length", [](SettingsSheet &s) {
            ChipChoices *lengths = s.language(u"spanish"_s)->lengthChoices();
            return lengths->chip(lengths->options().last().id);
        });
    }
    // Each way gets a fresh sheet over the same starting state, so the results of the four ways
    // can be compared. The click pass must change the stored state. It also records what was
    // stored and shown, which Space, Toggle and Press must then match.
    void settingsControls()
    {
        QFETCH(SettingsControl, control);
        StoredState byClick;
        bool shownAfterClick = false;
        for (Way way : everyWay()) {
            SettingsSheet s;
            const StoredState before = stored(s.h.statePath());
            QAbstractButton *button = control(s);
            QVERIFY(button);
            // The control must be checkable before it is operated, so that readsChecked() can
            // report its state after.
            QVERIFY(QAccessible::queryAccessibleInterface(button)->state().checkable);
            QString problem;
            QVERIFY2(operate(button, way, &problem), qPrintable(problem));
            settle();
            // The control shows what it now stands for, to the eye and to a reader alike.
            button = control(s);
            const bool shown = readsChecked(button);
            // A chip shows its choice through isSelected(), so that flag is compared with what a
            // reader is told, not isChecked().
            if (auto *chip = qobject_cast<Chip *>(button))
                QCOMPARE(chip->isSelected(), shown);
            else
                QCOMPARE(button->isChecked(), shown);
            const StoredState after = s.closeAndRead();
            if (way == Way::click) {
                // If a click stored nothing, later ways storing "the same" would prove nothing, so
                // the click must change the file.
                QVERIFY2(after != before, "a click stored nothing");
                byClick = after;
                shownAfterClick = shown;
                continue;
            }
            // The comparison needs byClick from the click pass, which everyWay() runs first.
            QVERIFY2(after == byClick, qPrintable(wayName(way) + u" stored something else than a click"_s));
            QCOMPARE(shown, shownAfterClick);
        }
    }

    // The login switch writes the autostart entry, not the state file: after every way, the
    // switch shows what the system reads back.
    void loginSwitch()
    {
        for (Way way : everyWay()) {
            SettingsSheet s;
            QAbstractButton *button = s.view->conversations()->loginRow()->switchButton();
            const bool before = LaunchAtLogin::isEnabled();
            QString problem;
            QVERIFY2(operate(button, way, &problem), qPrintable(problem));
            settle();
            // What the system reads back after the operation, not what the switch claims.
            QCOMPARE(LaunchAtLogin::isEnabled(), !before);
            QCOMPARE(readsChecked(button), !before);
        }
    }

    // Rows are functions for the same reason as in settingsControls_data(): each way builds a new
    // EditorSheet.
    void editorControls_data()
    {
        QTest::addColumn<EditorControl>("control");
        const auto row = [](const char *name, EditorControl control) { QTest::newRow(name) << control; };
        row("Pronunciation above words", [](EditorSheet &s) { return s.view->romanizationRow()->switchButton(); });
        row("Active", [](EditorSheet &s) { return s.view->activeRow()->switchButton(); });
        // The Japanese language chip is found by its visible label, through chipLabelled().
        row("language Japanese", [](EditorSheet &s) { return chipLabelled(s.view->languageChips(), u"Japanese"_s); });
        row("level C1", [](EditorSheet &s) { return s.view->levelChoices()->chip(CefrLevel::c1); });
        row("reply length", [](EditorSheet &s) {
            return s.view->replyLengthChips()->chip(s.view->replyLengthChips()->options().last().id);
        });
        row("topic tip", [](EditorSheet &s) { return s.view->topicTags()->chip(s.view->topicTags()->tips().first()); });
        row("personality tip",
            [](EditorSheet &s) { return s.view->personalityTags()->chip(s.view->personalityTags()->tips().first()); });
        row("style", [](EditorSheet &s) { return s.view->styleChips()->chip(s.view->styleChips()->options().last().id); });
        row("gender", [](EditorSheet &s) { return s.view->genderChips()->chip(s.view->genderChips()->options().last().id); });
        row("age", [](EditorSheet &s) { return s.view->ageChips()->chip(s.view->ageChips()->options().last().id); });
        // The last colour swatch is a ColorSwatch, not a Chip. editorControls() compares its
        // selection flag separately.
        row("colour", [](EditorSheet &s) { return s.view->swatches().last(); });
    }
    // Works like settingsControls(), except that only the contacts and the profile are compared.
    // Other parts of the stored state may differ between passes without failing the test.
    void editorControls()
    {
        QFETCH(EditorControl, control);
        StoredState byClick;
        for (Way way : everyWay()) {
            EditorSheet s;
            const StoredState before = stored(s.h.statePath());
            QAbstractButton *button = control(s);
            QVERIFY(button);
            QVERIFY(QAccessible::queryAccessibleInterface(button)->state().checkable);
            QString problem;
            QVERIFY2(operate(button, way, &problem), qPrintable(problem));
            settle();
            button = control(s);
            const bool shown = readsChecked(button);
            // Chips and swatches show their choice through isSelected(). Any other control is
            // compared through isChecked().
            if (auto *chip = qobject_cast<Chip *>(button))
                QCOMPARE(chip->isSelected(), shown);
            else if (auto *swatch = qobject_cast<ColorSwatch *>(button))
                QCOMPARE(swatch->isSelected(), shown);
            else
                QCOMPARE(button->isChecked(), shown);
            const StoredState after = s.saveAndRead();
            if (way == Way::click) {
                // Either the contacts or the profile must change, since an editor control can
                // touch either one.
                QVERIFY2(after.bots != before.bots || after.profile != before.profile, "a click changed nothing");
                byClick = after;
                continue;
            }
            QVERIFY2(after.bots == byClick.bots && after.profile == byClick.profile,
                     qPrintable(wayName(way) + u" saved something else than a click"_s));
        }
    }

    // The readings switch of a conversation's header ("Abc") is a check box to a screen reader,
    // named the same whatever its state; whichever way it changes (a user's click, Space or
    // action, or the settings of its language changed elsewhere), it shows what is stored and
    // the reader is told of the change once.
    void conversationReadingsSwitch()
    {
        // Starts the whole program over a state file with two onboarded contacts, then opens the
        // Japanese conversation. The header shows its readings button only once MainView exists.
        ShellHarness h;
        StoredState state = onboarded(
            {contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s), contact(u"c-ja"_s, u"Kenji"_s, u"Japanese"_s)});
        state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)};
        h.writeState(state);
        AppController &c = h.make(true);
        c.start(false);
        // Waits, rather than checks once, because the main view appears only after start-up has
        // run its queued work.
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        c.openConversation(u"c-ja"_s);
        settle();
        auto *main = c.windowController()->rootView()->findChild<MainView *>();
        auto *view = qobject_cast<ConversationView *>(main->conversation());
        QVERIFY(view && view->botId() == u"c-ja"_s);
        IconButton *readings = view->header()->readingsButton();
        QVERIFY(readings->isVisible());
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(readings);
        // Reads the repository's state in memory, which the header is expected to follow.
        const auto stored = [&c] {
            return c.repository().state().profile.settings(u"Japanese"_s).showsRomanization;
        };

        // Records checked-state changes from here to the end of the test, with the platform's
        // accessibility active.
        CheckedEvents told;
        QVERIFY(QAccessible::isActive());
        // The first four names are in the same order as everyWay(), because indexOf(way) is used
        // as an index into it. The fifth name is a change made outside the header.
        const QStringList ways{wayName(Way::click), wayName(Way::space), wayName(Way::toggleAction),
                               wayName(Way::pressAction), u"from the settings"_s};
        for (const QString &way : ways) {
            const bool before = stored();
            QCOMPARE(iface->role(), QAccessible::CheckBox);
            QCOMPARE(iface->text(QAccessible::Name), u"Pronunciation above words"_s);
            QVERIFY(iface->state().checkable);
            QCOMPARE(bool(iface->state().checked), before);
            // Cleared on each pass, so the count below belongs to one way only.
            CheckedEvents::seen.clear();
            // The last way changes the language's settings in the repository directly, and the
            // header must follow that change.
            if (way == ways.last()) {
                LanguageSettings next = c.repository().state().profile.settings(u"Japanese"_s);
                next.showsRomanization = !before;
                c.repository().saveLanguage(next);
            } else {
                // For example, "Space" is at index 1 of ways, which maps to Way::space at index 1
                // of everyWay().
                const Way operated = everyWay().at(ways.indexOf(way));
                QString problem;
                QVERIFY2(operate(readings, operated, &problem), qPrintable(problem));
            }
            settle();
            // Each pass flips the stored value from what the previous pass left. before is read
            // again at the top of every pass.
            QVERIFY2(stored() == !before, qPrintable(way + u" did not switch the readings"_s));
            QCOMPARE(readings->isChecked(), !before);
            QCOMPARE(bool(iface->state().checked), !before);
            QCOMPARE(iface->role(), QAccessible::CheckBox);
            QCOMPARE(iface->text(QAccessible::Name), u"Pronunciation above words"_s);
            // Exactly one: zero means the reader was not told, and two means the same change was
            // reported twice.
            QVERIFY2(CheckedEvents::of(readings) == 1,
                     qPrintable(u"%1: the reader was told of %2 changes of the checked state"_s.arg(way).arg(
                         CheckedEvents::of(readings))));
        }
    }

    // Onboarding's suggestions write into their field, whichever way they are chosen.
    void onboardingTips()
    {
        // Each way builds its own repository from an empty state with its own onboarding view, so
        // no earlier choice carries over.
        QString byClick;
        for (Way way : everyWay()) {
            RepositoryHarness h(StoredState{});
            AppModel model(*h.repository);
            OnboardingView view(*h.repository, model);
            view.resize(900, 700);
            ToggleTags *tags = view.languageTags();
            Chip *chip = tags->chip(tags->tips().first());
            // The first suggestion must start unchosen, so that operating it chooses it.
            QVERIFY(!readsChecked(chip));
            QString problem;
            QVERIFY2(operate(chip, way, &problem), qPrintable(problem));
            settle();
            QVERIFY(readsChecked(chip));
            const QString text = view.languagesField()->text();
            if (way == Way::click)
                byClick = text;
            // On the click pass this compares the text with itself. Later passes must write the
            // same text as the click.
            QCOMPARE(text, byClick);
            // Guards against every way agreeing on writing nothing.
            QVERIFY(!text.isEmpty());
        }
    }
};

// Defines main() for this test class.
VERBLY_TEST_MAIN(TestAccessibleActions)
#include "tst_accessibleactions.moc"
