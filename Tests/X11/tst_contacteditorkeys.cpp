// The contact editor under a real X server, driven by real key presses: typing reaches the name
// field, Return there does nothing visible, Ctrl+S stores the contact (and, opened with Ctrl+N in
// the messenger, shows its chat), Escape after edits writes nothing.
#include "Conversation/ConversationView.h"
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Screens/ChatList.h"
#include "Screens/MainView.h"
#include "Settings/ContactEditorView.h"
#include "UiState/AppModel.h"
#include "Theme/LabeledField.h"
#include "XTools.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace xtools;

namespace {

StoredState twoContacts()
{
    StoredState state = onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Kenji"),
                                                                          QStringLiteral("Japanese"))});
    return state;
}

// The main window with the sheet over it, as the main view hosts it.
struct Sheet {
    // The false second argument matches the `signedIn` flag that `MainWindow` in tst_keyboardonly
    // hands to the same harness, so the editor runs with nobody signed in.
    explicit Sheet(std::optional<QString> botId) : h(twoContacts(), false), model(*h.repository)
    {
        // When the sheet is cleared, the model picks the chat to show, as the main view does. The
        // first test's check that `selectedBotId` names the new contact after Ctrl+S depends on
        // this connection.
        QObject::connect(&model, &AppModel::sheetChanged, &model, [this] {
            if (!model.sheet())
                model.focusMostRelevantChat();
        });
        window.setWindowTitle(QStringLiteral("Verbly editor test"));
        window.resize(800, 720);
        window.show();
        // The model's sheet is set before the view is built. While the editor is open,
        // `model.sheet()` is therefore non-null, and the tests can see it cleared when the editor
        // closes.
        model.setSheet(AppModel::Sheet::contact(botId));
        view = new ContactEditorView(h.repository.get(), &model, botId, &window);
        view->open();
    }

    // The sheet is the active X window, ready for keys.
    bool active()
    {
        // The editor is its own X window, so it must be both exposed and named by the window
        // manager as the active window. Only then do `xdotool` keys reach it rather than the main
        // window.
        if (!QTest::qWaitForWindowExposed(view))
            return false;
        view->activateWindow();
        // `xdotool getactivewindow` prints the window id in decimal, so the id is compared as a
        // decimal string.
        const QString id = QString::number(view->winId());
        // Keys typed before the name field has focus would go elsewhere, so the wait also covers
        // the focus landing there, for up to 2 s after activation.
        return QTest::qWaitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == id; }, 5000) &&
               QTest::qWaitFor([&] { return view->nameField()->lineEdit()->hasFocus(); }, 2000);
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    // A `QPointer`, so an editor deleted on close reads as null rather than dangling.
    QPointer<ContactEditorView> view;
};

// The main view in its window, with the program's own sheets and conversations.
struct Messenger {
    Messenger() : h(twoContacts(), false), model(*h.repository)
    {
        window.setWindowTitle(QStringLiteral("Verbly messenger test"));
        window.resize(1000, 720);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new MainView(*h.repository, model, {}, &window);
        layout->addWidget(view);
        window.show();
    }

    // The window is the active X window and `widget` has the keyboard.
    bool focus(QWidget *widget)
    {
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        window.activateWindow();
        const QString id = QString::number(window.winId());
        // The widget can only take the keyboard once the window manager has made this window
        // active, so `focus` gives up if that does not happen within 5 s.
        if (!QTest::qWaitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == id; }, 5000))
            return false;
        // `TabFocusReason` gives the widget focus as if Tab had reached it.
        widget->setFocus(Qt::TabFocusReason);
        return QTest::qWaitFor([&] { return widget->hasFocus(); }, 2000);
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    MainView *view = nullptr;
};

} // namespace

class ContactEditorKeysTest : public QObject {
    Q_OBJECT
private slots:
    void typedNameAndCtrlSStoreANewContact()
    {
        Sheet s(std::nullopt);
        QVERIFY(s.active());
        // The keys go through the X server to the active window, whose name field has focus. The
        // view sees them asynchronously, hence the `QTRY_` waits that follow.
        xdotool({QStringLiteral("type"), QStringLiteral("Nadia")});
        QTRY_COMPARE(s.view->bot().displayName, QStringLiteral("Nadia"));
        key(QStringLiteral("Tab"));
        QTRY_VERIFY(s.view->languageField()->lineEdit()->hasFocus());
        xdotool({QStringLiteral("type"), QStringLiteral("Korean")});
        QTRY_COMPARE(s.view->bot().targetLanguage, QStringLiteral("Korean"));

        // Return in a one-line field: the sheet stays, nothing is written.
        const int published = s.h.publications;
        key(QStringLiteral("Return"));
        // Nothing is expected to happen, so there is no condition to wait on. A fixed pause gives
        // a wrong close or write time to show.
        QTest::qWait(300);
        QVERIFY(s.view->isVisible());
        QVERIFY(s.model.sheet());
        QCOMPARE(s.h.publications, published);

        // The id is read while the view is open; after Ctrl+S the view is hidden and the id is
        // needed to look the stored contact up.
        const QString id = s.view->bot().id;
        key(QStringLiteral("ctrl+s"));
        QTRY_VERIFY(!s.view->isVisible());
        QVERIFY(!s.model.sheet());
        QVERIFY(s.h.repository->state().bot(id));
        QCOMPARE(s.h.repository->state().bot(id)->displayName, QStringLiteral("Nadia"));
        QCOMPARE(s.h.repository->state().bot(id)->targetLanguage, QStringLiteral("Korean"));
        QCOMPARE(s.model.selectedBotId(), std::optional<QString>(id));
    }

    // Ctrl+N in the chat list opens a new contact's editor; Ctrl+S stores the contact and its
    // chat opens on the right.
    void ctrlNThenCtrlSOpensTheNewContactsChat()
    {
        Messenger m;
        QVERIFY(m.focus(m.view->chatList()->searchField()));
        key(QStringLiteral("ctrl+n"));
        QPointer<ContactEditorView> editor;
        // The assignment sits inside the retried condition, so `editor` is fetched again on each
        // try until the main view's sheet is a visible contact editor.
        QTRY_VERIFY((editor = qobject_cast<ContactEditorView *>(m.view->sheetDialog())) && editor->isVisible());
        QCOMPARE(editor->botId(), std::nullopt);
        const QString id = QString::number(editor->winId());
        QTRY_COMPARE(xdotool({QStringLiteral("getactivewindow")}), id);
        QTRY_VERIFY(editor->nameField()->lineEdit()->hasFocus());
        type(QStringLiteral("Nadia"));
        key(QStringLiteral("Tab"));
        QTRY_VERIFY(editor->languageField()->lineEdit()->hasFocus());
        type(QStringLiteral("Korean"));
        QTRY_COMPARE(editor->bot().targetLanguage, QStringLiteral("Korean"));
        const QString added = editor->bot().id;

        key(QStringLiteral("ctrl+s"));
        // After the save the editor may be deleted (null pointer) or only hidden; either counts as
        // closed.
        QTRY_VERIFY(editor.isNull() || !editor->isVisible());
        QVERIFY(!m.model.sheet());
        QVERIFY(m.h.repository->state().bot(added));
        QCOMPARE(m.model.selectedBotId(), std::optional<QString>(added));
        QPointer<ConversationView> chat;
        QTRY_VERIFY((chat = qobject_cast<ConversationView *>(m.view->conversation())) && chat->isVisible());
        QCOMPARE(chat->botId(), added);
        // `row(added)` is tested for null before its visibility is read.
        QTRY_VERIFY(m.view->chatList()->row(added) && m.view->chatList()->row(added)->isVisible());
        QTest::qWait(300);
        screenshot(QStringLiteral("contacteditorkeys-new-chat.png"));
    }

    void escapeAfterEditsWritesNothing()
    {
        Sheet s(QStringLiteral("a"));
        QVERIFY(s.active());
        // The harness forgets the state file here, so `stateFileWritten` below reports only writes
        // made after this point.
        s.h.forgetStateFile();
        const int published = s.h.publications;
        // End moves the cursor past the existing name "Lucía", so the typed text is appended and
        // the field reads "Lucía Ruiz".
        key(QStringLiteral("End"));
        xdotool({QStringLiteral("type"), QStringLiteral(" Ruiz")});
        QTRY_COMPARE(s.view->bot().displayName, QStringLiteral("Lucía Ruiz"));
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(!s.view->isVisible());
        QVERIFY(!s.model.sheet());
        QCOMPARE(s.h.publications, published);
        QVERIFY(!s.h.stateFileWritten());
        // The edit lived only in the editor; the repository still holds the name it had before.
        QCOMPARE(s.h.repository->state().bot(QStringLiteral("a"))->displayName, QStringLiteral("Lucía"));
    }
};

VERBLY_TEST_MAIN(ContactEditorKeysTest)
#include "tst_contacteditorkeys.moc"
