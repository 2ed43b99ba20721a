// From the settings sheet to the contact editor, over and over, while a screen reader listens:
// Ctrl+, opens Settings, "Add contact" opens the editor in its place, Cancel closes it, Ctrl+,
// opens Settings again and a contact's row opens that contact's editor, closed again. Each way a
// person opens and closes the editor is taken (a click; the keyboard: Return on "Add contact",
// Space on a row, Escape; the accessibility action "Press" from another process), through the
// program the controller wires on a real X display, with an outside process that reads back every
// event's object as a reader does, and with busy processes beside it so that the sheets' comings
// and goings meet the accessibility bus in ever other orders. No event or interface handed to
// Qt's accessibility may name a widget that is gone: Qt reads such a widget in its accessibility
// cache and the program ends by a signal (with the sanitizers too: Qt itself is not instrumented),
// and no interface may stay in that cache for an object that went.
#include "../App/ShellHarness.h"
#include "Fixtures.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsContactsSection.h"
#include "Settings/SettingsView.h"
#include "Shell/ChatWindowController.h"
#include "Theme/Theme.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <climits>
#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <typeinfo>

#include "AccessibilityBus.h"
#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// A screen reader's ear: for every event of the program with the given pid it reads the event's
// object back (role, name, description, states, relations, its place under its parent) as Orca
// does, and prints the event's type.
const char *const reader = R"PY(
import sys
import gi
gi.require_version('Atspi', '2.0')
import pyatspi

pid = int(sys.argv[1])

def heard(event):
    try:
        source = event.source
        if source.get_process_id() != pid:
            return
    except Exception:
        return
    try:
        source.getRoleName(); source.name; source.description; source.getState()
        source.getRelationSet(); source.getIndexInParent(); source.childCount
        parent = source.parent
        if parent is not None:
            parent.name; parent.getRoleName()
    except Exception:
        pass
    print(event.type + ' ' + (source.name or ''), flush=True)

pyatspi.Registry.registerEventListener(heard, 'object:', 'window:', 'focus:')
print('ready', flush=True)
pyatspi.Registry.start()
)PY";

// Runs the action "Press" of a showing object, found by role and name in the showing window of
// the given name, for each line "WINDOW<tab>ROLE<tab>NAME" read; answers "pressed" or what went
// wrong. It finds objects with the end-to-end scripts' own lookups (atspi-act.py, loaded, not run).
const char *const presser = R"PY(
import importlib.util
import sys

spec = importlib.util.spec_from_file_location('atspi_act', sys.argv[2])
act = importlib.util.module_from_spec(spec)
spec.loader.exec_module(act)

pid = int(sys.argv[1])

def press(window, role, name):
    app = act.application(pid)
    if app is None:
        return 'no program'
    for i in range(app.childCount):
        top = app.getChildAtIndex(i)
        if top is None or top.name != window or not act.showing(top):
            continue
        for node in act.walk(top):
            try:
                if node.getRoleName() != role or node.name != name or not act.showing(node):
                    continue
                action = node.queryAction()
                for k in range(action.nActions):
                    if action.getName(k) == 'Press':
                        return 'pressed' if action.doAction(k) else 'refused'
                return 'no Press'
            except Exception:
                continue
    return 'not found'

print('ready', flush=True)
for line in sys.stdin:
    window, role, name = line.rstrip('\n').split('\t')
    print(press(window, role, name), flush=True)
)PY";

// A process that keeps one core busy for at most five minutes; it ends with the test.
const char *const busyLoop = "import time\nend = time.time() + 300\nwhile time.time() < end:\n    pass\n";

// The X server's key repeat off while it lives: a key held down while a window closes would
// otherwise repeat into the window that goes.
class NoKeyRepeat {
public:
    NoKeyRepeat() : m_c(xcb_connect(nullptr, nullptr)) { set(XCB_AUTO_REPEAT_MODE_OFF); }
    ~NoKeyRepeat()
    {
        set(XCB_AUTO_REPEAT_MODE_ON);
        xcb_disconnect(m_c);
    }

private:
    void set(uint32_t mode)
    {
        xcb_change_keyboard_control(m_c, XCB_KB_AUTO_REPEAT_MODE, &mode);
        xcb_flush(m_c);
    }
    xcb_connection_t *m_c;
};

// Counts the keys the X server sent that the program has not been handed yet: while anyone
// listens on the accessibility bus, Qt's bridge takes each key as it comes and hands a copy of it
// to its window once the bus has answered (a copy whose window is gone by then is never freed).
class HeldKeys : public QObject {
public:
    HeldKeys() { qApp->installEventFilter(this); }
    [[nodiscard]] bool handedOver() const { return m_handed >= m_sent; }
    // Starts counting afresh (after a key the bridge never handed over).
    void forget() { m_handed = m_sent; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched->isWindowType() && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
            ++(event->spontaneous() ? m_sent : m_handed);
        return false;
    }

private:
    qint64 m_sent = 0;
    qint64 m_handed = 0;
};

// How a control is reached: the mouse, the keyboard, or a screen reader's action.
enum class Way { click, keyboard, action };

QDialog *shownSheet()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if ((qobject_cast<SettingsView *>(w) || qobject_cast<ContactEditorView *>(w)) && w->isVisible())
            return static_cast<QDialog *>(w);
    return nullptr;
}

// The shown sheet with the given title while it is the active window.
QDialog *activeSheetNow(const QString &title)
{
    QDialog *sheet = shownSheet();
    return sheet && sheet->windowTitle() == title && QApplication::activeWindow() == sheet ? sheet : nullptr;
}

// The same, waited for.
QDialog *activeSheet(const QString &title)
{
    QDialog *found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = activeSheetNow(title)) != nullptr; }, 20000);
    return found;
}

// Whether a widget has found its place in its window: a sheet that shows under load may still be
// laying out its scrolling content. True once its place and size held for a while and its centre
// is not scrolled out of sight.
bool settled(const QWidget *w)
{
    QRect last;
    int steady = 0;
    return QTest::qWaitFor(
        [&] {
            const QRect now(w->mapTo(w->window(), QPoint(0, 0)), w->size());
            steady = now == last ? steady + 1 : 0;
            last = now;
            return steady >= 10 && w->visibleRegion().contains(w->rect().center());
        },
        10000);
}

// The centre of a widget on screen, where the X server has its window now (the window manager
// may still be placing a sheet that Qt already shows).
QPoint centre(const QWidget *w)
{
    const QPoint inWindow = w->mapTo(w->window(), w->rect().center());
    return xtools::clientPosition(w->window()->winId()) + inWindow;
}

// The interfaces Qt's accessibility cache still holds for objects that are gone: the cache learns
// of an object's end from its destroyed() signal, so an interface made for an object after that
// (during its own teardown) would stay, with its id, for a reader to ask about and for the next
// object at the same address to be taken for it.
QStringList interfacesOfGoneObjects()
{
    QStringList found;
    QWidget probe;
    const QAccessible::Id last = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(&probe));
    for (QAccessible::Id id = QAccessible::Id(INT_MAX) + 1; id <= last; ++id) {
        auto *iface = dynamic_cast<QAccessibleObject *>(QAccessible::accessibleInterface(id));
        if (iface && !iface->object())
            found.append(QString::fromLatin1(typeid(*iface).name()));
    }
    return found;
}

} // namespace

Q_DECLARE_METATYPE(Way)

class SettingsToEditorTest : public QObject {
    Q_OBJECT
public:
    // Qt's bridge to the accessibility bus starts without a screen reader running.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private:
    QProcess m_reader;
    qsizetype m_heard = 0;
    QString m_lastHeard;
    // A label of the test's own with a native window (so that it is in no sheet being built),
    // renamed until the reader hears it: the bridge passes events on once it knows of a listener.
    QLabel m_marker;
    QProcess m_presser;
    QList<QByteArray> m_answers;
    std::vector<std::unique_ptr<QProcess>> m_busy;
    std::unique_ptr<NoKeyRepeat> m_noKeyRepeat;
    // Installed after the bridge's own filter (once the reader listens), so it sees each key first.
    std::unique_ptr<HeldKeys> m_heldKeys;

    static void endsWithTheTest(QProcess &process)
    {
        // Ended by the kernel when this process ends, however it ends.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }

    void startPython(QProcess &process, const char *script, const QStringList &more = {})
    {
        endsWithTheTest(process);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(u"/usr/bin/python3"_s,
                      QStringList{u"-c"_s, QString::fromUtf8(script),
                                  QString::number(QCoreApplication::applicationPid())} + more);
    }

    // Presses an object of a window over AT-SPI; what the presser answered.
    QByteArray pressOverAtspi(const QString &window, const QString &name)
    {
        const qsizetype before = m_answers.size();
        m_presser.write((window + u"\tpush button\t"_s + name + u'\n').toUtf8());
        if (!QTest::qWaitFor([&] { return m_answers.size() > before; }, 60000))
            return "no answer";
        return m_answers.at(before);
    }

    // Presses a key whose press closes the window that has the keyboard, and lets it go once
    // `done` holds (the keyboard is in another window then): the accessibility bridge keeps a
    // copy of every key for the window it came to until the bus answers, and Qt never frees a
    // copy whose window is gone by then.
    bool keyClosing(const QString &key, const std::function<bool()> &done)
    {
        xtools::xdotool({u"keydown"_s, key});
        const bool closed = QTest::qWaitFor(done, 20000);
        xtools::xdotool({u"keyup"_s, key});
        keysHandedOver();
        return closed;
    }

    // Presses keys and waits until the bridge has handed them to the program, so that no window
    // goes while a copy of a key for it is still held.
    void key(const QString &keys)
    {
        xtools::key(keys);
        keysHandedOver();
    }

    void keysHandedOver()
    {
        // Keys the bus never answers for are handed over after a short time-out; under load the
        // answer may take longer still.
        (void)QTest::qWaitFor([this] { return m_heldKeys->handedOver(); }, 5000);
        m_heldKeys->forget();
    }

    // Acts on `target` in `window` as a person would: a click, its key (Space on a contact's
    // row, Return on a push button, Escape for Cancel), or the action "Press" over AT-SPI; true
    // once `done` holds.
    bool act(QAbstractButton *target, Way way, const QString &window, const QString &name,
             const std::function<bool()> &done)
    {
        switch (way) {
        case Way::click:
            if (!settled(target))
                return false;
            xtools::clickAt(centre(target));
            break;
        case Way::keyboard:
            if (name == u"Cancel") {
                return keyClosing(u"Escape"_s, done);
            }
            // The focus on it, as Tab would put it there.
            target->setFocus(Qt::TabFocusReason);
            if (!QTest::qWaitFor([&] { return target->hasFocus(); }, 5000))
                return false;
            if (qobject_cast<ContactRow *>(target))
                key(u"space"_s);
            else
                return keyClosing(u"Return"_s, done);
            break;
        case Way::action: {
            const QByteArray answer = pressOverAtspi(window, name);
            if (answer != "pressed") {
                qWarning().noquote() << "Press on" << name << "in" << window << ":" << answer;
                return false;
            }
            break;
        }
        }
        return QTest::qWaitFor(done, 20000);
    }

private slots:
    void initTestCase()
    {
        Theme::instance()->setChoice(ThemeChoice::light);
        QVERIFY2(xtools::accessibilityBridgeStarted(), "the accessibility bridge did not start");

        connect(&m_reader, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_reader.canReadLine()) {
                m_lastHeard = QString::fromUtf8(m_reader.readLine().trimmed());
                ++m_heard;
            }
        });
        startPython(m_reader, reader);
        QTRY_VERIFY_WITH_TIMEOUT(m_lastHeard == u"ready", 20000);
        m_marker.winId();
        int marks = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QString name = u"settingstoeditor-mark-%1"_s.arg(++marks);
                         m_marker.setAccessibleName(name);
                         return QTest::qWaitFor([&] { return m_lastHeard.endsWith(name); }, 1000);
                     },
                     30000),
                 "the reader hears nothing");

        connect(&m_presser, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_presser.canReadLine())
                m_answers.append(m_presser.readLine().trimmed());
        });
        startPython(m_presser, presser, {QStringLiteral(VERBLY_ATSPI_ACT)});
        QTRY_VERIFY_WITH_TIMEOUT(!m_answers.isEmpty() && m_answers.constFirst() == "ready", 20000);

        // Busy processes beside the program: half the cores (one at least, four at most) unless
        // VERBLY_BUSY_LOOPS says how many.
        const int busy = qEnvironmentVariableIsSet("VERBLY_BUSY_LOOPS")
                             ? qEnvironmentVariableIntValue("VERBLY_BUSY_LOOPS")
                             : std::clamp(QThread::idealThreadCount() / 2, 1, 4);
        for (int i = 0; i < busy; ++i) {
            auto process = std::make_unique<QProcess>();
            endsWithTheTest(*process);
            process->start(u"/usr/bin/python3"_s, {u"-c"_s, QString::fromLatin1(busyLoop)});
            m_busy.push_back(std::move(process));
        }
        qInfo("%d busy processes beside the program", busy);
        m_noKeyRepeat = std::make_unique<NoKeyRepeat>();
        m_heldKeys = std::make_unique<HeldKeys>();
    }

    void cleanupTestCase()
    {
        m_noKeyRepeat.reset();
        for (QProcess *p : {&m_reader, &m_presser}) {
            p->kill();
            p->waitForFinished();
        }
        for (const auto &p : m_busy) {
            p->kill();
            p->waitForFinished();
        }
    }

    void theEditorOpensFromSettingsTimeAfterTime_data()
    {
        QTest::addColumn<Way>("way");
        QTest::newRow("click") << Way::click;
        QTest::newRow("keyboard") << Way::keyboard;
        QTest::newRow("accessibility action") << Way::action;
    }

    // Ctrl+, then "Add contact", the new contact's editor closed with Cancel, Ctrl+, again and
    // Lucía's row, her editor closed with Cancel: round after round, each control reached the
    // same way.
    void theEditorOpensFromSettingsTimeAfterTime()
    {
        QFETCH(Way, way);
        const int rounds = qEnvironmentVariableIsSet("VERBLY_SWITCH_ROUNDS")
                               ? qEnvironmentVariableIntValue("VERBLY_SWITCH_ROUNDS")
                               : 4;

        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const qsizetype heardBefore = m_heard;
        QElapsedTimer clock;
        clock.start();
        const auto mainWindowBack = [window] { return !shownSheet() && QApplication::activeWindow() == window; };

        for (int round = 1; round <= rounds; ++round) {
            const auto where = [round](const char *what) {
                return u"round %1: %2"_s.arg(round).arg(QString::fromUtf8(what)).toUtf8();
            };
            for (const bool ofLucia : {false, true}) {
                key(u"ctrl+comma"_s);
                QPointer<QDialog> settings = activeSheet(u"Settings"_s);
                QVERIFY2(settings, where("Ctrl+, showed no settings sheet").constData());
                SettingsContactsSection *contacts = qobject_cast<SettingsView *>(settings.data())->contacts();
                QAbstractButton *opener = ofLucia ? static_cast<QAbstractButton *>(contacts->row(u"c-es"_s))
                                                  : contacts->addButton();
                QVERIFY(opener);
                const QString title = ofLucia ? u"Edit contact"_s : u"New contact"_s;
                QPointer<QDialog> editor;
                QVERIFY2(act(opener, way, u"Settings"_s, ofLucia ? u"Lucía"_s : u"Add contact"_s,
                             [&] { return (editor = activeSheetNow(title)) && settings.isNull(); }),
                         where(ofLucia ? "Lucía's row showed no editor in place of the settings sheet"
                                       : "\"Add contact\" showed no editor in place of the settings sheet")
                             .constData());
                auto *contactEditor = qobject_cast<ContactEditorView *>(editor.data());
                QVERIFY2(act(contactEditor->cancelButton(), way, title, u"Cancel"_s, mainWindowBack),
                         where("Cancel left the editor").constData());
            }
        }
        const qint64 took = clock.elapsed();

        // The reader has read back what it heard (it lags far behind under load) and still runs.
        QVERIFY2(QTest::qWaitFor([&] { return m_heard > heardBefore; }, 30000), "the reader heard nothing");
        QCOMPARE(m_reader.state(), QProcess::Running);
        const QStringList gone = interfacesOfGoneObjects();
        QVERIFY2(gone.isEmpty(), qPrintable(u"interfaces outlive their objects: "_s + gone.join(u", "_s)));
        qInfo("%d rounds in %lld ms; the reader heard %lld events", rounds, took, qint64(m_heard - heardBefore));

        c.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 20000);
        QTest::qWait(50);
    }
};

VERBLY_TEST_MAIN(SettingsToEditorTest)
#include "tst_settingstoeditor.moc"
