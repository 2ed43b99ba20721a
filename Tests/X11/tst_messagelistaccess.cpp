// The message list as a screen reader's bridge sees it on a real X display, where Qt's
// accessibility is switched on: a reply tells of itself without moving the keyboard focus, and
// an outside process reading the list over AT-SPI finds the whole conversation in it, the
// message the keyboard is on focused with its sender, time and text, and the scroll bar's value.
#include "../App/ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/MessageListView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Fixtures.h"
#include "Theme/Theme.h"
#include "XTools.h"

#include <QAccessible>
#include <QScopeGuard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScrollBar>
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

// Reads the list named argv[2] of the application argv[1] and the items at the indices that
// follow, answering in one JSON line.
const char *const readList = R"PY(
app_name, list_name, indices = sys.argv[1], sys.argv[2], [int(i) for i in sys.argv[3:]]
found = find(app_name, lambda n: n.getRoleName() == 'list' and n.name == list_name)
if found is None:
    sys.exit('no list')
def states(a):
    s = a.getState()
    return [n for n, v in (('showing', pyatspi.STATE_SHOWING), ('focused', pyatspi.STATE_FOCUSED),
                           ('focusable', pyatspi.STATE_FOCUSABLE)) if s.contains(v)]
items = []
for i in indices:
    item = found.getChildAtIndex(i)
    entry = {'index': item.getIndexInParent(), 'role': item.getRoleName(), 'name': item.name,
             'description': item.description, 'states': states(item), 'children': item.childCount}
    if item.childCount:
        text = item.getChildAtIndex(0).queryText()
        entry['word'] = text.getTextAtOffset(1, pyatspi.TEXT_BOUNDARY_WORD_START)[0]
        entry['text'] = text.getText(0, -1)
    items.append(entry)
bars = [n for n in walk(found.parent) if n.getRoleName() == 'scroll bar' and 'showing' in states(n)]
value = bars[0].queryValue() if bars else None
print(json.dumps({'count': found.childCount, 'states': states(found), 'items': items,
                  'bar': [value.currentValue, value.maximumValue] if value else None}))
)PY";

// Watches the children of the list named argv[2] of the application argv[1] as a screen reader
// does, for argv[3] seconds after saying "ready": the objects at the indices that follow, before
// and after, and every change of the list's children told meanwhile, in one JSON line.
const char *const watchChildren = R"PY(
from gi.repository import GLib
app_name, list_name, seconds, indices = sys.argv[1], sys.argv[2], float(sys.argv[3]), [int(i) for i in sys.argv[4:]]
found = find(app_name, lambda n: n.getRoleName() == 'list' and n.name == list_name)
if found is None:
    sys.exit('no list')
def paths():
    return {str(i): found.getChildAtIndex(i).path for i in indices}
before = paths()
changes = []
def changed(event):
    if event.type.startswith('object:children-changed') and event.source == found:
        changes.append({'change': event.type.minor, 'path': event.any_data.path if event.any_data else None})
pyatspi.Registry.registerEventListener(changed, 'object:children-changed', 'object:state-changed')
print('ready', flush=True)
GLib.timeout_add(int(seconds * 1000), pyatspi.Registry.stop)
pyatspi.Registry.start()
print(json.dumps({'before': before, 'after': paths(), 'changes': changes}))
)PY";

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

    // Over AT-SPI, as a screen reader reads it: the list named after the conversation holds the
    // whole conversation (rows released far above included, and not showing), the message the
    // keyboard went to is focused and carries its sender and time, its text and its text's
    // words; the scroll bar tells where the list is.
    void screenReaderReadsTheList()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        const auto restore = qScopeGuard([] { QLocale::setDefault(QLocale::system()); });
        StoredState state = yukiState();
        const QDateTime today(QDate::currentDate(), QTime(9, 5));
        for (int i = 0; i < 60; ++i) {
            ChatMessage m;
            m.botId = yuki;
            m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
            m.source = i % 2 ? MessageSource::provider : MessageSource::user;
            m.text = u"Message number %1 of the conversation."_qs.arg(i);
            m.createdAt = today.addSecs(60 * i).toMSecsSinceEpoch();
            state.messages.append(m);
        }
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        QApplication::setActiveWindow(rig.view.get());
        QVERIFY(QTest::qWaitForWindowActive(rig.view.get()));
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        ComposerTextView *field = rig.view->composer();
        QTRY_VERIFY(field->hasFocus());
        settle();
        QTest::keyClick(field, Qt::Key_Backtab);
        QTRY_COMPARE(QApplication::focusWidget(), list->viewport());
        QTest::keyClick(list->viewport(), Qt::Key_Up);
        QTest::keyClick(list->viewport(), Qt::Key_Up);
        settle();
        const int focused = 57;
        QCOMPARE(list->currentId(), state.messages.at(focused).id);
        QVERIFY(!list->rowWidget(state.messages.at(0).id)); // released
        // A built row above the screen.
        int above = -1;
        for (int i = focused; i >= 0 && list->rowWidget(state.messages.at(i).id); --i)
            if (!list->isRowShowing(i))
                above = i;
        QVERIFY(above >= 0);

        QProcess python;
        xtools::startAtspiScript(python, readList,
                                 {u"Conversation with Yuki"_qs, QString::number(0), QString::number(above),
                                  QString::number(focused)});
        QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 20000);
        const QByteArray output = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject answer = QJsonDocument::fromJson(output).object();
        QCOMPARE(answer.value(u"count"_qs).toInt(), 60);
        QVERIFY(answer.value(u"states"_qs).toArray().contains(u"focused"_qs));
        const QJsonArray items = answer.value(u"items"_qs).toArray();
        QCOMPARE(items.size(), 3);
        const QList<int> indices = {0, above, focused};
        for (int k = 0; k < 3; ++k) {
            const QJsonObject item = items.at(k).toObject();
            const int i = indices.at(k);
            QCOMPARE(item.value(u"index"_qs).toInt(), i);
            QCOMPARE(item.value(u"role"_qs).toString(), u"list item"_qs);
            QCOMPARE(item.value(u"name"_qs).toString(),
                     (i % 2 ? u"Yuki, "_qs : u"You, "_qs) + today.addSecs(60 * i).toString(u"HH:mm"_qs));
            QCOMPARE(item.value(u"description"_qs).toString(), state.messages.at(i).text);
            const QJsonArray states = item.value(u"states"_qs).toArray();
            QVERIFY2(states.contains(u"showing"_qs) == (i == focused), output.constData());
            QVERIFY2(states.contains(u"focused"_qs) == (i == focused), output.constData());
        }
        const QJsonObject current = items.at(2).toObject();
        QCOMPARE(current.value(u"children"_qs).toInt(), 1);
        QCOMPARE(current.value(u"text"_qs).toString(), state.messages.at(focused).text);
        QCOMPARE(current.value(u"word"_qs).toString(), u"Message"_qs);
        const QJsonArray bar = answer.value(u"bar"_qs).toArray();
        QCOMPARE(bar.size(), 2);
        QCOMPARE(bar.at(0).toInt(), list->verticalScrollBar()->value());
        QCOMPARE(bar.at(1).toInt(), list->verticalScrollBar()->maximum());
    }

    // A row released far from the screen is another object to a screen reader than the one
    // built for it: when the list changes one for the other, a reader watching it is told that
    // its children changed, the old object going and the new one coming. Here the last row is
    // released and the first built, by a jump to the top.
    void replacedRowsAreToldAsChildrenChanges()
    {
        StoredState state = yukiState();
        for (int i = 0; i < 60; ++i) {
            ChatMessage m;
            m.botId = yuki;
            m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
            m.text = u"Message number %1 of the conversation."_qs.arg(i);
            state.messages.append(m);
        }
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        settle();
        const int last = 59;
        QVERIFY(list->rowWidget(state.messages.at(last).id));
        QVERIFY(!list->rowWidget(state.messages.at(0).id));

        QProcess python;
        xtools::startAtspiScript(python, watchChildren,
                                 {u"Conversation with Yuki"_qs, u"4"_qs, QString::number(0), QString::number(last)});
        QTRY_VERIFY_WITH_TIMEOUT(python.canReadLine() || python.state() == QProcess::NotRunning, 20000);
        QCOMPARE(python.readLine().trimmed(), QByteArray("ready"));
        QTest::qWait(500); // the bridge learns that a reader listens
        list->verticalScrollBar()->setValue(0);
        settle();
        QVERIFY(list->rowWidget(state.messages.at(0).id));
        QVERIFY(!list->rowWidget(state.messages.at(last).id));
        QTRY_VERIFY_WITH_TIMEOUT(python.state() == QProcess::NotRunning, 20000);
        const QByteArray output = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        const QJsonObject answer = QJsonDocument::fromJson(output).object();
        const QJsonObject before = answer.value(u"before"_qs).toObject();
        const QJsonObject after = answer.value(u"after"_qs).toObject();
        QStringList removed;
        QStringList added;
        for (const QJsonValue &change : answer.value(u"changes"_qs).toArray()) {
            const QJsonObject c = change.toObject();
            (c.value(u"change"_qs).toString() == u"remove"_qs ? removed : added).append(c.value(u"path"_qs).toString());
        }
        for (const int i : {0, last}) {
            const QString was = before.value(QString::number(i)).toString();
            const QString now = after.value(QString::number(i)).toString();
            QVERIFY2(!was.isEmpty() && was != now, output.constData());
            QVERIFY2(removed.contains(was), output.constData());
            QVERIFY2(added.contains(now), output.constData());
        }
    }
};

VERBLY_TEST_MAIN(MessageListAccessTest)
#include "tst_messagelistaccess.moc"
