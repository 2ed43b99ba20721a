// Every screen as a screen reader finds it over AT-SPI, read by an outside process with pyatspi
// while the program the controller wires runs on a real X display: each control a user reaches
// has a name that says what it is (a combo box through its label), no two controls of a window
// share a name unless they do the same, no description repeats its name, and what a row holds is
// in its description. Opening a language row from the keyboard moves the focus into it without
// renaming the focused row, and closing it is told as the row's expanded state; the chat list
// tells which row is selected in the events the bridge passes on; and a focused control that is
// hidden hands the focus on, not back to the top.
#include "../App/ShellHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/ConversationView.h"
#include "Fixtures.h"
#include "Screens/OnboardingView.h"
#include "Screens/SignInView.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Shell/ChatWindowController.h"
#include "Theme/PlainButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

#include "AccessibilityBus.h"
#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// "dump" prints every showing object of the program as one JSON array; "listen" prints one JSON
// line per event of the kinds a screen reader acts on, after a line {"type": "ready"}.
const char *const probe = R"PY(
import json, sys, time
import gi
gi.require_version('Atspi', '2.0')
import pyatspi

pid, mode = int(sys.argv[1]), sys.argv[2]
STATES = [('focusable', pyatspi.STATE_FOCUSABLE), ('focused', pyatspi.STATE_FOCUSED),
          ('enabled', pyatspi.STATE_ENABLED), ('expandable', pyatspi.STATE_EXPANDABLE),
          ('expanded', pyatspi.STATE_EXPANDED), ('collapsed', pyatspi.STATE_COLLAPSED),
          ('selected', pyatspi.STATE_SELECTED), ('checked', pyatspi.STATE_CHECKED)]

def application():
    for _ in range(200):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                a = desktop.getChildAtIndex(i)
                if a is not None and a.get_process_id() == pid:
                    return a
            except Exception:
                pass
        time.sleep(0.05)
    sys.exit('the program is not on the accessibility bus')

def describe(node):
    d = {'role': node.getRoleName(), 'name': node.name or '', 'description': node.description or ''}
    try:
        s = node.getState()
        d['states'] = [n for n, v in STATES if s.contains(v)]
    except Exception:
        d['states'] = []
    labels = []
    try:
        for r in node.getRelationSet():
            if r.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                labels += [r.getTarget(i).name for i in range(r.getNTargets())]
    except Exception:
        pass
    d['labelledBy'] = labels
    return d

def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)

app = application()
if mode == 'dump':
    out = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        try:
            if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
                continue
        except Exception:
            continue
        for node in walk(window):
            try:
                if node.getState().contains(pyatspi.STATE_SHOWING):
                    d = describe(node)
                    d['window'] = window.name or ''
                    out.append(d)
            except Exception:
                continue
    print(json.dumps(out))
elif mode == 'unrelated':
    # What Orca 43 makes of a dialog's texts (its unrelatedLabels): every showing label or
    # static text with no relation to anything, of three words or more, outside combo boxes,
    # lists, menus, scroll panes, split panes, tables and trees, once per text. Orca speaks
    # them as the dialog's description and puts them in front of every braille line in it.
    skip = {pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_LIST_BOX, pyatspi.ROLE_MENU, pyatspi.ROLE_MENU_BAR,
            pyatspi.ROLE_SCROLL_PANE, pyatspi.ROLE_SPLIT_PANE, pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE,
            pyatspi.ROLE_TREE_TABLE}
    window = next(w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
                  if w is not None and w.name == sys.argv[3])
    found = {}
    def visit(node):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None or child.getRole() in skip or not child.getState().contains(pyatspi.STATE_SHOWING):
                continue
            if child.getRole() in (pyatspi.ROLE_LABEL, pyatspi.ROLE_STATIC) and not child.getRelationSet():
                name = child.name or ''
                if name and name not in (window.name, node.name) and len(name.split()) >= 3 \
                        and name not in window.name:
                    found[name] = True
            visit(child)
    visit(window)
    print(json.dumps(list(found)))
else:
    def heard(event):
        try:
            d = describe(event.source)
        except Exception:
            d = {}
        d['type'] = event.type
        d['detail1'] = event.detail1
        print(json.dumps(d), flush=True)
    pyatspi.Registry.registerEventListener(heard, 'object:state-changed:focused', 'object:state-changed:selected',
                                           'object:state-changed:checked',
                                           'object:state-changed:expanded', 'object:property-change:accessible-name')
    print(json.dumps({'type': 'ready'}), flush=True)
    pyatspi.Registry.start()
)PY";

struct Seen {
    QString role;
    QString name;
    QString description;
    QString window;
    QStringList states;
    QStringList labelledBy;
    QString type; // of an event
    int detail1 = 0;

    bool is(const QString &state) const { return states.contains(state); }
    // What a reader says it is: a combo box is spoken by its label.
    QString spokenName() const { return labelledBy.isEmpty() ? name : labelledBy.join(u' '); }
    QString text() const { return u"%1 \"%2\" (%3)"_s.arg(role, name, description); }

    static Seen from(const QJsonObject &o)
    {
        Seen s{o.value(u"role").toString(), o.value(u"name").toString(), o.value(u"description").toString(),
               o.value(u"window").toString(), {}, {}, o.value(u"type").toString(), o.value(u"detail1").toInt()};
        for (const QJsonValue &v : o.value(u"states").toArray())
            s.states.append(v.toString());
        for (const QJsonValue &v : o.value(u"labelledBy").toArray())
            s.labelledBy.append(v.toString());
        return s;
    }
};

// Fills fields as voice control and input methods do, through AT-SPI's EditableText (a whole
// text set, and text inserted after it), then presses a button once a screen reader would find
// it enabled. Arguments: the button, then field and text pairs; a text that starts with "+" is
// inserted at the end. Prints "pressed" or what went wrong.
const char *const typist = R"PY(
app_name, button_name, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
for name, text in zip(pairs[0::2], pairs[1::2]):
    field = find(app_name, lambda n: n.getRoleName() == 'text' and n.name == name and
                 n.getState().contains(pyatspi.STATE_SHOWING))
    if field is None:
        sys.exit('no field ' + name)
    editable = field.queryEditableText()
    if text.startswith('+'):
        end = field.queryText().characterCount
        ok = editable.insertText(end, text[1:], len(text[1:]))
    else:
        ok = editable.setTextContents(text)
    if not ok:
        sys.exit('the field ' + name + ' refused the text')
button = find(app_name, lambda n: n.getRoleName() == 'push button' and n.name == button_name and
              n.getState().contains(pyatspi.STATE_SHOWING))
if button is None:
    sys.exit('no button ' + button_name)
for _ in range(50):
    if button.getState().contains(pyatspi.STATE_ENABLED):
        break
    time.sleep(0.1)
else:
    sys.exit(button_name + ' stays disabled')
button.queryAction().doAction(0)
print('pressed', flush=True)
)PY";

// Runs the typist and returns what it printed (its error when it failed).
QString typeOverAtspi(const QStringList &arguments)
{
    QProcess python;
    xtools::startAtspiScript(python, typist, arguments);
    if (!QTest::qWaitFor([&] { return python.state() == QProcess::NotRunning; }, 30000)) {
        python.kill();
        python.waitForFinished();
        return u"the AT-SPI typist did not end"_s;
    }
    return QString::fromUtf8(python.exitCode() == 0 ? python.readAllStandardOutput() : python.readAllStandardError())
        .trimmed();
}

QStringList probeArguments(const QString &mode)
{
    return {u"-c"_s, QString::fromUtf8(probe), QString::number(QCoreApplication::applicationPid()), mode};
}

// Every showing object of the program, as a screen reader reads it now. The answers come from
// this process's event loop, which keeps running while the probe waits.
QList<Seen> readOverAtspi()
{
    QProcess python;
    python.start(u"/usr/bin/python3"_s, probeArguments(u"dump"_s));
    if (!QTest::qWaitFor([&] { return python.state() == QProcess::NotRunning; }, 30000)) {
        python.kill();
        python.waitForFinished();
        qWarning("the AT-SPI probe did not end");
        return {};
    }
    if (python.exitCode() != 0)
        qWarning() << python.readAllStandardError();
    QList<Seen> seen;
    for (const QJsonValue &v : QJsonDocument::fromJson(python.readAllStandardOutput()).array())
        seen.append(Seen::from(v.toObject()));
    return seen;
}

// The texts of a window that Orca 43 would speak as its description (the probe's "unrelated").
QStringList unrelatedTexts(const QString &window)
{
    QProcess python;
    python.start(u"/usr/bin/python3"_s, probeArguments(u"unrelated"_s) << window);
    if (!QTest::qWaitFor([&] { return python.state() == QProcess::NotRunning; }, 30000)) {
        python.kill();
        python.waitForFinished();
        return {u"(the AT-SPI probe did not end)"_s};
    }
    if (python.exitCode() != 0)
        return {QString::fromUtf8(python.readAllStandardError())};
    QStringList texts;
    for (const QJsonValue &v : QJsonDocument::fromJson(python.readAllStandardOutput()).array())
        texts.append(v.toString());
    return texts;
}

QList<Seen> inWindow(const QList<Seen> &seen, const QString &window)
{
    QList<Seen> out;
    for (const Seen &s : seen)
        if (s.window == window)
            out.append(s);
    return out;
}

const Seen *find(const QList<Seen> &seen, const QString &role, const QString &name)
{
    for (const Seen &s : seen)
        if (s.role == role && s.name == name)
            return &s;
    return nullptr;
}

// What a screen reader user would trip over in one window: a control reached by Tab with no
// name, two controls of one name that do different things, a description that says the name
// again. `same` lists the names that several controls carry because they do the same.
QStringList problems(const QList<Seen> &window, const QStringList &same = {})
{
    QStringList found;
    QHash<QString, int> names;
    for (const Seen &s : window) {
        // (A line edit reads its placeholder as its description, as Qt's own do; Orca leaves
        // out a description that is the name.)
        if (!s.description.isEmpty() && s.description == s.name && s.role != u"text")
            found.append(u"description repeats the name: "_s + s.text());
        if (!s.is(u"focusable"_s) || !s.is(u"enabled"_s))
            continue;
        if (s.spokenName().trimmed().isEmpty())
            found.append(u"reached by Tab but nameless: "_s + s.text());
        // List items are told apart by their place in the list as well.
        if (s.role != u"list item" && !same.contains(s.spokenName()))
            ++names[s.role + u" \""_s + s.spokenName() + u'"'];
    }
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (it.value() > 1)
            found.append(u"%1 controls share the name %2"_s.arg(it.value()).arg(it.key()));
    return found;
}

#define VERIFY_NO_PROBLEMS(window, ...)                                                                                \
    do {                                                                                                               \
        const QStringList found = problems(window, ##__VA_ARGS__);                                                     \
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));                                                      \
    } while (false)

template <typename Dialog> Dialog *shownDialog()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<Dialog *>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Starts the program and opens its settings: the sheet once it is the active window, or null.
SettingsView *openSettingsSheet(AppController &c)
{
    c.start(false);
    if (!QTest::qWaitForWindowActive(c.windowController()->window()))
        return nullptr;
    c.openSettings();
    SettingsView *sheet = nullptr;
    if (!QTest::qWaitFor([&sheet] { return (sheet = shownDialog<SettingsView>()) != nullptr; }))
        return nullptr;
    return QTest::qWaitForWindowActive(sheet) ? sheet : nullptr;
}

void finish(AppController &c)
{
    c.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 20000);
    QTest::qWait(50);
}

} // namespace

class ScreenReaderNamesTest : public QObject {
    Q_OBJECT
public:
    // Qt's bridge to the accessibility bus starts without a screen reader running.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private:
    QProcess m_listener;
    QList<Seen> m_events;

    // The events heard since `from`.
    QList<Seen> heardSince(qsizetype from) const { return m_events.mid(from); }

private slots:
    void initTestCase()
    {
        Theme::instance()->setChoice(ThemeChoice::light);
        QVERIFY2(xtools::accessibilityBridgeStarted(), "the accessibility bridge did not start");
        connect(&m_listener, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_listener.canReadLine())
                m_events.append(Seen::from(QJsonDocument::fromJson(m_listener.readLine()).object()));
        });
        m_listener.start(u"/usr/bin/python3"_s, probeArguments(u"listen"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!m_events.isEmpty() && m_events.constFirst().type == u"ready", 20000);
        // The bridge passes events on once it has learnt that someone listens: focus moves
        // between two fields until the listener hears one.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *a = new QLineEdit(&window);
        auto *b = new QLineEdit(&window);
        a->setAccessibleName(u"a"_s);
        b->setAccessibleName(u"b"_s);
        layout->addWidget(a);
        layout->addWidget(b);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(QTest::qWaitFor(
            [&] {
                (a->hasFocus() ? b : a)->setFocus();
                QTest::qWait(100);
                return std::any_of(m_events.cbegin(), m_events.cend(), [](const Seen &s) {
                    return s.type == u"object:state-changed:focused" && s.detail1 == 1;
                });
            },
            20000));
    }

    void cleanupTestCase()
    {
        m_listener.kill();
        m_listener.waitForFinished();
    }

    void signInScreenAndReviewerSheet()
    {
        ShellHarness h;
        AppController &c = h.make(false);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *view = window->findChild<SignInView *>();
        QVERIFY(view);
        QList<Seen> seen = readOverAtspi();
        QVERIFY(find(seen, u"push button"_s, u"Continue with Google"_s));
        VERIFY_NO_PROBLEMS(seen);

        view->reviewerButton()->click();
        QTRY_VERIFY(view->reviewSheet() && view->reviewSheet()->isVisible());
        seen = inWindow(readOverAtspi(), view->reviewSheet()->windowTitle());
        QVERIFY(find(seen, u"text"_s, u"Access code from the store console"_s));
        VERIFY_NO_PROBLEMS(seen);
        finish(c);
    }

    // The first focus of onboarding is a named control; the translation picker is read by its
    // question, with what it does as its description.
    void onboarding()
    {
        ShellHarness h;
        h.writeState(StoredState{});
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(window->findChild<OnboardingView *>());
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTRY_VERIFY(QApplication::focusWidget());
        const QList<Seen> seen = readOverAtspi();
        VERIFY_NO_PROBLEMS(seen);
        QStringList focused;
        for (const Seen &s : seen)
            if (s.is(u"focused"_s))
                focused.append(s.text());
        QVERIFY2(focused.size() == 1, qPrintable(focused.join(u'\n')));
        for (const Seen &s : seen) {
            if (s.is(u"focused"_s)) {
                QVERIFY2(!s.spokenName().trimmed().isEmpty(), qPrintable(s.text()));
                QVERIFY2(s.role != u"filler" && s.role != u"panel" && s.role != u"unknown", qPrintable(s.text()));
            }
        }
        const Seen *picker = nullptr;
        for (const Seen &s : seen)
            if (s.role == u"combo box")
                picker = &s;
        QVERIFY(picker);
        QCOMPARE(picker->labelledBy, QStringList{u"Translate words into"_s});
        QCOMPARE(picker->description, u"Words you point at are shown in this language."_s);
        finish(c);
    }

    // The chat list, the header and the composer: the contact button is the contact, read with
    // its language and level; the pencil beside it is "Contact settings". Selecting a chat
    // reaches a screen reader as the row's selected state.
    void mainViewAndSelection()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        c.openConversation(u"c-es"_s);
        QTRY_VERIFY(window->findChild<ConversationHeader *>() &&
                    window->findChild<ConversationHeader *>()->isVisible());
        const QList<Seen> seen = readOverAtspi();
        VERIFY_NO_PROBLEMS(seen);
        const Seen *contactButton = find(seen, u"push button"_s, u"Lucía"_s);
        QVERIFY(contactButton);
        QCOMPARE(contactButton->description, u"Spanish · A2. Contact settings"_s);
        QVERIFY(find(seen, u"push button"_s, u"Contact settings"_s));

        const qsizetype from = m_events.size();
        c.openConversation(u"c-ja"_s);
        auto selected = [&](const QString &start, int detail) {
            const QList<Seen> heard = heardSince(from);
            return std::any_of(heard.cbegin(), heard.cend(), [&](const Seen &s) {
                return s.type == u"object:state-changed:selected" && s.role == u"list item" &&
                       s.name.startsWith(start) && s.detail1 == detail;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(selected(u"Kenji, "_s, 1), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(selected(u"Lucía, "_s, 0), 20000);
        finish(c);
    }

    // Settings: the combo box is read by its label; each contact row holds the line under its
    // name, each language row its level and summary and whether it is open.
    void settingsSheet()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        const QList<Seen> seen = inWindow(readOverAtspi(), sheet->windowTitle());
        VERIFY_NO_PROBLEMS(seen);
        const Seen *lucia = find(seen, u"push button"_s, u"Lucía"_s);
        const Seen *kenji = find(seen, u"push button"_s, u"Kenji"_s);
        QVERIFY(lucia && kenji);
        QCOMPARE(lucia->description, u"Spanish · music"_s);
        QCOMPARE(kenji->description, u"Japanese"_s);
        const Seen *spanish = find(seen, u"push button"_s, u"Spanish"_s);
        const Seen *japanese = find(seen, u"push button"_s, u"Japanese"_s);
        QVERIFY(spanish && japanese);
        QCOMPARE(spanish->description, u"A2 · Short replies"_s);
        QCOMPARE(japanese->description, u"A1 · Short replies · Pronunciation on"_s);
        QVERIFY(spanish->is(u"expandable"_s) && !spanish->is(u"expanded"_s));
        bool picker = false;
        for (const Seen &s : seen)
            picker = picker || (s.role == u"combo box" && s.labelledBy == QStringList{u"Translate words into"_s});
        QVERIFY(picker);

        // The sheet follows every change of the state; the focused "Delete account" is not
        // renamed to its own name each time (Orca would say nothing of it). The switch that the
        // change flips is the sign that the sheet has followed it.
        QAbstractButton *deleteAccount = sheet->account()->deleteButton();
        deleteAccount->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_events.cbegin(), m_events.cend(), [](const Seen &s) {
            return s.type == u"object:state-changed:focused" && s.detail1 == 1 && s.name == u"Delete account";
        }), 20000);
        const qsizetype from = m_events.size();
        // Twice: what the first refresh told has all arrived once the second one's switch is heard.
        const bool notifications = c.repository().state().notificationsEnabled;
        for (const bool on : {!notifications, notifications}) {
            c.repository().setNotificationsEnabled(on);
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const QList<Seen> heard = heardSince(from);
                    return std::any_of(heard.cbegin(), heard.cend(), [on](const Seen &s) {
                        return s.type == u"object:state-changed:checked" && s.name == u"Notifications" &&
                               s.detail1 == int(on);
                    });
                }(),
                20000);
        }
        // (A sheet that lost the account for a moment makes a new button, which is not the focus.)
        for (const Seen &s : heardSince(from))
            QVERIFY2(!(s.type == u"object:property-change:accessible-name" && s.name == u"Delete account" &&
                       s.is(u"focused"_s)),
                     "the focused button was renamed");
        finish(c);
    }

    // Neither sheet gives a screen reader a description made of its texts: every explanatory
    // text belongs to the control it explains (and is that control's description), so that
    // Orca does not speak them all on opening a sheet nor put them before every braille line.
    void sheetsLeaveNoTextUnrelated()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        QStringList texts = unrelatedTexts(sheet->windowTitle());
        QVERIFY2(texts.isEmpty(), qPrintable(u"Settings: "_s + texts.join(u" | "_s)));
        // A language row's texts count too (Japanese's has the pronunciation switch).
        LanguageRow *japanese = sheet->languages()->rows().value(1);
        QVERIFY(japanese);
        japanese->header()->click();
        QTRY_VERIFY(japanese->isOpen());
        texts = unrelatedTexts(sheet->windowTitle());
        QVERIFY2(texts.isEmpty(), qPrintable(u"Settings, Japanese open: "_s + texts.join(u" | "_s)));
        // What a switch's line under its title says is the switch's description.
        const QList<Seen> seen = inWindow(readOverAtspi(), sheet->windowTitle());
        int described = 0;
        for (const Seen &s : seen)
            described += s.role == u"check box" && !s.description.isEmpty() ? 1 : 0;
        QVERIFY2(described > 0, "no switch carries its explanation");

        for (const std::optional<QString> &id : {std::optional<QString>(u"c-es"_s),
                                                 std::optional<QString>(u"c-ja"_s), std::optional<QString>()}) {
            c.model().setSheet(std::nullopt);
            QTRY_VERIFY(!shownDialog<ContactEditorView>() && !shownDialog<SettingsView>());
            c.model().setSheet(AppModel::Sheet::contact(id));
            QPointer<ContactEditorView> editor;
            QTRY_VERIFY((editor = shownDialog<ContactEditorView>()) && editor->botId() == id);
            QVERIFY(QTest::qWaitForWindowActive(editor));
            texts = unrelatedTexts(editor->windowTitle());
            QVERIFY2(texts.isEmpty(), qPrintable(editor->windowTitle() + u": "_s + texts.join(u" | "_s)));
        }
        finish(c);
    }

    // Space on a language row opens it and moves the focus into it: a screen reader hears the
    // first choice there, and the row is not renamed under the focus (which Orca cannot speak).
    void spaceOnALanguageRowMovesTheFocusIntoIt()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        LanguageRow *row = sheet->languages()->rows().value(0);
        QVERIFY(row && row->entry().language == u"Spanish");
        row->header()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(row->header()->hasFocus());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_events.cbegin(), m_events.cend(), [](const Seen &s) {
            return s.type == u"object:state-changed:focused" && s.detail1 == 1 && s.name == u"Spanish";
        }), 20000);

        const qsizetype from = m_events.size();
        xtools::key(u"space"_s);
        QTRY_VERIFY(row->isOpen());
        std::optional<Seen> focus;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const Seen &s : heardSince(from))
                    if (s.type == u"object:state-changed:focused" && s.detail1 == 1)
                        focus = s;
                return focus.has_value();
            }(),
            20000);
        QVERIFY2(focus->name != u"Spanish" && !focus->spokenName().isEmpty(), qPrintable(focus->text()));
        // The level the row holds, as Tab into a group of radio buttons lands on the chosen one.
        QCOMPARE(focus->role, u"radio button"_s);
        QCOMPARE(focus->name, u"A2"_s);
        QVERIFY(focus->is(u"checked"_s));
        QVERIFY(row->details()->isAncestorOf(QApplication::focusWidget()));
        for (const Seen &s : heardSince(from))
            QVERIFY2(!(s.type == u"object:property-change:accessible-name" && s.name == u"Spanish"),
                     "the focused row was renamed");
        const QList<Seen> seen = inWindow(readOverAtspi(), sheet->windowTitle());
        const Seen *spanish = find(seen, u"push button"_s, u"Spanish"_s);
        QVERIFY(spanish && spanish->is(u"expanded"_s));
        VERIFY_NO_PROBLEMS(seen);
        finish(c);
    }

    // Space or Return on an open language row closes it, and a screen reader is told: the row's
    // expanded state changes, and the states the reader keeps for the row (libatspi's copy, which
    // only the changes it is told of update, and which Orca's "where am I" reads) say it is
    // closed right afterwards. Opening is told the same way, with no collapsed state left behind.
    void closingALanguageRowIsTold()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        LanguageRow *row = sheet->languages()->rows().value(0);
        QVERIFY(row && row->entry().language == u"Spanish");
        // The newest event since `from` of a type about the row, or nothing.
        auto heardOnRow = [this](qsizetype from, const QString &type, int detail1) -> std::optional<Seen> {
            std::optional<Seen> found;
            for (const Seen &s : heardSince(from))
                if (s.type == type && s.detail1 == detail1 && s.role == u"push button" && s.name == u"Spanish")
                    found = s;
            return found;
        };
        // The reader reads the closed row when it gets the focus.
        qsizetype from = m_events.size();
        row->header()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(row->header()->hasFocus());
        std::optional<Seen> told;
        QTRY_VERIFY_WITH_TIMEOUT((told = heardOnRow(from, u"object:state-changed:focused"_s, 1)).has_value(), 20000);
        QVERIFY2(told->is(u"focused"_s) && !told->is(u"expanded"_s), qPrintable(told->states.join(u' ')));
        for (const QString &press : {u"space"_s, u"Return"_s}) {
            // Opened: the focus goes into the row; Shift+Tab comes back to the row itself.
            from = m_events.size();
            xtools::key(press);
            QTRY_VERIFY(row->isOpen());
            QTRY_VERIFY2_WITH_TIMEOUT((told = heardOnRow(from, u"object:state-changed:expanded"_s, 1)).has_value(),
                                      qPrintable(press + u": opening was not told"_s), 20000);
            QVERIFY2(told->is(u"expanded"_s) && !told->is(u"collapsed"_s), qPrintable(told->states.join(u' ')));
            QTRY_VERIFY(!row->header()->hasFocus());
            from = m_events.size();
            xtools::key(u"shift+Tab"_s);
            QTRY_VERIFY(row->header()->hasFocus());
            QTRY_VERIFY_WITH_TIMEOUT(heardOnRow(from, u"object:state-changed:focused"_s, 1).has_value(), 20000);

            // Closed with the same key.
            from = m_events.size();
            xtools::key(press);
            QTRY_VERIFY(!row->isOpen());
            QTRY_VERIFY2_WITH_TIMEOUT((told = heardOnRow(from, u"object:state-changed:expanded"_s, 0)).has_value(),
                                      qPrintable(press + u": closing was not told"_s), 20000);
            QVERIFY2(told->is(u"expandable"_s) && !told->is(u"expanded"_s),
                     qPrintable(press + u": the reader holds "_s + told->states.join(u' ')));
            QVERIFY(row->header()->hasFocus());
        }
        finish(c);
    }

    // A focused control in a row that closes under it (a click on the row) hands the focus to
    // what follows the row, as Qt's focus chain does, not to the top of the sheet.
    void hidingTheFocusedControlHandsTheFocusOn()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        const QList<LanguageRow *> rows = sheet->languages()->rows();
        QCOMPARE(rows.size(), 2);
        rows.at(0)->header()->click();
        QTRY_VERIFY(rows.at(0)->isOpen() && rows.at(0)->stopButton()->isVisible());
        rows.at(0)->stopButton()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(rows.at(0)->stopButton()->hasFocus());
        rows.at(0)->header()->click();
        QTRY_VERIFY(!rows.at(0)->isOpen());
        QTRY_COMPARE(QApplication::focusWidget(), rows.at(1)->header());
        finish(c);
    }

    // Text that arrives without key presses, as voice control and input methods bring it through
    // the accessibility interface, counts as typed: the reviewer's "Sign in" comes on for a code
    // set that way and signs in with it, onboarding's "Start chatting" comes on for the languages
    // set so, the settings sheet saves a name set so, and the contact editor's Save stores a
    // contact whose name and language came so.
    void textSetThroughTheAccessibilityInterfaceIsTaken()
    {
        ShellHarness h;
        h.writeState(StoredState{});
        h.service.addReviewCode(u"R-1"_s, ShellHarness::email, u"Ana"_s);
        AppController &c = h.make(false);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(window->findChild<SignInView *>());
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(typeOverAtspi({u"Reviewer access"_s}), u"pressed"_s);
        QCOMPARE(typeOverAtspi({u"Sign in"_s, u"Access code from the store console"_s, u"R-"_s,
                                u"Access code from the store console"_s, u"+1"_s}),
                 u"pressed"_s);
        QTRY_VERIFY_WITH_TIMEOUT(window->findChild<OnboardingView *>(), 10000);
        QCOMPARE(c.repository().session().account().value_or(Account{}).email, ShellHarness::email);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(typeOverAtspi({u"Start chatting"_s, u"Your name"_s, u"Noa"_s, u"Languages to practice"_s,
                                u"Japanese"_s, u"Languages to practice"_s, u"+, Spanish"_s}),
                 u"pressed"_s);
        QTRY_VERIFY(c.repository().state().profile.setupCompleted);
        QStringList languages;
        for (const LanguageSettings &entry : c.repository().state().profile.languages)
            languages.append(entry.language);
        QCOMPARE(languages, (QStringList{u"Japanese"_s, u"Spanish"_s}));
        QCOMPARE(c.repository().state().profile.displayName, u"Noa"_s);

        c.openSettings();
        QPointer<SettingsView> sheet;
        QTRY_VERIFY((sheet = shownDialog<SettingsView>()));
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        QCOMPARE(typeOverAtspi({u"Done"_s, u"Name"_s, u"Noa Bea"_s}), u"pressed"_s);
        QTRY_VERIFY(!sheet || !sheet->isVisible());
        QTRY_COMPARE(c.repository().state().profile.displayName, u"Noa Bea"_s);

        const qsizetype contacts = c.repository().state().bots.size();
        c.model().setSheet(AppModel::Sheet::contact(std::nullopt));
        QPointer<ContactEditorView> editor;
        QTRY_VERIFY((editor = shownDialog<ContactEditorView>()));
        QVERIFY(QTest::qWaitForWindowActive(editor));
        QCOMPARE(typeOverAtspi({u"Save"_s, u"Name"_s, u"Pilar"_s, u"Language"_s, u"French"_s}), u"pressed"_s);
        QTRY_COMPARE(c.repository().state().bots.size(), contacts + 1);
        QCOMPARE(c.repository().state().bots.last().displayName, u"Pilar"_s);
        QCOMPARE(c.repository().state().bots.last().targetLanguage, u"French"_s);
        finish(c);
    }

    // A key pressed while a screen reader's modifier (Insert) is held is the reader's command:
    // when the accessibility bridge hands it on anyway (it waits only 100 ms for the reader),
    // the program drops it. Insert+Return leaves the settings sheet open where Return closes
    // it; Insert+O types nothing into the composer where O types an "o".
    void screenReaderCommandsDoNotReachTheProgram()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        const QPointer<SettingsView> sheet = openSettingsSheet(c);
        QVERIFY2(sheet, "the settings sheet did not open");
        for (int i = 0; i < 3; ++i) {
            xtools::key(u"Insert+Return"_s);
            QTest::qWait(300);
            QVERIFY2(sheet && sheet->isVisible(), "Insert+Return closed the settings sheet");
        }
        xtools::key(u"Return"_s);
        QTRY_VERIFY(!sheet || !sheet->isVisible());

        c.openConversation(u"c-es"_s);
        ConversationView *conversation = nullptr;
        QTRY_VERIFY((conversation = c.windowController()->window()->findChild<ConversationView *>()) &&
                    conversation->isVisible());
        QVERIFY(QTest::qWaitForWindowActive(c.windowController()->window()));
        conversation->composer()->setFocus();
        QTRY_VERIFY(conversation->composer()->hasFocus());
        xtools::key(u"Insert+o"_s);
        xtools::key(u"Insert+i"_s);
        xtools::key(u"h"_s);
        QTRY_COMPARE(conversation->composer()->toPlainText(), u"h"_s);
        QTest::qWait(200);
        QCOMPARE(conversation->composer()->toPlainText(), u"h"_s);
        finish(c);
    }

    // The contact editor: each "Forget" says what it forgets.
    void contactEditor()
    {
        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        c.start(false);
        QVERIFY(QTest::qWaitForWindowActive(c.windowController()->window()));
        c.model().setSheet(AppModel::Sheet::contact(u"c-es"_s));
        QPointer<ContactEditorView> editor;
        QTRY_VERIFY((editor = shownDialog<ContactEditorView>()));
        QVERIFY(QTest::qWaitForWindowActive(editor));
        const QList<Seen> seen = inWindow(readOverAtspi(), editor->windowTitle());
        VERIFY_NO_PROBLEMS(seen);
        QVERIFY(find(seen, u"push button"_s, u"Forget: Likes tea"_s));
        QVERIFY(find(seen, u"push button"_s, u"Forget: Has a cat"_s));
        finish(c);
    }
};

VERBLY_TEST_MAIN(ScreenReaderNamesTest)
#include "tst_screenreadernames.moc"
