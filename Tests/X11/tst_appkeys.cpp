// The whole controller under a real X server, used from the keyboard as a person would: Ctrl+K
// from the composer, a sheet over the window and back, Return in the settings sheet, Ctrl+Q from
// every window, and a reply that lands while another program has the focus.
#include "../App/ShellHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationView.h"
#include "Fixtures.h"
#include "Screens/ChatList.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsContactsSection.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsYouSection.h"
#include "Settings/SwitchRow.h"
#include "Theme/LabeledField.h"
#include "UiState/AppModel.h"
#include "Shell/ChatWindowController.h"
#include "XTools.h"
#include "AppTestMain.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>

using namespace Fixtures;
using namespace Qt::StringLiterals;
using namespace xtools;

namespace {

// Lets the account work under way reach its end before the controller goes, so that no
// operation is left waiting for a turn of the event loop that never comes.
void finish(AppController &c)
{
    c.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 10000);
    QTest::qWait(50);
}


StoredState twoContacts()
{
    return onboarded({contact(QStringLiteral("a")),
                      contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"))});
}

// The controller started on two contacts, its window active with a conversation open and the
// composer holding the keyboard.
struct Started {
    // launchAgent: started by the login service, so that a quit stops the unit (and the test sees
    // what the state file held then) instead of ending the program.
    explicit Started(bool launchAgent = false, const StoredState &state = twoContacts())
    {
        h.options.launchAgent = launchAgent;
        h.writeState(state);
        h.make(true).start(false);
    }
    AppController &controller() { return *h.controller; }
    QWidget *window() { return h.controller->windowController()->window(); }
    bool ready()
    {
        if (!QTest::qWaitForWindowActive(window()))
            return false;
        return QTest::qWaitFor(
            [this] {
                conversation = window()->findChild<ConversationView *>();
                return conversation && conversation->isVisible() && conversation->composer()->hasFocus();
            },
            10000);
    }

    ShellHarness h;
    ConversationView *conversation = nullptr;
};

// What Return on a control of the settings sheet is to do.
enum class AfterReturn { editsLucia, editsANewContact, opensTheRow, asksFirst, done };

} // namespace

Q_DECLARE_METATYPE(AfterReturn)

class AppKeysTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QFile::remove(ChatWindowController::settingsPath()); }

    void ctrlKFindsTheSearchAndASheetGivesTheKeyboardBack()
    {
        Started s;
        QVERIFY(s.ready());
        AppController &c = s.controller();
        QWidget *window = s.window();
        ConversationView *conversation = s.conversation;
        auto *list = window->findChild<ChatList *>();
        QVERIFY(list);

        type(QStringLiteral("hola"));
        QTRY_COMPARE(conversation->composer()->toPlainText(), QStringLiteral("hola"));

        // Ctrl+K moves the keyboard to the search, every time it is pressed; the draft stays.
        key(QStringLiteral("ctrl+k"));
        QTRY_VERIFY(list->searchField()->hasFocus());
        type(QStringLiteral("ken"));
        QTRY_COMPARE(list->searchField()->text(), QStringLiteral("ken"));
        QTRY_COMPARE(list->visibleRows().size(), 1);
        conversation->composer()->setFocus();
        QTRY_VERIFY(conversation->composer()->hasFocus());
        key(QStringLiteral("ctrl+k"));
        QTRY_VERIFY(list->searchField()->hasFocus());
        QCOMPARE(conversation->composer()->toPlainText(), QStringLiteral("hola"));
        screenshot(QStringLiteral("appkeys-search.png"));

        // A sheet takes the keyboard; Escape closes it and gives the window its keyboard back.
        c.model().setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> sheet;
        QTRY_VERIFY((sheet = window->findChild<SettingsView *>()) && sheet->isVisible());
        QTRY_VERIFY(QApplication::activeWindow() == sheet.data());
        screenshot(QStringLiteral("appkeys-sheet.png"));
        const int before = c.model().searchFocusRequest();
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(!c.model().sheet());
        QTRY_VERIFY(sheet.isNull() || !sheet->isVisible());
        QTRY_VERIFY(QApplication::activeWindow() == window);
        key(QStringLiteral("ctrl+k"));
        QTRY_COMPARE(c.model().searchFocusRequest(), before + 1);
        QTRY_VERIFY(list->searchField()->hasFocus());

        // Ctrl+W hides the window; the draft is kept for its return.
        key(QStringLiteral("ctrl+w"));
        QTRY_VERIFY(!window->isVisible());
        c.showAppWindowAndFocus();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(conversation->composer()->toPlainText(), QStringLiteral("hola"));
        finish(c);
    }

    void returnInTheSettingsPressesTheFocusedButtonElseDone_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("keyName");
        QTest::addColumn<AfterReturn>("after");
        QTest::newRow("a contact's row") << u"Lucía"_s << u"Return"_s << AfterReturn::editsLucia;
        QTest::newRow("a contact's row, keypad Enter") << u"Lucía"_s << u"KP_Enter"_s << AfterReturn::editsLucia;
        QTest::newRow("Add contact") << u"Add contact"_s << u"Return"_s << AfterReturn::editsANewContact;
        QTest::newRow("a language row") << u"Spanish"_s << u"Return"_s << AfterReturn::opensTheRow;
        QTest::newRow("a language row, keypad Enter") << u"Spanish"_s << u"KP_Enter"_s << AfterReturn::opensTheRow;
        QTest::newRow("Delete account") << u"Delete account"_s << u"Return"_s << AfterReturn::asksFirst;
        QTest::newRow("the Name field") << u"Name"_s << u"Return"_s << AfterReturn::done;
        QTest::newRow("a switch") << u"Notifications"_s << u"Return"_s << AfterReturn::done;
    }

    // Ctrl+, opens the settings; the focus is put on a control as Tab puts it there, and Return
    // (or the keypad's Enter) presses the focused button or row as Space would: a contact's row
    // opens that contact's editor in the settings' place, a language row opens in place, and a
    // destructive button asks first. In a field or on a switch Return is "Done".
    void returnInTheSettingsPressesTheFocusedButtonElseDone()
    {
        QFETCH(QString, control);
        QFETCH(QString, keyName);
        QFETCH(AfterReturn, after);
        Started s(false, luciaAndKenji());
        QVERIFY(s.ready());
        AppController &c = s.controller();
        QWidget *window = s.window();

        key(u"ctrl+comma"_s);
        QPointer<SettingsView> settings;
        QTRY_VERIFY((settings = window->findChild<SettingsView *>()) && settings->isVisible());
        QTRY_VERIFY(QApplication::activeWindow() == settings.data());
        // Guarded: a Return taken for "Done" takes the sheet and its rows along.
        const QPointer<LanguageRow> spanish = settings->languages()->row(languageKey(u"Spanish"_s));
        SwitchRow *notifications = settings->conversations()->notificationsRow();
        QVERIFY(spanish && !spanish->isOpen());
        QVERIFY(settings->account());
        const bool notificationsBefore = c.repository().state().notificationsEnabled;
        const QHash<QString, QWidget *> controls{
            {u"Lucía"_s, settings->contacts()->row(u"c-es"_s)},
            {u"Add contact"_s, settings->contacts()->addButton()},
            {u"Spanish"_s, spanish->header()},
            {u"Delete account"_s, settings->account()->deleteButton()},
            {u"Name"_s, settings->you()->nameField()->lineEdit()},
            {u"Notifications"_s, notifications->switchButton()},
        };
        QWidget *target = controls.value(control);
        QVERIFY(target);
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());

        key(keyName);
        const auto editorShown = [window]() -> ContactEditorView * {
            auto *editor = window->findChild<ContactEditorView *>();
            return editor && editor->isVisible() && QApplication::activeWindow() == editor ? editor : nullptr;
        };
        switch (after) {
        case AfterReturn::editsLucia:
        case AfterReturn::editsANewContact: {
            const std::optional<QString> botId =
                after == AfterReturn::editsLucia ? std::optional<QString>(u"c-es"_s) : std::nullopt;
            QTRY_VERIFY(editorShown());
            screenshot(u"appkeys-return-"_s + (botId ? u"row"_s : u"add"_s) + u".png"_s);
            QCOMPARE(editorShown()->botId(), botId);
            QCOMPARE(c.model().sheet(), std::optional(AppModel::Sheet::contact(botId)));
            QTRY_VERIFY(settings.isNull() || !settings->isVisible());
            break;
        }
        case AfterReturn::opensTheRow:
            QTRY_VERIFY(spanish && spanish->isOpen());
            QCOMPARE(settings->languages()->openLanguage(), std::optional(languageKey(u"Spanish"_s)));
            QTRY_VERIFY(spanish->stopButton()->isVisible());
            // The focus goes into what opened; the sheet stays.
            QTRY_VERIFY(spanish->details()->isAncestorOf(QApplication::focusWidget()));
            QTest::qWait(300);
            screenshot(u"appkeys-return-language.png"_s);
            QVERIFY(settings && settings->isVisible());
            QCOMPARE(c.model().sheet(), std::optional(AppModel::Sheet::settings()));
            break;
        case AfterReturn::asksFirst: {
            QPointer<ConfirmationDialog> alert;
            QTRY_VERIFY(settings && (alert = settings->findChild<ConfirmationDialog *>()) && alert->isVisible());
            QTRY_VERIFY(QApplication::activeWindow() == alert.data());
            QCOMPARE(alert->windowTitle(), u"Delete your account?"_s);
            key(u"Escape"_s);
            QTRY_VERIFY(alert.isNull() || !alert->isVisible());
            QTRY_VERIFY(settings && QApplication::activeWindow() == settings.data());
            QVERIFY(c.repository().account().has_value());
            QVERIFY(s.h.service.requests("DELETE", u"/v1/account"_s).isEmpty());
            break;
        }
        case AfterReturn::done:
            QTRY_VERIFY(!c.model().sheet());
            QTRY_VERIFY(settings.isNull() || !settings->isVisible());
            QTRY_VERIFY(QApplication::activeWindow() == window);
            QVERIFY(!window->findChild<ContactEditorView *>());
            QCOMPARE(c.repository().state().notificationsEnabled, notificationsBefore);
            break;
        }
        // What is still open closes with Escape.
        if (c.model().sheet()) {
            key(u"Escape"_s);
            QTRY_VERIFY(!c.model().sheet());
        }
        finish(c);
    }

    // Ctrl+Q quits from whichever window of the program has the keyboard; Ctrl+K and Ctrl+W stay
    // the main window's.
    void ctrlQQuitsFromEveryWindowWithTheKeyboard()
    {
        Started s;
        QVERIFY(s.ready());
        AppController &c = s.controller();
        QWidget *window = s.window();
        auto activeIs = [](QWidget *w) {
            return QTest::qWaitFor([w] { return w && QApplication::activeWindow() == w; }, 5000);
        };

        key(QStringLiteral("ctrl+q"));
        QTRY_COMPARE(s.h.quits, 1);

        // The settings sheet, and an alert over it.
        c.model().setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> settings;
        QTRY_VERIFY((settings = window->findChild<SettingsView *>()) && settings->isVisible());
        QVERIFY(activeIs(settings));
        key(QStringLiteral("ctrl+q"));
        QTRY_COMPARE(s.h.quits, 2);
        settings->askSignOut();
        QPointer<ConfirmationDialog> alert = settings->findChild<ConfirmationDialog *>();
        QVERIFY(alert);
        QVERIFY(activeIs(alert));
        key(QStringLiteral("ctrl+q"));
        QTRY_COMPARE(s.h.quits, 3);
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(alert.isNull() || !alert->isVisible());
        QVERIFY(activeIs(settings));

        // The contact editor in the settings' place.
        c.model().setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        QPointer<ContactEditorView> editor;
        QTRY_VERIFY((editor = window->findChild<ContactEditorView *>()) && editor->isVisible());
        QVERIFY(activeIs(editor));
        screenshot(QStringLiteral("appkeys-editor.png"));
        key(QStringLiteral("ctrl+q"));
        QTRY_COMPARE(s.h.quits, 4);

        // The main window's other keys do nothing there.
        const int searchRequests = c.model().searchFocusRequest();
        key(QStringLiteral("ctrl+w"));
        key(QStringLiteral("ctrl+k"));
        QTest::qWait(200);
        QVERIFY(window->isVisible());
        QVERIFY(editor->isVisible());
        QCOMPARE(c.model().searchFocusRequest(), searchRequests);
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(!c.model().sheet());
        QCOMPARE(s.h.quits, 4);
        finish(c);
    }

    // Ctrl+Q in the settings writes what was typed there before the program goes.
    void ctrlQInTheSettingsWritesTheTypedTextFirst()
    {
        Started s(true);
        QVERIFY(s.ready());
        AppController &c = s.controller();
        c.model().setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> settings;
        QTRY_VERIFY((settings = s.window()->findChild<SettingsView *>()) && settings->isVisible());
        QTRY_VERIFY(QApplication::activeWindow() == settings.data());
        QLineEdit *name = settings->you()->nameField()->lineEdit();
        name->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(name->hasFocus());
        key(QStringLiteral("End"));
        type(QStringLiteral(" Bea"));
        QTRY_COMPARE(name->text(), QStringLiteral("Ana Bea"));

        key(QStringLiteral("ctrl+q"));
        QTRY_COMPARE(s.h.commands.size(), 1);
        QVERIFY(c.isStopped());
        QVERIFY(s.h.commands.constFirst().stateFileThen.contains("Ana Bea"));
        finish(c);
    }

    void aReplyWhileAnotherProgramHasTheFocusStaysUnreadUntilTheWindowIsBack()
    {
        Started s;
        QVERIFY(s.ready());
        AppController &c = s.controller();
        QWidget *window = s.window();
        const QString botId = s.conversation->botId();

        // Another program comes forward, then a reply lands.
        OtherClient other;
        QVERIFY(other.open());
        QTRY_VERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
        c.repository().send(botId, QStringLiteral("hola"));
        QTRY_COMPARE_WITH_TIMEOUT(c.repository().state().unreadCount(botId), 1, 15000);
        screenshot(QStringLiteral("appkeys-unread.png"));

        // Coming back to the window reads it.
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                 QStringLiteral("^Verbly$"), QStringLiteral("windowactivate")});
        QTRY_VERIFY(QApplication::activeWindow() == window);
        QTRY_COMPARE(c.repository().state().unreadCount(botId), 0);
        finish(c);
    }
};

VERBLY_TEST_MAIN(AppKeysTest)
#include "tst_appkeys.moc"
