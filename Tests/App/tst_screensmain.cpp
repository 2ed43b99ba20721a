// The messenger: chat rows, the chat list and the main view with its sheets and notice,
// offscreen against the fake service.
#include "ConversationHarness.h"
#include "Conversation/ListeningBar.h"
#include "Fixtures.h"
#include "ModelJson.h"
#include "RepositoryHarness.h"
#include "Sync.h"
#include "Screens/ChatList.h"
#include "Screens/ChatRow.h"
#include "Screens/MainView.h"
#include "Settings/ContactEditorView.h"
#include "Settings/SettingsContactsSection.h"
#include "Settings/SettingsView.h"
#include "Theme/LabeledField.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "UiState/AppModel.h"
#include "Theme/IconButton.h"
#include "Theme/Announcer.h"
#include "Theme/NoticeView.h"
#include "Theme/Theme.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStackedWidget>
#include <QtTest>
#include "AppTestMain.h"

using namespace Fixtures;

namespace {

// Builds a QStringList from UTF-8 C strings, so expected id and name lists can be written as brace
// lists and compared whole with QCOMPARE.
QStringList names(std::initializer_list<const char *> items) {
    QStringList out;
    for (const char *item : items)
        out.append(QString::fromUtf8(item));
    return out;
}

// One minute in milliseconds, the unit of message timestamps; for example, now - 10 * minute is
// 600000 ms before now.
const qint64 minute = 60 * 1000;

// Wall-clock time in epoch milliseconds; the tests that use it build message times relative to it,
// so only their order and age matter, not the date.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Takes the profile by value and returns the changed copy, so the caller's contact stays enabled.
BotProfile disabled(BotProfile bot) {
    bot.isEnabled = false;
    return bot;
}

// Counts what the main view builds.
struct Builders {
    // Every id the conversation factory was called with, in call order; a repeated id would mean
    // the detail was built again for the same contact.
    QStringList conversations;
    // Every id the contact-editor factory was asked for, with nullopt for a new contact's editor.
    QList<std::optional<QString>> editors;
    // How many times the settings factory ran.
    int settings = 0;
    // QPointer entries read null once the view deletes a dialog; the struct never deletes them
    // itself.
    QList<QPointer<QDialog>> dialogs;

    // Each lambda captures this, so a Builders must outlive any MainView given these factories;
    // every test declares it before the view.
    ScreenFactories factories() {
        ScreenFactories f;
        // A plain QLabel holding the id stands in for a conversation, so a test can tell whether a
        // new widget was built by comparing pointers and the recorded ids.
        f.conversation = [this](QString id) {
            conversations.append(id);
            auto *label = new QLabel(id);
            label->setObjectName(QStringLiteral("conversation"));
            return static_cast<QWidget *>(label);
        };
        f.contactEditor = [this](std::optional<QString> id) {
            editors.append(id);
            auto *dialog = new QDialog;
            // The dialog's object name is "editor-" followed by the id, or "editor-new" for
            // nullopt; sheetsFollowTheModelBothWays checks "editor-b" this way.
            dialog->setObjectName(QStringLiteral("editor-") + id.value_or(QStringLiteral("new")));
            dialogs.append(dialog);
            return dialog;
        };
        f.settings = [this] {
            ++settings;
            auto *dialog = new QDialog;
            dialog->setObjectName(QStringLiteral("settings"));
            dialogs.append(dialog);
            return dialog;
        };
        // Reports every URL as opened, so nothing outside the test is launched.
        f.opener = [](QUrl) { return true; };
        return f;
    }
};

// The name a screen reader reads for the control that has the keyboard.
QString focusedName()
{
    // Asks the accessibility layer for the focused widget's Name and returns an empty string when
    // nothing has focus or there is no interface; tests compare it with names such as "Type a
    // message to Kenji".
    QWidget *focus = QApplication::focusWidget();
    QAccessibleInterface *iface = focus ? QAccessible::queryAccessibleInterface(focus) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QString();
}

// A chat list alone in its window, on the fake service, signed in.
struct ListOnScreen {
    // The initializer list relies on the declaration order below (h, model, list): model reads
    // h.repository and h.timings, and list needs both.
    explicit ListOnScreen(const StoredState &state)
        : h(state, true), model(*h.repository, h.timings), list(*h.repository, model)
    {
        // A fixed size and show(), so each test can wait for the window to become active before it
        // sends keys.
        list.resize(340, 600);
        list.show();
    }
    RepositoryHarness h;
    AppModel model;
    ChatList list;
};

// Counts how often a widget is shown.
struct ShowCounter : QObject {
    // Counts QEvent::Show on the object it filters; on the announcer, each show is one sentence
    // said.
    int shows = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++shows;
        // Returning false lets every event go on to the widget as usual.
        return false;
    }
};

// Uses a fixed 1000 by 680 size, shows the widget, and waits 80 ms for layout and painting before
// grabbing it; mkpath creates the folder on the first shot.
void saveShot(QWidget *widget, const QString &name) {
    widget->resize(1000, 680);
    widget->show();
    QTest::qWait(80);
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    // VERBLY_SCREENSHOT_DIR is a string literal, joined with "/" at compile time; the file is
    // named after the shot with ".png".
    widget->grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
}

} // namespace

// QtTest runs each private slot as a test function and runs init() before every one of them.
class ScreensMainTest : public QObject {
    Q_OBJECT

private slots:
    // Puts the light theme back before each test, so palette comparisons such as secondary, text
    // and accentSoft never depend on a theme an earlier test chose.
    void init() { Theme::instance()->setChoice(ThemeChoice::light); }

    // ---- pure functions --------------------------------------------------------------------

    void previews()
    {
        // With no last message, the preview is "Say hi in " plus the target language; the first
        // check shows the fixture contact's language is Spanish.
        BotProfile bot = contact(QStringLiteral("a"));
        QCOMPARE(chatPreview(bot, std::nullopt, false), QStringLiteral("Say hi in Spanish"));
        bot.targetLanguage = QStringLiteral("any language");
        QCOMPARE(chatPreview(bot, std::nullopt, false), QStringLiteral("Say hi in any language"));
        const ChatMessage mine = message(QStringLiteral("m"), QStringLiteral("a"), QStringLiteral("Hello\nthere"), 1);
        // The user's own message is prefixed with "You: " and keeps its newline here; the row
        // widget turns the newline into a space (see rowShowsOutsideTextLiterally).
        QCOMPARE(chatPreview(bot, mine, false), QStringLiteral("You: Hello\nthere"));
        const ChatMessage theirs =
            message(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("Hola"), 1, MessageRole::assistant);
        QCOMPARE(chatPreview(bot, theirs, false), QStringLiteral("Hola"));
        // The typing flag wins over the last message's text.
        QCOMPARE(chatPreview(bot, theirs, true), QStringLiteral("typing\u2026"));
    }

    // Each row pairs a locale and a moment with the expected label, judged against a reference
    // time of 2024-06-10 18:00. The same day gives a short time without seconds, so 14:05:30 gives
    // 14:05. Any other day, whether yesterday, in an earlier year or in the future, gives month
    // and day without a year, for example "4. März" in de_DE.
    void timeLabels_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<QString>("label");
        const QDateTime now(QDate(2024, 6, 10), QTime(18, 0));
        QTest::newRow("en_US today") << QStringLiteral("en_US") << QDateTime(QDate(2024, 6, 10), QTime(14, 5)) << QStringLiteral("2:05\u202fPM");
        QTest::newRow("de_DE today") << QStringLiteral("de_DE") << QDateTime(QDate(2024, 6, 10), QTime(14, 5)) << QStringLiteral("14:05");
        QTest::newRow("C today, to the minute") << QStringLiteral("C") << QDateTime(QDate(2024, 6, 10), QTime(14, 5, 30)) << QStringLiteral("14:05");
        QTest::newRow("en_US yesterday") << QStringLiteral("en_US") << QDateTime(QDate(2024, 6, 9), QTime(23, 59)) << QStringLiteral("Jun 9");
        QTest::newRow("de_DE other year") << QStringLiteral("de_DE") << QDateTime(QDate(2023, 3, 4), QTime(9, 0)) << QStringLiteral("4. März");
        QTest::newRow("en_US future") << QStringLiteral("en_US") << QDateTime(QDate(2025, 3, 4), QTime(9, 0)) << QStringLiteral("Mar 4");
    }
    void timeLabels()
    {
        QFETCH(QString, locale);
        QFETCH(QDateTime, at);
        QFETCH(QString, label);
        const QDateTime now(QDate(2024, 6, 10), QTime(18, 0));
        // The reference time and the locale are passed in, so the result depends neither on the
        // machine's clock nor on its default locale.
        QString got = timeLabel(at.toMSecsSinceEpoch(), now, QLocale(locale));
        // Some locale data put a plain space before AM/PM, newer data a narrow one.
        got.replace(QChar(0x20), QChar(0x202f));
        label.replace(QChar(0x20), QChar(0x202f));
        QCOMPARE(got, label);
    }

    // Five contacts, stored as idle1, marta, off, idle2, kenji, plus messages chosen to separate
    // stored order, timestamp order, disabled contacts and orphans.
    void rowOrderAndSearch()
    {
        const qint64 now = nowMs();
        BotProfile marta = contact(QStringLiteral("marta"), QStringLiteral("Marta"), QStringLiteral("Spanish"));
        marta.personality = QStringLiteral("zebra lover");
        BotProfile kenji = contact(QStringLiteral("kenji"), QStringLiteral("Kenji"), QStringLiteral("Japanese"));
        kenji.topic = QStringLiteral("anime");
        const BotProfile idle1 = contact(QStringLiteral("idle1"), QStringLiteral("Idle one"), QStringLiteral("French"));
        const BotProfile idle2 = contact(QStringLiteral("idle2"), QStringLiteral("Idle two"), QStringLiteral("German"));
        const BotProfile off = disabled(contact(QStringLiteral("off"), QStringLiteral("Off"), QStringLiteral("Italian")));
        StoredState state = onboarded(
            {idle1, marta, off, idle2, kenji},
            {message(QStringLiteral("1"), QStringLiteral("marta"), QStringLiteral("late"), now - 10 * minute),
             message(QStringLiteral("2"), QStringLiteral("kenji"), QStringLiteral("newer"), now - 5 * minute),
             message(QStringLiteral("3"), QStringLiteral("off"), QStringLiteral("fresh"), now - minute),
             // Stored last but older: it is Marta's latest all the same.
             message(QStringLiteral("4"), QStringLiteral("marta"), QStringLiteral("stored last"), now - 20 * minute,
                     MessageRole::assistant),
             // A message of a contact that no longer exists belongs to no row.
             message(QStringLiteral("5"), QStringLiteral("gone"), QStringLiteral("orphan"), now,
                     MessageRole::assistant)});
        // Reduces rows to their contact ids, so one QCOMPARE checks the whole order.
        auto ids = [](const QList<ChatRowData> &rows) {
            QStringList out;
            for (const ChatRowData &row : rows)
                out.append(row.bot.id);
            return out;
        };
        // Trace: Kenji's message is 5 minutes old, newer than anything of Marta's, so kenji comes
        // first and marta second. idle1 and idle2 have no messages and keep stored order. Off has
        // the freshest message, one minute old, yet comes last because it is disabled. The orphan
        // "gone" message adds no row, so there are five rows.
        QCOMPARE(ids(orderedRows(state, {})),
                 (names({"kenji", "marta", "idle1", "idle2", "off"})));
        const QList<ChatRowData> rows = orderedRows(state, {});
        // Marta's last message is the one stored last, "stored last", though "late" is ten minutes
        // newer; her one assistant message gives unread 1.
        QCOMPARE(rows[1].last->text, QStringLiteral("stored last"));
        QCOMPARE(rows[1].unread, 1);
        QVERIFY(!rows[2].last);
        // The query is trimmed and case-insensitive: "  SPAN  " matches only Marta's Spanish.
        // "cook" gives four rows, "ANIME" only Kenji, whose topic was set to anime, and "mar"
        // Marta's name.
        QCOMPARE(ids(orderedRows(state, QStringLiteral("  SPAN  "))), names({"marta"}));
        QCOMPARE(ids(orderedRows(state, QStringLiteral("cook"))).size(), 4);
        QCOMPARE(ids(orderedRows(state, QStringLiteral("ANIME"))), names({"kenji"}));
        QCOMPARE(ids(orderedRows(state, QStringLiteral("mar"))), names({"marta"}));
        // Neither the personality ("zebra lover") nor message text ("stored last") is searched, so
        // both queries leave no rows.
        QVERIFY(orderedRows(state, QStringLiteral("zebra")).isEmpty());
        QVERIFY(orderedRows(state, QStringLiteral("stored")).isEmpty());
        // A query of only spaces counts as empty and keeps all five rows.
        QCOMPARE(orderedRows(state, QStringLiteral("   ")).size(), 5);
    }

    // ---- chat row --------------------------------------------------------------------------

    void rowShowsOutsideTextLiterally()
    {
        // Covers, step by step, the name and preview text, the preview colour for each state, the
        // selected background and the disabled look.
        ChatRow row;
        // The height comes from the row's own size hint, so only the width is chosen by the test.
        row.resize(320, row.sizeHint().height());
        ChatRowData data;
        data.bot = contact(QStringLiteral("x"), QStringLiteral("<b>x</b>"));
        data.last = message(QStringLiteral("m"), QStringLiteral("x"), QStringLiteral("Hello\nthere"), nowMs());
        // setData takes the reference time for the time label along with the row data.
        row.setData(data, QDateTime::currentDateTime());
        // Markup in a contact's name is shown as literal text, not rendered.
        QCOMPARE(row.nameText(), QStringLiteral("<b>x</b>"));
        QCOMPARE(row.previewText(), QStringLiteral("You: Hello there"));
        // An own, read message gives the secondary colour; with unread 3 below, the colour becomes
        // the palette's text colour.
        QCOMPARE(row.previewColor(), Theme::instance()->palette().secondary);
        QVERIFY(!row.timeText().isEmpty());

        data.bot.displayName = QStringLiteral("   ");
        data.unread = 3;
        row.setData(data, QDateTime::currentDateTime());
        // A name of only spaces shows as "Unnamed".
        QCOMPARE(row.nameText(), QStringLiteral("Unnamed"));
        QCOMPARE(row.previewColor(), Theme::instance()->palette().text);
        data.isTyping = true;
        data.bot.accent = QStringLiteral("nonsense");
        row.setData(data, QDateTime::currentDateTime());
        QCOMPARE(row.previewText(), QStringLiteral("typing\u2026"));
        // An accent that cannot be parsed falls back to fallbackAccentColor() for the typing
        // preview.
        QCOMPARE(row.previewColor(), fallbackAccentColor());

        data.selected = true;
        row.setData(data, QDateTime::currentDateTime());
        QCOMPARE(row.backgroundColor(), Theme::instance()->palette().accentSoft);
        data.bot.isEnabled = false;
        row.setData(data, QDateTime::currentDateTime());
        // A disabled contact is drawn at 0.45 opacity through a graphics effect installed on the
        // row.
        QCOMPARE(row.rowOpacity(), 0.45);
        QVERIFY(row.graphicsEffect());
    }

    // ---- chat list -------------------------------------------------------------------------

    void listKeepsRowsAndTheSearchField()
    {
        RepositoryHarness h(onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        ChatList list(*h.repository, model);
        list.resize(340, 600);
        list.show();
        QVERIFY(QTest::qWaitForWindowActive(&list));
        QCOMPARE(list.visibleRows().size(), 2);
        // QPointer, so later steps can check the same widget survives a reorder and is deleted
        // when its contact goes.
        QPointer<ChatRow> rowA = list.row(QStringLiteral("a"));

        QPointer<ChatRow> rowB = list.row(QStringLiteral("b"));
        QWidget *rowsParent = rowA->parentWidget();
        // Remembers B's place in the layout, to check that the search hides B without moving it.
        const int indexOfB = rowsParent->layout()->indexOf(rowB);
        list.searchField()->setFocus();
        QTest::keyClicks(list.searchField(), QStringLiteral("mar"));
        QTRY_COMPARE(list.visibleRows().size(), 1);
        QVERIFY(list.clearButton()->isVisibleTo(&list));
        // The query hides the other row where it stands: nothing is made again or moved.
        QVERIFY(rowB && rowB->isHidden());
        QCOMPARE(rowsParent->layout()->indexOf(rowB), indexOfB);
        // A partial selection in the field; a rebuilt field would lose it, which the checks after
        // the send detect.
        list.searchField()->setSelection(0, 2);

        // A new message moves rows, never rebuilds them or the field.
        h.repository->send(QStringLiteral("b"), QStringLiteral("hi"));
        QTest::qWait(50);
        QCOMPARE(list.row(QStringLiteral("a")), rowA.data());
        QVERIFY(list.searchField()->hasFocus());
        QCOMPARE(list.searchField()->selectedText(), QStringLiteral("ma"));
        QCOMPARE(list.searchField()->text(), QStringLiteral("mar"));

        // Return selects the first match in stored order.
        QTest::keyClick(list.searchField(), Qt::Key_Return);
        QCOMPARE(model.selectedBotId(), std::optional<QString>(QStringLiteral("a")));
        QTRY_VERIFY(list.row(QStringLiteral("a"))->data().selected);

        // Clearing the search shows both rows again, with b first because of the message just
        // sent.
        QTest::mouseClick(list.clearButton(), Qt::LeftButton);
        QCOMPARE(list.searchField()->text(), QString());
        QTRY_COMPARE(list.visibleRows().size(), 2);
        QCOMPARE(list.visibleRows().first()->data().bot.id, QStringLiteral("b"));

        // A click on a row closes any sheet and selects its contact.
        model.setSheet(AppModel::Sheet::settings());
        QTest::mouseClick(list.row(QStringLiteral("b")), Qt::LeftButton);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(model.selectedBotId(), std::optional<QString>(QStringLiteral("b")));

        // Ctrl+K's request focuses the search field.
        list.row(QStringLiteral("b"))->setFocus();
        model.requestSearchFocus();
        QVERIFY(list.searchField()->hasFocus());

        // Deleting a contact removes its row.
        h.repository->deleteBot(QStringLiteral("a"));
        QTRY_VERIFY(!rowA);
        QCOMPARE(list.visibleRows().size(), 1);
    }

    void repeatedContactIdsGiveOneRowEach()
    {
        // The state file names "a" twice, the second time between other contacts.
        QTest::ignoreMessage(QtWarningMsg,
                             "The state lists the contact a more than once; only the first one is kept.");
        RepositoryHarness h(onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("a"), QStringLiteral("Twin")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        ChatList list(*h.repository, model);
        list.resize(340, 600);
        list.show();
        QVERIFY(QTest::qWaitForWindowActive(&list));
        QCOMPARE(list.visibleRows().size(), 2);
        QCOMPARE(list.row(QStringLiteral("a"))->data().bot.displayName, QStringLiteral("Marta"));

        // Another computer's upload names "c" twice; the download gives it one row too.
        StoredState remote = h.repository->state();
        remote.bots.append(contact(QStringLiteral("c"), QStringLiteral("Lina")));
        remote.bots.append(contact(QStringLiteral("c"), QStringLiteral("Twin")));
        h.service.putState(RepositoryHarness::email, encodeStoredState(forAccount(remote)));
        QTest::ignoreMessage(QtWarningMsg,
                             "The state lists the contact c more than once; only the first one is kept.");
        // awaitTask waits for the refresh task to finish; a failed refresh would fail here rather
        // than in the row checks.
        QVERIFY(awaitTask(h.repository->refresh()).succeeded());
        QTRY_COMPARE(list.visibleRows().size(), 3);
        QCOMPARE(list.row(QStringLiteral("c"))->data().bot.displayName, QStringLiteral("Lina"));
        // Every row is a widget of its own, each once in the list.
        QWidget *rowsParent = list.row(QStringLiteral("a"))->parentWidget();
        QSet<QWidget *> distinct;
        for (ChatRow *row : list.visibleRows()) {
            distinct.insert(row);
            QVERIFY(rowsParent->layout()->indexOf(row) >= 0);
        }
        QCOMPARE(distinct.size(), 3);
    }

    void listEmptyStateFooterAndCommands()
    {
        // No contacts at all: any search shows the empty state, while the footer with today's
        // reply quota still shows.
        RepositoryHarness h(onboarded(), true);
        AppModel model(*h.repository, h.timings);
        ChatList list(*h.repository, model);
        list.show();
        QTest::keyClicks(list.searchField(), QStringLiteral("zzz"));
        QTRY_VERIFY(list.emptyState()->isVisibleTo(&list));
        QVERIFY(list.footer()->isVisibleTo(&list));
        QCOMPARE(list.footerLabel()->text(), QStringLiteral("20 of 20 replies left today"));
        QCOMPARE(list.header()->layout()->contentsMargins().top(), 12);
        QCOMPARE(list.refreshButton()->toolTip(), QStringLiteral("Bring in what your other devices changed (Ctrl+R)"));

        // 25 replies against a limit of 20 shows "0 of 20", not a negative count.
        Account spent = h.service.account(RepositoryHarness::email);
        spent.repliesToday = 25;
        h.session->update(spent);
        QTRY_COMPARE(list.footerLabel()->text(), QStringLiteral("0 of 20 replies left today"));

        // The commands do nothing while a sheet is open.
        model.setSheet(AppModel::Sheet::settings());
        list.newContact();
        QCOMPARE(model.sheet(), std::optional<AppModel::Sheet>(AppModel::Sheet::settings()));
        list.refresh();
        QVERIFY(!list.isRefreshing());
        model.setSheet(std::nullopt);
        list.newContact();
        QCOMPARE(model.sheet(), std::optional<AppModel::Sheet>(AppModel::Sheet::contact(std::nullopt)));
        model.setSheet(std::nullopt);

        // Two refreshes in a row make one.
        const qsizetype before = h.service.requests("GET", QStringLiteral("/v1/account")).size();
        list.refresh();
        list.refresh();
        QVERIFY(list.isRefreshing());
        QTRY_VERIFY(!list.isRefreshing());
        QCOMPARE(h.service.requests("GET", QStringLiteral("/v1/account")).size(), before + 1);

        // Signing out hides the quota footer.
        h.session->signOut();
        QTRY_VERIFY(!list.footer()->isVisibleTo(&list));
    }

    // The rows are one Tab stop, walked with Up, Down, Home and End in the order they show. A
    // screen reader's list holds the rows on screen in that order, so its count and a row's place
    // are what the user sees.
    void rowsAreOneTabStopWalkedWithTheArrows()
    {
        // Turns accessibility on, so the interfaces queried below, their children and their focus
        // child are kept up to date.
        QAccessible::setActive(true);
        // Only b has a message, so the rows show as b, a, c: b first, then a and c in stored
        // order.
        ListOnScreen screen(onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese")),
                                       contact(QStringLiteral("c"), QStringLiteral("Marina"), QStringLiteral("French"))},
                                      {message(QStringLiteral("1"), QStringLiteral("b"), QStringLiteral("hola"),
                                               nowMs() - minute)}));
        RepositoryHarness &h = screen.h;
        ChatList &list = screen.list;
        QVERIFY(QTest::qWaitForWindowActive(&list));
        // The id of the focused ChatRow, or an empty string when the keyboard is anywhere else.
        auto focusedId = [] {
            auto *row = qobject_cast<ChatRow *>(QApplication::focusWidget());
            return row ? row->data().bot.id : QString();
        };
        // Sends each key to whatever has focus at that moment, so every step follows the previous
        // one.
        auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        };

        // Tab from the search reaches the first row shown.
        list.searchField()->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        QCOMPARE(focusedId(), QStringLiteral("b"));
        // Trace from b: Down a, Down c, Down again stays on c, Home b, Up at the top stays on b,
        // End c, Up a. The arrows never wrap.
        const std::pair<Qt::Key, const char *> steps[] = {
            {Qt::Key_Down, "a"}, {Qt::Key_Down, "c"}, {Qt::Key_Down, "c"}, {Qt::Key_Home, "b"},
            {Qt::Key_Up, "b"},   {Qt::Key_End, "c"},  {Qt::Key_Up, "a"},
        };
        for (const auto &[key, id] : steps) {
            press(key);
            QCOMPARE(focusedId(), QString::fromLatin1(id));
        }
        // One stop: Tab leaves the rows from any of them, Shift+Tab comes back to the row left.
        press(Qt::Key_Tab);
        QCOMPARE(focusedId(), QString());
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focusedId(), QStringLiteral("a"));
        press(Qt::Key_Return);
        QCOMPARE(screen.model.selectedBotId(), std::optional<QString>(QStringLiteral("a")));

        // The rows' parent is exposed to screen readers as a List whose children are the rows.
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list.row(QStringLiteral("a"))->parentWidget());
        QVERIFY(rows);
        QCOMPARE(rows->role(), QAccessible::List);
        // For each accessible child, the part of its Name before the first ", ", which the checks
        // expect to be the display name.
        auto items = [rows] {
            QStringList out;
            for (int i = 0; i < rows->childCount(); ++i)
                out.append(rows->child(i)->text(QAccessible::Name).section(QStringLiteral(", "), 0, 0));
            return out;
        };
        auto indexOf = [&](const char *id) {
            return rows->indexOfChild(QAccessible::queryAccessibleInterface(list.row(QString::fromLatin1(id))));
        };
        QCOMPARE(items(), (names({"Kenji", "Marta", "Marina"})));
        QCOMPARE(indexOf("a"), 1);
        // The list's focus child is row a, the row with the keyboard since Shift+Tab.
        QVERIFY(rows->focusChild());
        QCOMPARE(rows->focusChild()->object(), list.row(QStringLiteral("a")));
        // A new message moves Marina's row to the top: so does her item.
        h.repository->send(QStringLiteral("c"), QStringLiteral("salut"));
        QTRY_COMPARE(items(), (names({"Marina", "Kenji", "Marta"})));
        QCOMPARE(indexOf("c"), 0);

        // A search: the items are the rows shown. The selected row stays the stop while it shows;
        // when it is hidden, the first row shown is.
        list.searchField()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(list.searchField(), QStringLiteral("mar"));
        QTRY_COMPARE(items(), (names({"Marina", "Marta"})));
        QCOMPARE(indexOf("a"), 1);
        press(Qt::Key_Tab);
        QCOMPARE(focusedId(), QStringLiteral("a"));
        press(Qt::Key_Down);
        QCOMPARE(focusedId(), QStringLiteral("a"));
        press(Qt::Key_Up);
        QCOMPARE(focusedId(), QStringLiteral("c"));
        list.searchField()->clear();
        list.searchField()->setFocus(Qt::TabFocusReason);
        // "ken" hides a, so Tab lands on b, the first row shown.
        QTest::keyClicks(list.searchField(), QStringLiteral("ken"));
        QTRY_COMPARE(items(), names({"Kenji"}));
        press(Qt::Key_Tab);
        QCOMPARE(focusedId(), QStringLiteral("b"));
    }

    // A search that matches no contact is said once when the last row goes, not again on Return;
    // without any contact, "No contacts yet" shows and nothing is said.
    void aSearchThatMatchesNothingIsSaid()
    {
        ListOnScreen screen(onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"))}));
        ChatList &list = screen.list;
        QVERIFY(QTest::qWaitForWindowActive(&list));
        ShowCounter said;
        // Every sentence the announcer says shows it, so the counter counts announcements.
        list.announcer()->installEventFilter(&said);
        QLineEdit *search = list.searchField();
        search->setFocus();

        // "ma" leaves Marta; adding "x" makes "max", which matches nobody, so "No chats match" is
        // said once as a Notification.
        QTest::keyClicks(search, QStringLiteral("ma"));
        QTRY_COMPARE(list.visibleRows().size(), 1);
        QTest::keyClicks(search, QStringLiteral("x"));
        QTRY_COMPARE(said.shows, 1);
        QCOMPARE(list.announcer()->sentence(), QStringLiteral("No chats match"));
        QVERIFY(list.announcer()->isVisible());
        QCOMPARE(QAccessible::queryAccessibleInterface(list.announcer())->role(), QAccessible::Notification);
        // Typing more while nothing matches, then Return, says nothing again and selects nothing.
        QTest::keyClicks(search, QStringLiteral("yz"));
        QTest::qWait(50);
        QCOMPARE(said.shows, 1);
        QTest::keyClick(search, Qt::Key_Return);
        QCOMPARE(said.shows, 1);
        QCOMPARE(screen.model.selectedBotId(), std::nullopt);
        // Clearing shows both rows again; a new empty result ("q") is said again, making two.
        search->clear();
        QTRY_COMPARE(list.visibleRows().size(), 2);
        QTest::keyClicks(search, QStringLiteral("q"));
        QTRY_COMPARE(said.shows, 2);

        // With no contacts the list shows its empty state instead, and the announcer is never
        // shown.
        ListOnScreen none(onboarded());
        ChatList &empty = none.list;
        ShowCounter quiet;
        empty.announcer()->installEventFilter(&quiet);
        QTest::keyClicks(empty.searchField(), QStringLiteral("zzz"));
        QTest::keyClick(empty.searchField(), Qt::Key_Return);
        QTest::qWait(50);
        QVERIFY(empty.emptyState()->isVisibleTo(&empty));
        QCOMPARE(quiet.shows, 0);
    }

    // ---- main view -------------------------------------------------------------------------

    // However a chat is opened (search and Return, a row, a new contact saved), and also when
    // the chat chosen is the one open already, the keyboard lands in its composer, which a
    // screen reader names with the contact.
    void openingAChatPutsTheKeyboardInItsNamedComposer()
    {
        // MainView gets empty factories here, so it builds the real conversation screens whose
        // composer names are checked.
        QAccessible::setActive(true);
        RepositoryHarness h(onboarded({contact(QStringLiteral("a"), QStringLiteral("Marta")),
                                       contact(QStringLiteral("b"), QStringLiteral("Kenji"), QStringLiteral("Japanese"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        QWidget window;
        window.resize(1000, 700);
        auto *view = new MainView(*h.repository, model, {}, &window);
        view->resize(1000, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        ChatList *list = view->chatList();
        QLineEdit *search = list->searchField();

        // Search and Return open Kenji; the focused widget must be inside the conversation shown,
        // and a screen reader names it with Kenji.
        search->setFocus();
        QTest::keyClicks(search, QStringLiteral("ken"));
        QTest::keyClick(search, Qt::Key_Return);
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to Kenji"));
        QVERIFY(view->conversation()->isAncestorOf(QApplication::focusWidget()));

        // Back in the search with the same query, Return chooses the chat already open; the
        // keyboard must still go to its composer.
        search->setFocus();
        QCOMPARE(focusedName(), QStringLiteral("Search chats"));
        QTest::keyClick(search, Qt::Key_Return);
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to Kenji"));

        // After clearing, a mouse click and, separately, Space on the focused row both put the
        // keyboard in Marta's composer.
        search->clear();
        QTRY_VERIFY(list->row(QStringLiteral("a"))->isVisible());
        QTest::mouseClick(list->row(QStringLiteral("a")), Qt::LeftButton);
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to Marta"));
        list->row(QStringLiteral("a"))->setFocus(Qt::TabFocusReason);
        QTest::keyClick(list->row(QStringLiteral("a")), Qt::Key_Space);
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to Marta"));

        // refreshNow() applies the sheet change at once, so the editor can be fetched without
        // waiting.
        model.setSheet(AppModel::Sheet::contact(std::nullopt));
        view->refreshNow();
        QPointer<ContactEditorView> editor = qobject_cast<ContactEditorView *>(view->sheetDialog());
        QVERIFY(editor);
        QTest::keyClicks(editor->nameField()->lineEdit(), QStringLiteral("Nadia"));
        QTest::keyClicks(editor->languageField()->lineEdit(), QStringLiteral("Korean"));
        // Save is enabled only once the name and language are filled in.
        QTRY_VERIFY(editor->saveButton()->isEnabled());
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        // The editor may be deleted or merely hidden, and both count as closed.
        QTRY_VERIFY(!editor || !editor->isVisible());
        // The window takes the keyboard back once the sheet has gone, as a window manager gives
        // it back (the offscreen platform does not).
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_COMPARE(focusedName(), QStringLiteral("Type a message to Nadia"));
    }


    void detailIsRebuiltOnlyForAnotherContact()
    {
        // Builders counts the conversations built, so the test sees exactly when the detail is
        // built again.
        RepositoryHarness h(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Kenji"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        Builders builders;
        MainView view(*h.repository, model, builders.factories());
        view.resize(860, 600);
        view.show();
        // Nothing is selected yet, so the detail shows its placeholder.
        QCOMPARE(view.detail()->currentWidget(), view.placeholder());
        QCOMPARE(view.detail()->width(), 519);

        // Selecting a builds one conversation. A new message and selecting a again build nothing,
        // and the same widget stays.
        model.setSelectedBotId(QStringLiteral("a"));
        QTRY_COMPARE(builders.conversations, names({"a"}));
        QPointer<QWidget> first = view.conversation();
        h.repository->send(QStringLiteral("a"), QStringLiteral("hola"));
        model.setSelectedBotId(QStringLiteral("a"));
        QTest::qWait(50);
        QCOMPARE(builders.conversations, names({"a"}));
        QCOMPARE(view.conversation(), first.data());

        // Selecting b builds a new conversation and deletes a's widget, which the QPointer sees.
        model.setSelectedBotId(QStringLiteral("b"));
        QTRY_COMPARE(builders.conversations, (names({"a", "b"})));
        QTRY_VERIFY(!first);

        // The open contact deleted elsewhere: the placeholder; the selection stays.
        h.repository->deleteBot(QStringLiteral("b"));
        QTRY_COMPARE(view.detail()->currentWidget(), view.placeholder());
        QCOMPARE(model.selectedBotId(), std::optional<QString>(QStringLiteral("b")));
    }

    void sheetsFollowTheModelBothWays()
    {
        const qint64 now = nowMs();
        // b's message makes it the first conversation, the one chosen once a is deleted further
        // down.
        RepositoryHarness h(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Kenji"))},
                                      {message(QStringLiteral("1"), QStringLiteral("b"), QStringLiteral("x"), now)}),
                            true);
        AppModel model(*h.repository, h.timings);
        Builders builders;
        QWidget window;
        auto *view = new MainView(*h.repository, model, builders.factories(), &window);
        window.resize(1000, 700);
        view->resize(1000, 700);
        window.show();

        model.setSheet(AppModel::Sheet::settings());
        QTRY_VERIFY(view->sheetDialog());
        QPointer<QDialog> settings = view->sheetDialog();
        QCOMPARE(builders.settings, 1);
        // The settings dialog is window-modal and parented to the top-level window rather than to
        // the view.
        QCOMPARE(settings->windowModality(), Qt::WindowModal);
        QCOMPARE(settings->parentWidget(), &window);
        QTRY_VERIFY(settings->isVisible());

        // Escape writes none back.
        QTest::keyClick(settings, Qt::Key_Escape);
        QCOMPARE(model.sheet(), std::nullopt);
        QTRY_VERIFY(!settings);

        // Another identity replaces the open sheet; the same one leaves it alone.
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        QTRY_VERIFY(view->sheetDialog());
        QPointer<QDialog> editorA = view->sheetDialog();
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("b")));
        QTRY_VERIFY(!editorA);
        QTRY_VERIFY(view->sheetDialog());
        QCOMPARE(view->sheetDialog()->objectName(), QStringLiteral("editor-b"));
        QCOMPARE(builders.editors, (QList<std::optional<QString>>{QStringLiteral("a"), QStringLiteral("b")}));
        QPointer<QDialog> editorB = view->sheetDialog();
        // Clearing the sheet in the model deletes the open dialog.
        model.setSheet(std::nullopt);
        QTRY_VERIFY(!editorB);
        QCOMPARE(model.sheet(), std::nullopt);

        // Deleting the open contact in its sheet, then closing it: the next conversation.
        model.setSelectedBotId(QStringLiteral("a"));
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        QTRY_VERIFY(view->sheetDialog());
        h.repository->deleteBot(QStringLiteral("a"));
        view->sheetDialog()->reject();
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(model.selectedBotId(), std::optional<QString>(QStringLiteral("b")));
        QTRY_COMPARE(builders.conversations.last(), QStringLiteral("b"));

        // A sheet open while the view goes goes with it.
        model.setSheet(AppModel::Sheet::contact(std::nullopt));
        QTRY_VERIFY(view->sheetDialog());
        QPointer<QDialog> last = view->sheetDialog();
        delete view;
        QTRY_VERIFY(!last);
    }

    // The program's own sheets, hosted by the main view: every way one sheet ends or gives its
    // place to another.
    void programSheetsFollowTheModelBothWays()
    {
        RepositoryHarness h(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Kenji"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        Builders builders;
        // With the settings and editor factories emptied, MainView builds the real SettingsView
        // and ContactEditorView; conversations still come from Builders.
        ScreenFactories factories = builders.factories();
        factories.settings = {};
        factories.contactEditor = {};
        QWidget window;
        auto *view = new MainView(*h.repository, model, factories, &window);
        window.resize(1000, 700);
        view->resize(1000, 700);
        window.show();
        // The sheet the view shows once the model's last change has reached it.
        auto shown = [&]() -> QDialog * {
            QCoreApplication::processEvents();
            view->refreshNow();
            QDialog *dialog = view->sheetDialog();
            return dialog && dialog->isVisible() ? dialog : nullptr;
        };
        // Returns the shown editor only when it edits the given contact, nullopt meaning a new
        // one.
        auto editorOf = [&](const std::optional<QString> &botId) {
            auto *editor = qobject_cast<ContactEditorView *>(shown());
            return editor && editor->botId() == botId ? editor : nullptr;
        };

        // The settings: Escape, then "Done".
        model.setSheet(AppModel::Sheet::settings());
        QPointer<SettingsView> settings = qobject_cast<SettingsView *>(shown());
        QVERIFY(settings);
        QTest::keyClick(settings, Qt::Key_Escape);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(shown(), nullptr);
        QTRY_VERIFY(!settings);
        model.setSheet(AppModel::Sheet::settings());
        settings = qobject_cast<SettingsView *>(shown());
        QVERIFY(settings);
        QTest::mouseClick(settings->doneButton(), Qt::LeftButton);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(shown(), nullptr);

        // A contact row of the settings: that contact's editor in their place; Cancel ends it.
        model.setSheet(AppModel::Sheet::settings());
        settings = qobject_cast<SettingsView *>(shown());
        QVERIFY(settings);
        ContactRow *row = settings->contacts()->row(QStringLiteral("b"));
        QVERIFY(row);
        // A click on b's contact row, 40 px from its right edge, opens b's editor; the settings
        // dialog it replaces is then deleted.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 40, row->height() / 2));
        QPointer<ContactEditorView> editor = editorOf(QStringLiteral("b"));
        QVERIFY(editor);
        QTRY_VERIFY(!settings);
        // Cancel ends the sheet without opening the settings again.
        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(shown(), nullptr);

        // "Add contact": a new contact's editor; Save stores it, selects it and ends the sheet.
        model.setSheet(AppModel::Sheet::settings());
        settings = qobject_cast<SettingsView *>(shown());
        QVERIFY(settings);
        QTest::mouseClick(settings->contacts()->addButton(), Qt::LeftButton);
        editor = editorOf(std::nullopt);
        QVERIFY(editor);
        QTest::keyClicks(editor->nameField()->lineEdit(), QStringLiteral("Nadia"));
        QTest::keyClicks(editor->languageField()->lineEdit(), QStringLiteral("Korean"));
        QTRY_VERIFY(editor->saveButton()->isEnabled());
        // Save appends the new contact last in the stored state, selects it and ends the sheet.
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(shown(), nullptr);
        const QString added = h.repository->state().bots.constLast().id;
        QCOMPARE(h.repository->state().bots.constLast().displayName, QStringLiteral("Nadia"));
        QCOMPARE(model.selectedBotId(), std::optional<QString>(added));

        // Replaced from outside: the settings by an editor, an editor by another one and by the
        // settings; Escape ends the editor.
        model.setSheet(AppModel::Sheet::settings());
        settings = qobject_cast<SettingsView *>(shown());
        QVERIFY(settings);
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        editor = editorOf(QStringLiteral("a"));
        QVERIFY(editor);
        QTRY_VERIFY(!settings);
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("b")));
        QPointer<ContactEditorView> editorB = editorOf(QStringLiteral("b"));
        QVERIFY(editorB);
        QTRY_VERIFY(!editor);
        QTest::keyClick(editorB, Qt::Key_Escape);
        QCOMPARE(model.sheet(), std::nullopt);
        QCOMPARE(shown(), nullptr);
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("a")));
        editor = editorOf(QStringLiteral("a"));
        QVERIFY(editor);
        model.setSheet(AppModel::Sheet::settings());
        QVERIFY(qobject_cast<SettingsView *>(shown()));
        QTRY_VERIFY(!editor);
        model.setSheet(std::nullopt);
        QCOMPARE(shown(), nullptr);
    }

    // While the listening bar shows, Return sends the dictation only from the bar: in the chat
    // list's search it does what it does there.
    void returnSendsTheDictationOnlyFromTheListeningBar()
    {
        RepositoryHarness h(onboarded({contact(QStringLiteral("a")), contact(QStringLiteral("b"), QStringLiteral("Kenji"))}),
                            true);
        AppModel model(*h.repository, h.timings);
        // The recognizer state and microphone are shared with the fakes, so the test drives what
        // the recognizer reports.
        auto recognizerState = std::make_shared<RecognizerState>();
        auto microphone = std::make_shared<AudioState>();
        // Set when the dictation is made, and null again if the fake recognizer is destroyed.
        QPointer<FakeRecognizer> recognizer;
        ScreenFactories factories;
        factories.opener = [](QUrl) { return true; };
        factories.conversation = [&](QString botId) -> QWidget * {
            ConversationView::Speech speech;
            speech.environment.systemLocale = SpeechLocale{QStringLiteral("en"), QStringLiteral("US")};
            speech.environment.models = {speechModel(QStringLiteral("en"), QStringLiteral("US")),
                                         speechModel(QStringLiteral("es"), QStringLiteral("ES"))};
            // Captures the environment by value, as the lambda outlives this factory call; every
            // dictation gets a fresh fake recognizer and a 60 ms finish deadline.
            speech.make = [&, environment = speech.environment] {
                auto fake = std::make_unique<FakeRecognizer>(recognizerState);
                recognizer = fake.get();
                Timings timings;
                timings.dictationFinishDeadline = std::chrono::milliseconds(60);
                return std::make_unique<Dictation>(std::move(fake), std::make_unique<FakeAudioSource>(microphone),
                                                   environment, timings);
            };
            // The conversation gets pointers to the harness's repository and to the model, both of
            // which outlive the view.
            return new ConversationView(h.repository.get(), &model, std::move(botId), nullptr, speech, h.timings);
        };
        MainView view(*h.repository, model, factories);
        view.resize(1000, 700);
        view.show();
        model.setSelectedBotId(QStringLiteral("a"));
        view.refreshNow();
        QPointer<ConversationView> conversation = qobject_cast<ConversationView *>(view.conversation());
        QVERIFY(conversation);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto sentTo = [&](const QString &botId) {
            QStringList texts;
            for (const ChatMessage &m : h.repository->state().messagesFor(botId))
                if (m.role == MessageRole::user)
                    texts.append(m.text);
            return texts;
        };

        // A click on the microphone starts dictation, and the listening bar appears; a partial
        // result "hola" is pending.
        QTRY_VERIFY(conversation->microphoneButton() && conversation->microphoneButton()->isVisible());
        QTest::mouseClick(conversation->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(conversation->listeningBar());
        recognizer->partial(QStringLiteral("hola"));

        // Return in the search picks the first match; the dictation goes on, nothing is sent.
        QLineEdit *search = view.chatList()->searchField();
        search->setFocus();
        QTest::keyClicks(search, QStringLiteral("luc"));
        QTest::keyClick(search, Qt::Key_Return);
        QTest::qWait(150);
        QVERIFY(conversation->dictation()->isActive());
        QVERIFY(conversation->listeningBar());
        QCOMPARE(sentTo(QStringLiteral("a")), QStringList());
        QCOMPARE(model.selectedBotId(), std::optional<QString>(QStringLiteral("a")));

        // From the bar (one of its buttons holding the keyboard) Return sends.
        conversation->listeningBar()->discardButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(conversation->listeningBar()->discardButton(), Qt::Key_Return);
        recognizer->final(QStringLiteral("hola"));
        QTRY_COMPARE(sentTo(QStringLiteral("a")), QStringList{QStringLiteral("hola")});
        QTRY_VERIFY(!conversation->listeningBar());
    }

    void noticeFloatsAboveBothColumns()
    {
        RepositoryHarness h(onboarded({contact(QStringLiteral("a"))}), true);
        // A 1500 ms notice duration, short enough for QTRY_VERIFY's wait at the end to see it
        // hide.
        Timings timings = h.timings;
        timings.noticeDuration = std::chrono::milliseconds(1500);
        AppModel model(*h.repository, timings);
        MainView view(*h.repository, model);
        view.resize(1000, 700);
        view.show();
        model.show(QStringLiteral("<i>Could not send</i>"));
        QVERIFY(view.notice()->isVisible());
        // Markup in the notice is shown as literal text.
        QCOMPARE(view.notice()->text(), QStringLiteral("<i>Could not send</i>"));
        // The notice's bottom edge sits 92 px above the view's bottom, and its centre is within
        // one pixel of x = 500, the middle of the 1000 px view across both columns.
        QTRY_COMPARE(view.notice()->geometry().bottom() + 1, view.height() - 92);
        QVERIFY(qAbs(view.notice()->geometry().center().x() - 500) <= 1);
        QTRY_VERIFY(!view.notice()->isVisible());
    }

    void screenshots()
    {
        // Contacts chosen to stress the rows: accented and CJK names, markup, a disabled contact
        // and a very long name; message ages of 3 minutes, 2 minutes, 26 hours and 400 hours give
        // different time labels.
        const qint64 now = nowMs();
        BotProfile lucia = contact(QStringLiteral("a"), QStringLiteral("Lucía"));
        BotProfile kenji = contact(QStringLiteral("b"), QStringLiteral("健二 Kenji"), QStringLiteral("Japanese"));
        kenji.accent = QStringLiteral("#FF7A59");
        BotProfile tag = contact(QStringLiteral("c"), QStringLiteral("<b>x</b>"), QStringLiteral("French"));
        BotProfile off = disabled(contact(QStringLiteral("d"), QStringLiteral("Marta"), QStringLiteral("Italian")));
        BotProfile fresh = contact(QStringLiteral("e"), QStringLiteral("Somebody with a really long name indeed"),
                                   QStringLiteral("Any language"));
        const StoredState state = onboarded(
            {lucia, kenji, tag, off, fresh},
            {message(QStringLiteral("1"), QStringLiteral("a"), QStringLiteral("¿Qué tal tu día?"), now - 3 * minute,
                     MessageRole::assistant),
             message(QStringLiteral("2"), QStringLiteral("b"), QStringLiteral("今日は何をしましたか？ 映画を見ましたか？"),
                     now - 2 * minute, MessageRole::assistant),
             message(QStringLiteral("3"), QStringLiteral("b"), QStringLiteral("まだです"), now - 26 * 60 * minute),
             message(QStringLiteral("4"), QStringLiteral("c"), QStringLiteral("Bonjour\nça va ?"), now - 400 * 60 * minute)});
        // Sets en_US as the default locale so the time labels in the pictures do not depend on the
        // machine; C is restored after the loop.
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
        // One pass per theme, each with a fresh harness and model, so both passes start from the
        // same state.
        for (const bool dark : {false, true}) {
            Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
            const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
            RepositoryHarness h(state, true);
            AppModel model(*h.repository, h.timings);
            // An update offer and a notice are set, so the first shot includes them along with
            // Lucía's open chat.
            model.setUpdate(MacUpdate{QStringLiteral("2.1"), QUrl(QStringLiteral("https://example.com/get"))});
            MainView view(*h.repository, model);
            model.setSelectedBotId(QStringLiteral("a"));
            model.show(QStringLiteral("Couldn't send. Check your connection."));
            saveShot(&view, QStringLiteral("screens-main") + suffix);
            // Clearing the selection gives the placeholder shot; a separate harness with no
            // contacts gives the empty-list shot.
            model.setSelectedBotId(std::nullopt);
            QTest::qWait(50);
            saveShot(&view, QStringLiteral("screens-main-placeholder") + suffix);

            RepositoryHarness empty(onboarded(), true);
            AppModel emptyModel(*empty.repository, empty.timings);
            MainView emptyView(*empty.repository, emptyModel);
            saveShot(&emptyView, QStringLiteral("screens-main-empty") + suffix);
        }
        // Puts back the C locale and the light theme for any test that runs after this one.
        QLocale::setDefault(QLocale::c());
        Theme::instance()->setChoice(ThemeChoice::light);
    }
};

// ScreensMainTest declares Q_OBJECT in this .cpp, so the .moc include below is needed for its
// meta-object code.
VERBLY_TEST_MAIN(ScreensMainTest)
#include "tst_screensmain.moc"
