// The message list as a screen reader's bridge sees it on a real X display, where Qt's
// accessibility is switched on: a reply tells of itself without moving the keyboard focus.
#include "../App/ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/MessageListView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Fixtures.h"
#include "Theme/Theme.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

#include "AppTestMain.h"

namespace {

const QString yuki = QStringLiteral("yuki");

void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

StoredState yukiState()
{
    StoredState state = Fixtures::onboarded({Fixtures::contact(yuki, u"Yuki"_qs, u"Japanese"_qs)});
    state.profile.languages = {LanguageSettings(u"Japanese"_qs)};
    return state;
}

// Accessibility events as a screen reader's bridge gets them, while a test runs.
struct AccessibleEvents {
    struct Seen {
        QAccessible::Event type;
        QObject *object;
        QAccessible::Role role;
        QString name;
    };
    static inline QList<Seen> seen;
    static void record(QAccessibleEvent *event)
    {
        QAccessibleInterface *iface = event->accessibleInterface();
        seen.append({event->type(), event->object(), iface ? iface->role() : QAccessible::NoRole,
                     iface ? iface->text(QAccessible::Name) : QString()});
    }
    QAccessible::UpdateHandler previous;
    AccessibleEvents()
    {
        seen.clear();
        previous = QAccessible::installUpdateHandler(&AccessibleEvents::record);
    }
    ~AccessibleEvents() { QAccessible::installUpdateHandler(previous); }
    static QList<Seen> of(QAccessible::Event type, QObject *object)
    {
        QList<Seen> found;
        for (const Seen &s : std::as_const(seen))
            if (s.type == type && s.object == object)
                found.append(s);
        return found;
    }
};

} // namespace

class MessageListAccessTest : public QObject {
    Q_OBJECT
public:
    // Qt's bridge to the accessibility bus starts without a screen reader running.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private slots:
    void initTestCase()
    {
        Theme::instance()->setChoice(ThemeChoice::light);
        // The accessibility bus comes up when asked for, as it does for a screen reader.
        QDBusConnection::sessionBus().interface()->startService(QStringLiteral("org.a11y.Bus"));
        QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "the accessibility bridge did not start", 20000);
    }
    void cleanupTestCase() { SelectionTranslationCoordinator::instance()->releaseWindows(); }

    // A reply names its row to assistive technology when the row comes on screen; the user's own
    // message does not, and the keyboard focus stays in the composer.
    void replyTellsAssistiveTechnology()
    {
        StoredState state = yukiState();
        ChatMessage hello;
        hello.botId = yuki;
        hello.role = MessageRole::assistant;
        hello.source = MessageSource::provider;
        hello.text = u"こんにちは！"_qs;
        state.messages = {hello};
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        QApplication::setActiveWindow(rig.view.get());
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        ComposerTextView *field = rig.view->composer();
        QTRY_VERIFY(field->hasFocus());
        settle();

        AccessibleEvents events;
        rig.harness.service.queueReplyTexts({u"{\"message\":\"そうですね。\"}"_qs});
        rig.repository().send(yuki, u"はい"_qs);
        QTRY_COMPARE(rig.repository().state().messagesFor(yuki).size(), 3);
        QTRY_VERIFY(!rig.repository().typing().contains(yuki));
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        QTRY_VERIFY(list->rowWidget(messages.at(2).id));
        QWidget *reply = list->rowWidget(messages.at(2).id);
        QTRY_COMPARE(AccessibleEvents::of(QAccessible::NameChanged, reply).size(), 1);
        const AccessibleEvents::Seen seen = AccessibleEvents::of(QAccessible::NameChanged, reply).constFirst();
        QCOMPARE(seen.role, QAccessible::ListItem);
        QVERIFY2(seen.name.startsWith(u"Yuki, "_qs), qPrintable(seen.name));
        QVERIFY(AccessibleEvents::of(QAccessible::NameChanged, list->rowWidget(messages.at(1).id)).isEmpty());
        QVERIFY(AccessibleEvents::of(QAccessible::NameChanged, list->rowWidget(messages.at(0).id)).isEmpty());
        // Shown on screen when it told, and the focus never moved.
        QVERIFY(reply->isVisible());
        QVERIFY(!reply->visibleRegion().isEmpty());
        QCOMPARE(QApplication::focusWidget(), field);
        for (const AccessibleEvents::Seen &s : std::as_const(AccessibleEvents::seen))
            QVERIFY(s.type != QAccessible::Focus || s.object == field);
    }
};

VERBLY_TEST_MAIN(MessageListAccessTest)
#include "tst_messagelistaccess.moc"
