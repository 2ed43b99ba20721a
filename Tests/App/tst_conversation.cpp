// The conversation screen: content, rows, sending, the composer field, scrolling, updates in
// place, dictation, the header, the text settings and the listening bar.
#include "ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/ListeningBar.h"
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageListView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/TextSettingsPanel.h"
#include "Conversation/TypingBubble.h"
#include "Theme/Chip.h"
#include "Theme/IconButton.h"
#include "Theme/LevelTag.h"
#include "Theme/PlainButton.h"
#include "Theme/Theme.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include "AppTestMain.h"

namespace {

// The three contact ids the tests share. baseState gives yuki Japanese, sofia Spanish and max the
// any-language setting, so sofia serves as another chat and max as the any-language case.
const QString yuki = QStringLiteral("yuki");
const QString sofia = QStringLiteral("sofia");
const QString max = QStringLiteral("max");

// Builds a message with no id set. A user role gets a user source and every other role a provider
// source, so assistant rows are stored as provider replies.
ChatMessage message(const QString &botId, MessageRole role, const QString &text) {
    ChatMessage m;
    m.botId = botId;
    m.role = role;
    m.text = text;
    m.source = role == MessageRole::user ? MessageSource::user : MessageSource::provider;
    return m;
}

// The default accent "#FF6B6B" is the colour headerSubtitle expects for yuki's "typing…" subtitle.
// sofia and max get their own accents in baseState.
BotProfile bot(const QString &id, const QString &name, const QString &language, const QString &accent = u"#FF6B6B"_qs) {
    BotProfile b;
    b.id = id;
    b.displayName = name;
    b.targetLanguage = language;
    b.accent = accent;
    return b;
}

// A finished setup with English as the native language and Japanese and Spanish practised. It
// holds no messages, so any chat opened on it starts empty.
StoredState baseState() {
    StoredState s;
    s.profile.displayName = u"Ana"_qs;
    s.profile.nativeLanguage = u"English"_qs;
    s.profile.setupCompleted = true;
    s.profile.languages = {LanguageSettings(u"Japanese"_qs), LanguageSettings(u"Spanish"_qs)};
    s.bots = {bot(yuki, u"Yuki"_qs, u"Japanese"_qs), bot(sofia, u"Sofía"_qs, u"Spanish"_qs, u"#4CAF50"_qs),
              bot(max, u"Max"_qs, anyLanguage, u"#9C27B0"_qs)};
    return s;
}

// Two of these five yuki messages come from the user, so userTexts returns two entries before
// anything is sent. Tests compare against 2 to prove nothing went out and against 3 to prove
// exactly one message did.
StoredState japaneseChat() {
    StoredState s = baseState();
    s.messages = {message(yuki, MessageRole::assistant, u"こんにちは！今日は何をしましたか？"_qs),
                  message(yuki, MessageRole::user, u"友達と公園に行きました。"_qs),
                  message(yuki, MessageRole::user, u"天気がとても良かったです。"_qs),
                  message(yuki, MessageRole::assistant, u"いいですね！公園で何をしましたか？"_qs),
                  message(yuki, MessageRole::assistant, u"私は昨日、新しい本を読みました。"_qs)};
    return s;
}

// Keeps stored order, so constLast() is the most recently stored user text for that contact.
QStringList userTexts(const ChatRepository &repository, const QString &botId) {
    QStringList texts;
    for (const ChatMessage &m : repository.state().messagesFor(botId))
        if (m.role == MessageRole::user)
            texts.append(m.text);
    return texts;
}

// Runs four passes of the event loop without waiting, so work queued while earlier events were
// handled also runs. Timers that are not yet due are not waited for.
void settle() {
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// The folder comes from the VERBLY_SCREENSHOT_DIR build definition and is created first, because
// QImage::save does not create missing folders.
void screenshot(QWidget *widget, const QString &name) {
    QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
    widget->grab().save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/") + name + u".png"_qs);
}

} // namespace

// Each xxx_data slot feeds rows to the test of the same name through QFETCH. Each test builds its
// own ConversationRig from a StoredState; the theme, the default locale and the coordinator
// singleton are process-wide and are reset explicitly.
class ConversationTest : public QObject {
    Q_OBJECT
private slots:
    // headerSubtitle compares colours against the palette, and screenshots switches the theme. So
    // the suite starts light, and screenshots sets it back to light when done.
    void initTestCase() { Theme::instance()->setChoice(ThemeChoice::light); }
    // The coordinator is a process-wide instance that outlives every rig, so its windows are
    // released once, after the last test.
    void cleanupTestCase() { SelectionTranslationCoordinator::instance()->releaseWindows(); }

    // ---- content

    void emptyConversationShowsTheHint_data() {
        QTest::addColumn<QString>("botId");
        QTest::addColumn<bool>("typing");
        QTest::addColumn<QString>("hint");
        QTest::newRow("language contact") << yuki << false
                                          << u"Say something in Japanese to start.\nPoint at any word later to see what it means."_qs;
        QTest::newRow("typing, no messages") << yuki << true
                                             << u"Say something in Japanese to start.\nPoint at any word later to see what it means."_qs;
        QTest::newRow("any language") << max << false
                                      << u"Tell Max which language and level you'd like.\nIt keeps them until you ask for others."_qs;
    }
    void emptyConversationShowsTheHint() {
        QFETCH(QString, botId);
        QFETCH(bool, typing);
        QFETCH(QString, hint);
        // Only sofia has a message, so whichever contact is opened here has none. The hint must
        // show even though another chat has history.
        StoredState state = baseState();
        state.messages = {message(sofia, MessageRole::user, u"hola"_qs)};
        ConversationRig rig(state, botId);
        // A hung answer keeps any reply request pending, so no reply can arrive during the test.
        if (typing)
            rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.show();
        // The hint is compared as exact text, line break included. It must also be plain text so
        // nothing in it is read as markup.
        QCOMPARE(rig.view->hintLabel()->text(), hint);
        QCOMPARE(rig.view->hintLabel()->textFormat(), Qt::PlainText);
        QVERIFY(rig.view->hintLabel()->isVisible());
        QCOMPARE(rig.view->messageList()->rowCount(), 0);
        // No rows means nothing to scroll to, so not even the opening jump to the end is recorded.
        QCOMPARE(rig.view->messageList()->scrolls().size(), 0);
    }

    void anyLanguageContactChatsInTheTranslationLanguage_data() {
        QTest::addColumn<QString>("native");
        QTest::addColumn<QString>("speaking");
        QTest::addColumn<QString>("language");
        // Rows: a native language with no speaking value gives German. No native language and a
        // blank speaking value fall back to English. A speaking value wins over the native one,
        // giving Korean.
        QTest::newRow("native set") << u"German"_qs << QString() << u"German"_qs;
        QTest::newRow("none set") << QString() << u"  "_qs << u"English"_qs;
        QTest::newRow("speaking") << u"German"_qs << u"Korean"_qs << u"Korean"_qs;
    }
    void anyLanguageContactChatsInTheTranslationLanguage() {
        QFETCH(QString, native);
        QFETCH(QString, speaking);
        QFETCH(QString, language);
        StoredState state = baseState();
        state.profile.nativeLanguage = native;
        // Index 2 is max in baseState's bot order.
        state.bots[2].speaking = speaking;
        ConversationRig rig(state, max);
        QCOMPARE(rig.view->currentChatLanguage(), language);
    }

    // ---- rows

    void rowsHaveTheirGapsAndWidths() {
        StoredState state = baseState();
        // The senders run user, assistant, assistant. The test then sends a fourth message, from
        // the user, and waits for the typing row, which gives five gaps to measure.
        state.messages = {message(yuki, MessageRole::user, u"こんにちは"_qs),
                          message(yuki, MessageRole::assistant, u"こんにちは！"_qs),
                          message(yuki, MessageRole::assistant, u"元気ですか？"_qs)};
        ConversationRig rig(state, yuki);
        // The hung reply keeps the typing bubble on screen so its row can be measured.
        rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.show({1000, 700});
        rig.repository().send(yuki, u"はい"_qs);
        QTRY_VERIFY(rig.view->messageList()->typingBubble());
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        MessageListView *list = rig.view->messageList();
        QList<int> gaps;
        // The first gap is measured from the list's inset to the first row; each later gap runs
        // from one row's bottom to the next row's top.
        int bottom = MessageListView::verticalInset;
        for (const ChatMessage &m : messages) {
            const QRect r = list->rowRect(m.id);
            gaps.append(r.top() - bottom);
            bottom = r.top() + r.height();
        }
        gaps.append(list->rowRect(MessageListView::typingId).top() - bottom);
        // Worked: 3 above the first row, 12 from user to assistant, 3 between the two assistant
        // rows, 12 back to the user's new message, and 12 before the typing row. Rows from the
        // same sender sit 3 px apart; a change of sender, or the typing row, sits 12 px away.
        QCOMPARE(gaps, (QList<int>{3, 12, 3, 12, 12}));
        // At 1000 px wide, bubbles may be 620 wide, and each bubble already built follows the
        // list's value.
        QCOMPARE(list->bubbleMaxWidth(), 620.0);
        QCOMPARE(list->bubble(messages.first().id)->maxWidth(), 620.0);
        // settle lets the resize reach the list, so the new limit of 468 at 600 px also reaches
        // bubbles that were already built.
        rig.view->resize(600, 700);
        settle();
        QCOMPARE(list->bubbleMaxWidth(), 468.0);
        QCOMPARE(list->bubble(messages.first().id)->maxWidth(), 468.0);
    }

    // ---- sending

    void sending_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("sent"); // empty: nothing sent
        QTest::addColumn<QString>("left");
        // Rows: blank text made of spaces and a newline sends nothing and stays in the field.
        // Surrounding spaces are trimmed before sending and the field is cleared. Ctrl+Return
        // sends just like Return. A no-break space inside the text is kept.
        QTest::newRow("blank") << u"  \n "_qs << 0 << QString() << u"  \n "_qs;
        QTest::newRow("spaces around") << u" hi "_qs << 0 << u"hi"_qs << QString();
        QTest::newRow("ctrl") << u"hello"_qs << int(Qt::ControlModifier) << u"hello"_qs << QString();
        QTest::newRow("no-break space") << u"a\u00A0b"_qs << 0 << u"a\u00A0b"_qs << QString();
    }
    void sending() {
        QFETCH(QString, typed);
        QFETCH(int, modifiers);
        QFETCH(QString, sent);
        QFETCH(QString, left);
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        ComposerTextView *field = rig.view->composer();
        field->setText(typed);
        // The send button follows isBlank on the typed text, so it is off only for the blank row.
        QCOMPARE(rig.view->sendButton()->isEnabled(), !isBlank(typed));
        // Return is the send key here; the modifier column checks that Ctrl does not turn it into
        // a newline.
        QTest::keyClick(field, Qt::Key_Return, Qt::KeyboardModifiers(modifiers));
        const QStringList texts = userTexts(rig.repository(), yuki);
        // With nothing sent, the two user messages from japaneseChat are all there is.
        if (sent.isEmpty())
            QCOMPARE(texts.size(), 2);
        else
            QCOMPARE(texts.constLast(), sent);
        QCOMPARE(field->text(), left);
    }

    void lineBreaksAreNewlines_data() {
        QTest::addColumn<int>("modifier");
        // Shift+Return and Alt+Return both insert a line break instead of sending.
        QTest::newRow("shift") << int(Qt::ShiftModifier);
        QTest::newRow("alt") << int(Qt::AltModifier);
    }
    void lineBreaksAreNewlines() {
        QFETCH(int, modifier);
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        ComposerTextView *field = rig.view->composer();
        // Typing "one" enables send before the line break is added.
        QTest::keyClicks(field, u"one"_qs);
        QVERIFY(rig.view->sendButton()->isEnabled());
        QTest::keyClick(field, Qt::Key_Return, Qt::KeyboardModifiers(modifier));
        QTest::keyClicks(field, u"two"_qs);
        // Keypad Enter sends as well. The sent text keeps the inner newline ("one\ntwo"), then the
        // field empties and send is disabled.
        QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(userTexts(rig.repository(), yuki).constLast(), u"one\ntwo"_qs);
        QVERIFY(field->text().isEmpty());
        QVERIFY(!rig.view->sendButton()->isEnabled());
    }

    void returnInACompositionOnlyEndsIt() {
        ComposerTextView field;
        QSignalSpy submitted(&field, &ComposerTextView::submitted);
        field.show();
        // A preedit of "にほん" with no attributes puts the field into an uncommitted composition, as
        // an input method would.
        QInputMethodEvent compose(u"にほん"_qs, {});
        QApplication::sendEvent(&field, &compose);
        // The first Return only commits the composition: nothing is submitted and the committed
        // text stays in the field.
        QTest::keyClick(&field, Qt::Key_Return);
        QCOMPARE(submitted.size(), 0);
        QCOMPARE(field.text(), u"にほん"_qs);
        // With no composition open, Return now emits submitted once.
        QTest::keyClick(&field, Qt::Key_Return);
        QCOMPARE(submitted.size(), 1);
        QCOMPARE(field.text(), u"にほん"_qs); // the owner decides what happens to it
    }

    // ---- field

    void fieldGrowsFromOneToFiveLines() {
        ComposerTextView field;
        field.setPlaceholderText(u"Type a message"_qs);
        // The 20 px height set here is replaced by the field's own height of one line.
        field.resize(300, 20);
        field.show();
        const int line = field.lineHeight();
        // The field's height is a whole number of lines: one for empty text, even with a
        // placeholder, and three for three lines.
        QCOMPARE(field.height(), line);
        field.setText(u"1\n2\n3"_qs);
        QCOMPARE(field.height(), 3 * line);
        // Six lines stop at the five-line limit.
        field.setText(u"1\n2\n3\n4\n5\n6"_qs);
        QCOMPARE(field.height(), 5 * line);
        field.setText(QString());
        QCOMPARE(field.height(), line);
        // A bigger font raises the line height, and the empty field resizes to exactly one of the
        // new lines.
        field.setFontSize(24);
        QVERIFY(field.lineHeight() > line);
        QCOMPARE(field.height(), field.lineHeight());
        QCOMPARE(field.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }

    void focusTokensAskOnce() {
        ComposerTextView field;
        // Worked: the token sequence 3, 3, 4 gives two requests, because the repeated 3 asks for
        // focus only once.
        QCOMPARE(field.focusRequests(), 0);
        field.setFocusToken(3);
        field.setFocusToken(3);
        QCOMPARE(field.focusRequests(), 1);
        field.setFocusToken(4);
        QCOMPARE(field.focusRequests(), 2);
    }

    void tabMovesTheFocus() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        // Making the window active lets the field take focus without waiting on the window
        // manager.
        QApplication::setActiveWindow(rig.view.get());
        rig.view->activateWindow();
        QTRY_VERIFY(rig.view->composer()->hasFocus());
        // Tab leaves the field instead of inserting a tab character.
        QTest::keyClick(rig.view->composer(), Qt::Key_Tab);
        QVERIFY(!rig.view->composer()->hasFocus());
        QVERIFY(rig.view->composer()->text().isEmpty());
        // Backtab, from whichever widget took focus, returns to the field, again without inserting
        // a tab.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QVERIFY(rig.view->composer()->hasFocus());
        QVERIFY(!rig.view->composer()->text().contains(u'\t'));
    }

    void pastesArePlainText() {
        ComposerTextView field;
        // The clipboard takes ownership of each QMimeData set on it, so neither one is deleted
        // here.
        auto *styled = new QMimeData;
        styled->setHtml(u"<b>bold</b> text"_qs);
        styled->setText(u"bold text"_qs);
        QGuiApplication::clipboard()->setMimeData(styled);
        field.paste();
        // Only the plain-text part lands in the field.
        QCOMPARE(field.text(), u"bold text"_qs);
        // Bold shows up in the document's HTML as a weight of 700, so its absence proves the
        // pasted formatting was dropped.
        QVERIFY(!field.document()->toHtml().contains(u"700"_qs));
        auto *image = new QMimeData;
        image->setImageData(QImage(4, 4, QImage::Format_ARGB32));
        QGuiApplication::clipboard()->setMimeData(image);
        // An image-only clipboard offers nothing to paste, and pasting anyway leaves the text
        // untouched.
        QVERIFY(!field.canPaste());
        field.paste();
        QCOMPARE(field.text(), u"bold text"_qs);
    }

    // ---- scroll

    void scrollsToTheEnd() {
        ConversationRig rig(japaneseChat(), yuki);
        // At 600×300, five messages overflow the view, so the end is a real scroll position above
        // zero.
        rig.show({600, 300});
        MessageListView *list = rig.view->messageList();
        // scrolls() records one entry per scroll to the end, true when that scroll was animated.
        QTRY_COMPARE(list->scrolls().size(), 1);
        QCOMPARE(list->scrolls().constLast(), false); // opening jumps
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
        QVERIFY(list->verticalScrollBar()->maximum() > 0);

        rig.repository().send(yuki, u"はい"_qs); // the message, typing, then the reply
        // The second entry, for the sent message, must be animated.
        QTRY_VERIFY(list->scrolls().size() >= 2);
        QCOMPARE(list->scrolls().at(1), true);
        // Five stored messages, plus the one sent and the reply, make seven.
        QTRY_COMPARE(rig.repository().state().messagesFor(yuki).size(), 7);
        QTRY_VERIFY(!rig.repository().typing().contains(yuki));
        settle();
        QTRY_VERIFY(!list->isScrollAnimating());
        // Every scroll after the opening one (for the message, the typing row and the reply) is
        // animated.
        for (bool animated : list->scrolls().mid(1))
            QVERIFY(animated);
        QTRY_COMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());

        // The count is taken here so that exactly one more scroll can be expected from the
        // settings change.
        const qsizetype before = list->scrolls().size();
        TextSettings bigger;
        bigger.textSize = 24;
        rig.repository().setTextSettings(bigger);
        QTRY_COMPARE(list->scrolls().size(), before + 1);
        QCOMPARE(list->scrolls().constLast(), false); // a look change jumps
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    }

    // ---- in place

    void glossesAreAskedForOncePerRowOnScreen() {
        StoredState state = baseState();
        // 200 messages alternate between user and assistant, starting with the user because i % 2
        // is 0 for even i. Each carries its own number, so no two texts are equal.
        for (int i = 0; i < 200; ++i)
            state.messages.append(message(yuki, i % 2 ? MessageRole::assistant : MessageRole::user,
                                          u"メッセージ番号%1です。今日はいい天気ですね。"_qs.arg(i)));
        ConversationRig rig(state, yuki);
        // At 400 px tall, only a few of the 200 rows fit on screen.
        rig.show({600, 400});
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        settle();
        // Only rows near the end were built, and only rows on screen asked for their words.
        QVERIFY2(list->builtRowCount() < 60, qPrintable(QString::number(list->builtRowCount())));
        // prefetched() lists the ids of messages whose words were asked for, in the order they
        // were asked.
        const QStringList firstShown = rig.view->prefetched();
        QVERIFY(!firstShown.isEmpty());
        QVERIFY(firstShown.size() < 30);
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        // The view opens at the end, so the last message is among the first asked and the first
        // message is not.
        QVERIFY(firstShown.contains(messages.constLast().id));
        QVERIFY(!rig.view->prefetched().contains(messages.constFirst().id));
        // Scrolling through the whole list and back asks once per row.
        QScrollBar *bar = list->verticalScrollBar();
        // Stepping up from the end by 150, with a settle after each step, brings every row onto
        // the screen at least once.
        for (int value = bar->maximum(); value >= 0; value -= 150) {
            bar->setValue(value);
            settle();
        }
        // Ends exactly at 0 in case the steps skipped over it.
        bar->setValue(0);
        settle();
        // Then goes down again in steps of 300 with no settle between steps; rows already asked
        // for must not be asked again.
        for (int value = 0; value <= bar->maximum(); value += 300)
            bar->setValue(value);
        settle();
        const QStringList all = rig.view->prefetched();
        // A set as large as the list means no id was asked twice, and a size of 200 means every
        // row was asked once.
        QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), all.size());
        QCOMPARE(all.size(), 200);
        // The words are actually requested from the translator, not only recorded.
        QTRY_VERIFY(rig.harness.translator.requests().size() > 0);
    }

    void updatesKeepSelectionFocusTextAndRows() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show({700, 600});
        QApplication::setActiveWindow(rig.view.get());
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        // Captures each row's widget so that, after the updates, each row can be checked to be the
        // same object rather than a rebuilt one.
        const QList<ChatMessage> before = rig.repository().state().messagesFor(yuki);
        QList<QWidget *> rows;
        for (const ChatMessage &m : before)
            rows.append(list->rowWidget(m.id));
        QVERIFY(!rows.contains(nullptr));
        // before.at(3) is the assistant message "いいですね！公園で何をしましたか？"; the word range 0 to 3 in it
        // is selected.
        MessageTextView *text = list->bubble(before.at(3).id)->textView();
        text->select(WordRange{0, 3});
        ComposerTextView *field = rig.view->composer();
        // The field takes focus after the screen opens, and a draft is typed into it.
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, u"draft"_qs);

        // Queues the reply text used for the message to sofia.
        rig.harness.service.queueReplyTexts({u"{\"message\":\"そうですね。\"}"_qs});
        // Any save republishes the stored state, so this counts as an update for the open screen.
        rig.repository().setWordTranslations(false); // any save
        // A message and its reply in another chat change the stored state without touching yuki's
        // messages.
        rig.harness.repository->send(sofia, u"hola"_qs); // a reply elsewhere
        QTRY_VERIFY(rig.repository().state().messagesFor(sofia).size() >= 2);
        settle();
        // Identical widget pointers show the rows were updated in place, not rebuilt.
        for (int i = 0; i < before.size(); ++i)
            QCOMPARE(list->rowWidget(before.at(i).id), rows.at(i));
        QCOMPARE(text->selectedRange(), (WordRange{0, 3}));
        QCOMPARE(field->text(), u"draft"_qs);
        QCOMPARE(rig.view->focusWidget(), field);
    }

    // ---- dictation

    void dictationLanguageIsChosen_data() {
        QTest::addColumn<QList<SpeechModel>>("models");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("chosen");
        const SpeechModel en = speechModel(u"en"_qs, u"US"_qs);
        const SpeechModel ja = speechModel(u"ja"_qs, u"JP"_qs);
        // Rows: with no stored choice, the chat language (Japanese) is chosen and listed first. A
        // stored "  JAPANESE " still matches Japanese despite its spaces and case. A stored
        // English is used. An unknown stored language falls back to the chat language. Without a
        // Japanese model, only English is offered and chosen. With no models, nothing is offered
        // or chosen.
        QTest::newRow("chat language") << QList<SpeechModel>{en, ja} << QString() << QStringList{u"Japanese"_qs, u"English"_qs}
                                       << u"Japanese"_qs;
        QTest::newRow("stored by key") << QList<SpeechModel>{en, ja} << u"  JAPANESE "_qs
                                       << QStringList{u"Japanese"_qs, u"English"_qs} << u"Japanese"_qs;
        QTest::newRow("stored other") << QList<SpeechModel>{en, ja} << u"English"_qs
                                      << QStringList{u"Japanese"_qs, u"English"_qs} << u"English"_qs;
        QTest::newRow("stored unknown") << QList<SpeechModel>{en, ja} << u"Klingon"_qs
                                        << QStringList{u"Japanese"_qs, u"English"_qs} << u"Japanese"_qs;
        QTest::newRow("no recogniser for the chat") << QList<SpeechModel>{en} << QString() << QStringList{u"English"_qs}
                                                    << u"English"_qs;
        QTest::newRow("none installed") << QList<SpeechModel>{} << QString() << QStringList{} << QString();
    }
    void dictationLanguageIsChosen() {
        QFETCH(QList<SpeechModel>, models);
        QFETCH(QString, stored);
        QFETCH(QStringList, options);
        QFETCH(QString, chosen);
        StoredState state = japaneseChat();
        state.speechLanguage = stored;
        // The third argument is the list of installed speech models.
        ConversationRig rig(state, yuki, models);
        rig.show();
        QCOMPARE(rig.view->dictationOptions(), options);
        QCOMPARE(rig.view->chosenDictationLanguage(), chosen);
        // The microphone shows only when some language can be dictated.
        QCOMPARE(rig.view->microphoneButton()->isVisible(), !options.isEmpty());
        if (!options.isEmpty()) {
            QCOMPARE(rig.view->microphoneButton()->toolTip(), u"Speak instead of typing, in "_qs + chosen);
            // Clicking the microphone starts dictation in the chosen language.
            QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
            QVERIFY(rig.view->dictation()->isActive());
            QCOMPARE(rig.view->dictation()->language(), chosen);
        }
    }

    void microphoneHiddenWithoutInputDevice() {
        // A model is installed, but with the last argument false the microphone stays hidden,
        // matching the test's case of a missing input device.
        ConversationRig rig(japaneseChat(), yuki, {speechModel(u"en"_qs, u"US"_qs)}, false);
        rig.show();
        QVERIFY(!rig.view->microphoneButton()->isVisible());
    }

    void chipsStoreTheLanguageAndSwitch() {
        ConversationRig rig(japaneseChat(), yuki, {speechModel(u"en"_qs, u"US"_qs), speechModel(u"ja"_qs, u"JP"_qs)});
        rig.show();
        // Dictating replaces the composer row with the listening bar.
        QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(rig.view->listeningBar());
        QVERIFY(!rig.view->composerRow()->isVisible());
        ListeningBar *bar = rig.view->listeningBar();
        // Chips list the chat language first, so English is second.
        QCOMPARE(bar->chips().size(), 2);
        QCOMPARE(bar->chips().at(1)->title(), u"English"_qs);
        // Picking English stores it and switches the running dictation at once.
        bar->chips().at(1)->click();
        QCOMPARE(rig.repository().state().speechLanguage, u"English"_qs);
        QCOMPARE(rig.view->dictation()->language(), u"English"_qs);
        settle();
        bar = rig.view->listeningBar();
        // Picking the chat language's chip stores an empty string, so the stored choice is cleared
        // and dictation follows the chat language again.
        bar->chips().at(0)->click();
        QCOMPARE(rig.repository().state().speechLanguage, QString());
        QCOMPARE(rig.view->dictation()->language(), u"Japanese"_qs);
    }

    void dictatedAndTypedTextsAreJoined_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("heard");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("left");
        // Rows: typed text is trimmed and the heard text is joined after it with one space, so "
        // hello " and "world" give "hello world". Either part alone is sent trimmed. Blank typing
        // with nothing heard sends nothing and leaves the field as it was.
        QTest::newRow("both") << u"  hello "_qs << u"world"_qs << u"hello world"_qs << QString();
        QTest::newRow("typed only") << u" hello "_qs << QString() << u"hello"_qs << QString();
        QTest::newRow("dictated only") << QString() << u"world"_qs << u"world"_qs << QString();
        QTest::newRow("blank and nothing") << u"   "_qs << QString() << QString() << u"   "_qs;
    }
    void dictatedAndTypedTextsAreJoined() {
        QFETCH(QString, typed);
        QFETCH(QString, heard);
        QFETCH(QString, sent);
        QFETCH(QString, left);
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        rig.view->composer()->setText(typed);
        QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(rig.view->listeningBar());
        // A partial result only shows the heard text; the message waits for the final result.
        if (!heard.isEmpty())
            rig.recognizer->partial(heard);
        // Send twice: one message.
        rig.view->listeningBar()->sendButton()->click();
        rig.view->listeningBar()->sendButton()->click();
        // After send, the dictation is finishing: it waits for the recogniser's final result
        // before anything is sent.
        QVERIFY(rig.view->dictation()->finishing());
        if (!heard.isEmpty())
            rig.recognizer->final(heard);
        // Dictation ends once the final result arrives, or without one when nothing was heard.
        QTRY_VERIFY(!rig.view->dictation()->isActive());
        settle();
        const QStringList texts = userTexts(rig.repository(), yuki);
        // Two texts mean nothing was sent; three mean exactly one message went out despite the two
        // clicks.
        if (sent.isEmpty()) {
            QCOMPARE(texts.size(), 2);
        } else {
            QCOMPARE(texts.size(), 3);
            QCOMPARE(texts.constLast(), sent);
        }
        QCOMPARE(rig.view->composer()->text(), left);
        // In either case the bar goes away and the composer row comes back.
        QTRY_VERIFY(!rig.view->listeningBar());
        QVERIFY(rig.view->composerRow()->isVisible());
    }

    void discardKeepsTheTypedText() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        rig.view->composer()->setText(u"typed"_qs);
        QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(rig.view->listeningBar());
        rig.recognizer->partial(u"heard"_qs);
        // Discard stops dictation at once, with no finishing phase, and drops the heard text.
        rig.view->listeningBar()->discardButton()->click();
        QVERIFY(!rig.view->dictation()->isActive());
        settle();
        QCOMPARE(userTexts(rig.repository(), yuki).size(), 2);
        QCOMPARE(rig.view->composer()->text(), u"typed"_qs);
        QVERIFY(!rig.view->listeningBar());
    }

    void destroyingTheScreenStopsDictationAndSendsNothing() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(rig.view->listeningBar());
        rig.recognizer->partial(u"heard"_qs);
        // Send puts dictation into finishing, possibly with the microphone still running.
        rig.view->listeningBar()->sendButton()->click();
        QVERIFY(rig.microphone->running || rig.view->dictation()->finishing());
        // Destroying the screen while dictation finishes must also destroy the microphone.
        rig.view.reset();
        QVERIFY(rig.microphone->destroyed);
        // The 120 ms wait gives any late send a chance to arrive; none may.
        QTest::qWait(120);
        QCOMPARE(userTexts(rig.repository(), yuki).size(), 2);
    }

    // ---- header

    void headerSubtitle_data() {
        QTest::addColumn<QString>("botId");
        QTest::addColumn<QString>("speaking");
        QTest::addColumn<QString>("accent");
        QTest::addColumn<bool>("typing");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("tag");
        QTest::addColumn<QColor>("colour"); // invalid: the palette's secondary
        // Rows: a plain chat shows its language in the secondary colour, with the level tag.
        // Typing shows "typing…" in the accent. An accent of "red" is not taken, and typing then
        // uses the fixed colour given in the row. Any-language shows "Any language" with no tag. A
        // speaking value is shown as given, leading space included, with the tag.
        QTest::newRow("language") << yuki << QString() << u"#FF6B6B"_qs << false << u"Japanese"_qs << true << QColor();
        QTest::newRow("typing") << yuki << QString() << u"#FF6B6B"_qs << true << u"typing\u2026"_qs << true
                                << QColor(u"#FF6B6B"_qs);
        QTest::newRow("typing, bad accent") << yuki << QString() << u"red"_qs << true << u"typing\u2026"_qs << true
                                            << QColor::fromRgbF(0.36f, 0.71f, 1.0f);
        QTest::newRow("any language") << max << QString() << u"#9C27B0"_qs << false << u"Any language"_qs << false
                                      << QColor();
        QTest::newRow("any language speaking") << max << u" Korean"_qs << u"#9C27B0"_qs << false << u" Korean"_qs
                                               << true << QColor();
    }
    void headerSubtitle() {
        QFETCH(QString, botId);
        QFETCH(QString, speaking);
        QFETCH(QString, accent);
        QFETCH(bool, typing);
        QFETCH(QString, subtitle);
        QFETCH(bool, tag);
        QFETCH(QColor, colour);
        StoredState state = japaneseChat();
        // Only the opened contact gets the row's speaking value and accent.
        for (BotProfile &b : state.bots) {
            if (b.id == botId) {
                b.speaking = speaking;
                b.accent = accent;
            }
        }
        ConversationRig rig(state, botId);
        // A hung reply keeps the bot typing after the send below.
        if (typing)
            rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.show();
        if (typing) {
            rig.repository().send(botId, u"hi"_qs);
            // Waits until the repository reports typing, then lets the header catch up.
            QTRY_VERIFY(rig.repository().typing().contains(botId));
            settle();
        }
        ConversationHeader *header = rig.view->header();
        QCOMPARE(header->subtitleLabel()->text(), subtitle);
        QCOMPARE(header->levelTag()->isVisible(), tag);
        const QColor expected = colour.isValid() ? colour : Theme::instance()->palette().secondary;
        // Only rgb() is compared, so differences in alpha don't count.
        QCOMPARE(header->subtitleLabel()->color().rgb(), expected.rgb());
    }

    void readingsButton_data() {
        QTest::addColumn<QString>("botId");
        QTest::addColumn<QString>("speaking");
        QTest::addColumn<bool>("shown");
        // Rows: a Japanese chat shows the readings button and a Spanish one does not. max writing
        // Korean, which the profile doesn't practise, hides it. max writing Japanese shows it.
        QTest::newRow("Japanese") << yuki << QString() << true;
        QTest::newRow("Spanish") << sofia << QString() << false;
        QTest::newRow("any language writing Korean, not practised") << max << u"Korean"_qs << false;
        QTest::newRow("any language writing Japanese") << max << u"Japanese"_qs << true;
    }
    void readingsButton() {
        QFETCH(QString, botId);
        QFETCH(QString, speaking);
        QFETCH(bool, shown);
        StoredState state = japaneseChat();
        // bots[2] is max. kenji is added as a second Japanese contact, to check that the setting
        // is shared between chats.
        state.bots[2].speaking = speaking;
        state.bots.append(bot(u"kenji"_qs, u"Kenji"_qs, u"Japanese"_qs));
        ConversationRig rig(state, botId);
        rig.show();
        IconButton *abc = rig.view->header()->readingsButton();
        QCOMPARE(abc->isVisible(), shown);
        if (!shown)
            return;
        // Readings start out shown, so the button offers to hide them.
        QCOMPARE(abc->toolTip(), u"Hide pronunciation"_qs);
        abc->click();
        // The click is saved in the profile's Japanese settings, not per contact.
        QVERIFY(!rig.repository().state().profile.settings(u"Japanese"_qs).showsRomanization);
        settle();
        QCOMPARE(abc->toolTip(), u"Show pronunciation"_qs);
        // Every chat of the language follows.
        ConversationView other(&rig.repository(), &rig.model, u"kenji"_qs, nullptr, rig.speech({}), rig.harness.timings);
        QCOMPARE(other.header()->readingsButton()->toolTip(), u"Show pronunciation"_qs);

        // A screen reader is told whether the readings show, and its Toggle action saves what
        // a click saves.
        QAccessibleInterface *reader = QAccessible::queryAccessibleInterface(abc);
        QVERIFY(reader && reader->actionInterface());
        QVERIFY(reader->state().checkable);
        // checked follows whether the readings show, and they were just hidden.
        QVERIFY(!reader->state().checked);
        QVERIFY(reader->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        // Toggling through the screen reader turns readings back on, exactly as a click would.
        reader->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(rig.repository().state().profile.settings(u"Japanese"_qs).showsRomanization);
        settle();
        QVERIFY(reader->state().checked);
        QCOMPARE(abc->toolTip(), u"Hide pronunciation"_qs);
    }

    void longNamesElideTheSubtitleFirst() {
        StoredState state = japaneseChat();
        // A long name and a long language force the header to squeeze its contents.
        state.bots[0].displayName = u"Yukiko Takahashi-Watanabe of the Northern Hills"_qs;
        state.bots[0].targetLanguage = u"Japanese (Kansai dialect, polite register, with a long note)"_qs;
        // The long language is added to the profile so the chat counts as practised.
        state.profile.languages.append(LanguageSettings(state.bots[0].targetLanguage));
        ConversationRig rig(state, yuki);
        rig.show({520, 600});
        ConversationHeader *header = rig.view->header();
        // The subtitle gives way first: it is elided while the level tag keeps its full size-hint
        // width.
        QVERIFY(header->subtitleLabel()->isElided());
        QCOMPARE(header->levelTag()->width(), header->levelTag()->sizeHint().width());
        // The contact button must not overlap the readings button while that button is visible,
        // and the settings button must stay inside the header.
        QVERIFY(header->contactButton()->geometry().right() < header->readingsButton()->geometry().left() ||
                !header->readingsButton()->isVisible());
        QVERIFY(header->textSettingsButton()->geometry().right() <= header->width());
    }

    void clickBetweenAvatarAndNameOpensTheEditor() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        ContactButton *button = rig.view->header()->contactButton();
        // 38 px avatar, then the 12 px gap.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(38 + 6, button->height() / 2));
        // The click in the gap opens the contact editor sheet for yuki.
        QVERIFY(rig.model.sheet());
        QCOMPARE(*rig.model.sheet(), AppModel::Sheet::contact(yuki));
        // The sheet is cleared so the edit button's effect can be checked on its own.
        rig.model.setSheet(std::nullopt);
        rig.view->header()->editButton()->click();
        QCOMPARE(*rig.model.sheet(), AppModel::Sheet::contact(yuki));
    }

    void deletedContactLeavesTheScreenEmpty() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        QVERIFY(rig.view->content()->isVisible());
        // Deleting the open contact marks the screen as removed and hides its content.
        rig.repository().deleteBot(yuki);
        QTRY_VERIFY(rig.view->isRemoved());
        QVERIFY(!rig.view->content()->isVisible());
        // A later, unrelated save must not bring the content back.
        rig.repository().setNotificationsEnabled(false);
        settle();
        QVERIFY(!rig.view->content()->isVisible());
    }

    // ---- text settings

    void textSettingsValueTexts() {
        // Worked: 1.449 / 0.05 is 28.98, which snaps to step 29, that is 1.45.
        QCOMPARE(TextSettingsPanel::snapped(1.449, 0.05), 29 * 0.05);
        // Line spacing shows two decimals followed by a multiplication sign.
        QCOMPARE(TextSettingsPanel::spacingText(29 * 0.05), u"1.45\u00D7"_qs);
        // Reading size shows one decimal, as in 8.0 and 8.5.
        QCOMPARE(TextSettingsPanel::readingSizeText(16 * 0.5), u"8.0"_qs);
        QCOMPARE(TextSettingsPanel::readingSizeText(17 * 0.5), u"8.5"_qs);
        // Whole numbers round halves up: 16.5 gives 17 and 2.5 gives 3.
        QCOMPARE(TextSettingsPanel::wholeText(16.5), u"17"_qs);
        QCOMPARE(TextSettingsPanel::wholeText(2.5), u"3"_qs);
        QCOMPARE(TextSettingsPanel::wholeText(30), u"30"_qs);
        // Even infinity yields some text.
        QVERIFY(!TextSettingsPanel::wholeText(std::numeric_limits<double>::infinity()).isEmpty());
        // Under a German default locale the spacing still shows a point, both from the helper and
        // in a new panel's label.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(TextSettingsPanel::spacingText(1.45), u"1.45\u00D7"_qs);
        TextSettingsPanel panel(TextSettings{}, true);
        QCOMPARE(panel.valueLabel(TextSettingsPanel::Field::lineSpacing)->text(), u"1.45\u00D7"_qs);
        // Restores the C locale so later tests don't run under the German one.
        QLocale::setDefault(QLocale::c());
    }

    void slidersWriteWholeSteps() {
        // Built with true, the panel has a reading-size slider, which is used below.
        TextSettingsPanel panel(TextSettings{}, true);
        QSignalSpy edited(&panel, &TextSettingsPanel::settingsEdited);
        QSlider *spacing = panel.slider(TextSettingsPanel::Field::lineSpacing);
        // A setValue from code is not a user action, so no edit is emitted.
        spacing->setValue(28);
        QCOMPARE(edited.size(), 0); // not a user action
        // Worked: one step up, from 28 to 29, is a user action. It gives one edit and a
        // lineSpacing of 29 × 0.05 = 1.45.
        spacing->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(edited.size(), 1);
        QCOMPARE(panel.settings().lineSpacing, 29 * 0.05);
        QCOMPARE(panel.valueLabel(TextSettingsPanel::Field::lineSpacing)->text(), u"1.45\u00D7"_qs);
        QSlider *reading = panel.slider(TextSettingsPanel::Field::readingSize);
        // Reading-slider positions are halves: 16 is 8.0, one step up to 17 is 8.5, and one step
        // down returns to 8.0.
        reading->setValue(16);
        reading->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        QCOMPARE(panel.settings().readingSize, 8.5);
        QCOMPARE(panel.valueLabel(TextSettingsPanel::Field::readingSize)->text(), u"8.5"_qs);
        reading->triggerAction(QAbstractSlider::SliderSingleStepSub);
        QCOMPARE(panel.valueLabel(TextSettingsPanel::Field::readingSize)->text(), u"8.0"_qs);
    }

    void resetWritesAllFourDefaults() {
        TextSettings odd{20, 2.0, 14, 6};
        TextSettingsPanel panel(odd, false);
        // Built with false, the panel has no reading-size slider.
        QVERIFY(!panel.slider(TextSettingsPanel::Field::readingSize));
        QSignalSpy edited(&panel, &TextSettingsPanel::settingsEdited);
        // Reset emits a single edit that carries the default TextSettings, with all four fields at
        // once.
        panel.resetButton()->click();
        QCOMPARE(edited.size(), 1);
        QCOMPARE(edited.at(0).at(0).value<TextSettings>(), TextSettings{});
    }

    void textSettingsPreviewAndSave() {
        StoredState state = japaneseChat();
        state.textSettings.textSize = 30; // from another computer, beyond the slider
        // A gap of 2.5 shows as 3, since whole numbers round halves up.
        state.textSettings.readingGap = 2.5;
        ConversationRig rig(state, yuki);
        rig.show();
        settle();
        // Every change of the stored text settings, as published.
        QList<TextSettings> saved;
        TextSettings last = rig.repository().state().textSettings;
        // stateChanged fires for any save, so only changes to textSettings are recorded.
        connect(&rig.repository(), &ChatRepository::stateChanged, this, [&](const StoredState &now) {
            if (now.textSettings != last)
                saved.append(now.textSettings);
            last = now.textSettings;
        });
        rig.view->openTextSettings();
        TextSettingsPanel *panel = rig.view->textSettingsPanel();
        QVERIFY(panel);
        // The labels show the stored values even though 30 is beyond the slider's range.
        QCOMPARE(panel->valueLabel(TextSettingsPanel::Field::textSize)->text(), u"30"_qs);
        QCOMPARE(panel->valueLabel(TextSettingsPanel::Field::readingGap)->text(), u"3"_qs);
        screenshot(panel, u"conversation-text-settings"_qs);
        panel->close();
        settle();
        QVERIFY(saved.isEmpty()); // opening and closing wrote nothing
        QCOMPARE(rig.repository().state().textSettings.textSize, 30.0);

        rig.view->openTextSettings();
        panel = rig.view->textSettingsPanel();
        // Dragging to the minimum previews 12 on the screen and in the composer, but stores
        // nothing yet.
        panel->slider(TextSettingsPanel::Field::textSize)->triggerAction(QAbstractSlider::SliderToMinimum);
        settle();
        QCOMPARE(rig.view->look().textSize, 12.0); // live
        QCOMPARE(rig.view->composer()->fontSize(), 12.0);
        QCOMPARE(rig.repository().state().textSettings.textSize, 30.0);
        // One step up from 12 gives 13. Closing saves it once and drops the draft.
        panel->slider(TextSettingsPanel::Field::textSize)->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        panel->close();
        settle();
        QCOMPARE(saved.size(), 1); // one save
        QCOMPARE(saved.constLast().textSize, 13.0);
        QVERIFY(!rig.view->textDraft());

        rig.view->openTextSettings();
        rig.view->textSettingsPanel()->resetButton()->click();
        rig.view.reset(); // the screen goes while the panel is open
        // The reset is saved when the screen is destroyed, making two saves, the second holding
        // the defaults.
        QCOMPARE(saved.size(), 2);
        QCOMPARE(rig.repository().state().textSettings, TextSettings{});
    }

    // ---- listening bar

    void listeningBar() {
        // Both English and Japanese models are installed.
        ConversationRig rig(japaneseChat(), yuki, {speechModel(u"en"_qs, u"US"_qs), speechModel(u"ja"_qs, u"JP"_qs)});
        rig.show({700, 600});
        Dictation *dictation = rig.view->dictation();
        // Dictation is started directly in English, without a microphone click.
        dictation->start(u"English"_qs);
        QVERIFY(dictation->isActive());
        QStringList languages;
        int sends = 0;
        // The bar is built by hand. Its chip titles include " english", a padded lower-case
        // spelling of English. The first callback records picked languages, the third counts sends
        // and the second does nothing.
        ListeningBar bar(dictation, {u"English"_qs, u" english"_qs, u"Japanese"_qs}, rig.view->anotherLanguageChoices(),
                         [&](const QString &language) { languages.append(language); }, [] {}, [&] { ++sends; },
                         rig.harness.timings);
        bar.resize(560, bar.sizeHint().height());
        bar.show();
        QVERIFY(!bar.transcript()->isVisible());
        // English and " english" are both selected, since both name the language being heard;
        // Japanese is not.
        QCOMPARE(bar.chips().at(0)->isSelected(), true);
        QCOMPARE(bar.chips().at(1)->isSelected(), true);
        QCOMPARE(bar.chips().at(2)->isSelected(), false);
        bar.chips().at(0)->click(); // exactly the language listened to
        // Clicking the exact current language reports nothing.
        QVERIFY(languages.isEmpty());
        bar.chips().at(1)->click();
        // " english" is reported as its title, unchanged.
        QCOMPARE(languages, QStringList{u" english"_qs});
        QCOMPARE(rig.view->anotherLanguageChoices(), (QStringList{u"English"_qs, u"Japanese"_qs}));
        // The menu holds one action per other choice, English and Japanese.
        QList<QAction *> actions = bar.anotherLanguageMenu()->actions();
        QCOMPARE(actions.size(), 2);
        actions.at(0)->trigger(); // the current language again still counts
        QCOMPARE(languages.constLast(), u"English"_qs);
        QCOMPARE(bar.anotherLanguageButton()->popupMode(), QToolButton::InstantPopup);
        QCOMPARE(bar.anotherLanguageButton()->toolTip(), u"Another language"_qs);

        // A blank partial keeps the transcript hidden.
        rig.recognizer->partial(u"  "_qs);
        QVERIFY(!bar.transcript()->isVisible());
        const QString long_ = u" the quick brown fox jumps over the lazy dog "_qs.repeated(8);
        rig.recognizer->partial(long_);
        QVERIFY(bar.transcript()->isVisible());
        // The transcript keeps the heard text verbatim, spaces included.
        QCOMPARE(bar.transcript()->text(), long_);
        settle();
        // The display is cut to three lines, the last one ending in "…".
        QCOMPARE(bar.transcript()->shownLines().size(), 3);
        QVERIFY(bar.transcript()->shownLines().constLast().endsWith(QChar(0x2026)));

        // Return on the bar calls the send callback once.
        QTest::keyClick(&bar, Qt::Key_Return);
        QCOMPARE(sends, 1);
        // Worked: barWidth(300, 28) is (300 − 81) / 28 = 219 / 28, about 7.82 px per bar. For a 10
        // px width the same formula goes negative, and the result is clamped to 1.
        QCOMPARE(VoiceBars::barWidth(300, 28), (300.0 - 81) / 28);
        QCOMPARE(VoiceBars::barWidth(10, 28), 1.0);
        VoiceBars empty;
        empty.resize(100, 22);
        empty.grab(); // no levels: nothing to draw, nothing to break
        // The bar holds barCount levels.
        QCOMPARE(bar.bars()->levels().size(), Dictation::barCount);
    }

    void listeningBarReturnSendsFromTheScreen() {
        ConversationRig rig(japaneseChat(), yuki);
        rig.show();
        QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
        QTRY_VERIFY(rig.view->listeningBar());
        rig.recognizer->partial(u"spoken"_qs);
        // Return on the screen's own bar sends too, and the text goes out once the final result
        // arrives.
        QTest::keyClick(rig.view->listeningBar(), Qt::Key_Return);
        rig.recognizer->final(u"spoken"_qs);
        QTRY_COMPARE(userTexts(rig.repository(), yuki).constLast(), u"spoken"_qs);
        QTRY_VERIFY(!rig.view->listeningBar());
    }

    // ---- screenshots

    void screenshots_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void screenshots() {
        QFETCH(bool, dark);
        // The theme is chosen per row and set back to light at the end.
        Theme::instance()->setChoice(dark ? ThemeChoice::dark : ThemeChoice::light);
        ConversationRig rig(japaneseChat(), yuki);
        // A hung reply keeps an answer from arriving and changing the picture.
        rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.show({720, 640});
        rig.view->composer()->setText(u"公園で"_qs);
        // Waits for the opening scroll to the end before taking the picture.
        QTRY_COMPARE(rig.view->messageList()->scrolls().size(), 1);
        settle();
        screenshot(rig.view.get(), dark ? u"conversation-dark"_qs : u"conversation-light"_qs);
        if (dark) {
            QTest::mouseClick(rig.view->microphoneButton(), Qt::LeftButton);
            QTRY_VERIFY(rig.view->listeningBar());
            rig.recognizer->partial(u"I went to the park with my friends yesterday"_qs);
            for (int i = 0; i < 10; ++i) {
                // Ten levels from (i × 37) mod 100 / 100: 0, 0.37, 0.74, 0.11 and so on. They are
                // fed 150 ms apart, so the bars show varied heights.
                rig.audio->hearLevel(float((i * 37) % 100) / 100.0f);
                QTest::qWait(150);
            }
            QTest::qWait(200);
            screenshot(rig.view.get(), u"conversation-listening"_qs);
        }
        // Restores the light theme so the tests that follow see the same palette as initTestCase
        // set.
        Theme::instance()->setChoice(ThemeChoice::light);
    }
};

VERBLY_TEST_MAIN(ConversationTest)
#include "tst_conversation.moc"
