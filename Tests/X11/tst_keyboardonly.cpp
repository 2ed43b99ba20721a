// Onboarding and the settings sheet under a real X server, used with the keyboard alone: Tab and
// Shift+Tab visit every control in reading order, Space and Return act on the focused one,
// Escape closes the sheet, and the focused control looks focused in the light and dark themes.
// With a screen reader on, the notice is told to it when it shows, and the focus stays put.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "../App/ShellHarness.h"
#include "Screens/MainView.h"
#include "Screens/OnboardingView.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "Settings/SwitchRow.h"
#include "Shell/ChatWindowController.h"
#include "Theme/Chip.h"
#include "Theme/LabeledField.h"
#include "Theme/NoticeView.h"
#include "Theme/PrimaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>

#include "AppTestMain.h"

using namespace Fixtures;
using namespace xtools;
using namespace Qt::StringLiterals;

namespace {

QWidget *focused()
{
    return QApplication::focusWidget();
}

// Presses Tab (or Shift+Tab) and waits until the focus has moved.
bool tab(bool backwards = false)
{
    QWidget *before = focused();
    key(backwards ? u"shift+Tab"_s : u"Tab"_s);
    return QTest::qWaitFor([&] { return focused() && focused() != before; }, 3000);
}

// Tabs until `wanted` holds the focus; false when the whole chain went by without it.
bool tabTo(const std::function<bool(QWidget *)> &wanted, int limit = 80)
{
    for (int i = 0; i < limit; ++i) {
        if (focused() && wanted(focused()))
            return true;
        if (!tab())
            return false;
    }
    return false;
}

// What a control looks like, framed with its field when it is a field's editor.
QWidget *face(QWidget *control)
{
    for (QWidget *w = control; w; w = w->parentWidget())
        if (auto *field = qobject_cast<LabeledField *>(w))
            return field;
    return control;
}

// One full round of Tab from the current focus: the controls in the order visited.
QList<QPointer<QWidget>> tabRound(int limit = 120)
{
    QList<QPointer<QWidget>> visited{focused()};
    for (int i = 0; i < limit; ++i) {
        if (!tab())
            break;
        if (focused() == visited.first())
            break;
        visited.append(focused());
    }
    return visited;
}

// Where a control stands on its page, as if nothing were scrolled.
QRect placeOnPage(QWidget *control, QWidget *top)
{
    QWidget *shown = face(control);
    for (QWidget *w = shown->parentWidget(); w && w != top; w = w->parentWidget()) {
        if (auto *area = qobject_cast<QScrollArea *>(w); area && area->widget() && area->widget()->isAncestorOf(shown))
            return {shown->mapTo(area->widget(), QPoint()) + area->mapTo(top, QPoint()), shown->size()};
    }
    return {shown->mapTo(top, QPoint()), shown->size()};
}

// Reading order: each control starts below the one before, or on the same line further right.
QString readingOrderProblem(const QList<QPointer<QWidget>> &visited, QWidget *top)
{
    for (qsizetype i = 1; i < visited.size(); ++i) {
        if (!visited[i - 1] || !visited[i])
            continue;
        const QRect a = placeOnPage(visited[i - 1], top);
        const QRect b = placeOnPage(visited[i], top);
        const bool sameLine = qAbs(a.center().y() - b.center().y()) < qMin(a.height(), b.height()) / 2 + 1;
        const bool inOrder = sameLine ? b.left() >= a.left() : b.top() >= a.top();
        if (!inOrder) {
            for (const QPointer<QWidget> &w : visited)
                if (w)
                    qInfo() << w->metaObject()->className() << w->accessibleName() << placeOnPage(w, top);
        }
        if (!inOrder)
            return u"%1 at %2,%3 comes after %4 at %5,%6"_s.arg(QString::fromLatin1(visited[i]->metaObject()->className()))
                .arg(b.left())
                .arg(b.top())
                .arg(QString::fromLatin1(visited[i - 1]->metaObject()->className()))
                .arg(a.left())
                .arg(a.top());
    }
    return {};
}

// Every control of the round looks different while it has the keyboard focus.
QStringList unseenFocus(const QList<QPointer<QWidget>> &visited, QWidget *elsewhere)
{
    QList<QImage> withFocus;
    for (const QPointer<QWidget> &control : visited) {
        control->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        withFocus.append(face(control)->grab().toImage());
    }
    elsewhere->setFocus(Qt::TabFocusReason);
    QTest::qWait(20);
    QStringList unseen;
    for (qsizetype i = 0; i < visited.size(); ++i) {
        if (!visited[i] || visited[i] == elsewhere)
            continue;
        if (face(visited[i])->grab().toImage() == withFocus[i])
            unseen.append(QString::fromLatin1(visited[i]->metaObject()->className()) + u" "_s +
                          visited[i]->accessibleName());
    }
    return unseen;
}

// Switches screen reading on or off for the session, as a screen reader does.
void setScreenReader(bool on)
{
    run(u"dbus-send"_s, {u"--session"_s, u"--print-reply"_s, u"--dest=org.a11y.Bus"_s, u"/org/a11y/bus"_s,
                         u"org.freedesktop.DBus.Properties.Set"_s, u"string:org.a11y.Status"_s,
                         u"string:ScreenReaderEnabled"_s, on ? u"variant:boolean:true"_s : u"variant:boolean:false"_s});
}

QList<std::pair<QAccessible::Event, QObject *>> toldEvents;

bool waitActive(QWidget *window)
{
    window->activateWindow();
    const QString id = QString::number(window->winId());
    return QTest::qWaitFor([&] { return activeWindow() == id; }, 5000);
}

StoredState practising()
{
    StoredState state = onboarded({contact(u"a"_s, u"Lucía"_s, u"Spanish"_s)});
    state.profile.displayName = u"Ana"_s;
    state.profile.progressiveDifficulty = true;
    state.profile.languages = {LanguageSettings(u"Spanish"_s, CefrLevel::a2, ReplyLength::short_, false)};
    return state;
}

// The settings sheet over a main window, as the main view hosts it.
struct Sheet {
    Sheet() : h(practising()), model(*h.repository)
    {
        window.setWindowTitle(u"Verbly keyboard test"_s);
        window.resize(900, 760);
        window.show();
        model.setSheet(AppModel::Sheet::settings());
        view = new SettingsView(h.repository.get(), &model, &window);
        QObject::connect(view, &QDialog::finished, &model, [this] { model.setSheet(std::nullopt); });
        view->open();
    }
    ~Sheet()
    {
        QTest::qWait(300);
        if (!QTest::qWaitFor([this] { return !h.repository->isAccountBusy(); }, 10000))
            qWarning("the account work did not end");
        QTest::qWait(50);
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    QPointer<SettingsView> view;
};

} // namespace

class KeyboardOnlyTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { Theme::instance()->setChoice(ThemeChoice::light); }

    void onboardingWithTheKeyboardAlone()
    {
        ShellHarness h;
        h.writeState(StoredState{});
        AppController &c = h.make(true);
        c.start(false);
        QWidget *window = c.windowController()->window();
        QTRY_VERIFY(window->findChild<OnboardingView *>());
        auto *view = window->findChild<OnboardingView *>();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(waitActive(window));

        // The first Tab stop is the name field; from there, a whole round in reading order.
        QVERIFY(tabTo([&](QWidget *w) { return w == view->nameField()->lineEdit(); }));
        const QList<QPointer<QWidget>> round = tabRound();
        QVERIFY2(round.size() > 10, qPrintable(QString::number(round.size())));
        const QString problem = readingOrderProblem(round, window);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Shift+Tab goes back the same way.
        QVERIFY(tabTo([&](QWidget *w) { return w == view->languagesField()->lineEdit(); }));
        QVERIFY(tab(true));
        QCOMPARE(focused(), view->nameField()->lineEdit());

        type(u"Ana"_s);
        QTRY_COMPARE(view->nameField()->text(), u"Ana"_s);
        // A language from the suggestions, with Space.
        Chip *spanish = view->languageTags()->chip(u"Spanish"_s);
        QVERIFY(spanish);
        QVERIFY(tabTo([&](QWidget *w) { return w == spanish; }));
        key(u"space"_s);
        QTRY_COMPARE(view->languagesField()->text(), u"Spanish"_s);
        QVERIFY(spanish->isSelected());
        // And one typed.
        QVERIFY(tabTo([&](QWidget *w) { return w == view->languagesField()->lineEdit(); }));
        key(u"End"_s);
        type(u", Japanese"_s);
        QTRY_COMPARE(view->languagesField()->text(), u"Spanish, Japanese"_s);
        // Return on the focused button starts.
        QVERIFY(tabTo([&](QWidget *w) { return w == view->startButton(); }));
        QTest::qWait(300); // the scroll to the focused control, on screen
        screenshot(u"keyboard-onboarding.png"_s);
        key(u"Return"_s);
        QTRY_VERIFY(c.repository().state().profile.setupCompleted);
        QCOMPARE(c.repository().state().profile.displayName, u"Ana"_s);
        QCOMPARE(c.repository().state().bots.size(), 2);
    }

    void theNoticeIsToldToAScreenReader()
    {
        setScreenReader(true);
        QTRY_VERIFY(QAccessible::isActive());
        ShellHarness h;
        h.writeState(practising());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        auto *view = c.windowController()->rootView()->findChild<MainView *>();
        QWidget *window = c.windowController()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(waitActive(window));
        QTRY_VERIFY(focused());
        QWidget *focusBefore = focused();
        toldEvents.clear();
        QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            toldEvents.append({event->type(), event->object()});
        });
        c.model().show(u"Couldn't send. Try again."_s);
        NoticeView *notice = view->notice();
        const auto told = [&](QAccessible::Event type) {
            return std::any_of(toldEvents.cbegin(), toldEvents.cend(),
                               [&](const auto &e) { return e.first == type && e.second == notice; });
        };
        const bool shown = QTest::qWaitFor([&] { return told(QAccessible::ObjectShow); }, 3000);
        const bool named = told(QAccessible::NameChanged);
        QAccessible::installUpdateHandler(nullptr);
        setScreenReader(false);
        QVERIFY(shown);
        QVERIFY(named);
        QCOMPARE(focused(), focusBefore);
    }

    void settingsWithTheKeyboardAlone()
    {
        Sheet s;
        QVERIFY(QTest::qWaitForWindowExposed(s.view));
        QVERIFY(waitActive(s.view));
        QVERIFY(tabTo([&](QWidget *w) { return w == s.view->doneButton(); }));
        const QList<QPointer<QWidget>> round = tabRound();
        QVERIFY2(round.size() > 10, qPrintable(QString::number(round.size())));
        const QString problem = readingOrderProblem(round, s.view);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The focus shows on every control, in the light theme and the dark one.
        for (ThemeChoice theme : {ThemeChoice::light, ThemeChoice::dark}) {
            Theme::instance()->setChoice(theme);
            const QStringList unseen = unseenFocus(round, s.view->doneButton());
            QVERIFY2(unseen.isEmpty(), qPrintable(u"focus not shown on: "_s + unseen.join(u", "_s)));
        }
        Theme::instance()->setChoice(ThemeChoice::light);
        s.view->doneButton()->setFocus(Qt::TabFocusReason);

        // Dark, with Space on its segment.
        SettingsYouSection *you = s.view->you();
        QVERIFY(tabTo([&](QWidget *w) { return w == you->appearancePicker()->segment(2); }));
        key(u"space"_s);
        QTRY_COMPARE(s.h.repository->state().theme, ThemeChoice::dark);
        QVERIFY(Theme::instance()->palette().dark);
        // "Grow difficulty slowly" off, with Space on its switch.
        QVERIFY(tabTo([&](QWidget *w) { return w == you->difficultyRow()->switchButton(); }));
        QTest::qWait(300);
        screenshot(u"keyboard-settings-dark.png"_s);
        key(u"space"_s);
        QTRY_VERIFY(!s.h.repository->state().profile.progressiveDifficulty);
        QVERIFY(!you->difficultyRow()->isOn());
        // A typed name, kept when Escape closes the sheet.
        QVERIFY(tabTo([&](QWidget *w) { return w == you->nameField()->lineEdit(); }));
        key(u"ctrl+a"_s);
        type(u"Bea"_s);
        QTRY_COMPARE(you->name(), u"Bea"_s);
        key(u"Escape"_s);
        QTRY_VERIFY(s.view.isNull() || !s.view->isVisible());
        QVERIFY(!s.model.sheet());
        QCOMPARE(s.h.repository->state().profile.displayName, u"Bea"_s);
    }
};

VERBLY_TEST_MAIN(KeyboardOnlyTest)
#include "tst_keyboardonly.moc"
