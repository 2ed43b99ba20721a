// The sets of choices as a screen reader gets them over AT-SPI, read by an outside process with
// pyatspi while real keys are pressed on the X server: each set is a panel named by its question
// with its radio buttons inside, the arrows move the focus and the check within it, and the
// swatches of the contact editor are named by their colours and chosen by a reader's Toggle.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "StarterBots.h"
#include "Theme/Chip.h"
#include "Theme/LevelChoices.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace xtools;

namespace {

// Reads the panel named argv[2] and its radio buttons; then, for each further pair of arguments
// (a key for xdotool, or "toggle:<name>" for a reader's Toggle action, and the name that must
// then be checked), does it and waits until that button is checked. Answers in one JSON line:
// the panel's role and, after each step, the buttons as [name, checked, focused].
const char *const script = R"PY(
app_name, panel_name, steps = sys.argv[1], sys.argv[2], sys.argv[3:]
panel = find(app_name, lambda n: n.name == panel_name and n.getRoleName() == 'panel')
if panel is None:
    sys.exit('no panel ' + panel_name + ': ' + repr([(n.getRoleName(), n.name) for a in pyatspi.Registry.getDesktop(0)
                                                      if a and a.name == app_name for n in walk(a)]))
def buttons():
    out = []
    for i in range(panel.childCount):
        c = panel.getChildAtIndex(i)
        s = c.getState()
        out.append([c.getRoleName(), c.name, s.contains(pyatspi.STATE_CHECKED), s.contains(pyatspi.STATE_FOCUSED)])
    return out
answer = {'role': panel.getRoleName(), 'states': [buttons()]}
for i in range(0, len(steps), 2):
    step, wanted = steps[i], steps[i + 1]
    if step.startswith('toggle:'):
        target = next(panel.getChildAtIndex(j) for j in range(panel.childCount)
                      if panel.getChildAtIndex(j).name == step[len('toggle:'):])
        action = target.queryAction()
        names = [action.getName(j) for j in range(action.nActions)]
        action.doAction(names.index('Toggle'))
    else:
        subprocess.run(['xdotool', 'key', step], check=True)
    deadline = time.time() + 3
    while time.time() < deadline and not any(b[1] == wanted and b[2] for b in buttons()):
        time.sleep(0.05)
    answer['states'].append(buttons())
print(json.dumps(answer))
)PY";

// Runs the script against this process; its event loop keeps answering meanwhile.
QJsonObject readOverAtspi(const QStringList &arguments)
{
    const QByteArray output = atspiScriptOutput(script, arguments);
    return QJsonDocument::fromJson(output).object();
}

// The buttons of one step as "name checked focused" lines, for comparing.
QStringList shown(const QJsonObject &answer, int step)
{
    QStringList lines;
    for (const QJsonValue &value : answer.value(QStringLiteral("states")).toArray().at(step).toArray()) {
        const QJsonArray b = value.toArray();
        lines.append(QStringLiteral("%1 %2%3%4")
                         .arg(b.at(0).toString(), b.at(1).toString(),
                              b.at(2).toBool() ? QStringLiteral(" checked") : QString(),
                              b.at(3).toBool() ? QStringLiteral(" focused") : QString()));
    }
    return lines;
}

StoredState practising()
{
    StoredState state = onboarded({contact(QStringLiteral("a"))});
    state.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2, ReplyLength::short_, false)};
    return state;
}

// `dialog` is the active X window and `control` has the keyboard.
bool focusIn(QWidget *dialog, QWidget *control)
{
    if (!QTest::qWaitForWindowExposed(dialog))
        return false;
    dialog->activateWindow();
    const QString id = QString::number(dialog->winId());
    if (!QTest::qWaitFor([&] { return activeWindow() == id; }, 5000))
        return false;
    control->setFocus(Qt::TabFocusReason);
    return QTest::qWaitFor([control] { return control->hasFocus(); }, 2000);
}

} // namespace

class ChoicesAtspiTest : public QObject {
    Q_OBJECT
public:
    // Qt offers its widgets over AT-SPI only with this set before the application starts.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private slots:
    void settingsChoicesArePanelsAndTheArrowsChooseWithin()
    {
        RepositoryHarness h(practising());
        AppModel model(*h.repository);
        QWidget window;
        window.setWindowTitle(QStringLiteral("Verbly choices test"));
        window.resize(900, 760);
        window.show();
        model.setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> view = new SettingsView(h.repository.get(), &model, &window);
        view->open();
        SegmentedPicker *appearance = view->you()->appearancePicker();
        QVERIFY(focusIn(view, appearance->segment(0)));

        // Right twice from "Automatic", and once more at "Dark", the last.
        const QJsonObject answer =
            readOverAtspi({QStringLiteral("Appearance"), QStringLiteral("Right"), QStringLiteral("Light"),
                           QStringLiteral("Right"), QStringLiteral("Dark"), QStringLiteral("Right"),
                           QStringLiteral("Dark")});
        QVERIFY(!answer.isEmpty());
        QCOMPARE(answer.value(QStringLiteral("role")).toString(), QStringLiteral("panel"));
        QCOMPARE(shown(answer, 0), (QStringList{QStringLiteral("radio button Automatic checked focused"),
                                                QStringLiteral("radio button Light"),
                                                QStringLiteral("radio button Dark")}));
        QCOMPARE(shown(answer, 1), (QStringList{QStringLiteral("radio button Automatic"),
                                                QStringLiteral("radio button Light checked focused"),
                                                QStringLiteral("radio button Dark")}));
        QCOMPARE(shown(answer, 2), (QStringList{QStringLiteral("radio button Automatic"),
                                                QStringLiteral("radio button Light"),
                                                QStringLiteral("radio button Dark checked focused")}));
        // The focus stayed on "Dark": the age group next to it was not reached.
        QCOMPARE(shown(answer, 3), shown(answer, 2));
        QCOMPARE(h.repository->state().theme, ThemeChoice::dark);
        QCOMPARE(QApplication::focusWidget(), appearance->segment(2));

        // The level of the open language: Left from A2 to A1.
        LanguageRow *spanish = view->languages()->row(languageKey(QStringLiteral("Spanish")));
        QVERIFY(spanish);
        spanish->header()->click();
        QTRY_VERIFY(spanish->levelChoices()->isVisible());
        QVERIFY(focusIn(view, spanish->levelChoices()->chip(CefrLevel::a2)));
        const QJsonObject level =
            readOverAtspi({QStringLiteral("Level"), QStringLiteral("Left"), QStringLiteral("A1")});
        QVERIFY(!level.isEmpty());
        QCOMPARE(shown(level, 1).first(), QStringLiteral("radio button A1 checked focused"));
        QCOMPARE(shown(level, 1).at(1), QStringLiteral("radio button A2"));
        QCOMPARE(h.repository->state().profile.languages.value(0).level, CefrLevel::a1);

        view->accept();
        QTest::qWait(300);
        QVERIFY(QTest::qWaitFor([&h] { return !h.repository->isAccountBusy(); }, 10000));
    }

    void editorSwatchesAreNamedColoursChosenByAReadersToggle()
    {
        RepositoryHarness h(practising());
        AppModel model(*h.repository);
        QWidget window;
        window.setWindowTitle(QStringLiteral("Verbly colour test"));
        window.resize(800, 720);
        window.show();
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        QPointer<ContactEditorView> view = new ContactEditorView(h.repository.get(), &model, QStringLiteral("a"), &window);
        view->open();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        const QString accent = view->bot().accent;
        QCOMPARE(accent, StarterBots::botAccents().first());

        const QJsonObject answer =
            readOverAtspi({QStringLiteral("Color"), QStringLiteral("toggle:Teal"), QStringLiteral("Teal")});
        QVERIFY(!answer.isEmpty());
        const QStringList before = shown(answer, 0);
        QCOMPARE(before.size(), 12);
        QCOMPARE(before.first(), QStringLiteral("radio button Sky blue checked"));
        QCOMPARE(before.at(6), QStringLiteral("radio button Teal"));
        QCOMPARE(shown(answer, 1).at(6), QStringLiteral("radio button Teal checked"));
        QCOMPARE(view->bot().accent, StarterBots::botAccents().at(6));
        view->reject();
    }
};

VERBLY_TEST_MAIN(ChoicesAtspiTest)
#include "tst_choicesatspi.moc"
