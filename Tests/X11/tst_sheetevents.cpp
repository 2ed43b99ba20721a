// What a screen reader hears while a sheet opens, counted by an outside process that listens on
// the accessibility bus for every object, window and focus event of the program, as Orca does.
// The settings sheet and the contact editor (of a contact, and a new one), opened through the
// program the controller wires on a real X display, reach it with a handful of events, not the
// hundreds their widgets raise while they are built, laid out, named and described before the
// window shows (a screen reader chews on those for over a second before it says the dialog, and
// a key meant for it meanwhile reaches the sheet); the window's activation and the focus on a
// control in it still come, and a Tab in the open sheet is heard.
#include "../App/ShellHarness.h"
#include "Fixtures.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsView.h"
#include "Shell/ChatWindowController.h"
#include "Theme/Theme.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QTest>

#include "AccessibilityBus.h"
#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// Prints one JSON line for every event of the program with the given pid (its type, detail1, and
// the source's role and name as read when the event arrives), after a line {"type": "ready"}.
const char *const listener = R"PY(
import json, sys
import gi
gi.require_version('Atspi', '2.0')
import pyatspi

pid = int(sys.argv[1])

def heard(event):
    try:
        if event.source.get_process_id() != pid:
            return
    except Exception:
        return
    d = {'type': event.type, 'detail1': event.detail1}
    try:
        d['role'] = event.source.getRoleName()
        d['name'] = event.source.name or ''
    except Exception:
        d['role'] = d['name'] = ''
    print(json.dumps(d), flush=True)

pyatspi.Registry.registerEventListener(heard, 'object:', 'window:', 'focus:')
print(json.dumps({'type': 'ready'}), flush=True)
pyatspi.Registry.start()
)PY";

struct Heard {
    QString type;
    int detail1 = 0;
    QString role;
    QString name;

    QString text() const { return u"%1(%2) %3 \"%4\""_s.arg(type).arg(detail1).arg(role, name); }
    bool isFocus() const
    {
        return (type == u"object:state-changed:focused" && detail1 == 1) || type.startsWith(u"focus:");
    }
};

QDialog *shownSheet()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if ((qobject_cast<SettingsView *>(w) || qobject_cast<ContactEditorView *>(w)) && w->isVisible())
            return static_cast<QDialog *>(w);
    return nullptr;
}

} // namespace

class SheetEventsTest : public QObject {
    Q_OBJECT
public:
    // Qt's bridge to the accessibility bus starts without a screen reader running.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private:
    QProcess m_listener;
    QList<Heard> m_heard;
    QElapsedTimer m_sinceLast;
    // An object of the test's own whose name marks a point in the program's stream of events: a
    // window that never shows (with a native window, so that no quiet takes it for a part of a
    // sheet being built).
    QLabel m_marker;
    int m_marks = 0;

    // Renames the marker and waits until the listener hears it; the index of that event.
    qsizetype mark()
    {
        const QString name = u"sheetevents-mark-%1"_s.arg(++m_marks);
        const qsizetype from = m_heard.size();
        m_marker.setAccessibleName(name);
        qsizetype found = -1;
        (void)QTest::qWaitFor(
            [&] {
                for (qsizetype i = from; i < m_heard.size() && found < 0; ++i)
                    if (m_heard.at(i).type == u"object:property-change:accessible-name" && m_heard.at(i).name == name)
                        found = i;
                return found >= 0;
            },
            20000);
        return found;
    }

    // Waits until the program has said nothing for `ms`; false when it went on for 20 s.
    bool waitForSilence(int ms = 1000)
    {
        return QTest::qWaitFor([&] { return m_sinceLast.elapsed() >= ms; }, 20000);
    }

private slots:
    void initTestCase()
    {
        Theme::instance()->setChoice(ThemeChoice::light);
        QVERIFY2(xtools::accessibilityBridgeStarted(), "the accessibility bridge did not start");
        m_marker.winId();
        m_sinceLast.start();
        connect(&m_listener, &QProcess::readyReadStandardOutput, this, [this] {
            while (m_listener.canReadLine()) {
                const QJsonObject o = QJsonDocument::fromJson(m_listener.readLine()).object();
                m_heard.append(Heard{o.value(u"type").toString(), o.value(u"detail1").toInt(),
                                     o.value(u"role").toString(), o.value(u"name").toString()});
                m_sinceLast.restart();
            }
        });
        m_listener.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_listener.start(u"/usr/bin/python3"_s,
                         {u"-c"_s, QString::fromUtf8(listener), QString::number(QCoreApplication::applicationPid())});
        QTRY_VERIFY_WITH_TIMEOUT(!m_heard.isEmpty() && m_heard.constFirst().type == u"ready", 20000);
        // The bridge passes events on once it has learnt that someone listens: the marker is
        // renamed until the listener hears it.
        QVERIFY2(QTest::qWaitFor([&] { return mark() >= 0; }, 30000), "the listener hears nothing");
    }

    void cleanupTestCase()
    {
        m_listener.kill();
        m_listener.waitForFinished();
    }

    void openingASheetIsQuiet_data()
    {
        // "settings", a contact's id, or "new".
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("title");
        QTest::newRow("settings") << u"settings"_s << u"Settings"_s;
        QTest::newRow("Lucía's editor") << u"c-es"_s << u"Edit contact"_s;
        QTest::newRow("new contact") << u"new"_s << u"New contact"_s;
    }

    void openingASheetIsQuiet()
    {
        QFETCH(QString, sheet);
        QFETCH(QString, title);

        ShellHarness h;
        h.writeState(luciaAndKenji());
        AppController &c = h.make(true);
        c.start(false);
        QVERIFY(QTest::qWaitForWindowActive(c.windowController()->window()));
        QVERIFY(waitForSilence());

        const qsizetype before = mark();
        QVERIFY(before >= 0);
        if (sheet == u"settings")
            c.openSettings();
        else
            c.model().setSheet(AppModel::Sheet::contact(sheet == u"new" ? std::nullopt : std::optional<QString>(sheet)));
        QPointer<QDialog> dialog;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = shownSheet()), 10000);
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QCOMPARE(dialog->windowTitle(), title);
        QTRY_VERIFY(QApplication::focusWidget() && dialog->isAncestorOf(QApplication::focusWidget()));
        QCOMPARE(xtools::activeWindow(), QString::number(dialog->winId()));
        QVERIFY(waitForSilence());
        const qsizetype after = mark();
        QVERIFY(after > before);

        const QList<Heard> opening = m_heard.mid(before + 1, after - before - 1);
        QStringList lines;
        bool activated = false;
        bool focused = false;
        for (const Heard &e : opening) {
            lines.append(e.text());
            activated |= e.type == u"window:activate" && e.name == title;
            focused |= e.isFocus() && e.name != title;
        }
        QMap<QString, int> byType;
        for (const Heard &e : opening)
            ++byType[e.type];
        QStringList counts;
        for (auto it = byType.cbegin(); it != byType.cend(); ++it)
            counts.append(u"%1 %2"_s.arg(it.value()).arg(it.key()));
        qInfo().noquote() << u"%1 events while the sheet opened: %2"_s.arg(opening.size()).arg(counts.join(u", "_s));
        // What a reader needs to say "<title> dialog" and the focused control comes all the same.
        if (opening.size() > 40 || !activated || !focused || qEnvironmentVariableIsSet("VERBLY_SHEETEVENTS_LIST")) {
            for (const QString &line : std::as_const(lines))
                qInfo().noquote() << line;
        }
        QVERIFY2(opening.size() <= 40, "the sheet's widgets were told one by one as they were built");
        QVERIFY2(activated, "the activation of the sheet's window was not heard");
        QVERIFY2(focused, "the focus on a control of the sheet was not heard");

        // A Tab in the open sheet is heard.
        QWidget *first = QApplication::focusWidget();
        const qsizetype beforeTab = m_heard.size();
        xtools::key(u"Tab"_s);
        QTRY_VERIFY(QApplication::focusWidget() != first && dialog->isAncestorOf(QApplication::focusWidget()));
        QTRY_VERIFY2_WITH_TIMEOUT(
            std::any_of(m_heard.cbegin() + beforeTab, m_heard.cend(), [](const Heard &e) { return e.isFocus(); }),
            "the Tab's focus was not heard", 5000);

        c.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!c.repository().isAccountBusy(), 20000);
        QTest::qWait(50);
    }
};

VERBLY_TEST_MAIN(SheetEventsTest)
#include "tst_sheetevents.moc"
