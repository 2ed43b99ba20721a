// What is told to a screen reader without moving the focus, on the program as the controller
// wires it: a contact's reply arriving in the open conversation, the notice when its sentence
// changes, and a search of the chat list that matches no contact. A reader presents a notification when it becomes showing; these tests see
// the program's side of that (the role, the showing, the name). That a screen reader speaks it is
// shown by the end-to-end scenario under Orca.
#include "ChatRepository.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/ConversationView.h"
#include "Fixtures.h"
#include "Notifications/NotificationCoordinator.h"
#include "Screens/ChatList.h"
#include "Screens/MainView.h"
#include "Screens/RootView.h"
#include "Settings/ContactEditorView.h"
#include "ShellHarness.h"
#include "Shell/ChatWindowController.h"
#include "Theme/Announcer.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/NoticeView.h"
#include "Theme/PrimaryButton.h"
#include "UiState/AppModel.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <qpa/qwindowsysteminterface.h>

#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// Counts the times a widget is shown (each one is an "object showing" to a screen reader).
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget *widget) : QObject(widget) { widget->installEventFilter(this); }
    int shows = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        return false;
    }
};

// The times an object is told to a screen reader's bridge as showing (a reader speaks a
// notification each time). Accessibility is on meanwhile, as when a screen reader runs.
struct ShownEvents {
    static inline const QObject *watched = nullptr;
    static inline int count = 0;
    static inline QAccessible::UpdateHandler previous = nullptr;
    static void record(QAccessibleEvent *event)
    {
        if (event->type() == QAccessible::ObjectShow && event->object() == watched)
            ++count;
        if (previous)
            previous(event);
    }
    explicit ShownEvents(const QObject *object)
    {
        watched = object;
        count = 0;
        previous = QAccessible::installUpdateHandler(&ShownEvents::record);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    ~ShownEvents()
    {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(previous);
        watched = nullptr;
    }
};

template <typename Widget> Widget *shownWidget()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *w = qobject_cast<Widget *>(top); w && w->isVisible())
            return w;
        for (Widget *w : top->findChildren<Widget *>())
            if (w->isVisible())
                return w;
    }
    return nullptr;
}

void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

StoredState twoContacts()
{
    StoredState state = onboarded({contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s), contact(u"c-ja"_s, u"Kenji"_s, u"Japanese"_s)},
                                  {message(u"m1"_s, u"c-es"_s, u"Hola, ¿qué tal?"_s,
                                           QDateTime::currentMSecsSinceEpoch() - 60000, MessageRole::assistant)});
    state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)};
    return state;
}

bool hasMessage(ChatRepository &repository, const QString &botId, MessageRole role, const QString &text)
{
    for (const ChatMessage &m : repository.state().messages)
        if (m.botId == botId && m.role == role && m.text == text)
            return true;
    return false;
}

// The program started on the fake service with Lucía's conversation open in the active window.
struct OpenConversation {
    ShellHarness h;
    AppController *c = nullptr;
    ConversationView *conversation = nullptr;

    bool open(const QString &botId = u"c-es"_s)
    {
        h.writeState(twoContacts());
        // The cards stay while the test looks at them.
        h.options.timings.cardDuration = std::chrono::seconds(60);
        c = &h.make(true);
        c->start(false);
        if (!QTest::qWaitFor([&] { return c->windowController()->rootView()->findChild<MainView *>() != nullptr; }))
            return false;
        c->showAppWindowAndFocus();
        if (!QTest::qWaitForWindowActive(c->windowController()->window()))
            return false;
        c->openConversation(botId);
        settle();
        auto *view = c->windowController()->rootView()->findChild<MainView *>();
        view->refreshNow();
        conversation = qobject_cast<ConversationView *>(view->conversation());
        return conversation && conversation->isVisible();
    }

    // Hides the window (as Ctrl+W does) and brings it back to the front.
    bool hideAndBringBack()
    {
        QWidget *window = c->windowController()->window();
        window->hide();
        settle();
        c->showAppWindowAndFocus();
        const bool active = QTest::qWaitForWindowActive(window);
        settle();
        return active;
    }

    // Types into the composer and sends with Return; waits until the message is stored.
    bool sendTyped(const QString &text)
    {
        QTest::keyClicks(conversation->composer(), text);
        QTest::keyClick(conversation->composer(), Qt::Key_Return);
        return QTest::qWaitFor(
            [&] { return hasMessage(c->repository(), conversation->botId(), MessageRole::user, text); });
    }
};

} // namespace

class TestAnnouncements : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QAccessible::setActive(true); }

    // Each reply is told once, as "<contact>: <text>", by a notification that shows anew, while
    // the focus stays in the composer; the history and the user's own messages are not told,
    // and a window that comes back does not tell the last reply again.
    void aReplyIsToldWhileTheFocusStaysInTheComposer_data()
    {
        QTest::addColumn<QString>("botId");
        QTest::addColumn<QString>("name");
        QTest::newRow("with a history") << u"c-es"_s << u"Lucía"_s;
        QTest::newRow("a new conversation") << u"c-ja"_s << u"Kenji"_s;
    }
    void aReplyIsToldWhileTheFocusStaysInTheComposer()
    {
        QFETCH(QString, botId);
        QFETCH(QString, name);
        OpenConversation o;
        o.h.service.queueReplyTexts({uR"({"message":"Me gusta leer."})"_s, uR"({"message":"¿Y a ti?"})"_s});
        QVERIFY(o.open(botId));
        Announcer *announcer = o.conversation->announcer();
        QVERIFY(announcer);
        ShowCounter counter(announcer);
        // What was there when the conversation opened is not told.
        QVERIFY(!announcer->isVisible());
        QVERIFY(announcer->sentence().isEmpty());
        QCOMPARE(QApplication::focusWidget(), o.conversation->composer());

        QVERIFY(o.sendTyped(u"Hola, soy Ana"_s));
        settle();
        // The user's own message is not told.
        QCOMPARE(counter.shows, 0);

        QTRY_VERIFY(hasMessage(o.c->repository(), botId, MessageRole::assistant, u"Me gusta leer."_s));
        settle();
        QCOMPARE(counter.shows, 1);
        QVERIFY(announcer->isVisible());
        QCOMPARE(announcer->sentence(), name + u": Me gusta leer."_s);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(announcer);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::Notification);
        QCOMPARE(iface->text(QAccessible::Name), name + u": Me gusta leer."_s);
        QVERIFY(!iface->state().invisible);
        QVERIFY(!iface->state().focusable);
        QCOMPARE(QApplication::focusWidget(), o.conversation->composer());

        // The next reply shows it again, with its own text only.
        QVERIFY(o.sendTyped(u"Yo tambien"_s));
        QTRY_VERIFY(hasMessage(o.c->repository(), botId, MessageRole::assistant, u"¿Y a ti?"_s));
        settle();
        QCOMPARE(counter.shows, 2);
        QCOMPARE(announcer->sentence(), name + u": ¿Y a ti?"_s);
        QCOMPARE(QApplication::focusWidget(), o.conversation->composer());

        // The window hidden (Ctrl+W) and brought back does not tell the last reply again.
        QVERIFY(o.hideAndBringBack());
        QCOMPARE(counter.shows, 2);
    }

    // Only a reply in the open conversation while the window is in front is told by the
    // conversation: another contact's reply is not (it shows in the chat list), and one that
    // arrives while the window is in the background raises a notification card, which a screen
    // reader speaks already; it is not told twice.
    void onlyTheOpenConversationInFrontTellsAReply_data()
    {
        QTest::addColumn<QString>("botId");
        QTest::addColumn<bool>("inBackground");
        QTest::newRow("another contact, window in front") << u"c-ja"_s << false;
        QTest::newRow("another contact, window hidden") << u"c-ja"_s << true;
        QTest::newRow("the open contact, window hidden") << u"c-es"_s << true;
    }
    void onlyTheOpenConversationInFrontTellsAReply()
    {
        QFETCH(QString, botId);
        QFETCH(bool, inBackground);
        OpenConversation o;
        QVERIFY(o.open());
        ShowCounter counter(o.conversation->announcer());
        if (inBackground) {
            // Hidden with Ctrl+W: the window goes and the program is no longer the active one.
            o.c->windowController()->window()->hide();
            QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(
                Qt::ApplicationInactive);
            QCOMPARE(QGuiApplication::applicationState(), Qt::ApplicationInactive);
        }
        o.h.service.queueReplyTexts({uR"({"message":"Buenas tardes."})"_s});
        o.c->repository().send(botId, u"Hola"_s);
        QTRY_VERIFY(hasMessage(o.c->repository(), botId, MessageRole::assistant, u"Buenas tardes."_s));
        settle();
        QCOMPARE(o.c->notifications().activePayloads().size(), inBackground ? 1 : 0);
        QCOMPARE(counter.shows, 0);
        QVERIFY(o.conversation->announcer()->sentence().isEmpty());
        if (inBackground)
            QWindowSystemInterface::handleApplicationStateChanged<QWindowSystemInterface::SynchronousDelivery>(
                Qt::ApplicationActive);
    }

    // "No chats match" is said when the text typed into the search leaves no row, and at no
    // other time: not when the rows go because a contact was renamed in the contact editor so
    // that the search no longer matches it, not on Return, and not again when the window that
    // was hidden comes back.
    void noChatsMatchIsSaidOnlyForWhatIsTypedIntoTheSearch()
    {
        OpenConversation o;
        QVERIFY(o.open());
        auto *list = o.c->windowController()->rootView()->findChild<ChatList *>();
        QVERIFY(list);
        ShownEvents said(list->announcer());
        QVERIFY(QAccessible::isActive());
        QLineEdit *search = list->searchField();
        search->setFocus(Qt::ShortcutFocusReason);
        QTest::keyClicks(search, u"luc"_s);
        QTRY_COMPARE(list->visibleRows().size(), 1);

        // Lucía renamed in her contact editor, opened from her conversation's header.
        o.conversation->header()->editButton()->click();
        settle();
        auto *editor = shownWidget<ContactEditorView>();
        QVERIFY(editor);
        QLineEdit *name = editor->nameField()->lineEdit();
        name->setFocus(Qt::OtherFocusReason);
        name->selectAll();
        name->insert(u"Marisol"_s);
        editor->saveButton()->click();
        settle();
        QCOMPARE(o.c->repository().state().bot(u"c-es"_s)->displayName, u"Marisol"_s);
        QTRY_VERIFY(list->visibleRows().isEmpty());
        settle();
        QCOMPARE(said.count, 0);

        // Typed on: now the search is what leaves no row. Return adds nothing.
        search->setFocus(Qt::ShortcutFocusReason);
        QTest::keyClicks(search, u"a"_s);
        QTRY_COMPARE(said.count, 1);
        QCOMPARE(list->announcer()->sentence(), ChatList::noMatchSentence());
        QTest::keyClicks(search, u"z"_s);
        QTest::keyClick(search, Qt::Key_Return);
        settle();
        QCOMPARE(said.count, 1);

        // The window hidden (Ctrl+W) and brought back.
        QVERIFY(o.hideAndBringBack());
        QCOMPARE(said.count, 1);

        // A match typed, then none again: said again.
        search->clear();
        QTest::keyClicks(search, u"mar"_s);
        QTRY_COMPARE(list->visibleRows().size(), 1);
        QTest::keyClicks(search, u"q"_s);
        QTRY_COMPARE(said.count, 2);
    }

    // The notice is told when it appears and again whenever its sentence changes while it shows.
    void theNoticeShowsAnewForANewSentence()
    {
        OpenConversation o;
        QVERIFY(o.open());
        auto *view = o.c->windowController()->rootView()->findChild<MainView *>();
        NoticeView *notice = view->notice();
        ShowCounter counter(notice);
        o.c->model().show(u"Couldn't reach Verbly. Check your connection and try again."_s);
        QCOMPARE(counter.shows, 1);
        o.c->model().show(u"You've used today's replies. More arrive tomorrow."_s);
        QCOMPARE(counter.shows, 2);
        QVERIFY(notice->isVisible());
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(notice);
        QCOMPARE(iface->role(), QAccessible::Notification);
        QCOMPARE(iface->text(QAccessible::Name), u"You've used today's replies. More arrive tomorrow."_s);
        QVERIFY(!iface->state().invisible);
        QCOMPARE(QApplication::focusWidget(), o.conversation->composer());
    }
};

VERBLY_TEST_MAIN(TestAnnouncements)
#include "tst_announcements.moc"
