// What screen readers and magnifiers get from the conversation: a message's text, words, boxes,
// selection and readings; the header's name, subtitle and level tag with their changes; the
// failure sentence of a reply. Also the direction of a message whose language changes and where
// the level tag sits in the header.
#include "ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/MessageListView.h"
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageTextAccessible.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Screens/MainView.h"
#include "Theme/AppColors.h"
#include "Theme/Fonts.h"
#include "Theme/LevelTag.h"
#include "Theme/NoticeView.h"
#include "Theme/Theme.h"

#include <QAccessible>
#include <QPointer>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QTest>

#include "AppTestMain.h"

namespace {

// Bot id shared by chatWith, the messages it seeds and every test that opens a conversation, so
// that lookups by it find the one stored bot.
const QString yuki = QStringLiteral("yuki");

// Every accessibility event raised, with the name of its element at that moment (the element
// may be gone since: a row released as the list scrolls).
struct Caught {
    // Kind of event, compared in caughtFor and in the per-test filters.
    QAccessible::Event type;
    // Guarded pointer that becomes null once the element is destroyed, so a record from a released
    // row never matches a live widget.
    QPointer<QObject> object;
    // Read when the event arrives, because the element may be gone or renamed by the time a test
    // looks.
    QString name;
};
// A global, so the plain-function handler can reach it; init empties it before each test, and
// tests clear it again just before the action whose events they check.
QList<Caught> caught;

// Handler installed in initTestCase. It only records the event and returns nothing to Qt.
void catchEvent(QAccessibleEvent *event)
{
    // An event may come without an interface; the name is then left empty instead of reading
    // through null.
    QAccessibleInterface *iface = event->accessibleInterface();
    caught.append(Caught{event->type(), event->object(), iface ? iface->text(QAccessible::Name) : QString()});
}

// True when at least one caught event matches on all three of object, kind and the name at that
// moment. Example: after apply("Au revoir !") it looks for a NameChanged whose name is "Au revoir
// !".
bool caughtFor(QObject *object, QAccessible::Event type, const QString &name)
{
    return std::any_of(caught.cbegin(), caught.cend(), [&](const Caught &c) {
        return c.object == object && c.type == type && c.name == name;
    });
}

// Builds a message for the given bot and role. The source follows the role: user messages come
// from the user and every other role from the provider. Other fields are left as constructed.
ChatMessage message(const QString &text, const QString &botId = QString(), MessageRole role = MessageRole::assistant)
{
    ChatMessage m;
    m.botId = botId;
    m.text = text;
    m.role = role;
    m.source = role == MessageRole::user ? MessageSource::user : MessageSource::provider;
    return m;
}

// Lays out message text the way a view receives it. Readings toggles the readings list, which is
// empty when it is off, as readingsAreInTheDescription checks. Default TextSettings, the other
// flags and the light palette are the same for every caller.
MessageTextContent build(const QString &text, const QString &language, bool readings = true)
{
    return MessageTextContent::build(message(text), language, TextSettings{}, readings, true, false,
                                     AppColors::light());
}

// Bot with a fixed accent colour and the given id, display name and language.
BotProfile bot(const QString &id, const QString &name, const QString &language)
{
    BotProfile b;
    b.id = id;
    b.displayName = name;
    b.targetLanguage = language;
    b.accent = QStringLiteral("#FF6B6B");
    return b;
}

// State past setup: a profile learning Japanese, one Japanese bot with the given name under yuki,
// and one greeting from that bot, so a conversation opens with a message already in the list.
StoredState chatWith(const QString &name)
{
    StoredState s;
    s.profile.displayName = QStringLiteral("Ana");
    s.profile.nativeLanguage = QStringLiteral("English");
    s.profile.setupCompleted = true;
    s.profile.languages = {LanguageSettings(QStringLiteral("Japanese"))};
    s.bots = {bot(yuki, name, QStringLiteral("Japanese"))};
    s.messages = {message(QStringLiteral("こんにちは！"), yuki)};
    return s;
}

// Runs the event loop four times without waiting, so events posted while handling earlier ones
// also get their turn. It is a fixed count, not a wait on a condition.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// Null when the widget has no accessible interface or that interface has no text part; callers
// QVERIFY the result before use.
QAccessibleTextInterface *textOf(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->textInterface() : nullptr;
}

} // namespace

class MessageAccessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Light first: it matches the light palette used by build, and headerScreenshots returns
        // to it.
        Theme::instance()->setChoice(ThemeChoice::light);
        // Installed before accessibility is switched on, so no event raised after activation is
        // missed.
        QAccessible::installUpdateHandler(catchEvent);
        // As a screen reader does when it starts: events reach the handler from now on.
        QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        // Goes through Qt's private platform integration; without a platform accessibility backend
        // the suite stops here.
        QVERIFY(platform);
        platform->setActive(true);
        QVERIFY(QAccessible::isActive());
    }
    void cleanupTestCase()
    {
        // Uninstalls the handler before the application and the global list go away.
        QAccessible::installUpdateHandler(nullptr);
        // Releases windows kept by the shared coordinator singleton before shutdown.
        SelectionTranslationCoordinator::instance()->releaseWindows();
    }
    // Each test starts with no events left over from earlier ones.
    void init() { caught.clear(); }

    // ---- the message text

    void messageIsStaticTextWithItsText()
    {
        // The window is the view's parent, so the view is deleted with it at the end of the test.
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = QStringLiteral("Bonjour, je m'appelle Claire et j'habite à Lyon.");
        view->apply(build(text, QStringLiteral("French")));
        // 160 px wide, narrow enough that the sentence wraps.
        view->setGeometry(0, 0, 160, 200);
        window.resize(300, 300);
        window.show();

        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::StaticText);
        QCOMPARE(iface->text(QAccessible::Name), text);
        QVERIFY(iface->state().selectableText);
        QVERIFY(iface->state().readOnly);
        QVERIFY(iface->state().multiLine); // 160 px wraps it
        QAccessibleTextInterface *textInterface = iface->textInterface();
        QVERIFY(textInterface);
        QCOMPARE(textInterface->characterCount(), text.size());
        QCOMPARE(textInterface->text(0, -1), text);
        // Offsets are UTF-16 positions with an exclusive end: "Bonjour," fills 0 to 7, the space
        // is at 8, and 9 to 11 is "je".
        QCOMPARE(textInterface->text(9, 11), QStringLiteral("je"));

        // New text is announced.
        const QString next = QStringLiteral("Au revoir !");
        // Applying new content must raise both a name change and a text update, each caught with
        // the new text as its name.
        view->apply(build(next, QStringLiteral("French")));
        QVERIFY(caughtFor(view, QAccessible::NameChanged, next));
        QVERIFY(caughtFor(view, QAccessible::TextUpdated, next));
    }

    void wordsAndBoxesComeFromTheLayout()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = QStringLiteral("Les enfants jouent dans le jardin derrière la maison.");
        view->apply(build(text, QStringLiteral("French")));
        view->setGeometry(10, 20, 150, 200);
        window.resize(300, 300);
        window.show();
        // Waits for exposure so the layout and the global coordinates are final before any boxes
        // are compared.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAccessibleTextInterface *textInterface = textOf(view);
        QVERIFY(textInterface);
        const MessageTextLayout &layout = view->textLayout();
        // The sentence must wrap at 150 px, so some words sit on later lines and their boxes are
        // checked there.
        QVERIFY(layout.lineCount() > 1);
        // Character rects come back in screen coordinates while layout rects are local, so the
        // layout box is shifted by this origin.
        const QPoint origin = view->mapToGlobal(QPoint(0, 0));

        // Each word: its range is the view's word, and its characters' boxes make up the box the
        // layout gives for it (on the word's own line).
        for (const Segment &segment : view->content()->segments) {
            int start = -1;
            int end = -1;
            // Asks at start + 1, inside the word, and expects the whole segment back.
            const QString word = textInterface->textAtOffset(int(segment.start()) + 1, QAccessible::WordBoundary,
                                                             &start, &end);
            QCOMPARE(start, int(segment.start()));
            QCOMPARE(end, int(segment.end()));
            QCOMPARE(word, text.mid(start, end - start));
            const std::optional<QRectF> box = layout.rangeRect(segment.range());
            QVERIFY(box);
            QRect united;
            for (int i = start; i < end; ++i) {
                const QRect character = textInterface->characterRect(i);
                QVERIFY2(!character.isEmpty(), qPrintable(word));
                united = united.united(character);
                // The point in the middle of a character's box finds that character.
                QCOMPARE(textInterface->offsetAtPoint(character.center()), i);
            }
            // Left and right may be one pixel off from rounding each character box separately; top
            // and bottom must match exactly.
            const QRect expected = box->translated(origin).toAlignedRect();
            QVERIFY2(qAbs(united.left() - expected.left()) <= 1 && qAbs(united.right() - expected.right()) <= 1 &&
                         united.top() == expected.top() && united.bottom() == expected.bottom(),
                     qPrintable(word));
        }
        // Between words: the space; words before and after.
        int start = -1;
        int end = -1;
        // Offset 0 is in "Les", so the next unit after it is the space at 3.
        QCOMPARE(textInterface->textAfterOffset(0, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
        // Offset 3 is that space, so the word after it is "enfants", offsets 4 to 11.
        QCOMPARE(textInterface->textAfterOffset(3, QAccessible::WordBoundary, &start, &end),
                 QStringLiteral("enfants"));
        QCOMPARE(start, 4);
        QCOMPARE(end, 11);
        // Before offset 4, where "enfants" starts, is the space. Offset 5, inside the word, gives
        // the same space: the unit before the whole word.
        QCOMPARE(textInterface->textBeforeOffset(4, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
        QCOMPARE(textInterface->textBeforeOffset(5, QAccessible::WordBoundary, &start, &end), QStringLiteral(" "));
        // Outside the text nothing is found.
        QCOMPARE(textInterface->offsetAtPoint(origin + QPoint(149, 190)), -1);
    }

    void selectionIsTheViews()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = QStringLiteral("hello there world");
        view->apply(build(text, QStringLiteral("French")));
        view->setGeometry(0, 0, 300, 60);
        window.resize(300, 100);
        window.show();
        QAccessibleTextInterface *textInterface = textOf(view);
        QVERIFY(textInterface);
        QCOMPARE(textInterface->selectionCount(), 0);

        // WordRange is location and length: {6, 5} covers "there", offsets 6 to 11, and leaves the
        // cursor at its end, 11.
        view->select(WordRange{6, 5});
        int start = -1;
        int end = -1;
        QCOMPARE(textInterface->selectionCount(), 1);
        textInterface->selection(0, &start, &end);
        QCOMPARE(start, 6);
        QCOMPARE(end, 11);
        QCOMPARE(textInterface->cursorPosition(), 11);
        // Only the kind of event is checked here, not its name.
        QVERIFY(std::any_of(caught.cbegin(), caught.cend(), [view](const Caught &c) {
            return c.object == view && c.type == QAccessible::TextSelectionChanged;
        }));

        // Selecting through the interface is selecting in the view.
        textInterface->setSelection(0, 17, 12);
        // setSelection(0, 17, 12) runs backwards; the view holds it as location 12, length 5,
        // which is "world".
        QCOMPARE(view->selectedRange(), (WordRange{12, 5}));
        QCOMPARE(view->selectedText(), QStringLiteral("world"));
        // Removing the only selection leaves a zero-length range, and selectionCount then reports
        // none.
        textInterface->removeSelection(0);
        QCOMPARE(view->selectedRange().length, 0);
        QCOMPARE(textInterface->selectionCount(), 0);
        // The cursor set through the interface is the view's own cursor.
        textInterface->setCursorPosition(3);
        QCOMPARE(view->cursorPosition(), 3);
    }

    // Lines are the lines on the screen, as a text edit gives them: a text without line breaks
    // wrapped at 150 px is several lines, each on its own row of boxes, together the whole text.
    void linesAreTheLinesOnScreen()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = QStringLiteral("Les enfants jouent dans le jardin derrière la maison.");
        view->apply(build(text, QStringLiteral("French")));
        view->setGeometry(10, 20, 150, 200);
        window.resize(300, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAccessibleTextInterface *t = textOf(view);
        QVERIFY(t);
        QStringList lines;
        int previousTop = -1;
        // Each line must start where the previous one ended, so the walk also proves the lines
        // cover the text with no gap or overlap.
        for (int offset = 0; offset < text.size();) {
            int start = -1;
            int end = -1;
            const QString line = t->textAtOffset(offset, QAccessible::LineBoundary, &start, &end);
            QCOMPARE(start, offset);
            QVERIFY(end > start);
            QCOMPARE(line, text.mid(start, end - start));
            // One row of boxes, below the line before.
            const int top = t->characterRect(start).top();
            // Each line's top is strictly below the previous one, and the line's last character
            // shares the row of its first.
            QVERIFY(top > previousTop);
            QCOMPARE(t->characterRect(end - 1).top(), top);
            // Asking from the line's last character gives the same line, so the end offset is
            // exclusive.
            QCOMPARE(t->textAtOffset(end - 1, QAccessible::LineBoundary, &start, &end), line);
            previousTop = top;
            lines.append(line);
            offset = end;
        }
        // At 150 px this sentence takes at least three lines; on failure the message shows the
        // lines joined by |.
        QVERIFY2(lines.size() >= 3, qPrintable(lines.join(u'|')));
        QCOMPARE(lines.join(QString()), text);
        int start = -1;
        int end = -1;
        // After the first line comes the second. Before the text's end, which belongs to the last
        // line, comes the second-last.
        QCOMPARE(t->textAfterOffset(0, QAccessible::LineBoundary, &start, &end), lines.at(1));
        QCOMPARE(t->textBeforeOffset(int(text.size()), QAccessible::LineBoundary, &start, &end),
                 lines.at(lines.size() - 2));
        // Nothing lies before the first line or after the last: the text is empty and the offset
        // on that side is -1.
        QCOMPARE(t->textBeforeOffset(1, QAccessible::LineBoundary, &start, &end), QString());
        QCOMPARE(start, -1);
        QCOMPARE(t->textAfterOffset(int(text.size()) - 1, QAccessible::LineBoundary, &start, &end), QString());
        QCOMPARE(end, -1);
    }

    // An end of -1 is the end of the text, in a selection as in the text asked for.
    void selectionToTheEnd_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("selectedFrom");
        QTest::addColumn<int>("selectedTo");
        // Text is "hello there world", 17 characters. Both -1 and 99 end at 17, and a reversed
        // pair 11, 6 is taken as 6 to 11.
        QTest::newRow("to the end") << 6 << -1 << 6 << 17;
        QTest::newRow("the whole text") << 0 << -1 << 0 << 17;
        QTest::newRow("backwards") << 11 << 6 << 6 << 11;
        QTest::newRow("past the end") << 12 << 99 << 12 << 17;
    }
    void selectionToTheEnd()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(int, selectedFrom);
        QFETCH(int, selectedTo);
        // Never shown: the accessible text works on a view without a window.
        MessageTextView view;
        view.apply(build(QStringLiteral("hello there world"), QStringLiteral("French")));
        QAccessibleTextInterface *t = textOf(&view);
        QVERIFY(t);
        // setSelection on the one selection and addSelection after removing it must give the same
        // range.
        t->setSelection(0, start, end);
        QCOMPARE(view.selectedRange(), (WordRange{selectedFrom, selectedTo - selectedFrom}));
        t->removeSelection(0);
        t->addSelection(start, end);
        // Starts at -2, a value neither call should leave, so outputs that are never written fail
        // the comparisons.
        int from = -2;
        int to = -2;
        t->selection(0, &from, &to);
        QCOMPARE(from, selectedFrom);
        QCOMPARE(to, selectedTo);
    }

    void readingsAreInTheDescription_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readings");
        // With readings on, both Chinese and Russian get readings; the third row turns them off
        // for the same Russian text.
        QTest::newRow("chinese, a reading per character") << "Chinese" << u"你好"_qs << true;
        QTest::newRow("russian") << "Russian" << u"привет друг"_qs << true;
        QTest::newRow("readings off") << "Russian" << u"привет друг"_qs << false;
    }
    void readingsAreInTheDescription()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(bool, readings);
        MessageTextView view;
        const MessageTextContent content = build(text, language, readings);
        // build already leaves readings empty when they are off, before any view is involved.
        QCOMPARE(content.readings.isEmpty(), !readings);
        view.apply(content);
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&view);
        QVERIFY(iface);
        const QString description = iface->text(QAccessible::Description);
        if (!readings) {
            QCOMPARE(description, QString());
            return;
        }
        // Each reading becomes its covered text followed by the reading in brackets, in readings
        // order, joined by comma and space; a reading r on range {0, 1} of 你好 gives "你 (r)".
        QStringList expected;
        for (const Reading &reading : content.readings)
            expected.append(text.mid(reading.range.location, reading.range.length) + u" ("_qs + reading.text + u')');
        QCOMPARE(description, expected.join(u", "_qs));
    }

    // The same text in a language written the other way round changes direction, and back: the
    // closing mark goes to the left of the words.
    void directionFollowsTheLanguage()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        // Eleven characters: "hola amigo" is 0 to 10 and the "!" is at 10.
        const QString text = QStringLiteral("hola amigo!");
        MessageTextContent content = build(text, QStringLiteral("Spanish"));
        view->apply(content);
        view->setGeometry(0, 0, 300, 40);
        window.resize(300, 100);
        window.show();
        // Returns true when the "!" lies wholly left of the words, false when wholly right, and
        // empty when a rect is missing or they overlap. Half a pixel of slack allows for
        // fractional edges.
        const auto isRightToLeft = [view] {
            const std::optional<QRectF> words = view->rangeRect(WordRange{0, 10});
            const std::optional<QRectF> mark = view->rangeRect(WordRange{10, 1});
            if (!words || !mark)
                return std::optional<bool>();
            if (mark->right() <= words->left() + 0.5)
                return std::optional<bool>(true);
            if (mark->left() >= words->right() - 0.5)
                return std::optional<bool>(false);
            return std::optional<bool>();
        };
        QCOMPARE(isRightToLeft(), std::optional<bool>(false));

        // Arabic, back to Spanish, then Hebrew: the direction must follow every change, not only
        // the first.
        for (const QString &language : {QStringLiteral("Arabic"), QStringLiteral("Spanish"), QStringLiteral("Hebrew")}) {
            content.language = language;
            view->apply(content);
            const bool rightToLeft = language != QStringLiteral("Spanish");
            // Both the layout's flag and the drawn positions must agree with the language.
            QCOMPARE(view->textLayout().isRightToLeft(), rightToLeft);
            QCOMPARE(isRightToLeft(), std::optional<bool>(rightToLeft));
        }
    }

    // A screen reader asking for a range of a message above the screen gets the list scrolled
    // as little as shows it; rows built while scrolling tell no change of name or text.
    void messagesInTheList()
    {
        StoredState state = chatWith(QStringLiteral("Yuki"));
        // Sixty more messages, alternating user and assistant and numbered so each text differs,
        // so the list has room to scroll.
        for (int i = 0; i < 60; ++i)
            state.messages.append(message(u"メッセージ番号%1です。今日はいい天気ですね。"_qs.arg(i), yuki,
                                          i % 2 ? MessageRole::assistant : MessageRole::user));
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        MessageListView *list = rig.view->messageList();
        // Waits until the list reports exactly one scroll before measuring.
        QTRY_COMPARE(list->scrolls().size(), 1);
        settle();

        // From here on, only events raised by scrolling count.
        caught.clear();
        QScrollBar *bar = list->verticalScrollBar();
        // Climbs to the top in 150-pixel steps, settling after each so rows are built along the
        // way.
        while (bar->value() > 0) {
            bar->setValue(bar->value() - 150);
            settle();
        }
        // The second message's row exists at the top, so rows really were built during the climb.
        QVERIFY(list->rowWidget(state.messages.at(1).id));
        // Events of other kinds are allowed, but no message text may announce a name or text
        // change.
        for (const Caught &c : std::as_const(caught))
            QVERIFY2(!qobject_cast<MessageTextView *>(c.object) ||
                         (c.type != QAccessible::NameChanged && c.type != QAccessible::TextUpdated),
                     qPrintable(c.name));

        // A row above the screen, built: its words come into view.
        bar->setValue(bar->maximum() / 2);
        settle();
        // Picks the last message whose row ends above the visible top while its bubble still
        // exists, so it has a text view to ask.
        const qreal top = list->scrollOffset();
        int target = -1;
        for (int i = 0; i < state.messages.size(); ++i) {
            const QRect rect = list->rowRect(state.messages.at(i).id);
            if (rect.bottom() < top && list->bubble(state.messages.at(i).id))
                target = i;
        }
        QVERIFY(target >= 0);
        MessageTextView *text = list->bubble(state.messages.at(target).id)->textView();
        QVERIFY(!list->isRowShowing(target));
        // Characters 3 to 6 of that message; the span checked below, {3, 3}, is the same one.
        textOf(text)->scrollToSubstring(3, 6);
        settle();
        QVERIFY(list->isRowShowing(target));
        const std::optional<QRectF> range = text->rangeRect(WordRange{3, 3});
        QVERIFY(range);
        const QRect inView(text->mapTo(list->viewport(), range->toAlignedRect().topLeft()), range->toAlignedRect().size());
        QVERIFY2(list->viewport()->rect().contains(inView), qPrintable(QString::number(inView.top())));
        // Scrolled just enough: the range lands within 4 px of the viewport top instead of in the
        // middle.
        QVERIFY(inView.top() < 4); // as little as needed: the range at the top
        // Already in view: nothing moves.
        const int value = bar->value();
        // A second request for a span already on screen leaves the scroll bar where it was.
        textOf(text)->scrollToSubstring(3, 6);
        QCOMPARE(bar->value(), value);
    }

    // ---- the header

    void headerTellsItsTextAndTheTypingChange()
    {
        ConversationRig rig(chatWith(QStringLiteral("Yuki")), yuki);
        // The reply endpoint is scripted to hang, so once a message is sent the bot stays typing
        // for the rest of the test.
        rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.show();
        ConversationHeader *header = rig.view->header();
        QAccessibleInterface *name = QAccessible::queryAccessibleInterface(header->nameLabel());
        QAccessibleInterface *subtitle = QAccessible::queryAccessibleInterface(header->subtitleLabel());
        QAccessibleInterface *tag = QAccessible::queryAccessibleInterface(header->levelTag());
        QVERIFY(name && subtitle && tag);
        QCOMPARE(name->role(), QAccessible::StaticText);
        QCOMPARE(name->text(QAccessible::Name), QStringLiteral("Yuki"));
        QCOMPARE(subtitle->role(), QAccessible::StaticText);
        QCOMPARE(subtitle->text(QAccessible::Name), QStringLiteral("Japanese"));
        QCOMPARE(tag->role(), QAccessible::StaticText);
        // A1 is the level the tag shows for the seeded profile.
        QCOMPARE(tag->text(QAccessible::Name), QStringLiteral("A1"));
        // Reachable from the header down.
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(header->contactButton());
        // The subtitle is a child of the contact button's interface, so a screen reader walking
        // down from the header reaches it.
        QVERIFY(button->indexOfChild(subtitle) >= 0);

        caught.clear();
        rig.repository().send(yuki, QStringLiteral("hi"));
        QTRY_VERIFY(rig.repository().typing().contains(yuki));
        settle();
        // "typing" followed by U+2026, a single ellipsis character rather than three dots.
        const QString typing = QStringLiteral("typing") + QChar(0x2026);
        QCOMPARE(subtitle->text(QAccessible::Name), typing);
        QVERIFY(caughtFor(header->subtitleLabel(), QAccessible::NameChanged, typing));
        // Told once, as a label tells of its new text.
        QCOMPARE(std::count_if(caught.cbegin(), caught.cend(),
                               [&](const Caught &c) {
                                   return c.object == header->subtitleLabel() && c.type == QAccessible::NameChanged;
                               }),
                 1);
    }

    // The level tag follows the language line at the row's spacing, whatever the name's width.
    void levelTagFollowsTheLanguage_data()
    {
        QTest::addColumn<QString>("name");
        // Three widths: shorter than "Japanese", about as wide, and much wider.
        QTest::newRow("short name") << "Al";
        QTest::newRow("name as wide as the line") << "Yuki Tanaka";
        QTest::newRow("long name") << "Yukiko Takahashi-Watanabe";
    }
    void levelTagFollowsTheLanguage()
    {
        QFETCH(QString, name);
        ConversationRig rig(chatWith(name), yuki);
        // 900 px wide so the subtitle is not elided, which the gap measurement relies on.
        rig.show({900, 600});
        ConversationHeader *header = rig.view->header();
        ElidedLabel *subtitle = header->subtitleLabel();
        LevelTag *tag = header->levelTag();
        QVERIFY(tag->isVisible());
        QVERIFY(!subtitle->isElided());
        // Where the subtitle's text ends: the label's left edge plus the text's advance in its
        // font, not the label's own width.
        const qreal textEnd =
            subtitle->mapTo(header, QPoint(0, 0)).x() + QFontMetricsF(subtitle->font()).horizontalAdvance(subtitle->text());
        const qreal gap = tag->mapTo(header, QPoint(0, 0)).x() - textEnd;
        // 6 to 8 px, allowing for a fractional text width.
        QVERIFY2(gap >= 6 && gap <= 8, qPrintable(QString::number(gap)));
        // The tag is neither stretched nor squeezed: its width is its size hint.
        QCOMPARE(tag->width(), tag->sizeHint().width());
    }

    void headerScreenshots_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void headerScreenshots()
    {
        QFETCH(bool, dark);
        // Switched before the rig is built, so the header is drawn in the chosen theme.
        Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
        ConversationRig rig(chatWith(QStringLiteral("Yukiko Takahashi")), yuki);
        rig.show({700, 400});
        // VERBLY_SCREENSHOT_DIR is a compile-time macro; the directory is created if it is
        // missing.
        QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
        // Saved as conversation-header-light.png or -dark.png; the test fails if the file cannot
        // be written.
        QVERIFY(rig.view->header()->grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/conversation-header-") +
                                                (dark ? u"dark"_qs : u"light"_qs) + u".png"_qs));
        // Back to light, as set in initTestCase for the tests that follow.
        Theme::instance()->setChoice(ThemeChoice::light);
    }

    // ---- the failure sentence of a reply

    void failureSentenceIsAnnouncedWithoutMovingFocus()
    {
        StoredState state = chatWith(QStringLiteral("Yuki"));
        RepositoryHarness harness(state);
        Timings timings = harness.timings;
        // The failure notice stays for 3000 ms in this model.
        timings.noticeDuration = std::chrono::milliseconds(3000);
        AppModel model(*harness.repository, timings);
        ScreenFactories factories;
        QPointer<ConversationView> conversation;
        // The factory keeps the conversation it builds so the test can reach its composer; the
        // QPointer becomes null if that widget is deleted.
        factories.conversation = [&](QString botId) -> QWidget * {
            conversation = new ConversationView(harness.repository.get(), &model, botId, nullptr,
                                                ConversationView::Speech{}, timings);
            return conversation;
        };
        MainView view(*harness.repository, model, factories);
        view.resize(1000, 700);
        model.setSelectedBotId(yuki);
        view.show();
        // An active window, so focus is real and can be checked.
        QVERIFY(QTest::qWaitForWindowActive(&view));
        QTRY_VERIFY(conversation);
        // At the start the composer holds focus.
        QTRY_VERIFY(conversation->composer()->hasFocus());

        caught.clear();
        // The reply endpoint answers 402 with an empty JSON body, which must lead to the sentence
        // below.
        harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::json(402, "{}")});
        harness.repository->send(yuki, QStringLiteral("hola"));
        const QString sentence = QStringLiteral("You've used today's replies. More arrive tomorrow.");
        // Either a shown element or a renamed one counts, as long as its name is the sentence.
        QTRY_VERIFY(std::any_of(caught.cbegin(), caught.cend(), [&](const Caught &c) {
            return (c.type == QAccessible::ObjectShow || c.type == QAccessible::NameChanged) && c.name == sentence;
        }));
        // The announcement leaves focus in the composer, checked on the widget and
        // application-wide.
        QVERIFY(conversation->composer()->hasFocus());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(conversation->composer()));
    }
};

// Test entry point for this class; the moc include below supplies its meta-object for the private
// slots.
VERBLY_TEST_MAIN(MessageAccessTest)
#include "tst_messageaccess.moc"
