// The settings sheet: what the typed fields write and when, every way out, sign-out and
// deletion against the local fake service, the sections, and refreshes in place.
#include "RepositoryHarness.h"
#include "Screens/MainView.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsContactsSection.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "Settings/SwitchRow.h"
#include "ShellHarness.h"
#include "Shell/ChatWindowController.h"
#include "UiState/AppModel.h"
#include "Theme/Chip.h"
#include "Theme/ChipChoices.h"
#include "Theme/FocusOrder.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/Avatar.h"
#include "Theme/LevelTag.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"
#include "Theme/ToggleTags.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>
#include "AppTestMain.h"

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Builds a contact with only id, display name, target language and topic set, leaving every other
// BotProfile member at its default. The subtitle tests rely on this to pass blank or empty
// language and topic values.
BotProfile contact(const QString &id, const QString &name, const QString &language, const QString &topic)
{
    BotProfile bot;
    bot.id = id;
    bot.displayName = name;
    bot.targetLanguage = language;
    bot.topic = topic;
    return bot;
}

StoredState baseState()
{
    StoredState state;
    state.profile.displayName = u"Ana"_s;
    state.profile.interests = {u"Music"_s, u"travel"_s};
    state.profile.about = u"I like tea."_s;
    state.profile.setupCompleted = true;
    state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)};
    state.bots = {contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s, u"daily life"_s),
                  contact(u"c-ja"_s, u"Haruki"_s, u"Japanese"_s, u"anime"_s)};
    return state;
}

// A repository on the fake service, the shared UI state showing the settings, and the sheet.
struct Sheet {
    // The order of steps matters. The harness is built first because the model reads its
    // repository. The model is switched to the settings sheet before the view opens, so
    // sheetShown() starts true. processEvents runs whatever open() queued before a test touches
    // any widget.
    explicit Sheet(const StoredState &state = baseState(), bool signedIn = true) : h(state, signedIn)
    {
        model = std::make_unique<AppModel>(*h.repository);
        model->setSheet(AppModel::Sheet::settings());
        view = new SettingsView(h.repository.get(), model.get());
        view->open();
        QCoreApplication::processEvents();
    }
    // If a test already deleted the view, the QPointer is null and deleting a null pointer does
    // nothing, so the fixture cannot delete the view twice.
    ~Sheet() { delete view.data(); }

    // Reads the repository's live state rather than the sheet's fields, so the checks see only
    // what was really written.
    const UserProfile &profile() const { return h.repository->state().profile; }
    // A short wait so that queued refreshes and publications run before the next check.
    void settle() { QTest::qWait(10); }
    // Replaces the whole text the way a user does: select all, erase, then type key by key. The
    // field's edit signals fire as they do for real input, which setText would not reproduce.
    void type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    void typeName(const QString &text) { type(view->you()->nameField()->lineEdit(), text); }
    // Looks the dialog up among the view's children. It returns null once the dialog is gone or
    // the view is deleted, so QTRY_VERIFY(!alert()) can wait for it to close.
    ConfirmationDialog *alert() const { return view ? view->findChild<ConfirmationDialog *>() : nullptr; }
    // True only while the model's sheet is of the settings kind. A contact sheet and no sheet both
    // count as closed.
    bool sheetShown() const { return model->sheet() && model->sheet()->kind == AppModel::Sheet::Kind::settings; }

    RepositoryHarness h;
    std::unique_ptr<AppModel> model;
    QPointer<SettingsView> view;
};

// The settings sheet as the program hosts it: over a main view in its window, with the
// program's own sheets.
struct Hosted {
    // Members initialise in declaration order, so the harness exists before the model that reads
    // its repository. The window is sized and shown, and the model is switched to settings, before
    // refreshNow. That way the main view builds the settings dialog at once instead of waiting for
    // a queued refresh.
    Hosted() : h(baseState()), model(*h.repository)
    {
        main = new MainView(*h.repository, model, {}, &window);
        window.resize(1000, 700);
        main->resize(window.size());
        window.show();
        model.setSheet(AppModel::Sheet::settings());
        main->refreshNow();
        // The cast yields null when the main view's sheet dialog is not a SettingsView, so each
        // test checks settings before using it.
        settings = qobject_cast<SettingsView *>(main->sheetDialog());
    }

    // The sheet the main view shows once the model's change has reached it.
    QDialog *sheetAfterRefresh()
    {
        // Lets the model signals queued by a click arrive before forcing a refresh, so the dialog
        // returned matches the model's latest sheet.
        QCoreApplication::processEvents();
        main->refreshNow();
        return main->sheetDialog();
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    MainView *main = nullptr;
    QPointer<SettingsView> settings;
};

// Matches a dialog button first by its accessible name, then by the title of a primary or
// secondary button. The first match in buttonWidgets() order wins, and null means no button has
// that title.
QAbstractButton *button(ConfirmationDialog *dialog, const QString &title)
{
    for (QAbstractButton *b : dialog->buttonWidgets()) {
        if (b->accessibleName() == title)
            return b;
        if (auto *primary = qobject_cast<PrimaryButton *>(b); primary && primary->title() == title)
            return b;
        if (auto *secondary = qobject_cast<SecondaryButton *>(b); secondary && secondary->title() == title)
            return b;
    }
    return nullptr;
}

} // namespace

// QTest runs each private slot as one test, and a slot ending in _data supplies the rows of its
// namesake.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    // Resets the theme before every test, because the appearance tests switch to dark and the
    // Theme instance lives across tests.
    void init() { Theme::instance()->setChoice(ThemeChoice::light); }

    // ---- typed fields -----------------------------------------------------------------------

    void typedCase_data()
    {
        QTest::addColumn<QString>("typedName");     // "-" types nothing
        QTest::addColumn<QString>("typedInterests"); // "-" types nothing
        QTest::addColumn<QString>("syncedName");    // "-" nothing arrives
        QTest::addColumn<QString>("syncedAbout");   // "-" nothing arrives
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("interests");
        QTest::addColumn<QString>("about");
        QTest::addColumn<bool>("written");
        // Surrounding spaces are trimmed, so "  Bea " is stored as "Bea" and exactly one
        // publication follows.
        QTest::newRow("name changed") << u"  Bea "_s << u"-"_s << u"-"_s << u"-"_s << u"Bea"_s
                                      << QStringList{u"Music"_s, u"travel"_s} << u"I like tea."_s << true;
        // Nothing was typed, so the name synchronised from elsewhere ("Ann") survives the close
        // and nothing is written: the sheet writes only fields the user changed.
        QTest::newRow("nothing typed, name synchronised")
            << u"-"_s << u"-"_s << u"Ann"_s << u"-"_s << u"Ann"_s << QStringList{u"Music"_s, u"travel"_s}
            << u"I like tea."_s << false;
        // The typed name and the synchronised about both end up stored, so the close writes the
        // name without overwriting the newer about.
        QTest::newRow("name typed, about synchronised")
            << u"Bea"_s << u"-"_s << u"-"_s << u"Synced about"_s << u"Bea"_s
            << QStringList{u"Music"_s, u"travel"_s} << u"Synced about"_s << true;
        // A name made only of spaces is stored empty. The interests lose the empty item between
        // the commas and the second "music", which is matched without regard to case, so the first
        // spelling of each entry is kept: "a", "Music".
        QTest::newRow("interests tidied, name of spaces")
            << u"   "_s << u"a,, Music, music"_s << u"-"_s << u"-"_s << QString() << QStringList{u"a"_s, u"Music"_s}
            << u"I like tea."_s << true;
        // After trimming and dropping the case-insensitive duplicate, this equals the stored list
        // ("Music", "travel"), so the close writes nothing.
        QTest::newRow("same list typed differently")
            << u"-"_s << u"Music ,travel, MUSIC"_s << u"-"_s << u"-"_s << u"Ana"_s
            << QStringList{u"Music"_s, u"travel"_s} << u"I like tea."_s << false;
    }
    // Types and synchronises as the row says, waits, then presses Done. It checks the publication
    // count, whether the state file was written, the three stored fields, and that the sheet is
    // gone.
    void typedCase()
    {
        QFETCH(QString, typedName);
        QFETCH(QString, typedInterests);
        QFETCH(QString, syncedName);
        QFETCH(QString, syncedAbout);
        Sheet s;
        if (typedName != u"-"_s)
            s.typeName(typedName);
        if (typedInterests != u"-"_s)
            s.type(s.view->you()->interestsField()->lineEdit(), typedInterests);
        if (syncedName != u"-"_s)
            s.h.repository->saveProfile([&](UserProfile &p) { p.displayName = syncedName; });
        if (syncedAbout != u"-"_s)
            s.h.repository->saveProfile([&](UserProfile &p) { p.about = syncedAbout; });
        s.settle();
        // The fields are never refreshed from the state.
        if (typedName == u"-"_s)
            QCOMPARE(s.view->you()->name(), u"Ana"_s);
        // Forgetting the state file and counting publications only from here separates the write
        // caused by Done from the writes caused by the synchronised saveProfile calls.
        s.h.forgetStateFile();
        const int before = s.h.publications;

        QTest::mouseClick(s.view->doneButton(), Qt::LeftButton);

        QFETCH(bool, written);
        // One publication when something changed and none otherwise; a second write would mean the
        // close saved twice.
        QCOMPARE(s.h.publications - before, written ? 1 : 0);
        QCOMPARE(s.h.stateFileWritten(), written);
        QTEST(s.profile().displayName, "name");
        QTEST(s.profile().interests, "interests");
        QTEST(s.profile().about, "about");
        QVERIFY(!s.sheetShown());
        QVERIFY(!s.view->isVisible());
    }

    // Only the about is edited. The close must write that field alone, so the rename to "Ann" made
    // meanwhile survives instead of being overwritten with the sheet's stale "Ana".
    void aboutAloneWritesOnlyTheAbout()
    {
        Sheet s;
        s.view->you()->aboutField()->plainTextEdit()->setFocus();
        s.view->you()->aboutField()->plainTextEdit()->moveCursor(QTextCursor::End);
        QTest::keyClicks(s.view->you()->aboutField()->plainTextEdit(), u" More."_s);
        // Another computer renames the user meanwhile.
        s.h.repository->saveProfile([](UserProfile &p) { p.displayName = u"Ann"_s; });
        // Escape closes the sheet, and the checks below show that it saves the same way Done does.
        QTest::keyClick(s.view, Qt::Key_Escape);
        QCOMPARE(s.profile().about, u"I like tea. More."_s);
        QCOMPARE(s.profile().displayName, u"Ann"_s);
    }

    // ---- ways out ---------------------------------------------------------------------------

    void wayOut_data()
    {
        // Each row leaves the sheet a different way after "Bea" has been typed into the name.
        // Every one of them must store that name with exactly one publication.
        QTest::addColumn<QString>("way");
        QTest::newRow("Done") << u"done"_s;
        QTest::newRow("Return in Name") << u"return"_s;
        QTest::newRow("Escape") << u"escape"_s;
        QTest::newRow("window close") << u"close"_s;
        QTest::newRow("contact row") << u"row"_s;
        QTest::newRow("Add contact") << u"add"_s;
        QTest::newRow("replaced from outside") << u"outside"_s;
        QTest::newRow("quit with the sheet open") << u"quit"_s;
    }
    void wayOut()
    {
        QFETCH(QString, way);
        Sheet s;
        s.typeName(u"Bea"_s);
        const int before = s.h.publications;
        QString nameWhenEditorOpened;
        // Records the stored name at the moment the model switches to a contact sheet. This proves
        // the typed name was saved before the editor was asked for, not afterwards.
        QObject::connect(s.model.get(), &AppModel::sheetChanged, [&] {
            if (s.model->sheet() && s.model->sheet()->kind == AppModel::Sheet::Kind::contact)
                nameWhenEditorOpened = s.profile().displayName;
        });

        if (way == u"done"_s) {
            QTest::mouseClick(s.view->doneButton(), Qt::LeftButton);
        } else if (way == u"return"_s) {
            QTest::keyClick(s.view->you()->nameField()->lineEdit(), Qt::Key_Return);
        } else if (way == u"escape"_s) {
            QTest::keyClick(s.view->you()->nameField()->lineEdit(), Qt::Key_Escape);
        } else if (way == u"close"_s) {
            s.view->close();
        } else if (way == u"row"_s) {
            ContactRow *row = s.view->contacts()->row(u"c-ja"_s);
            QVERIFY(row);
            // Anywhere on the row, the space beside the texts included.
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 40, row->height() / 2));
            // A click on a row asks for that contact's sheet.
            QCOMPARE(s.model->sheet(), std::optional(AppModel::Sheet::contact(u"c-ja"_s)));
        } else if (way == u"add"_s) {
            QTest::mouseClick(s.view->contacts()->addButton(), Qt::LeftButton);
            // Add contact asks for a contact sheet without an id.
            QCOMPARE(s.model->sheet(), std::optional(AppModel::Sheet::contact(std::nullopt)));
        } else if (way == u"outside"_s) {
            // A sheet change made by someone else also closes the settings and saves them.
            s.model->setSheet(std::nullopt);
        } else if (way == u"quit"_s) {
            // saveAllBeforeQuit is static and reaches the open sheet without a reference to it.
            // flush then puts the state on disk, so the file loaded next holds "Bea".
            SettingsView::saveAllBeforeQuit();
            s.h.repository->flush();
            QCOMPARE(StateStore(s.h.statePath()).load().profile.displayName, u"Bea"_s);
        }
        s.settle();
        // Checked after settle, so a write that arrives late through the event loop still counts
        // toward the single publication.
        QCOMPARE(s.profile().displayName, u"Bea"_s);
        QCOMPARE(s.h.publications - before, 1);
        if (way == u"row"_s || way == u"add"_s)
            QCOMPARE(nameWhenEditorOpened, u"Bea"_s);
        // After a quit the sheet may stay visible, so visibility is only checked for the other
        // ways out.
        if (way != u"quit"_s)
            QVERIFY(!s.view->isVisible());
        // Every later way out writes nothing more.
        s.view->close();
        // Deleting a sheet that has already closed must not save again, so the count stays at one.
        delete s.view.data();
        QCOMPARE(s.h.publications - before, 1);
    }

    // The contact editor takes the settings sheet's place in the main view; what was typed is
    // saved first.
    void contactsOpenTheEditorInTheSheetsPlace_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<std::optional<QString>>("botId");
        QTest::addColumn<QString>("title");
        QTest::newRow("contact row") << u"row"_s << std::optional<QString>(u"c-ja"_s) << u"Edit contact"_s;
        QTest::newRow("Add contact") << u"add"_s << std::optional<QString>() << u"New contact"_s;
    }
    // Uses the hosted setup, where the main view owns the dialogs, to check that the settings
    // dialog is destroyed and the editor shown in its place.
    void contactsOpenTheEditorInTheSheetsPlace()
    {
        QFETCH(QString, way);
        QFETCH(std::optional<QString>, botId);
        QFETCH(QString, title);
        Hosted s;
        QVERIFY(s.settings);
        // The window is shown on the event loop, so visibility is polled rather than read once.
        QTRY_VERIFY(s.settings->isVisible());
        QLineEdit *name = s.settings->you()->nameField()->lineEdit();
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, u"Bea"_s);
        QString nameWhenEditorAsked;
        QObject::connect(&s.model, &AppModel::sheetChanged, [&] {
            if (s.model.sheet() && s.model.sheet()->kind == AppModel::Sheet::Kind::contact)
                nameWhenEditorAsked = s.h.repository->state().profile.displayName;
        });

        if (way == u"row"_s) {
            ContactRow *row = s.settings->contacts()->row(u"c-ja"_s);
            QVERIFY(row);
            // The click lands 40 pixels from the right edge, beside the texts, as in wayOut, so
            // the whole row must react.
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 40, row->height() / 2));
        } else {
            QTest::mouseClick(s.settings->contacts()->addButton(), Qt::LeftButton);
        }

        // The QPointer turns null only when the settings dialog is destroyed. This waits for its
        // deletion, not just for it to be hidden.
        QTRY_VERIFY(!s.settings);
        auto *editor = qobject_cast<ContactEditorView *>(s.sheetAfterRefresh());
        QVERIFY(editor);
        QCOMPARE(s.model.sheet(), std::optional(AppModel::Sheet::contact(botId)));
        QCOMPARE(editor->botId(), botId);
        QTRY_VERIFY(editor->isVisible());
        QCOMPARE(editor->titleLabel()->text(), title);
        // The name was already stored when the model asked for the editor, not only by the time
        // the editor appeared.
        QCOMPARE(nameWhenEditorAsked, u"Bea"_s);
        QCOMPARE(s.h.repository->state().profile.displayName, u"Bea"_s);

        // Closing the editor leaves no sheet: the settings do not come back.
        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        // Cancel clears the model's sheet, and after a refresh the main view shows no dialog at
        // all.
        QCOMPARE(s.model.sheet(), std::nullopt);
        QCOMPARE(s.sheetAfterRefresh(), nullptr);
    }

    // A quit with the sheet open: the controller's stop writes the typed text before the last
    // write of the state.
    void quitWithTheSheetOpenKeepsTheTypedText()
    {
        // The state is written before make, so the controller starts from it: the name is "Ana"
        // and setup is complete.
        ShellHarness shell;
        shell.writeState(baseState());
        AppController &controller = shell.make(true);
        controller.start(false);
        controller.model().setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> sheet;
        // The window controller creates the sheet through the event loop, so the test polls the
        // window's children until a SettingsView appears. The assignment inside the condition
        // keeps the pointer it finds.
        QTRY_VERIFY((sheet = controller.windowController()->window()->findChild<SettingsView *>()));
        QLineEdit *name = sheet->you()->nameField()->lineEdit();
        name->setFocus();
        name->selectAll();
        QTest::keyClicks(name, u"Bea"_s);
        // Typing alone writes nothing; the repository still holds "Ana".
        QCOMPARE(controller.repository().state().profile.displayName, u"Ana"_s);

        // stop must save the typed name before the last write of the state, which the name loaded
        // from the state file shows.
        controller.stop();
        QCOMPARE(StateStore(shell.statePath()).load().profile.displayName, u"Bea"_s);
        // Waits until the repository reports no account work in progress before the harness is
        // torn down.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.repository().isAccountBusy(), 10000);
    }

    void spaceOnAContactRowOpensIt()
    {
        Sheet s;
        ContactRow *row = s.view->contacts()->row(u"c-es"_s);
        // Tab focus reason, as keyboard navigation would give it.
        row->setFocus(Qt::TabFocusReason);
        QTest::keyClick(row, Qt::Key_Space);
        QCOMPARE(s.model->sheet(), std::optional(AppModel::Sheet::contact(u"c-es"_s)));
    }

    // Per the test that removes a language in dataIsShownLiterally, removing a language also
    // removes its contact, so removing Japanese removes c-ja. Closing must then move the selection
    // from c-ja to the remaining contact, c-es.
    void closingKeepsOrMovesTheSelection()
    {
        Sheet s;
        s.model->setSelectedBotId(u"c-ja"_s);
        s.h.repository->removeLanguage(u"Japanese"_s);
        s.settle();
        QTest::mouseClick(s.view->doneButton(), Qt::LeftButton);
        QCOMPARE(s.model->selectedBotId(), std::optional<QString>(u"c-es"_s));
    }

    // ---- sign-out and deletion against the fake service ---------------------------------------

    void signOutSavesFirstAndOutlivesTheSheet()
    {
        Sheet s;
        // Flushing first clears earlier pending writes. The only upload the delay then holds back
        // is the one carrying the typed name.
        s.h.repository->flush();
        s.typeName(u"Bea"_s);
        // The delayed PUT means sign-out has to wait for the upload of the saved state before the
        // account goes.
        s.h.service.delayNext("PUT", u"/v1/state"_s, 400ms);
        QTest::mouseClick(s.view->account()->signOutButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.alert();
        QVERIFY(alert);
        QCOMPARE(alert->windowTitle(), u"Sign out?"_s);
        // Return presses "Sign out".
        QTest::keyClick(alert, Qt::Key_Return);
        QTRY_VERIFY(!s.sheetShown());
        QCOMPARE(s.profile().displayName, u"Bea"_s);
        // Right after the sheet closes, the account is still present while the delayed upload
        // runs.
        QVERIFY(s.h.repository->account().has_value());
        // Deleting the view mid sign-out shows that the sign-out does not depend on the sheet
        // staying alive.
        delete s.view.data();
        QTRY_VERIFY_WITH_TIMEOUT(!s.h.repository->account().has_value(), 10000);
        const std::optional<QByteArray> uploaded = s.h.service.stateBytes(RepositoryHarness::email);
        QVERIFY(uploaded && uploaded->contains("Bea"));
        // After sign-out the local profile is empty, while the service kept the uploaded copy
        // containing "Bea".
        QCOMPARE(s.profile().displayName, QString());
    }

    // The typed name and interests are never written, because the deletion clears the profile.
    void deletionSucceeds()
    {
        Sheet s;
        s.typeName(u"Bea"_s);
        s.type(s.view->you()->interestsField()->lineEdit(), u"chess"_s);
        QTest::mouseClick(s.view->account()->deleteButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.alert();
        QVERIFY(alert);
        QCOMPARE(alert->windowTitle(), u"Delete your account?"_s);
        QTest::mouseClick(button(alert, u"Delete"_s), Qt::LeftButton);
        // While the deletion is running, the delete button reads "Deleting…" and is disabled, but
        // sign-out stays available.
        QTRY_VERIFY(s.view->isDeleting());
        QCOMPARE(s.view->account()->deleteButton()->title(), u"Deleting…"_s);
        QVERIFY(!s.view->account()->deleteButton()->isEnabled());
        QVERIFY(s.view->account()->signOutButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!s.h.repository->account().has_value(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!s.sheetShown(), 15000);
        QVERIFY(!s.view->isVisible());
        delete s.view.data();
        // After deletion all three typed-into fields are empty locally, and the service no longer
        // has the account.
        QCOMPARE(s.profile().displayName, QString());
        QVERIFY(s.profile().interests.isEmpty());
        QCOMPARE(s.profile().about, QString());
        QVERIFY(!s.h.service.hasAccount(RepositoryHarness::email));
    }

    void deletionFails_data()
    {
        // The rows are: a 500 answer after 200 ms with the sheet open or closed meanwhile, and a
        // request that never answers with the sheet closed meanwhile. In all three, the test
        // expects the failure notice within ten seconds.
        QTest::addColumn<bool>("hangs");
        QTest::addColumn<bool>("closeDuring");
        QTest::newRow("500, sheet open") << false << false;
        QTest::newRow("500, sheet closed meanwhile") << false << true;
        QTest::newRow("hang, sheet closed meanwhile") << true << true;
    }
    void deletionFails()
    {
        QFETCH(bool, hangs);
        QFETCH(bool, closeDuring);
        Sheet s;
        s.h.service.script("DELETE", u"/v1/account"_s,
                           {hangs ? FakeService::Answer::hang() : FakeService::Answer(500).after(200ms)});
        s.typeName(u"Bea"_s);
        // A snapshot used to prove that a failed deletion leaves the state exactly as it was.
        const StoredState before = s.h.repository->state();
        s.view->askDelete();
        QTest::mouseClick(button(s.alert(), u"Delete"_s), Qt::LeftButton);
        QTRY_VERIFY(s.view->isDeleting());
        if (closeDuring) {
            QTest::keyClick(s.view, Qt::Key_Escape);
            QVERIFY(!s.sheetShown());
            // Nothing is written while the deletion may still succeed.
            QCOMPARE(s.profile().displayName, u"Ana"_s);
            delete s.view.data();
        }
        QTRY_COMPARE_WITH_TIMEOUT(s.model->notice(),
                                  std::optional<QString>(SettingsView::deletionFailedNotice()), 10000);
        QVERIFY(s.h.repository->account().has_value());
        if (closeDuring) {
            // Once the deletion has failed, the name typed before the sheet closed is written
            // after all.
            QCOMPARE(s.profile().displayName, u"Bea"_s);
        } else {
            QVERIFY(s.view->isVisible());
            QVERIFY(s.sheetShown());
            QVERIFY(!s.view->isDeleting());
            QCOMPARE(s.view->account()->deleteButton()->title(), u"Delete account"_s);
            QVERIFY(s.view->account()->deleteButton()->isEnabled());
            // With the sheet still open, the typed name stays only in the field, so the state
            // equals the snapshot.
            QCOMPARE(s.h.repository->state(), before);
        }
    }

    // After the service expires the session, refresh signs the user out and the account section
    // disappears. Pressing Done must then leave the typed "Bea" unwritten.
    void signedOutByTheServiceWritesNothing()
    {
        Sheet s;
        s.typeName(u"Bea"_s);
        s.h.service.expireSessions(RepositoryHarness::email);
        (void)awaitTask(s.h.repository->refresh());
        QTRY_VERIFY(!s.h.repository->account().has_value());
        QTRY_VERIFY(!s.view->accountSection());
        QTest::mouseClick(s.view->doneButton(), Qt::LeftButton);
        QVERIFY(s.profile().displayName != u"Bea"_s);
    }

    // ---- alerts -------------------------------------------------------------------------------

    void destructiveAlertsCancelOnReturnAndEscape_data()
    {
        QTest::addColumn<QString>("alert");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("focusDestructive");
        // Return, Enter and Escape all cancel both destructive alerts. In the "on Delete" and "on
        // Remove" rows the first button of the dialog has Tab focus, and the key still cancels.
        QTest::newRow("delete, Return") << u"delete"_s << int(Qt::Key_Return) << false;
        QTest::newRow("delete, Return on Delete") << u"delete"_s << int(Qt::Key_Return) << true;
        QTest::newRow("delete, Escape") << u"delete"_s << int(Qt::Key_Escape) << false;
        QTest::newRow("remove, Enter") << u"remove"_s << int(Qt::Key_Enter) << false;
        QTest::newRow("remove, Return on Remove") << u"remove"_s << int(Qt::Key_Return) << true;
        QTest::newRow("remove, Escape") << u"remove"_s << int(Qt::Key_Escape) << false;
    }
    void destructiveAlertsCancelOnReturnAndEscape()
    {
        QFETCH(QString, alert);
        QFETCH(int, key);
        QFETCH(bool, focusDestructive);
        Sheet s;
        const StoredState before = s.h.repository->state();
        if (alert == u"delete"_s)
            s.view->askDelete();
        else
            s.view->askRemove(u"Japanese"_s);
        ConfirmationDialog *dialog = s.alert();
        QVERIFY(dialog);
        if (focusDestructive)
            dialog->buttonWidgets().first()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(dialog, Qt::Key(key));
        QTRY_VERIFY(!s.alert());
        s.settle();
        QVERIFY(!s.view->isDeleting());
        QCOMPARE(s.h.repository->state(), before);
        // No DELETE request reached the service, so the cancel happened before anything was sent.
        QVERIFY(s.h.service.requests("DELETE", u"/v1/account"_s).isEmpty());
        QVERIFY(s.view->isVisible());
    }

    // ---- sections -----------------------------------------------------------------------------

    void translationPicker_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("count");
        // The picker holds 22 built-in entries. A blank value shows English. Matching ignores case
        // and surrounding spaces, and "brazilian portuguese" selects Portuguese. An unknown value
        // such as "Klingon" is added as item 0, giving 23.
        QTest::newRow("empty") << QString() << u"English"_s << 22;
        QTest::newRow("spaces") << u"   "_s << u"English"_s << 22;
        QTest::newRow("german in lower case with spaces") << u" german "_s << u"German"_s << 22;
        QTest::newRow("alias") << u"brazilian portuguese"_s << u"Portuguese"_s << 22;
        QTest::newRow("not in the list") << u"Klingon"_s << u"Klingon"_s << 23;
    }
    void translationPicker()
    {
        QFETCH(QString, stored);
        QFETCH(QString, selected);
        QFETCH(int, count);
        StoredState state = baseState();
        state.profile.nativeLanguage = stored;
        Sheet s(state);
        LanguagePicker *picker = s.view->conversations()->languagePicker();
        QCOMPARE(picker->count(), count);
        QCOMPARE(picker->currentText(), selected);
        if (count == 23)
            QCOMPARE(picker->itemText(0), stored);
        // The picker has a fixed width of 180 pixels, whatever it shows.
        QCOMPARE(picker->width(), 180);
        // Opening and refreshing never rewrite the stored spelling.
        s.h.repository->setNotificationsEnabled(false);
        s.settle();
        QCOMPARE(s.profile().nativeLanguage, stored);
        const int german = picker->findText(u"German"_s);
        // A programmatic index change writes nothing. Only activated, which a user's choice emits,
        // stores "German".
        picker->setCurrentIndex(german);
        QCOMPARE(s.profile().nativeLanguage, stored);
        emit picker->activated(german);
        QCOMPARE(s.profile().nativeLanguage, u"German"_s);
    }

    // Per the test's name, the picker is not rebuilt while its list is open: the synchronised
    // "Klingon" adds no item until the popup closes, and then it becomes the 23rd entry and the
    // current one.
    void pickerIsNotRebuiltWhileItsListIsOpen()
    {
        Sheet s;
        LanguagePicker *picker = s.view->conversations()->languagePicker();
        picker->showPopup();
        QVERIFY(picker->isPopupOpen());
        s.h.repository->saveProfile([](UserProfile &p) { p.nativeLanguage = u"Klingon"_s; });
        s.settle();
        QCOMPARE(picker->count(), 22);
        picker->hidePopup();
        QCOMPARE(picker->count(), 23);
        QCOMPARE(picker->currentText(), u"Klingon"_s);
    }

    void loginSwitchFollowsTheInstallerAndTheSystem()
    {
        // The test environment must set XDG_CONFIG_HOME so that the autostart folder lies in a
        // test location.
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        QVERIFY(!config.isEmpty());
        const QString autostart = config + u"/autostart"_s;
        QDir(autostart).removeRecursively();
        // Both calls together clear whatever an earlier run left at this path, whether a folder or
        // a file.
        QFile::remove(autostart);
        {
            // Blocked: the autostart folder is a file, so the entry cannot be written.
            QFile blocker(autostart);
            // Opening for writing creates an empty file named like the autostart folder, which
            // blocks the folder. The file closes when blocker leaves its scope.
            QVERIFY(QDir().mkpath(config));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        Sheet s;
        SwitchRow *login = s.view->conversations()->loginRow();
        QVERIFY(!login->isHidden());
        QVERIFY(!login->isOn());
        // Turning the switch on fails while the folder is blocked, so the switch stays off.
        QTest::mouseClick(login->switchButton(), Qt::LeftButton);
        QVERIFY(!login->isOn());
        QFile::remove(autostart);
        QTest::mouseClick(login->switchButton(), Qt::LeftButton);
        QVERIFY(login->isOn());
        // Once the block is gone, turning the switch on writes the desktop entry into the
        // autostart folder.
        QVERIFY(QFile::exists(autostart + u"/app.verbly.mac.desktop"_s));

        // The installer's unit appears while the sheet is open.
        const QString units = config + u"/systemd/user"_s;
        QVERIFY(QDir().mkpath(units));
        QFile unit(units + u"/app.verbly.agent.service"_s);
        QVERIFY(unit.open(QIODevice::WriteOnly));
        unit.close();
        // This publication forces a refresh, during which the sheet sees the installer's unit and
        // hides the login row.
        s.h.repository->setNotificationsEnabled(false);
        s.settle();
        QVERIFY(login->isHidden());
        // Removes both files so later runs start without them.
        QFile::remove(unit.fileName());
        QFile::remove(autostart + u"/app.verbly.mac.desktop"_s);
    }

    void allowance_data()
    {
        QTest::addColumn<qint64>("today");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("text");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        // The expected text is the remaining count out of the limit, never below zero: 20 − 0
        // gives 20, and 20 − 25 gives 0.
        QTest::newRow("0/20") << qint64(0) << qint64(20) << u"20 of 20 replies left today"_s;
        QTest::newRow("25/20") << qint64(25) << qint64(20) << u"0 of 20 replies left today"_s;
        // With usage −1 and the largest limit, the remaining count is shown as the qint64 maximum
        // rather than wrapping.
        QTest::newRow("-1/max") << qint64(-1) << max
                                << u"9223372036854775807 of 9223372036854775807 replies left today"_s;
        // With usage at the qint64 minimum, limit − usage would exceed the qint64 range, and the
        // expected text shows the maximum instead.
        QTest::newRow("min/20") << min << qint64(20) << u"9223372036854775807 of 20 replies left today"_s;
    }
    void allowance()
    {
        QFETCH(qint64, today);
        QFETCH(qint64, limit);
        Sheet s;
        // Signing in again with a new account replaces the shown account. settle lets the refresh
        // update the labels.
        s.h.session->signedIn(VerblySession{s.h.token, Account{u"Ana.Doe@Example.com"_s, u"Ana"_s, today, limit}});
        s.settle();
        QTEST(s.view->account()->allowanceLabel()->text(), "text");
        QCOMPARE(s.view->account()->emailLabel()->text(), u"Ana.Doe@Example.com"_s);
        // The email is shown as plain text with its case kept, so markup characters in it would
        // not be interpreted.
        QCOMPARE(s.view->account()->emailLabel()->textFormat(), Qt::PlainText);
    }

    void languages_data()
    {
        QTest::addColumn<bool>("noLanguages");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("fieldAfter");
        // A known language typed with other case and spaces adds nothing and clears the field.
        QTest::newRow("japanese again") << false << u" japanese "_s << QStringList{u"Spanish"_s, u"Japanese"_s}
                                        << QString();
        QTest::newRow("Korean") << false << u"Korean"_s
                                << QStringList{u"Spanish"_s, u"Japanese"_s, u"Korean"_s} << QString();
        // Blank text adds nothing and stays in the field. The add button is disabled for it, and
        // Return does nothing.
        QTest::newRow("blank") << false << u"   "_s << QStringList{u"Spanish"_s, u"Japanese"_s} << u"   "_s;
        QTest::newRow("none yet, blank") << true << u" "_s << QStringList{} << u" "_s;
    }
    void addLanguageFieldHasTheInsetOfTheOtherFields()
    {
        Sheet s;
        QVERIFY(QTest::qWaitForWindowExposed(s.view));
        // Where the text of an empty field begins, from the edge its border is drawn at.
        auto inset = [](QLineEdit *edit, QWidget *border) {
            // Moves the cursor to the start so that the cursor rectangle's centre marks where the
            // text begins.
            edit->home(false);
            return edit->mapTo(border, edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center()).x();
        };
        LabeledField *name = s.view->you()->nameField();
        const int expected = inset(name->lineEdit(), name->frame());
        // A sanity floor, so that the comparison below cannot pass with both insets at zero.
        QVERIFY(expected >= 10);
        AddLanguageField *add = s.view->languages()->addField();
        // The add field draws its own border, so its inset is measured from itself and must be
        // within one pixel of the name field's inset.
        QVERIFY2(qAbs(inset(add, add) - expected) <= 1,
                 qPrintable(u"%1 against %2"_s.arg(inset(add, add)).arg(expected)));
    }

    void languages()
    {
        QFETCH(bool, noLanguages);
        QFETCH(QString, typed);
        StoredState state = baseState();
        if (noLanguages) {
            state.profile.languages.clear();
            state.bots.clear();
        }
        Sheet s(state);
        SettingsLanguagesSection *section = s.view->languages();
        // One row per stored language: two in the base state, none when the state was cleared.
        QCOMPARE(section->rows().size(), state.profile.languages.size());
        s.type(section->addField(), typed);
        // The add button is enabled only when the trimmed text is not empty.
        QCOMPARE(section->addButton()->isEnabled(), !typed.trimmed().isEmpty());
        // Return adds here and never reaches "Done".
        QTest::keyClick(section->addField(), Qt::Key_Return);
        s.settle();
        QVERIFY(s.view->isVisible());
        QVERIFY(s.sheetShown());
        QStringList shown;
        for (LanguageRow *row : section->rows()) {
            shown.append(row->entry().language);
            // Rows, including one just added, start closed with their details hidden.
            QVERIFY(!row->isOpen());
            QVERIFY(row->details()->isHidden());
        }
        QTEST(shown, "after");
        QTEST(section->addField()->text(), "fieldAfter");
    }

    void openRowStaysOpenWhenSavedAgain()
    {
        Sheet s;
        SettingsLanguagesSection *section = s.view->languages();
        // Rows are looked up by a lower-case key, so "japanese" finds the Japanese row.
        LanguageRow *japanese = section->row(u"japanese"_s);
        LanguageRow *spanish = section->row(u"spanish"_s);
        QVERIFY(japanese && spanish);
        // Spanish shows no readings switch, so its summary mentions only the reply length.
        // Japanese has the switch, and its summary adds the pronunciation state.
        QVERIFY(spanish->readingsRow()->isHidden());
        QCOMPARE(spanish->header()->summaryLabel()->text(), u"Short replies"_s);
        QTest::mouseClick(spanish->header(), Qt::LeftButton);
        QVERIFY(spanish->isOpen());
        QTest::mouseClick(japanese->header(), Qt::LeftButton);
        QVERIFY(japanese->isOpen());
        // Opening Japanese closed Spanish, so at most one row is open here.
        QVERIFY(!spanish->isOpen());
        QCOMPARE(japanese->header()->summaryLabel()->text(), u"Short replies · Pronunciation on"_s);
        QTest::mouseClick(japanese->readingsRow()->switchButton(), Qt::LeftButton);
        s.settle();
        // After the save and refresh, the row is the same object and stays open instead of being
        // rebuilt closed.
        QCOMPARE(section->row(u"japanese"_s), japanese);
        QVERIFY(japanese->isOpen());
        QCOMPARE(japanese->header()->summaryLabel()->text(), u"Short replies · Pronunciation off"_s);
        // As the next check shows, the chip with id "1" stores ReplyLength::medium.
        QTest::mouseClick(japanese->lengthChoices()->chip(u"1"_s), Qt::LeftButton);
        s.settle();
        QCOMPARE(s.profile().settings(u"Japanese").replyLength, ReplyLength::medium);
        QVERIFY(japanese->isOpen());
        QTest::mouseClick(japanese->header(), Qt::LeftButton);
        QVERIFY(!japanese->isOpen());
    }

    // The chips and the field edit the same text. The first click on "music" removes the stored
    // "Music", ignoring case. The second click appends lower-case "music" at the end.
    void interestChipsAndFieldShareOneText()
    {
        Sheet s;
        SettingsYouSection *you = s.view->you();
        QCOMPARE(you->interests(), u"Music, travel"_s);
        QTest::mouseClick(you->interestTips()->chip(u"music"_s), Qt::LeftButton);
        QCOMPARE(you->interests(), u"travel"_s);
        QTest::mouseClick(you->interestTips()->chip(u"music"_s), Qt::LeftButton);
        QCOMPARE(you->interests(), u"travel, music"_s);
        QVERIFY(you->interestTips()->chip(u"music"_s)->isSelected());
        // Only the closing sheet writes it.
        QCOMPARE(s.profile().interests, (QStringList{u"Music"_s, u"travel"_s}));
    }

    // Age, appearance and the difficulty switch write as soon as they are clicked, while the typed
    // name stays unwritten ("Ana"). Age segment 0 is Under 18, and appearance segment 2 is Dark.
    void youChoicesWriteAtOnce()
    {
        Sheet s;
        SettingsYouSection *you = s.view->you();
        s.typeName(u"Bea"_s);
        QCOMPARE(you->agePicker()->width(), 180);
        QCOMPARE(you->appearancePicker()->width(), 240);
        // Segment 1, 18+, is chosen first, since the base state sets no age group.
        QCOMPARE(you->agePicker()->current(), 1);
        QTest::mouseClick(you->agePicker()->segment(0), Qt::LeftButton);
        QCOMPARE(s.profile().ageGroup, UserAgeGroup::under18);
        QCOMPARE(s.profile().displayName, u"Ana"_s);
        QTest::mouseClick(you->appearancePicker()->segment(2), Qt::LeftButton);
        QCOMPARE(s.h.repository->state().theme, ThemeChoice::dark);
        QVERIFY(Theme::instance()->palette().dark);
        QTest::mouseClick(you->difficultyRow()->switchButton(), Qt::LeftButton);
        QVERIFY(!s.profile().progressiveDifficulty);
        // A synchronised choice shows without a write.
        const int before = s.h.publications;
        s.h.repository->setTheme(ThemeChoice::light);
        s.settle();
        QCOMPARE(you->appearancePicker()->current(), 1);
        QCOMPARE(s.h.publications - before, 1);
    }

    // Each set of choices is one stop of Tab, a grouping named by its question; the arrows choose
    // within it and write as a click does, and never leave it.
    void choicesAreOneStopEachAndTheArrowsWriteAsAClick()
    {
        Sheet s;
        SettingsYouSection *you = s.view->you();
        LanguageRow *spanish = s.view->languages()->row(u"spanish"_s);
        QVERIFY(spanish);
        QTest::mouseClick(spanish->header(), Qt::LeftButton);
        QVERIFY(spanish->isOpen());
        s.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.view));

        struct Group {
            QWidget *box;
            QString question;
            QList<QWidget *> choices;
        };
        QList<Group> groups{
            {you->appearancePicker(), u"Appearance"_s, {}},
            {you->agePicker(), u"Age"_s, {}},
            {spanish->levelChoices(), u"Level"_s, {}},
            {spanish->lengthChoices(), u"Reply length"_s, {}},
        };
        // Appearance has three segments (Automatic, Light, Dark) and age has two (Under 18, 18+).
        for (int i = 0; i < 3; ++i)
            groups[0].choices.append(you->appearancePicker()->segment(i));
        for (int i = 0; i < 2; ++i)
            groups[1].choices.append(you->agePicker()->segment(i));
        for (CefrLevel level : allCefrLevels())
            groups[2].choices.append(spanish->levelChoices()->chip(level));
        for (const ChipOption &option : spanish->lengthChoices()->options())
            groups[3].choices.append(spanish->lengthChoices()->chip(option.id));
        // The Tab chain in layout order. Each group must contribute exactly one stop, and that
        // stop must be its checked choice.
        const QList<QWidget *> stops = tabStopsInLayoutOrder(s.view);
        for (const Group &group : groups) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(group.box);
            QCOMPARE(iface->role(), QAccessible::Grouping);
            QCOMPARE(iface->text(QAccessible::Name), group.question);
            QList<QWidget *> inChain;
            for (QWidget *choice : group.choices)
                if (stops.contains(choice))
                    inChain.append(choice);
            QCOMPARE(inChain.size(), 1);
            QVERIFY2(QAccessible::queryAccessibleInterface(inChain.first())->state().checked,
                     qPrintable(group.question + u": the stop is not the chosen one"_s));
        }

        // Appearance: Automatic, then Right to Light and Dark, and no further.
        QAbstractButton *automatic = you->appearancePicker()->segment(0);
        QVERIFY(automatic->isChecked());
        automatic->setFocus(Qt::TabFocusReason);
        const auto press = [&s](Qt::Key key) {
            QTest::keyClick(QApplication::focusWidget(), key);
            s.settle();
        };
        // The first Right moves from Automatic to Light. It stores the theme and moves focus to
        // the new segment.
        press(Qt::Key_Right);
        QCOMPARE(s.h.repository->state().theme, ThemeChoice::light);
        QCOMPARE(QApplication::focusWidget(), you->appearancePicker()->segment(1));
        press(Qt::Key_Right);
        QCOMPARE(s.h.repository->state().theme, ThemeChoice::dark);
        QVERIFY(Theme::instance()->palette().dark);
        const int published = s.h.publications;
        // Right and Down at Dark neither wrap nor leave the group, and nothing is published.
        press(Qt::Key_Right);
        press(Qt::Key_Down);
        QCOMPARE(QApplication::focusWidget(), you->appearancePicker()->segment(2));
        QCOMPARE(s.h.publications, published);
        // The Tab stop follows the checked segment, from Automatic to Dark.
        QVERIFY(tabStopsInLayoutOrder(s.view).contains(you->appearancePicker()->segment(2)));
        QVERIFY(!tabStopsInLayoutOrder(s.view).contains(automatic));

        // Age: Left from 18+ to Under 18, stored at once; Left again stays.
        you->agePicker()->segment(1)->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Left);
        // The second Left, at Under 18, stays put.
        press(Qt::Key_Left);
        QCOMPARE(s.profile().ageGroup, UserAgeGroup::under18);
        QCOMPARE(QApplication::focusWidget(), you->agePicker()->segment(0));

        // The level and the reply length of the open language.
        spanish->levelChoices()->chip(CefrLevel::a1)->setFocus(Qt::TabFocusReason);
        // Two steps Right from A1 pass A2 and reach B1.
        press(Qt::Key_Right);
        press(Qt::Key_Right);
        QCOMPARE(s.profile().settings(u"Spanish").level, CefrLevel::b1);
        QCOMPARE(QApplication::focusWidget(), spanish->levelChoices()->chip(CefrLevel::b1));
        spanish->lengthChoices()->chip(u"0"_s)->setFocus(Qt::TabFocusReason);
        // Down from reply-length chip "0" stores medium, and the row stays open.
        press(Qt::Key_Down);
        QCOMPARE(s.profile().settings(u"Spanish").replyLength, ReplyLength::medium);
        QVERIFY(spanish->isOpen());
        // What the arrows stored is what the state file holds.
        s.h.repository->flush();
        const StoredState saved = StateStore(s.h.statePath()).load();
        QCOMPARE(saved.theme, ThemeChoice::dark);
        QCOMPARE(saved.profile.ageGroup, UserAgeGroup::under18);
        QCOMPARE(saved.profile.settings(u"Spanish").level, CefrLevel::b1);
        QCOMPARE(saved.profile.settings(u"Spanish").replyLength, ReplyLength::medium);
    }

    void dataIsShownLiterally()
    {
        StoredState state = baseState();
        // A name with & and angle brackets checks that labels show the text literally instead of
        // as rich text. The blank topic leaves the subtitle as the language alone.
        state.profile.languages.append(LanguageSettings(u"R&D <i>"_s));
        state.bots.append(contact(u"c-rd"_s, u"R&D <i>"_s, u"R&D <i>"_s, u"  "_s));
        Sheet s(state);
        ContactRow *row = s.view->contacts()->row(u"c-rd"_s);
        QVERIFY(row);
        QCOMPARE(row->nameLabel()->text(), u"R&D <i>"_s);
        QCOMPARE(row->nameLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(row->subtitleLabel()->text(), u"R&D <i>"_s);
        // The language row key is the lower-case spelling, markup characters included.
        LanguageRow *language = s.view->languages()->row(u"r&d <i>"_s);
        QVERIFY(language);
        QCOMPARE(language->header()->nameLabel()->text(), u"R&D <i>"_s);
        QCOMPARE(language->stopButton()->title(), u"Stop practicing R&D <i>"_s);
        QTest::mouseClick(language->header(), Qt::LeftButton);
        QTest::mouseClick(language->stopButton(), Qt::LeftButton);
        ConfirmationDialog *alert = s.alert();
        QVERIFY(alert);
        QCOMPARE(alert->windowTitle(), u"Stop practicing R&D <i>?"_s);
        bool titleShown = false;
        // The alert's title is also shown in a label, and that label must be plain text.
        for (QLabel *label : alert->findChildren<QLabel *>()) {
            if (label->text() == u"Stop practicing R&D <i>?"_s) {
                titleShown = true;
                QCOMPARE(label->textFormat(), Qt::PlainText);
            }
        }
        QVERIFY(titleShown);
        // Removing the language removes its row and the contact that practises it.
        QTest::mouseClick(button(alert, u"Remove"_s), Qt::LeftButton);
        QTRY_VERIFY(!s.view->languages()->row(u"r&d <i>"_s));
        QVERIFY(!s.h.repository->state().bot(u"c-rd"));
    }

    void subtitles_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("subtitle");
        // Language and topic are joined with " · " only when both are non-blank after trimming.
        QTest::newRow("both") << u"Spanish"_s << u"daily life"_s << u"Spanish · daily life"_s;
        QTest::newRow("blank topic") << u"Spanish"_s << u" "_s << u"Spanish"_s;
        QTest::newRow("blank language") << u"  "_s << u"music"_s << u"music"_s;
        // Blankness is judged on trimmed text, but non-blank parts are shown untrimmed: " Spanish
        // " + " · " + " music" gives " Spanish  ·  music".
        QTest::newRow("spaces kept") << u" Spanish "_s << u" music"_s << u" Spanish  ·  music"_s;
        QTest::newRow("neither") << QString() << QString() << QString();
    }
    void subtitles()
    {
        QFETCH(QString, language);
        QFETCH(QString, topic);
        QTEST(ContactRow::subtitle(contact(u"x"_s, u"X"_s, language, topic)), "subtitle");
    }

    void noAccountEndsWithYou()
    {
        // Without a sign-in, the sheet has neither an account section nor its account view.
        Sheet s(baseState(), false);
        QVERIFY(!s.view->accountSection());
        QVERIFY(!s.view->account());
        // A sign-in while the sheet is open adds the account section after the next refresh.
        s.h.session->signedIn(VerblySession{u"t"_s, Account{u"ana@example.com"_s, {}, 0, 20}});
        s.settle();
        QVERIFY(s.view->accountSection());
    }

    // ---- refreshes in place -------------------------------------------------------------------

    void aRefreshRecreatesNoWidgetOfAnUnchangedRow()
    {
        // Every kept widget is held by a QPointer. A refresh that recreated a widget would delete
        // the old one and turn its pointer null.
        Sheet s;
        QTest::mouseClick(s.view->languages()->row(u"japanese"_s)->header(), Qt::LeftButton);
        QList<QPointer<QWidget>> kept;
        auto keep = [&kept](std::initializer_list<QWidget *> widgets) {
            for (QWidget *widget : widgets)
                kept.append(QPointer<QWidget>(widget));
        };
        for (ContactRow *row : s.view->contacts()->rows())
            keep({row, row->nameLabel(), row->subtitleLabel(), row->avatar()});
        for (LanguageRow *row : s.view->languages()->rows())
            keep({row, row->header(), static_cast<QWidget *>(row->levelChoices()),
                  static_cast<QWidget *>(row->lengthChoices()), row->stopButton()});
        QPointer<QWidget> account = s.view->accountSection();
        QLineEdit *name = s.view->you()->nameField()->lineEdit();
        name->setFocus();
        // The name is typed and the cursor placed inside it, so that a refresh which reset the
        // field would show up.
        s.typeName(u"Be"_s);
        name->setCursorPosition(1);
        const int refreshes = s.view->refreshCount();

        // Several publications in one turn: one refresh.
        BotProfile changed = s.h.repository->state().bots.first();
        changed.displayName = u"Lucy"_s;
        // Three publications in one turn: a contact rename, a notifications change and a new level
        // for Spanish.
        s.h.repository->saveBot(changed);
        s.h.repository->setNotificationsEnabled(false);
        s.h.repository->saveLanguage(LanguageSettings(u"Spanish"_s, CefrLevel::b1));
        s.settle();
        // These coalesce into a single refresh.
        QCOMPARE(s.view->refreshCount(), refreshes + 1);
        for (const QPointer<QWidget> &widget : kept)
            QVERIFY(widget);
        QCOMPARE(account.data(), s.view->accountSection());
        QCOMPARE(s.view->contacts()->row(u"c-es"_s)->nameLabel()->text(), u"Lucy"_s);
        QCOMPARE(s.view->languages()->row(u"spanish"_s)->header()->levelTag()->level(), CefrLevel::b1);
        // The open Japanese row stays open through the refresh.
        QVERIFY(s.view->languages()->row(u"japanese"_s)->isOpen());
        // The typed text and its cursor stay.
        QCOMPARE(name->text(), u"Be"_s);
        QCOMPARE(name->cursorPosition(), 1);
        // The notifications switch shows the new value without being recreated.
        QVERIFY(!s.view->conversations()->notificationsRow()->isOn());

        // A removed contact's row goes; the others stay.
        s.h.repository->deleteBot(u"c-ja"_s);
        s.settle();
        QVERIFY(!s.view->contacts()->row(u"c-ja"_s));
        // Only the removed contact's row goes; the other contact's row remains.
        QCOMPARE(s.view->contacts()->rows().size(), 1);
    }

    // ---- the look -----------------------------------------------------------------------------

    void screenshots()
    {
        // Adds a third contact and a native language, so the sheet is long enough to scroll.
        StoredState state = baseState();
        state.profile.nativeLanguage = u"German"_s;
        state.bots.append(contact(u"c-fr"_s, u"Camille"_s, u"French"_s, u"movies"_s));
        Sheet s(state);
        QTest::mouseClick(s.view->languages()->row(u"japanese"_s)->header(), Qt::LeftButton);
        // The folder comes from a build-time definition and is created when missing.
        const QString folder = QStringLiteral(VERBLY_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        for (const bool dark : {false, true}) {
            Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
            s.settle();
            QScrollBar *bar = s.view->scrollArea()->verticalScrollBar();
            const QString mode = dark ? u"dark"_s : u"light"_s;
            // Six images in all: for each theme, the top, the middle (half the scroll maximum) and
            // the bottom.
            const QList<QPair<QString, int>> positions{{u"top"_s, 0},
                                                       {u"middle"_s, bar->maximum() / 2},
                                                       {u"bottom"_s, bar->maximum()}};
            for (const auto &[where, value] : positions) {
                bar->setValue(value);
                s.settle();
                // Each image is named after its theme and scroll position; a failed save fails the
                // test.
                QVERIFY(s.view->grab().toImage().save(folder + u"/settings-"_s + mode + u'-' + where + u".png"_s));
            }
        }
        // Restores the light theme, since the Theme instance outlives this test.
        Theme::instance()->setChoice(ThemeChoice::light);
    }
};

// Defines the test program's entry point with the macro from AppTestMain.h.
VERBLY_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
