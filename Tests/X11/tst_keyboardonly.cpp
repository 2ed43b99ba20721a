// Onboarding and the settings sheet used with the keyboard alone, under a real X server, through
// the screens the program builds itself: Tab and Shift+Tab walk the controls in reading order,
// Space acts on the focused control, Return is the screen's default action, Escape closes the
// sheet, typed and chosen values reach the stored state as clicks would, and the focused control
// looks focused in the light and the dark palette.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Screens/ChatList.h"
#include "Screens/MainView.h"
#include "Screens/OnboardingView.h"
#include "Screens/RootView.h"
#include "Screens/SignInView.h"
#include "Settings/SettingsAccountSection.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "Settings/SettingsYouSection.h"
#include "Settings/SwitchRow.h"
#include "StarterBots.h"
#include "StateStore.h"
#include "Theme/Chip.h"
#include "Theme/IconButton.h"
#include "Theme/LabeledField.h"
#include "Theme/LevelChoices.h"
#include "Theme/PlainButton.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ToggleTags.h"
#include "UiState/AppModel.h"
#include "XTools.h"

#include <QAbstractItemView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace xtools;

namespace {

QString describe(const QWidget *w)
{
    if (!w)
        return QStringLiteral("(none)");
    QString name = w->accessibleName();
    if (name.isEmpty())
        name = w->objectName();
    if (name.isEmpty() && w->parentWidget())
        name = w->parentWidget()->objectName();
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), name);
}

// Where a control lies on its page: inside a scrolling page, as if the page were not scrolled.
QRect pageRect(const QWidget *w)
{
    const QWidget *top = w->window();
    for (const QWidget *p = w->parentWidget(); p && p != top; p = p->parentWidget()) {
        if (const auto *area = qobject_cast<const QScrollArea *>(p); area && area->widget()) {
            const QPoint origin = w->mapTo(area->widget(), QPoint(0, 0)) + area->viewport()->mapTo(top, QPoint(0, 0));
            return {origin, w->size()};
        }
    }
    return {w->mapTo(top, QPoint(0, 0)), w->size()};
}

// b comes after a when read top to bottom, left to right: below it, or beside it to the right on
// the same line.
bool readsAfter(const QRect &a, const QRect &b)
{
    const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
    if (sameLine)
        return b.left() >= a.right() - 1 || (b.left() >= a.left() && b.top() > a.top());
    return b.top() >= a.center().y();
}

QWidget *focused()
{
    return QApplication::focusWidget();
}

// Presses a key on the X server and waits until the focus has moved away from `from`.
bool moveFocus(const QString &keys, QWidget *from)
{
    key(keys);
    return QTest::qWaitFor([from] { return focused() && focused() != from; }, 3000);
}

// Tabs forward until `target` has the focus; false when it never does within `limit` steps.
bool tabTo(const std::function<bool(QWidget *)> &target, int limit = 120)
{
    for (int i = 0; i < limit; ++i) {
        if (focused() && target(focused()))
            return true;
        if (!moveFocus(QStringLiteral("Tab"), focused()))
            return false;
    }
    return focused() && target(focused());
}

bool tabTo(QWidget *widget, int limit = 120)
{
    return tabTo([widget](QWidget *w) { return w == widget; }, limit);
}

// The controls Tab visits, starting from the focused one, once round.
QList<QWidget *> focusChain(const QString &keys = QStringLiteral("Tab"))
{
    QList<QWidget *> chain;
    QWidget *start = focused();
    chain.append(start);
    for (int i = 0; i < 200; ++i) {
        if (!moveFocus(keys, focused()))
            break;
        if (focused() == start)
            return chain;
        chain.append(focused());
    }
    chain.append(nullptr); // never came back round
    return chain;
}

// How many pixels differ between two pictures of the same control.
int differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            if (qAbs(p.red() - q.red()) + qAbs(p.green() - q.green()) + qAbs(p.blue() - q.blue()) > 60)
                ++count;
        }
    }
    return count;
}

// What shows a control's focus: a field's frame, else the control itself.
QWidget *focusShown(QWidget *w)
{
    for (QWidget *p = w; p; p = p->parentWidget()) {
        if (auto *field = qobject_cast<LabeledField *>(p))
            return field->frame();
    }
    if (auto *combo = qobject_cast<QComboBox *>(w))
        return combo;
    return w;
}

// The control and a few pixels around it (a ring may lie just outside), as the screen shows it.
QImage picture(QWidget *w)
{
    QWidget *shown = focusShown(w);
    QTest::qWait(60); // the repaint after the focus change reaches the screen
    const QRect area = QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size()).adjusted(-6, -6, 6, 6);
    return screenArea(area);
}

// Walks the chain with Tab and compares each control's picture with and without the focus. The
// text cursor alone (a line a pixel wide) is not a focus indication: a control must change along
// a good part of its outline.
QStringList controlsWithoutVisibleFocus(const QList<QWidget *> &chain, const QString &shotPrefix)
{
    QStringList missing;
    QHash<QWidget *, QImage> withFocus;
    for (QWidget *w : chain) {
        if (!w)
            continue;
        if (focused() != w && !tabTo(w)) {
            missing.append(describe(w) + QStringLiteral(" (not reached)"));
            continue;
        }
        QTest::qWait(30);
        withFocus.insert(w, picture(w));
    }
    // Away from every control of the chain, then each one without the focus.
    QWidget *last = chain.isEmpty() ? nullptr : chain.constLast();
    if (last)
        moveFocus(QStringLiteral("Tab"), last);
    int shots = 0;
    for (QWidget *w : chain) {
        if (!w || !withFocus.contains(w))
            continue;
        if (focused() == w) {
            moveFocus(QStringLiteral("Tab"), w);
            QTest::qWait(30);
        }
        const QImage without = picture(w);
        const QImage with = withFocus.value(w);
        const QSize size = focusShown(w)->size();
        const int outline = size.width() + size.height();
        const int changed = differingPixels(with, without);
        if (changed < outline / 2)
            missing.append(QStringLiteral("%1 (%2 pixels change)").arg(describe(w)).arg(changed));
        if (shots < 40) {
            QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
            with.save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/%1-%2-focus.png").arg(shotPrefix).arg(shots, 2, 10,
                                                                                                     QLatin1Char('0')));
            ++shots;
        }
    }
    return missing;
}

// Pairs of neighbours in the chain that are out of reading order.
QStringList outOfReadingOrder(const QList<QWidget *> &chain)
{
    QStringList wrong;
    for (int i = 1; i < chain.size(); ++i) {
        if (!chain.at(i - 1) || !chain.at(i))
            continue;
        const QRect a = pageRect(chain.at(i - 1));
        const QRect b = pageRect(chain.at(i));
        if (!readsAfter(a, b))
            wrong.append(QStringLiteral("%1 at (%2,%3) before %4 at (%5,%6)")
                             .arg(describe(chain.at(i - 1)))
                             .arg(a.x())
                             .arg(a.y())
                             .arg(describe(chain.at(i)))
                             .arg(b.x())
                             .arg(b.y()));
    }
    return wrong;
}

// The main window's content as the program builds it: the root view with its own screens.
struct MainWindow {
    explicit MainWindow(const StoredState &state, bool signedIn = true) : h(state, signedIn), model(*h.repository)
    {
        window.setWindowTitle(QStringLiteral("Verbly keyboard test"));
        window.resize(1000, 800);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        root = new RootView(*h.repository, model, {}, &window);
        layout->addWidget(root);
        window.show();
        window.move(0, 0);
    }

    ~MainWindow()
    {
        Theme::instance()->setChoice(ThemeChoice::system);
        QTest::qWait(300);
        if (!QTest::qWaitFor([this] { return !h.repository->isAccountBusy(); }, 10000))
            qWarning("the account work did not end");
        QTest::qWait(50);
    }

    // `w` is the active X window and has the keyboard.
    static bool active(QWidget *w)
    {
        if (!QTest::qWaitForWindowExposed(w))
            return false;
        w->activateWindow();
        const QString id = QString::number(w->winId());
        return QTest::qWaitFor([&] { return activeWindow() == id; }, 5000) &&
               QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, 5000);
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    RootView *root = nullptr;
};

StoredState practising()
{
    StoredState state = onboarded({contact(QStringLiteral("a"))});
    state.profile.displayName = QStringLiteral("Ana");
    state.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2, ReplyLength::short_, false)};
    return state;
}

// Reads the chat list over AT-SPI as a screen reader does, from outside: after each step (a
// "key:" with xdotool key names, or a "type:" with text) the list's items, as the first part of
// their names, and the one that has the focus. Answers in one JSON line.
const char *const chatListScript = R"PY(
app_name, steps = sys.argv[1], sys.argv[2:]
chats = find(app_name, lambda n: n.getRoleName() == 'list' and n.name == 'Chats')
if chats is None:
    sys.exit('no list Chats')
def seen():
    items, focused = [], ''
    for i in range(chats.childCount):
        c = chats.getChildAtIndex(i)
        name = (c.name or '').split(', ')[0]
        items.append(name)
        if c.getState().contains(pyatspi.STATE_FOCUSED):
            focused = name
    return {'items': items, 'focused': focused}
answer = [seen()]
for step in steps:
    kind, _, what = step.partition(':')
    before = seen()
    if kind == 'key':
        subprocess.run(['xdotool', 'key', '--clearmodifiers'] + what.split(' '), check=True)
    else:
        subprocess.run(['xdotool', 'type', '--delay', '40', what], check=True)
    deadline = time.time() + 1.5
    while time.time() < deadline and seen() == before:
        time.sleep(0.05)
    time.sleep(0.2)
    answer.append(seen())
print(json.dumps(answer))
)PY";

// The chat list's reading after each step, as "item item ... | focused" lines.
QStringList readChatList(const QStringList &steps)
{
    const QByteArray output = atspiScriptOutput(chatListScript, steps);
    QStringList lines;
    for (const QJsonValue &value : QJsonDocument::fromJson(output).array()) {
        const QJsonObject step = value.toObject();
        QStringList items;
        for (const QJsonValue &item : step.value(QStringLiteral("items")).toArray())
            items.append(item.toString());
        lines.append(items.join(QLatin1Char(' ')) + QStringLiteral(" | ") + step.value(QStringLiteral("focused")).toString());
    }
    return lines;
}

SettingsView *openSheet()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *sheet = qobject_cast<SettingsView *>(w); sheet && sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

} // namespace

class KeyboardOnlyTest : public QObject {
    Q_OBJECT
public:
    // Qt offers its widgets over AT-SPI only with this set before the application starts.
    static void initMain() { qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); }

private slots:
    void init()
    {
        // The pointer stays out of the way: no control is hovered.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("1900"), QStringLiteral("1060")});
    }

    void signInWithAnAccessCodeByKeyboard()
    {
        MainWindow m(onboarded(), false);
        QCOMPARE(m.root->kind(), RootView::Kind::signIn);
        auto *signIn = qobject_cast<SignInView *>(m.root->screen());
        QVERIFY(signIn);
        m.h.service.addReviewCode(QStringLiteral("CODE-7"), QStringLiteral("rev@example.com"));
        QVERIFY(MainWindow::active(&m.window));

        QVERIFY(tabTo(signIn->googleButton(), 4));
        const QList<QWidget *> chain = focusChain();
        QCOMPARE(chain, (QList<QWidget *>{signIn->googleButton(), signIn->reviewerButton()}));
        for (const ThemeChoice choice : {ThemeChoice::light, ThemeChoice::dark}) {
            Theme::instance()->setChoice(choice);
            QTest::qWait(50);
            const QString prefix =
                QStringLiteral("keyboard-signin-") + QLatin1String(choice == ThemeChoice::dark ? "dark" : "light");
            const QStringList missing = controlsWithoutVisibleFocus(chain, prefix);
            QVERIFY2(missing.isEmpty(), qPrintable(prefix + QStringLiteral(": ") + missing.join(QStringLiteral(", "))));
        }
        Theme::instance()->setChoice(ThemeChoice::system);

        // Space on "Reviewer access" opens the sheet with the focus in its field; Escape closes it
        // and keeps what was typed.
        QVERIFY(tabTo(signIn->reviewerButton(), 4));
        key(QStringLiteral("space"));
        QTRY_VERIFY(signIn->reviewSheet() && signIn->reviewSheet()->isVisible());
        QVERIFY(MainWindow::active(signIn->reviewSheet()));
        QTRY_COMPARE(focused(), static_cast<QWidget *>(signIn->reviewCodeField()));
        type(QStringLiteral("CODE-7"));
        QTRY_COMPARE(signIn->reviewCodeField()->text(), QStringLiteral("CODE-7"));
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(!signIn->reviewSheet() || !signIn->reviewSheet()->isVisible());
        QCOMPARE(signIn->reviewCode(), QStringLiteral("CODE-7"));
        QVERIFY(!m.h.repository->account());

        // Again, and Return signs in with the code.
        QVERIFY(MainWindow::active(&m.window));
        QVERIFY(tabTo(signIn->reviewerButton(), 4));
        key(QStringLiteral("space"));
        QTRY_VERIFY(signIn->reviewSheet() && signIn->reviewSheet()->isVisible());
        QVERIFY(MainWindow::active(signIn->reviewSheet()));
        QTRY_COMPARE(signIn->reviewCodeField()->text(), QStringLiteral("CODE-7"));
        key(QStringLiteral("Return"));
        QTRY_VERIFY_WITH_TIMEOUT(m.h.repository->account().has_value(), 10000);
        QCOMPARE(m.h.repository->account()->email, QStringLiteral("rev@example.com"));
    }

    void onboardingIsCompletedWithTheKeyboard()
    {
        MainWindow m(StoredState{});
        QCOMPARE(m.root->kind(), RootView::Kind::onboarding);
        auto *onboarding = qobject_cast<OnboardingView *>(m.root->screen());
        QVERIFY(onboarding);
        QVERIFY(MainWindow::active(&m.window));

        // The screen comes with the keyboard in the first field; typing fills it.
        QTRY_COMPARE(focused(), onboarding->nameField()->lineEdit());
        type(QStringLiteral("Ana"));
        QTRY_COMPARE(onboarding->nameField()->text(), QStringLiteral("Ana"));

        QVERIFY(moveFocus(QStringLiteral("Tab"), focused()));
        QCOMPARE(focused(), onboarding->languagesField()->lineEdit());
        type(QStringLiteral("Spanish"));
        QTRY_COMPARE(onboarding->languagesField()->text(), QStringLiteral("Spanish"));
        QVERIFY(onboarding->startButton()->isEnabled());

        // Space on a suggestion adds it, as a click does.
        const QString language = StarterBots::languageTips().value(2);
        Chip *languageChip = onboarding->languageTags()->chip(language);
        QVERIFY(languageChip);
        QVERIFY(tabTo(languageChip));
        key(QStringLiteral("space"));
        QTRY_COMPARE(onboarding->languagesField()->text(), QStringLiteral("Spanish, ") + language);
        QTRY_VERIFY(languageChip->isSelected());

        QVERIFY(tabTo(onboarding->interestsField()->lineEdit()));
        type(QStringLiteral("chess"));
        QTRY_COMPARE(onboarding->interestsField()->text(), QStringLiteral("chess"));
        const QString topic = StarterBots::topicTips().value(1);
        Chip *topicChip = onboarding->interestTags()->chip(topic);
        QVERIFY(topicChip);
        QVERIFY(tabTo(topicChip));
        key(QStringLiteral("space"));
        QTRY_COMPARE(onboarding->interestsField()->text(), QStringLiteral("chess, ") + topic);

        // The translation language: Space opens the list, typing finds the entry, Return takes it.
        QComboBox *picker = onboarding->translationPicker();
        QVERIFY(tabTo(picker));
        key(QStringLiteral("space"));
        QTRY_VERIFY(picker->view()->isVisible());
        type(QStringLiteral("German"));
        key(QStringLiteral("Return"));
        QTRY_VERIFY(!picker->view()->isVisible());
        QCOMPARE(picker->currentText(), QStringLiteral("German"));
        QTRY_COMPARE(focused(), static_cast<QWidget *>(picker));

        // Every control once round, in reading order, both ways.
        const QList<QWidget *> chain = focusChain();
        QVERIFY2(!chain.contains(nullptr), "Tab never comes back round");
        for (QWidget *expected : std::initializer_list<QWidget *>{
                 onboarding->nameField()->lineEdit(), onboarding->languagesField()->lineEdit(), languageChip,
                 onboarding->interestsField()->lineEdit(), topicChip, picker, onboarding->startButton()})
            QVERIFY2(chain.contains(expected), qPrintable(describe(expected) + QStringLiteral(" is never reached")));
        QCOMPARE(chain.size(), onboarding->languageTags()->findChildren<Chip *>().size() +
                                   onboarding->interestTags()->findChildren<Chip *>().size() + 5);
        QList<QWidget *> pageOrder = chain;
        pageOrder.removeAll(nullptr);
        const qsizetype from = pageOrder.indexOf(onboarding->nameField()->lineEdit());
        std::rotate(pageOrder.begin(), pageOrder.begin() + from, pageOrder.end());
        const QStringList wrong = outOfReadingOrder(pageOrder);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
        QVERIFY(tabTo(picker));
        QList<QWidget *> backwards = focusChain(QStringLiteral("shift+Tab"));
        QVERIFY2(!backwards.contains(nullptr), "Shift+Tab never comes back round");
        std::reverse(backwards.begin() + 1, backwards.end());
        QList<QWidget *> forwards = chain;
        std::rotate(forwards.begin(), forwards.begin() + forwards.indexOf(picker), forwards.end());
        QCOMPARE(backwards, forwards);

        // A visible focus on every control, in both palettes.
        const QList<QWidget *> shown{onboarding->nameField()->lineEdit(), languageChip,
                                     onboarding->interestsField()->lineEdit(), topicChip, picker,
                                     onboarding->startButton()};
        for (const ThemeChoice choice : {ThemeChoice::light, ThemeChoice::dark}) {
            Theme::instance()->setChoice(choice);
            QTest::qWait(50);
            const QString prefix =
                QStringLiteral("keyboard-onboarding-") + QLatin1String(choice == ThemeChoice::dark ? "dark" : "light");
            const QStringList missing = controlsWithoutVisibleFocus(shown, prefix);
            QVERIFY2(missing.isEmpty(), qPrintable(prefix + QStringLiteral(": ") + missing.join(QStringLiteral(", "))));
        }
        QVERIFY(tabTo(onboarding->startButton()));
        screenshot(QStringLiteral("keyboard-onboarding-start.png"));
        Theme::instance()->setChoice(ThemeChoice::system);

        // Return on "Start chatting" hands everything to the repository, as a click would.
        key(QStringLiteral("Return"));
        QTRY_VERIFY(m.h.repository->state().profile.setupCompleted);
        const UserProfile &profile = m.h.repository->state().profile;
        QCOMPARE(profile.displayName, QStringLiteral("Ana"));
        QCOMPARE(profile.nativeLanguage, QStringLiteral("German"));
        QCOMPARE(profile.interests, (QStringList{QStringLiteral("chess"), topic}));
        QStringList languages;
        for (const LanguageSettings &l : profile.languages)
            languages.append(l.language);
        QCOMPARE(languages, (QStringList{QStringLiteral("Spanish"), language}));
        QTRY_COMPARE(m.root->kind(), RootView::Kind::main);
        m.h.repository->flush();
        const StoredState saved = StateStore(m.h.statePath()).load();
        QCOMPARE(saved.profile.displayName, QStringLiteral("Ana"));
        QCOMPARE(saved.profile.nativeLanguage, QStringLiteral("German"));
    }

    void returnAnywhereOnOnboardingStartsOnceALanguageIsThere()
    {
        MainWindow m(StoredState{});
        auto *onboarding = qobject_cast<OnboardingView *>(m.root->screen());
        QVERIFY(onboarding);
        QVERIFY(MainWindow::active(&m.window));
        Chip *chip = onboarding->languageTags()->chip(StarterBots::languageTips().value(0));
        QVERIFY(tabTo(chip));
        key(QStringLiteral("Return")); // no language yet: nothing happens
        QTest::qWait(200);
        QVERIFY(!m.h.repository->state().profile.setupCompleted);
        QVERIFY(!chip->isSelected());
        key(QStringLiteral("space"));
        QTRY_VERIFY(chip->isSelected());
        key(QStringLiteral("Return"));
        QTRY_VERIFY(m.h.repository->state().profile.setupCompleted);
        QCOMPARE(m.h.repository->state().profile.languages.size(), 1);
    }

    void settingsAreChangedWithTheKeyboard()
    {
        MainWindow m(practising());
        QCOMPARE(m.root->kind(), RootView::Kind::main);
        QVERIFY(MainWindow::active(&m.window));
        auto *main = qobject_cast<MainView *>(m.root->screen());
        QVERIFY(main);
        ChatList *list = main->findChild<ChatList *>();
        QVERIFY(list);

        // The settings button of the chat list, reached with Tab and pressed with Space.
        QVERIFY(tabTo(list->settingsButton(), 40));
        key(QStringLiteral("space"));
        QTRY_VERIFY(openSheet());
        QPointer<SettingsView> sheet = openSheet();
        QVERIFY(MainWindow::active(sheet));

        // Tab starts at "Done" and goes down the sheet.
        QVERIFY(tabTo(sheet->doneButton(), 3));
        SwitchRow *starts = sheet->conversations()->startsConversationsRow();
        QWidget *startsSwitch = starts->findChild<QAbstractButton *>();
        QVERIFY(moveFocus(QStringLiteral("Tab"), focused()));
        QCOMPARE(focused(), startsSwitch);
        const bool before = m.h.repository->state().botsCanStartConversations;
        key(QStringLiteral("space"));
        QTRY_COMPARE(m.h.repository->state().botsCanStartConversations, !before);
        QCOMPARE(starts->isOn(), !before);

        // The language row opens with Space. The level is one stop, the chosen A2; Right chooses B1.
        LanguageRow *spanish = sheet->languages()->row(languageKey(QStringLiteral("Spanish")));
        QVERIFY(spanish);
        QVERIFY(tabTo(spanish->header()));
        key(QStringLiteral("space"));
        QTRY_VERIFY(spanish->isOpen());
        Chip *a2 = spanish->levelChoices()->chip(CefrLevel::a2);
        Chip *b1 = spanish->levelChoices()->chip(CefrLevel::b1);
        QTRY_VERIFY(b1->isVisible());
        QVERIFY(tabTo(a2));
        QVERIFY(moveFocus(QStringLiteral("Right"), a2));
        QCOMPARE(focused(), b1);
        QTRY_COMPARE(m.h.repository->state().profile.languages.value(0).level, CefrLevel::b1);

        // The name: Tab selects what is there, typing replaces it.
        QLineEdit *name = sheet->you()->nameField()->lineEdit();
        QVERIFY(tabTo(name));
        type(QStringLiteral("Bea"));
        QTRY_COMPARE(name->text(), QStringLiteral("Bea"));

        // The appearance: one stop, "Automatic"; Right twice chooses "Dark", and Right there
        // stays in the group.
        QList<SegmentButton *> segments = sheet->you()->appearancePicker()->findChildren<SegmentButton *>();
        QCOMPARE(segments.size(), 3);
        QVERIFY(tabTo([&segments](QWidget *w) { return segments.contains(w); }));
        QCOMPARE(focused(), segments.at(0));
        QVERIFY(moveFocus(QStringLiteral("Right"), segments.at(0)));
        QTRY_COMPARE(m.h.repository->state().theme, ThemeChoice::light);
        QVERIFY(moveFocus(QStringLiteral("Right"), segments.at(1)));
        QCOMPARE(focused(), segments.at(2));
        QTRY_COMPARE(m.h.repository->state().theme, ThemeChoice::dark);
        QTRY_VERIFY(Theme::instance()->palette().dark);
        key(QStringLiteral("Right"));
        key(QStringLiteral("Down"));
        // Left then comes from "Dark" to "Light": the keys before left the focus where it was.
        QVERIFY(moveFocus(QStringLiteral("Left"), segments.at(2)));
        QCOMPARE(focused(), segments.at(1));
        QTRY_COMPARE(m.h.repository->state().theme, ThemeChoice::light);
        QVERIFY(moveFocus(QStringLiteral("Right"), segments.at(1)));
        QCOMPARE(focused(), segments.at(2));
        QTRY_COMPARE(m.h.repository->state().theme, ThemeChoice::dark);

        // Every control of the sheet once round, in reading order, both ways.
        QVERIFY(tabTo(sheet->doneButton()));
        const QList<QWidget *> chain = focusChain();
        QVERIFY2(!chain.contains(nullptr), "Tab never comes back round");
        for (QWidget *expected : std::initializer_list<QWidget *>{
                 startsSwitch, sheet->conversations()->languagePicker(), spanish->header(), b1,
                 sheet->languages()->addField(), name, sheet->you()->aboutField()->plainTextEdit(), segments.at(2)})
            QVERIFY2(chain.contains(expected), qPrintable(describe(expected) + QStringLiteral(" is never reached")));
        // One stop per set of choices.
        for (QWidget *other : {static_cast<QWidget *>(a2), static_cast<QWidget *>(segments.at(0)),
                               static_cast<QWidget *>(segments.at(1))})
            QVERIFY2(!chain.contains(other), qPrintable(describe(other) + QStringLiteral(" is a stop of its own")));
        const QStringList wrong = outOfReadingOrder(chain);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
        QList<QWidget *> backwards = focusChain(QStringLiteral("shift+Tab"));
        QVERIFY2(!backwards.contains(nullptr), "Shift+Tab never comes back round");
        std::reverse(backwards.begin() + 1, backwards.end());
        QCOMPARE(backwards, chain);

        // A visible focus on every control, in the dark palette chosen above and in the light one.
        QList<QWidget *> shown = chain;
        for (const bool dark : {true, false}) {
            if (!dark) {
                Theme::instance()->setChoice(ThemeChoice::light);
                QTRY_VERIFY(!Theme::instance()->palette().dark);
            }
            const QString prefix = QStringLiteral("keyboard-settings-") + QLatin1String(dark ? "dark" : "light");
            const QStringList missing = controlsWithoutVisibleFocus(shown, prefix);
            QVERIFY2(missing.isEmpty(), qPrintable(prefix + QStringLiteral(": ") + missing.join(QStringLiteral(", "))));
        }

        // Return on a choice, as anywhere but on a button, is "Done": the sheet closes and the
        // typed name is kept.
        QVERIFY(tabTo(b1));
        key(QStringLiteral("Return"));
        QTRY_VERIFY(sheet.isNull() || !sheet->isVisible());
        QVERIFY(!m.model.sheet());
        QCOMPARE(m.h.repository->state().profile.displayName, QStringLiteral("Bea"));
        m.h.repository->flush();
        const StoredState saved = StateStore(m.h.statePath()).load();
        QCOMPARE(saved.profile.displayName, QStringLiteral("Bea"));
        QCOMPARE(saved.theme, ThemeChoice::dark);
        QCOMPARE(saved.botsCanStartConversations, !before);
        QCOMPARE(saved.profile.languages.value(0).level, CefrLevel::b1);
    }

    // The chat list from outside, as a screen reader reads it while real keys are pressed: one
    // Tab stop, the arrows and Home and End go from row to row, and its items are the rows shown.
    void theChatListIsOneStopWalkedWithTheArrows()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        StoredState state = onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese")),
                                       contact(QStringLiteral("c"), QStringLiteral("Marina"), QStringLiteral("French"))},
                                      {message(QStringLiteral("1"), QStringLiteral("b"), QStringLiteral("hola"), now - 120000),
                                       message(QStringLiteral("2"), QStringLiteral("a"), QStringLiteral("hola"), now - 60000)});
        MainWindow m(state);
        QVERIFY(MainWindow::active(&m.window));
        auto *main = qobject_cast<MainView *>(m.root->screen());
        QVERIFY(main);
        QTRY_VERIFY(main->conversation() && main->conversation()->isAncestorOf(focused()));

        main->chatList()->searchField()->setFocus(Qt::TabFocusReason);
        QTRY_COMPARE(focused(), main->chatList()->searchField());

        const QStringList read = readChatList({
            QStringLiteral("key:Tab"), QStringLiteral("key:Down"), QStringLiteral("key:End"),
            QStringLiteral("key:Up"), QStringLiteral("key:Home"), QStringLiteral("key:Tab"),
            QStringLiteral("key:shift+Tab"), QStringLiteral("key:shift+Tab"), QStringLiteral("type:mar"),
            QStringLiteral("key:Tab"), QStringLiteral("key:Down"), QStringLiteral("key:Down"),
        });
        QCOMPARE(read, (QStringList{
                           QStringLiteral("Marta Kenji Marina | "),      // the search has the keyboard
                           QStringLiteral("Marta Kenji Marina | Marta"), // Tab: the open chat's row
                           QStringLiteral("Marta Kenji Marina | Kenji"),
                           QStringLiteral("Marta Kenji Marina | Marina"),
                           QStringLiteral("Marta Kenji Marina | Kenji"),
                           QStringLiteral("Marta Kenji Marina | Marta"),
                           QStringLiteral("Marta Kenji Marina | "),      // Tab leaves the rows
                           QStringLiteral("Marta Kenji Marina | Marta"), // Shift+Tab comes back
                           QStringLiteral("Marta Kenji Marina | "),      // and goes on to the search
                           QStringLiteral("Marta Marina | "),            // the rows the search shows
                           QStringLiteral("Marta Marina | Marta"),
                           QStringLiteral("Marta Marina | Marina"),
                           QStringLiteral("Marta Marina | Marina"),
                       }));
    }

    // Signing out from the keyboard: the question and the sheet close, and the keyboard is in
    // the main window on "Continue with Google", for the window manager as for the program.
    void signingOutLeavesTheKeyboardInTheWindow()
    {
        MainWindow m(practising());
        QVERIFY(MainWindow::active(&m.window));
        auto *main = qobject_cast<MainView *>(m.root->screen());
        QVERIFY(main);
        QVERIFY(tabTo(main->chatList()->settingsButton(), 40));
        key(QStringLiteral("space"));
        QTRY_VERIFY(openSheet());
        QPointer<SettingsView> sheet = openSheet();
        QVERIFY(MainWindow::active(sheet));
        QVERIFY(sheet->account());
        QVERIFY(tabTo(sheet->account()->signOutButton()));
        key(QStringLiteral("space"));
        QTRY_VERIFY(QApplication::activeWindow() && QApplication::activeWindow() != sheet.data());
        key(QStringLiteral("Return"));
        QTRY_COMPARE(m.root->kind(), RootView::Kind::signIn);
        QTRY_VERIFY(sheet.isNull());
        const QString id = QString::number(m.window.winId());
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), id, 5000);
        QTRY_COMPARE(QApplication::activeWindow(), &m.window);
        auto *signIn = qobject_cast<SignInView *>(m.root->screen());
        QVERIFY(signIn);
        QTRY_COMPARE(focused(), static_cast<QWidget *>(signIn->googleButton()));
        // And the keyboard works there: Tab moves on from it.
        QVERIFY(moveFocus(QStringLiteral("Tab"), signIn->googleButton()));
    }

    // A sheet goes while another program has the keyboard. The main window asks for it back only
    // when the window manager's active window is none, or a window that no longer exists (a
    // window manager may leave it on the sheet that went); a window of another program that
    // exists keeps it, also one not shown (on another desktop, or mapped inside an unmapped
    // window): taking the keyboard would pull the person back from where they are.
    void aSheetThatGoesTakesTheKeyboardBackOnlyWhenNoWindowHasIt_data()
    {
        QTest::addColumn<QString>("active"); // what _NET_ACTIVE_WINDOW names when the sheet goes
        QTest::addColumn<bool>("takenBack");
        QTest::newRow("none") << QStringLiteral("none") << true;
        QTest::newRow("a window that no longer exists") << QStringLiteral("destroyed") << true;
        QTest::newRow("another program's window on another desktop") << QStringLiteral("other desktop") << false;
        QTest::newRow("a mapped window inside an unmapped one") << QStringLiteral("not viewable") << false;
    }
    void aSheetThatGoesTakesTheKeyboardBackOnlyWhenNoWindowHasIt()
    {
        QFETCH(QString, active);
        QFETCH(bool, takenBack);
        MainWindow m(practising());
        QVERIFY(MainWindow::active(&m.window));
        QVERIFY(qobject_cast<MainView *>(m.root->screen()));
        m.model.setSheet(AppModel::Sheet::settings());
        QTRY_VERIFY(openSheet());
        QPointer<SettingsView> sheet = openSheet();
        QVERIFY(MainWindow::active(sheet));

        // Another program: one of its windows waits on the second desktop, another has the keyboard.
        QProcess elsewhere;
        QString elsewhereId;
        if (active == u"other desktop") {
            elsewhere.start(QStringLiteral("xmessage"),
                            {QStringLiteral("-name"), QStringLiteral("elsewhere"), QStringLiteral("elsewhere")});
            QTRY_VERIFY_WITH_TIMEOUT(!(elsewhereId = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                              QStringLiteral("--classname"), QStringLiteral("^elsewhere$")})
                                                          .section(QLatin1Char('\n'), 0, 0))
                                          .isEmpty(),
                                     10000);
            xdotool({QStringLiteral("set_desktop_for_window"), elsewhereId, QStringLiteral("1")});
            QTRY_VERIFY(run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), elsewhereId})
                            .contains(QLatin1String("IsUnMapped")));
        }
        const auto endElsewhere = qScopeGuard([&] {
            elsewhere.kill();
            elsewhere.waitForFinished(5000);
        });
        OtherClient other;
        QVERIFY(other.open());
        QTRY_VERIFY(!QApplication::activeWindow());

        // What the window manager says is the active window as the sheet goes.
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        const auto disconnect = qScopeGuard([c] { xcb_disconnect(c); });
        QVERIFY(!xcb_connection_has_error(c));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const auto makeWindow = [c](xcb_window_t parent) {
            const xcb_window_t w = xcb_generate_id(c);
            const uint32_t overrideRedirect = 1; // the window manager leaves it alone
            xcb_create_window(c, XCB_COPY_FROM_PARENT, w, parent, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
            return w;
        };
        xcb_window_t named = XCB_NONE;
        if (active == u"destroyed") {
            named = makeWindow(root);
            xcb_destroy_window(c, named);
        } else if (active == u"other desktop") {
            named = xcb_window_t(elsewhereId.toUInt());
        } else if (active == u"not viewable") {
            named = makeWindow(makeWindow(root));
            xcb_map_window(c, named);
        }
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
        QVERIFY(atom);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32, 1, &named);
        std::free(atom);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // everything has arrived
        m.model.setSheet(std::nullopt);
        QTRY_VERIFY(sheet.isNull() || !sheet->isVisible());

        const QString mainId = QString::number(m.window.winId());
        if (takenBack) {
            QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), mainId, 5000);
            QTRY_COMPARE(QApplication::activeWindow(), &m.window);
        } else {
            // Longer than the main window goes on asking.
            QTest::qWait(1500);
            QCOMPARE(activeWindow(), QString::number(named));
            QCOMPARE(QApplication::activeWindow(), nullptr);
        }
    }

    void escapeClosesTheSettingsSheet()
    {
        MainWindow m(practising());
        QVERIFY(MainWindow::active(&m.window));
        auto *main = qobject_cast<MainView *>(m.root->screen());
        QVERIFY(main);
        ChatList *list = main->findChild<ChatList *>();
        QVERIFY(tabTo(list->settingsButton(), 40));
        key(QStringLiteral("space"));
        QTRY_VERIFY(openSheet());
        QPointer<SettingsView> sheet = openSheet();
        QVERIFY(MainWindow::active(sheet));
        QVERIFY(tabTo(sheet->you()->nameField()->lineEdit()));
        type(QStringLiteral("Cy"));
        QTRY_COMPARE(sheet->you()->nameField()->text(), QStringLiteral("Cy"));
        key(QStringLiteral("Escape"));
        QTRY_VERIFY(sheet.isNull() || !sheet->isVisible());
        QVERIFY(!m.model.sheet());
        QCOMPARE(m.h.repository->state().profile.displayName, QStringLiteral("Cy"));
        // The focus is back in the main window, where Tab goes on.
        QTRY_VERIFY(QApplication::activeWindow() == &m.window);
    }
};

VERBLY_TEST_MAIN(KeyboardOnlyTest)
#include "tst_keyboardonly.moc"
