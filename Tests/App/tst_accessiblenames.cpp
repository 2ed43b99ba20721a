// What a screen reader finds on every screen the program wires: each control a user can reach,
// and each text a user reads, has a name (or its text) and the role a user expects; the main
// controls carry the names the program gives them.
#include "Conversation/ConversationHeader.h"
#include "Conversation/TextSettingsPanel.h"
#include "Fixtures.h"
#include "ShellHarness.h"
#include "Screens/MainView.h"
#include "Screens/OnboardingView.h"
#include "Screens/RootView.h"
#include "Screens/SignInView.h"
#include "Settings/ConfirmationDialog.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsView.h"
#include "Shell/ChatWindowController.h"
#include "Theme/NoticeView.h"
#include "Theme/IconButton.h"
#include "Theme/PlainButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "UiState/AppModel.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include "AppTestMain.h"

using namespace Fixtures;
using namespace Qt::StringLiterals;

namespace {

// One object a screen reader finds on a screen.
struct Seen {
    // Only the role, the name and the widget's class are kept, so two objects alike in all three
    // compare equal.
    QAccessible::Role role;
    QString name;
    // The widget's class name, or empty when the reader's object is not a widget.
    QString className;
    bool operator==(const Seen &) const = default;
};

// Builds a failure line such as: Button "" (IconButton send in ConversationHeader in MainView).
// The parent chain stops below the window. The object name directly precedes the chain, which
// starts with " in ".
QString describe(QAccessibleInterface *iface)
{
    QWidget *widget = qobject_cast<QWidget *>(iface->object());
    QString parents;
    for (QWidget *p = widget ? widget->parentWidget() : nullptr; p && !p->isWindow(); p = p->parentWidget())
        parents += u" in "_s + QString::fromLatin1(p->metaObject()->className());
    return u"%1 \"%2\" (%3 %4%5)"_s.arg(QString::fromLatin1(qAccessibleRoleString(iface->role())), iface->text(QAccessible::Name),
                                     widget ? QString::fromLatin1(widget->metaObject()->className()) : u"?"_s,
                                     widget ? widget->objectName() : QString(), parents);
}

// Widgets that only draw shapes (backgrounds, lines, frames) and show no text of their own.
bool isDecoration(QWidget *widget)
{
    // Classes are matched along the whole superclass chain, so a class derived from one of these,
    // such as a QScrollBar subclass, counts as a decoration too.
    static const QStringList decorations{
        u"SettingsDivider"_s, u"SettingsCard"_s, u"TranslucentBackground"_s, u"QScrollBar"_s,
    };
    for (const QMetaObject *mo = widget->metaObject(); mo; mo = mo->superClass())
        if (decorations.contains(QString::fromLatin1(mo->className())))
            return true;
    return false;
}

// Walks what a reader finds under a window: every showing object, and the problems, that is the
// objects that a user reaches with Tab or reads, yet a reader could not name.
void walk(QAccessibleInterface *iface, QList<Seen> &seen, QStringList &problems, int depth = 0)
{
    // Stops at depth 80, so a tree that leads back into itself cannot recurse without end.
    if (!iface || depth > 80)
        return;
    const QAccessible::State state = iface->state();
    // An invisible object is neither recorded nor descended into, so nothing under it is checked.
    if (state.invisible)
        return;
    QWidget *widget = qobject_cast<QWidget *>(iface->object());
    const QString name = iface->text(QAccessible::Name);
    // Every object that is not invisible is recorded, including ones that are not widgets, such as
    // list rows. The checks below apply to visible widgets only.
    seen.append(Seen{iface->role(), name, widget ? QString::fromLatin1(widget->metaObject()->className()) : QString()});
    if (widget && widget->isVisible()) {
        // A widget with a focus proxy passes its focus on, so only the proxy needs a name. Scroll
        // bars are left out even when they take Tab focus.
        const bool reachable = (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() &&
                               !widget->focusProxy() && iface->role() != QAccessible::ScrollBar;
        // Trimmed, so a name of only spaces counts as no name.
        if (reachable && name.trimmed().isEmpty())
            problems.append(u"reachable with Tab but unnamed: "_s + describe(iface));
        if (auto *label = qobject_cast<QLabel *>(widget); label && !label->text().isEmpty() && name.isEmpty())
            problems.append(u"shows text but reads nothing: "_s + describe(iface));
        // A widget that paints its own content and tells a reader nothing of it: an unnamed
        // leaf filler that is neither a plain container nor a decoration.
        if (iface->role() == QAccessible::Client && iface->childCount() == 0 && !widget->layout() &&
            widget->width() > 2 && widget->height() > 2 && name.isEmpty() && !isDecoration(widget) &&
            widget->metaObject() != &QWidget::staticMetaObject)
            problems.append(u"painted content a reader cannot see: "_s + describe(iface));
        // Checked whether or not the button is reachable with Tab.
        if (iface->role() == QAccessible::Button && name.trimmed().isEmpty())
            problems.append(u"unnamed button: "_s + describe(iface));
        // A reader says the description after the name: the same words twice.
        // (A line edit reads its placeholder as its description, as Qt's own do.)
        if (!name.isEmpty() && iface->text(QAccessible::Description) == name && iface->role() != QAccessible::EditableText)
            problems.append(u"description repeats the name: "_s + describe(iface));
    }
    // Children are walked whatever the parent's findings, so one walk reports every problem in the
    // window.
    for (int i = 0; i < iface->childCount(); ++i)
        walk(iface->child(i), seen, problems, depth + 1);
}

// Holds only the findings of the most recent checkedTree() call, since each call empties it first.
QStringList messageTextProblems;

// Walks the window, prints the tree when VERBLY_DUMP_ACCESSIBLE is set, and logs every problem.
// The findings for MessageTextView are then moved into messageTextProblems, and the test fails if
// any other problem remains.
QList<Seen> checkedTree(QWidget *window)
{
    QList<Seen> seen;
    QStringList problems;
    walk(QAccessible::queryAccessibleInterface(window), seen, problems);
    if (qEnvironmentVariableIsSet("VERBLY_DUMP_ACCESSIBLE")) {
        for (const Seen &s : seen)
            qInfo().noquote() << qAccessibleRoleString(s.role) << s.name << s.className;
    }
    for (const QString &problem : problems)
        qWarning().noquote() << window->metaObject()->className() << problem;
    // A message's text view tells its text through an interface of its own that this program
    // does not have yet: its findings are kept apart, for the one check expected to fail.
    messageTextProblems.clear();
    // Walks backwards, so takeAt() never shifts an index that has yet to be visited.
    for (qsizetype i = problems.size() - 1; i >= 0; --i)
        if (problems[i].contains(u"(MessageTextView "_s))
            messageTextProblems.append(problems.takeAt(i));
    // QVERIFY2 returns from the function it is written in, and that function must return void.
    // Inside the lambda, a failure is still recorded for the test, but checkedTree() goes on to
    // return what it saw.
    [&] { QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n'))); }();
    return seen;
}

// The name must match exactly, unlike hasStarting().
bool has(const QList<Seen> &seen, QAccessible::Role role, const QString &name)
{
    for (const Seen &s : seen)
        if (s.role == role && s.name == name)
            return true;
    return false;
}

// For names whose end varies, such as a chat row's time.
bool hasStarting(const QList<Seen> &seen, QAccessible::Role role, const QString &start)
{
    for (const Seen &s : seen)
        if (s.role == role && s.name.startsWith(start))
            return true;
    return false;
}

// Five rounds here, two more than in the actions test, to drain the work the whole program queues
// at start-up and on opening screens.
void settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

QWidget *mainWindow(AppController &c)
{
    return c.windowController()->window();
}

// Returns the first visible top-level widget of the given type, or null when none is shown.
template <typename Dialog> Dialog *shown()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<Dialog *>(w); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

struct Expected {
    QAccessible::Role role;
    QString name;
};

// Collects every missing object before failing, so one failure lists them all.
void expect(const QList<Seen> &seen, const QList<Expected> &expected)
{
    QStringList missing;
    for (const Expected &e : expected)
        if (!has(seen, e.role, e.name))
            missing.append(u"%1 \"%2\""_s.arg(QString::fromLatin1(qAccessibleRoleString(e.role)), e.name));
    QVERIFY2(missing.isEmpty(), qPrintable(u"not found: "_s + missing.join(u", "_s)));
}

// One reply from Lucía, sent a minute ago, gives her chat row a preview and a time. Kenji has no
// messages.
StoredState conversationState()
{
    BotProfile bot = contact(u"c-es"_s, u"Lucía"_s, u"Spanish"_s);
    StoredState state = onboarded({bot, contact(u"c-ja"_s, u"Kenji"_s, u"Japanese"_s)},
                                  {message(u"m1"_s, u"c-es"_s, u"Hola, ¿qué tal?"_s, QDateTime::currentMSecsSinceEpoch() - 60000,
                                           MessageRole::assistant)});
    state.profile.languages = {LanguageSettings(u"Spanish"_s), LanguageSettings(u"Japanese"_s)};
    return state;
}

} // namespace

class TestAccessibleNames : public QObject {
    Q_OBJECT

private slots:
    // Accessibility and the light theme are set once for all the test functions.
    void initTestCase()
    {
        QAccessible::setActive(true);
        Theme::instance()->setChoice(ThemeChoice::light);
    }

    void signIn()
    {
        ShellHarness h;
        AppController &c = h.make(false);
        c.start(false);
        settle();
        QWidget *window = mainWindow(c);
        auto *view = window->findChild<SignInView *>();
        QVERIFY(view);
        // Checked first on the sign-in window, then again on the reviewer sheet once it is shown.
        const QList<Seen> seen = checkedTree(window);
        expect(seen, {{QAccessible::Button, u"Continue with Google"_s},
                      {QAccessible::Button, u"Reviewer access"_s},
                      {QAccessible::Graphic, u"Verbly"_s}});
        // Opens the reviewer sheet so its field and buttons can be checked as well.
        view->reviewerButton()->click();
        settle();
        QVERIFY(view->reviewSheet() && view->reviewSheet()->isVisible());
        const QList<Seen> sheet = checkedTree(view->reviewSheet());
        expect(sheet, {{QAccessible::EditableText, u"Access code from the store console"_s},
                       {QAccessible::Button, u"Sign in"_s},
                       {QAccessible::Button, u"Cancel"_s}});
    }

    void onboarding()
    {
        ShellHarness h;
        // An empty stored state leads the program to onboarding, which the QTRY_VERIFY below waits
        // for.
        StoredState state;
        h.writeState(state);
        AppController &c = h.make(true);
        c.start(false);
        settle();
        QWidget *window = mainWindow(c);
        QTRY_VERIFY(window->findChild<OnboardingView *>());
        settle();
        const QList<Seen> seen = checkedTree(window);
        expect(seen, {{QAccessible::EditableText, u"Your name"_s},
                      {QAccessible::EditableText, u"Languages to practice"_s},
                      {QAccessible::EditableText, u"Things you like"_s},
                      {QAccessible::Button, u"Start chatting"_s}});
        // Only the start is fixed, since a language chip's name may carry more than the language.
        QVERIFY(hasStarting(seen, QAccessible::CheckBox, u"Spanish"_s));
    }

    void mainViewWithAConversation()
    {
        ShellHarness h;
        h.writeState(conversationState());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        c.openConversation(u"c-es"_s);
        settle();
        QWidget *window = mainWindow(c);
        const QList<Seen> seen = checkedTree(window);
        // Fails with the MessageTextView findings that checkedTree() set apart.
        QVERIFY2(messageTextProblems.isEmpty(), qPrintable(messageTextProblems.join(u'\n')));
        expect(seen, {{QAccessible::EditableText, u"Search chats"_s},
                      {QAccessible::EditableText, u"Type a message to Lucía"_s},
                      {QAccessible::Button, u"Send (Return)"_s},
                      {QAccessible::Button, u"Settings (Ctrl+,)"_s},
                      {QAccessible::Button, u"New contact (Ctrl+N)"_s},
                      {QAccessible::Button, u"Contact settings"_s},
                      {QAccessible::Button, u"Text size and spacing"_s},
                      {QAccessible::Graphic, u"Lucía"_s},
                      {QAccessible::Graphic, u"Verbly"_s},
                      {QAccessible::StaticText, u"TEXT YOUR WAY TO FLUENT"_s}});
        // A chat row reads the name, the preview and the time (and the unread count, if any).
        QVERIFY(hasStarting(seen, QAccessible::ListItem, u"Lucía, Hola, ¿qué tal?, "_s));
        QVERIFY(hasStarting(seen, QAccessible::ListItem, u"Kenji, "_s));
    }

    // The conversation screen's controls say what they are and keep their names: the readings
    // button is a check box whose state (not its name) follows a press, the text
    // panel and its "Reset" say what they are about, and the stacks that only hold the
    // screens' pages are not presented as layered panes.
    void conversationControlsKeepTheirNamesAndSayWhatTheyDo()
    {
        ShellHarness h;
        h.writeState(conversationState());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        c.openConversation(u"c-ja"_s);
        settle();
        QWidget *window = mainWindow(c);
        const QList<Seen> seen = checkedTree(window);
        // A layered pane must carry a name. A stack that only holds pages and is presented as an
        // unnamed layered pane fails.
        for (const Seen &s : seen)
            QVERIFY2(s.role != QAccessible::LayeredPane || !s.name.isEmpty(),
                     qPrintable(u"an unnamed layered pane: "_s + s.className));

        auto *header = window->findChild<ConversationHeader *>();
        QVERIFY(header && header->readingsButton()->isVisible());
        QAccessibleInterface *readings = QAccessible::queryAccessibleInterface(header->readingsButton());
        auto showsReadings = [&c] { return c.repository().state().profile.settings(u"Japanese"_s).showsRomanization; };
        const bool before = showsReadings();
        QCOMPARE(readings->text(QAccessible::Name), u"Pronunciation above words"_s);
        QCOMPARE(readings->role(), QAccessible::CheckBox);
        QVERIFY(readings->state().checkable);
        QCOMPARE(bool(readings->state().checked), before);
        // Each press switches the readings; the name stays, the state follows.
        for (int press = 1; press <= 2; ++press) {
            // With before false, the first press gives true and the second gives false again: the
            // state follows each press while the name stays the same.
            readings->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            settle();
            // Odd presses give the opposite of the starting value, even presses give it back.
            const bool now = press % 2 ? !before : before;
            QCOMPARE(showsReadings(), now);
            QCOMPARE(readings->text(QAccessible::Name), u"Pronunciation above words"_s);
            QCOMPARE(bool(readings->state().checked), now);
        }

        header->textSettingsButton()->click();
        settle();
        auto *panel = window->findChild<TextSettingsPanel *>();
        QVERIFY(panel && panel->isVisible());
        QAccessibleInterface *panelIface = QAccessible::queryAccessibleInterface(panel);
        QCOMPARE(panelIface->text(QAccessible::Name), u"Text size and spacing"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(panel->resetButton())->text(QAccessible::Name),
                 u"Reset text size and spacing"_s);
        // Its findings are not used here; what matters is that the panel has no problems.
        checkedTree(panel);
        panel->close();
        settle();
    }

    // The notice reads as a notification with its sentence; it never takes the focus. (That a
    // screen reader is told when it shows is checked where a bridge is active, in the window
    // tests.)
    void theNoticeReadsItsSentenceWithoutTakingTheFocus()
    {
        ShellHarness h;
        h.writeState(conversationState());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        auto *view = c.windowController()->rootView()->findChild<MainView *>();
        c.openConversation(u"c-es"_s);
        settle();
        // Taken before the notice is shown, so it can be checked that showing it moved the focus
        // nowhere.
        QWidget *focusBefore = QApplication::focusWidget();
        c.model().show(u"Couldn't send. Try again."_s);
        settle();
        NoticeView *notice = view->notice();
        QVERIFY(notice && notice->isVisible());
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(notice);
        QCOMPARE(iface->role(), QAccessible::Notification);
        QCOMPARE(iface->text(QAccessible::Name), u"Couldn't send. Try again."_s);
        // A reader is told the notice cannot take the focus, and the focused widget is the same
        // one as before.
        QVERIFY(!iface->state().focusable);
        QCOMPARE(QApplication::focusWidget(), focusBefore);
    }

    void settingsSheet()
    {
        ShellHarness h;
        h.writeState(conversationState());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        c.openSettings();
        settle();
        auto *sheet = shown<SettingsView>();
        QVERIFY(sheet);
        // The sheet is its own top-level window, so it is walked directly rather than through the
        // main window.
        const QList<Seen> seen = checkedTree(sheet);
        expect(seen, {{QAccessible::EditableText, u"Name"_s},
                      {QAccessible::EditableText, u"Interests"_s},
                      {QAccessible::EditableText, u"About you"_s},
                      {QAccessible::RadioButton, u"Dark"_s},
                      {QAccessible::RadioButton, u"Light"_s},
                      {QAccessible::CheckBox, u"Grow difficulty slowly"_s},
                      {QAccessible::Button, u"Done"_s}});

        // The sign-out question.
        sheet->account()->findChild<QAbstractButton *>()->click();
        settle();
        auto *alert = shown<ConfirmationDialog>();
        QVERIFY(alert);
        // The confirmation dialog is checked like any other window.
        checkedTree(alert);
    }

    void contactEditor()
    {
        ShellHarness h;
        h.writeState(conversationState());
        AppController &c = h.make(true);
        c.start(false);
        QTRY_VERIFY(c.windowController()->rootView()->findChild<MainView *>());
        // The editor is opened by setting the model's sheet directly. shown() then finds it among
        // the top-level windows.
        c.model().setSheet(AppModel::Sheet::contact(u"c-es"_s));
        settle();
        auto *editor = shown<ContactEditorView>();
        QVERIFY(editor);
        const QList<Seen> seen = checkedTree(editor);
        expect(seen, {{QAccessible::CheckBox, u"Active"_s},
                      {QAccessible::RadioButton, u"A1"_s},
                      {QAccessible::Graphic, u"Lucía"_s},
                      {QAccessible::Button, u"Save"_s},
                      {QAccessible::Button, u"Cancel"_s}});
        // Deleting asks first, so the dialog that asks can be checked.
        editor->deleteButton()->click();
        settle();
        auto *alert = shown<ConfirmationDialog>();
        QVERIFY(alert);
        checkedTree(alert);
    }

    // Choices and suggestions sit in groupings named by the question they answer, on every
    // screen that has them, as the program builds the screens.
    void choicesAreGroupedByTheirQuestion()
    {
        {
            // Scoped, so this harness and its program are gone before the second harness is built.
            ShellHarness h;
            h.writeState(StoredState{});
            AppController &c = h.make(true);
            c.start(false);
            QTRY_VERIFY(mainWindow(c)->findChild<OnboardingView *>());
            settle();
            expect(checkedTree(mainWindow(c)), {{QAccessible::Grouping, u"Languages to practice"_s},
                                                {QAccessible::Grouping, u"Things you like"_s}});
        }
        ShellHarness h2;
        h2.writeState(conversationState());
        AppController &c2 = h2.make(true);
        c2.start(false);
        QTRY_VERIFY(c2.windowController()->rootView()->findChild<MainView *>());
        c2.openSettings();
        settle();
        auto *sheet = shown<SettingsView>();
        QVERIFY(sheet);
        expect(checkedTree(sheet), {{QAccessible::Grouping, u"Interests"_s},
                                    {QAccessible::Grouping, u"Appearance"_s},
                                    {QAccessible::Grouping, u"Age"_s}});
        // Searches every widget of the sheet. If more than one grouping is named Appearance, the
        // last one found is used.
        QAccessibleInterface *appearance = nullptr;
        for (QWidget *w : sheet->findChildren<QWidget *>()) {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
            if (iface && iface->role() == QAccessible::Grouping && iface->text(QAccessible::Name) == u"Appearance"_s)
                appearance = iface;
        }
        QVERIFY(appearance);
        QStringList choices;
        for (int i = 0; i < appearance->childCount(); ++i) {
            QCOMPARE(appearance->child(i)->role(), QAccessible::RadioButton);
            choices.append(appearance->child(i)->text(QAccessible::Name));
        }
        // The order is the order a reader meets the choices in.
        QCOMPARE(choices, (QStringList{u"Automatic"_s, u"Light"_s, u"Dark"_s}));
    }
};

VERBLY_TEST_MAIN(TestAccessibleNames)
#include "tst_accessiblenames.moc"
