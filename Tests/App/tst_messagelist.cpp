// The message list on its own and in the conversation screen: conversations far taller than a
// widget may be, scrolling them exactly, looks from the state file that no slider can make, and
// what assistive technology finds in it.
#include "ClickFlood.h"
#include "ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageListView.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Fixtures.h"
#include "SampleState.h"
#include "ShellHarness.h"
#include "Shell/ChatWindowController.h"
#include "TestHttpServer.h"
#include "Theme/Theme.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtTest/QtTest>

#include <cmath>
#include <functional>
#include <limits>

#include "AppTestMain.h"

namespace {

QCoro::Task<Meaning> meaningOf(QString text)
{
    Meaning meaning{u"meaning of "_qs + text, {}};
    co_return meaning;
}

const QString yuki = QStringLiteral("yuki");

void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// count messages of about 1 KB each, alternating between the contact and the user (odd ids).
QList<MessageListView::Item> longConversation(int count)
{
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog while the band plays on. ");
    const QString text = sentence.repeated(1000 / int(sentence.size()) + 1).left(1000);
    QList<MessageListView::Item> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.id = QStringLiteral("m%1").arg(i);
        m.botId = yuki;
        m.role = i % 2 ? MessageRole::user : MessageRole::assistant;
        m.text = text;
        items.append(listItem(m, i));
    }
    return items;
}

// Where a row's widget is in the visible area.
int shownTop(const MessageListView &list, const QString &id)
{
    QWidget *row = list.rowWidget(id);
    return row ? row->mapTo(list.viewport(), QPoint(0, 0)).y() : std::numeric_limits<int>::min();
}

// The list drawn over magenta: a pixel of a user's row inside its bubble shows the accent colour
// only when the row is really painted there.
bool paintedAsUserBubble(MessageListView &list, const QString &id)
{
    MessageBubble *bubble = list.bubble(id);
    if (!bubble)
        return false;
    QImage image(list.viewport()->size(), QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    list.viewport()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRectF shape = bubble->bubbleRect();
    const QPoint inside = bubble->mapTo(list.viewport(), QPoint(int(shape.left()) + 4, int(shape.center().y())));
    if (!image.rect().contains(inside))
        return false;
    const QColor seen = image.pixelColor(inside);
    const QColor accent = Theme::instance()->palette().accent;
    return qAbs(seen.red() - accent.red()) <= 6 && qAbs(seen.green() - accent.green()) <= 6 &&
           qAbs(seen.blue() - accent.blue()) <= 6;
}

StoredState yukiState()
{
    StoredState state = Fixtures::onboarded({Fixtures::contact(yuki, u"Yuki"_qs, u"Japanese"_qs)});
    state.profile.languages = {LanguageSettings(u"Japanese"_qs)};
    return state;
}

} // namespace

class MessageListTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { Theme::instance()->setChoice(ThemeChoice::light); }
    void cleanupTestCase() { SelectionTranslationCoordinator::instance()->releaseWindows(); }

    // 50,000 messages of 1 KB are far taller than the 16,777,215 pixels a widget may be: the
    // last rows and one in the middle are still drawn where the list says they are, and every
    // way of scrolling moves the rows on screen by exactly the step.
    void tallerThanAnyWidget()
    {
        const int count = 50000;
        MessageListView list;
        list.resize(600, 500);
        list.setItems(longConversation(count), TextSettings{}, false);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        settle();
        list.layoutNow();
        QVERIFY2(list.contentHeight() > QWIDGETSIZE_MAX, qPrintable(QString::number(list.contentHeight())));
        for (const QWidget *widget : list.findChildren<QWidget *>())
            QVERIFY2(widget->height() <= list.height(), widget->metaObject()->className());

        QScrollBar *bar = list.verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(list.scrollOffset() + list.viewport()->height(), list.contentHeight());
        // The last row at the bottom, and the row above it over it.
        const QString last = QStringLiteral("m%1").arg(count - 1);
        const QString beforeLast = QStringLiteral("m%1").arg(count - 2);
        QVERIFY(list.rowWidget(last));
        QCOMPARE(shownTop(list, last) + list.rowWidget(last)->height(),
                 list.viewport()->height() - MessageListView::verticalInset);
        QCOMPARE(shownTop(list, last) - 12,
                 shownTop(list, beforeLast) + list.rowWidget(beforeLast)->height());
        QVERIFY(paintedAsUserBubble(list, last));

        // A row in the middle, brought to the top by the scroll bar.
        const QString middle = QStringLiteral("m%1").arg(count / 2 + 1);
        bar->setValue(int(list.rowRect(middle).top()) - 10);
        settle();
        QVERIFY(list.rowWidget(middle));
        QCOMPARE(shownTop(list, middle), list.rowRect(middle).top() - int(list.scrollOffset()));
        QVERIFY(shownTop(list, middle) >= 0 && shownTop(list, middle) < list.viewport()->height());
        QVERIFY(paintedAsUserBubble(list, middle));

        // Wheel, keys and scroll bar, near the top, in the middle and near the end.
        const QStringList places = {QStringLiteral("m3"), middle, QStringLiteral("m%1").arg(count - 41)};
        for (const QString &place : places) {
            bar->setValue(int(list.rowRect(place).top()) - 10);
            settle();
            const QString tracked = place;
            const int step = bar->singleStep();
            const int page = bar->pageStep();
            struct Move {
                const char *what;
                std::function<void()> run;
                int pixels;
            };
            const QList<Move> moves = {
                {"wheel down",
                 [&] {
                     QWheelEvent wheel(QPointF(100, 100), list.viewport()->mapToGlobal(QPointF(100, 100)), QPoint(),
                                       QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                     QCoreApplication::sendEvent(list.viewport(), &wheel);
                 },
                 QApplication::wheelScrollLines() * step},
                {"wheel up",
                 [&] {
                     QWheelEvent wheel(QPointF(100, 100), list.viewport()->mapToGlobal(QPointF(100, 100)), QPoint(),
                                       QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                     QCoreApplication::sendEvent(list.viewport(), &wheel);
                 },
                 -QApplication::wheelScrollLines() * step},
                {"down key", [&] { QTest::keyClick(&list, Qt::Key_Down); }, step},
                {"page down key", [&] { QTest::keyClick(&list, Qt::Key_PageDown); }, page},
                {"page up key", [&] { QTest::keyClick(&list, Qt::Key_PageUp); }, -page},
                {"up key", [&] { QTest::keyClick(&list, Qt::Key_Up); }, -step},
                {"scroll bar", [&] { bar->setValue(bar->value() + 7); }, 7},
            };
            for (const Move &move : moves) {
                const int before = shownTop(list, tracked);
                move.run();
                settle();
                QVERIFY2(list.rowWidget(tracked), move.what);
                QVERIFY2(shownTop(list, tracked) == before - move.pixels,
                         qPrintable(QStringLiteral("%1 at %2: %3 to %4").arg(QLatin1String(move.what), place)
                                        .arg(before).arg(shownTop(list, tracked))));
            }
            QVERIFY(paintedAsUserBubble(list, tracked));
        }
    }

    // A look from the state file beyond what the sliders make (another device, a hand edit)
    // is measured as it is drawn: opening the chat builds only the rows near the end.
    void storedLookOutsideTheSliders_data()
    {
        QTest::addColumn<double>("textSize");
        QTest::addColumn<double>("lineSpacing");
        QTest::addColumn<double>("readingSize");
        QTest::addColumn<double>("readingGap");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double infinity = std::numeric_limits<double>::infinity();
        QTest::newRow("defaults") << 16.0 << 1.45 << 10.5 << 1.0;
        QTest::newRow("huge text") << 1e300 << 1.45 << 10.5 << 1.0;
        QTest::newRow("huge line spacing") << 16.0 << 1e300 << 10.5 << 1.0;
        QTest::newRow("infinite readings") << 16.0 << 1.45 << infinity << infinity;
        QTest::newRow("negative text") << -1e300 << 1.45 << 10.5 << 1.0;
        QTest::newRow("not a number") << nan << nan << nan << nan;
    }
    void storedLookOutsideTheSliders()
    {
        QFETCH(double, textSize);
        QFETCH(double, lineSpacing);
        QFETCH(double, readingSize);
        QFETCH(double, readingGap);
        StoredState state = yukiState();
        for (int i = 0; i < 300; ++i) {
            ChatMessage m;
            m.botId = yuki;
            m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
            m.source = i % 2 ? MessageSource::provider : MessageSource::user;
            m.text = u"メッセージ番号%1です。今日はいい天気ですね。"_qs.arg(i);
            state.messages.append(m);
        }
        state.textSettings = TextSettings{textSize, lineSpacing, readingSize, readingGap};
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        settle();
        QCOMPARE(list->rowCount(), 300);
        QVERIFY2(list->builtRowCount() < 40, qPrintable(QString::number(list->builtRowCount())));
        QVERIFY(std::isfinite(list->contentHeight()));
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        QVERIFY(list->rowWidget(messages.constLast().id));
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
    }

    // The list (its viewport) is a list named after the conversation with one item per message
    // of the whole conversation in order, released rows included: each named with its sender
    // and time and described by its text, holding the message's text view while it is built;
    // rows off the screen are not showing. Also after rows above were built by scrolling up.
    void rowsForAssistiveTechnology()
    {
        QAccessible::setActive(true);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        const auto restore = qScopeGuard([] { QLocale::setDefault(QLocale::system()); });
        StoredState state = yukiState();
        const QDateTime today(QDate::currentDate(), QTime(9, 5));
        for (int i = 0; i < 60; ++i) {
            ChatMessage m;
            m.botId = yuki;
            m.role = i % 3 ? MessageRole::assistant : MessageRole::user;
            m.source = i % 3 ? MessageSource::provider : MessageSource::user;
            m.text = u"メッセージ番号%1です。"_qs.arg(i);
            m.createdAt = today.addSecs(60 * i).toMSecsSinceEpoch();
            state.messages.append(m);
        }
        // One from an earlier day carries its date.
        state.messages[0].createdAt = QDateTime(QDate(2024, 3, 7), QTime(18, 30)).toMSecsSinceEpoch();
        ConversationRig rig(state, yuki);
        rig.show({600, 300});
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        settle();
        QVERIFY(!list->rowWidget(state.messages.constFirst().id)); // opened at the end
        list->verticalScrollBar()->setValue(0);
        settle();
        QVERIFY(list->rowWidget(state.messages.constFirst().id));
        QVERIFY(!list->rowWidget(state.messages.constLast().id)); // released, screens away

        QAccessibleInterface *listFace = QAccessible::queryAccessibleInterface(list->viewport());
        QVERIFY(listFace);
        QCOMPARE(listFace->role(), QAccessible::List);
        QCOMPARE(listFace->text(QAccessible::Name), u"Conversation with Yuki"_qs);
        QCOMPARE(listFace->childCount(), state.messages.size());
        QAccessibleInterface *area = QAccessible::queryAccessibleInterface(list);
        QVERIFY(area->indexOfChild(listFace) >= 0);
        int showing = 0;
        int builtElsewhere = 0;
        for (int i = 0; i < listFace->childCount(); ++i) {
            QAccessibleInterface *row = listFace->child(i);
            QVERIFY(row);
            QCOMPARE(row->role(), QAccessible::ListItem);
            QCOMPARE(row->parent(), listFace);
            QCOMPARE(listFace->indexOfChild(row), i);
            QCOMPARE(listFace->child(i), row); // the same item at every call
            const QString sender = i % 3 ? u"Yuki"_qs : u"You"_qs;
            const QString time = i == 0 ? u"07/03/2024 18:30"_qs : today.addSecs(60 * i).toString(u"HH:mm"_qs);
            QCOMPARE(row->text(QAccessible::Name), sender + u", "_qs + time);
            QCOMPARE(row->text(QAccessible::Description), state.messages.at(i).text);
            auto *bubble = list->bubble(state.messages.at(i).id);
            const QRect onScreen = bubble ? QRect(bubble->mapTo(list->viewport(), QPoint(0, 0)), bubble->size()) : QRect();
            const bool shown = onScreen.intersects(list->viewport()->rect());
            QVERIFY2(row->state().offscreen == !shown, qPrintable(QString::number(i)));
            showing += shown ? 1 : 0;
            builtElsewhere += bubble && !shown ? 1 : 0;
            if (!bubble) {
                QCOMPARE(row->object(), nullptr);
                QCOMPARE(row->childCount(), 0);
                continue;
            }
            QCOMPARE(row->object(), bubble);
            QCOMPARE(row->childCount(), 1);
            QCOMPARE(row->child(0)->object(), bubble->textView());
            QCOMPARE(row->child(0)->parent()->object(), bubble);
        }
        QVERIFY(showing > 2);
        QVERIFY(builtElsewhere > 0); // built rows off the screen are not showing either
        QVERIFY(showing + builtElsewhere < state.messages.size()); // and some were released

        // The typing row says who is typing.
        rig.harness.service.server().script("POST", u"/v1/reply"_qs, {TestHttpServer::Answer::hang()});
        rig.repository().send(yuki, u"はい"_qs);
        QTRY_VERIFY(rig.repository().typing().contains(yuki));
        QTRY_COMPARE(listFace->childCount(), state.messages.size() + 2);
        QCOMPARE(listFace->child(listFace->childCount() - 1)->text(QAccessible::Name), u"Yuki is typing"_qs);
    }

    // Paging from the end to the top of a long conversation keeps only the rows near the screen:
    // the others are released with their measured heights, so the list measures the same when
    // paged back, while a row in use (a selection) stays as it is.
    void pagingKeepsFewRows()
    {
        const int count = 5000;
        QList<MessageListView::Item> items;
        for (int i = 0; i < count; ++i) {
            ChatMessage m;
            m.id = QStringLiteral("m%1").arg(i);
            m.role = i % 2 ? MessageRole::user : MessageRole::assistant;
            m.text = QStringLiteral("Message number %1, a line or two long: ").arg(i) + QString(i % 7 * 9, u'x');
            items.append(listItem(m, i));
        }
        QWidget window;
        auto *list = new MessageListView(Timings{}, &window);
        list->resize(500, 400);
        window.resize(500, 400);
        list->setItems(items, TextSettings{}, false);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        settle();
        QScrollBar *bar = list->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        const QString last = QStringLiteral("m%1").arg(count - 1);
        const QString beforeLast = QStringLiteral("m%1").arg(count - 2);
        const QPointer<MessageBubble> selected = list->bubble(beforeLast);
        QVERIFY(selected);
        selected->textView()->select(WordRange{0, 7});

        // The keyboard goes to the list (its message is the last) and pages up.
        list->viewport()->setFocus();
        QTRY_COMPARE(list->currentId(), last);
        const QPointer<MessageBubble> current = list->bubble(last);
        QHash<QString, int> measured;
        int most = 0;
        int pages = 0;
        while (bar->value() > 0 && pages < count) {
            QTest::keyClick(list->viewport(), Qt::Key_PageUp);
            most = std::max(most, list->builtRowCount());
            for (QWidget *row : list->builtRows())
                if (auto *bubble = qobject_cast<MessageBubble *>(row))
                    measured.insert(bubble->message().id, row->height());
            ++pages;
        }
        QCOMPARE(bar->value(), 0);
        QVERIFY(pages > 100);
        QVERIFY(list->rowWidget(u"m0"_qs));
        QVERIFY2(most < 150, qPrintable(QString::number(most)));
        // Released rows are gone at once, without a turn of the event loop.
        QCOMPARE(list->findChildren<MessageBubble *>().size(), list->builtRowCount());
        // The rows in use were kept: the keyboard's, and the one with a selection, selection and all.
        QVERIFY(current && list->bubble(last) == current);
        QVERIFY(selected && list->bubble(beforeLast) == selected);
        QCOMPARE(selected->textView()->selectedRange(), (WordRange{0, 7}));
        // The released rows kept the heights they were measured at.
        QCOMPARE(measured.size(), count);
        for (auto it = measured.cbegin(); it != measured.cend(); ++it)
            QVERIFY2(list->rowRect(it.key()).height() == it.value(), qPrintable(it.key()));

        // Paging back finds the same heights, and the last row where it was.
        const qreal height = list->contentHeight();
        while (bar->value() < bar->maximum())
            QTest::keyClick(list->viewport(), Qt::Key_PageDown);
        QCOMPARE(list->contentHeight(), height);
        QCOMPARE(shownTop(*list, last) + current->height(), list->viewport()->height() - MessageListView::verticalInset);
    }

    // In the main window, clicks on the scroll bar's track that come faster than they are
    // handled are all handled before the event loop's next turn: the rows they paged past are
    // gone by then, not left for that turn (a flood that goes on would keep every one).
    void clickedPagesLeaveNoRowsBehind()
    {
        ShellHarness shell;
        shell.writeState(SampleState::japaneseConversation(3000));
        AppController &controller = shell.make(true);
        controller.start(false);
        QWidget *window = controller.windowController()->window();
        window->resize(900, 600);
        ConversationView *view = nullptr;
        QTRY_VERIFY((view = window->findChild<ConversationView *>()) && !view->messageList()->scrolls().isEmpty());
        settle();
        MessageListView *list = view->messageList();
        QScrollBar *bar = list->verticalScrollBar();
        const int start = bar->value();
        floodClicks(window, trackPointAboveHandle(bar), 120);
        QVERIFY2(bar->value() <= start - 100 * bar->pageStep(), qPrintable(QString::number(start - bar->value())));
        QVERIFY2(list->builtRowCount() < 40, qPrintable(QString::number(list->builtRowCount())));
        QCOMPARE(window->findChildren<MessageBubble *>().size(), list->builtRowCount());
        controller.stop();
    }

    // What the user reads stays where it is when rows come in above or below it (a sync merges
    // messages by time): here the list is scrolled 20 px down, so the first row is read.
    void insertedRowsKeepTheReadRow_data()
    {
        QTest::addColumn<QList<int>>("inserted");
        QTest::addColumn<bool>("nextStays"); // nothing comes between the first row and the second
        QTest::newRow("one below the row read") << QList<int>{1} << false;
        QTest::newRow("one above it") << QList<int>{0} << true;
        QTest::newRow("several") << QList<int>{0, 2, 3, 9} << false;
    }
    void insertedRowsKeepTheReadRow()
    {
        QFETCH(QList<int>, inserted);
        QFETCH(bool, nextStays);
        QList<MessageListView::Item> items = longConversation(30);
        for (MessageListView::Item &item : items)
            item.message->text = item.message->text.left(40 + item.id.mid(1).toInt() * 13 % 200);
        MessageListView list;
        list.resize(500, 400);
        list.setItems(items, TextSettings{}, false);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        settle();
        list.verticalScrollBar()->setValue(20);
        settle();
        const int before = shownTop(list, u"m0"_qs);
        const int secondBefore = shownTop(list, u"m1"_qs);
        for (int at : inserted) {
            MessageListView::Item item = items.at(5);
            item.id = QStringLiteral("new%1").arg(at);
            item.message->id = item.id;
            items.insert(at, item);
        }
        list.setItems(items, TextSettings{}, false);
        settle();
        QCOMPARE(shownTop(list, u"m0"_qs), before);
        if (nextStays)
            QCOMPARE(shownTop(list, u"m1"_qs), secondBefore);
    }

    // The list is one Tab stop between the header and the composer; Up and Down go from message
    // to message, Home and End to the first and the last, each scrolled into view, ringed, and
    // the item that has the focus for assistive technology.
    void keyboardReadsMessageByMessage()
    {
        QAccessible::setActive(true);
        StoredState state = yukiState();
        for (int i = 0; i < 80; ++i) {
            ChatMessage m;
            m.botId = yuki;
            m.role = i % 2 ? MessageRole::assistant : MessageRole::user;
            m.source = i % 2 ? MessageSource::provider : MessageSource::user;
            m.text = u"メッセージ番号%1です。今日はいい天気ですね。"_qs.arg(i);
            state.messages.append(m);
        }
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        QApplication::setActiveWindow(rig.view.get());
        MessageListView *list = rig.view->messageList();
        QTRY_COMPARE(list->scrolls().size(), 1);
        QTRY_VERIFY(rig.view->composer()->hasFocus());
        settle();
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        QAccessibleInterface *listFace = QAccessible::queryAccessibleInterface(list->viewport());

        QTest::keyClick(rig.view->composer(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), list->viewport());
        const auto current = [&] { return list->rowIndex(list->currentId()); };
        const auto check = [&](int index) {
            QCOMPARE(current(), index);
            MessageBubble *bubble = list->bubble(messages.at(index).id);
            QVERIFY(bubble);
            QVERIFY(bubble->hasFocusRing());
            QVERIFY(list->isRowShowing(index));
            const int top = bubble->mapTo(list->viewport(), QPoint(0, 0)).y();
            QVERIFY2(top >= 0 && top + bubble->height() <= list->viewport()->height(), qPrintable(QString::number(top)));
            QAccessibleInterface *row = listFace->child(index);
            QCOMPARE(listFace->focusChild(), row);
            QVERIFY(row->state().focused);
            QVERIFY(row->state().focusable);
            const QList<MessageBubble *> bubbles = list->findChildren<MessageBubble *>();
            QCOMPARE(std::count_if(bubbles.cbegin(), bubbles.cend(), [](MessageBubble *b) { return b->hasFocusRing(); }),
                     1);
            // Its text keeps its text interface: words and selection.
            QAccessibleTextInterface *text = row->child(0)->textInterface();
            QVERIFY(text);
            int start = -1;
            int end = -1;
            QVERIFY(!text->textAtOffset(1, QAccessible::WordBoundary, &start, &end).isEmpty());
            text->setSelection(0, 0, 3);
            QCOMPARE(bubble->textView()->selectedRange(), (WordRange{0, 3}));
            text->removeSelection(0);
        };
        const int last = int(messages.size()) - 1;
        check(last);
        // The ring is drawn: the bubble looks otherwise without it.
        MessageBubble *ringed = list->bubble(messages.at(last).id);
        const QImage withRing = ringed->grab().toImage();
        ringed->setFocusRing(false);
        const QImage without = ringed->grab().toImage();
        ringed->setFocusRing(true);
        QVERIFY(withRing != without);
        QTest::keyClick(list->viewport(), Qt::Key_Up);
        check(last - 1);
        QTest::keyClick(list->viewport(), Qt::Key_Down);
        QTest::keyClick(list->viewport(), Qt::Key_Down); // stays on the last
        check(last);
        QTest::keyClick(list->viewport(), Qt::Key_Home);
        check(0);
        QCOMPARE(list->verticalScrollBar()->value(), 0);
        for (int i = 1; i <= 5; ++i) {
            QTest::keyClick(list->viewport(), Qt::Key_Down);
            check(i);
        }
        QTest::keyClick(list->viewport(), Qt::Key_End);
        check(last);
        QCOMPARE(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());

        // Back out: the ring goes with the focus; the header is before the list.
        QTest::keyClick(list->viewport(), Qt::Key_Backtab);
        QVERIFY(rig.view->header()->isAncestorOf(QApplication::focusWidget()));
        QVERIFY(!list->bubble(messages.at(last).id)->hasFocusRing());
        QVERIFY(!listFace->child(last)->state().focused);
    }

    // The word tools of the message the keyboard is on, in the conversation screen: Right and
    // Left move a highlighted word with its tooltip, told to a screen reader once its meaning
    // stands; the Menu key and Shift+F10 open the message's menu at the word, and the result of
    // its "Translate Message" is told when it comes; Escape closes the translation with the
    // keyboard still on the message. Another message or leaving the list takes the word away.
    void wordToolsFromTheKeyboard()
    {
        QAccessible::setActive(true);
        auto *hover = WordHoverCoordinator::instance();
        auto *selection = SelectionTranslationCoordinator::instance();
        hover->setTimings(Timings{}.scaled(0.1));
        hover->setLookupHandler([](QString, QString word, QString) { return meaningOf(word); });
        selection->setTranslateHandler([](QString text, QString) { return meaningOf(text); });
        const auto restore = qScopeGuard([hover, selection] {
            hover->setLookupHandler({});
            hover->hide();
            selection->setTranslateHandler({});
            selection->clear();
        });
        StoredState state = yukiState();
        for (const QString &text : {u"Hola Yuki"_qs, u"Me encanta leer novelas"_qs}) {
            ChatMessage m;
            m.botId = yuki;
            m.role = MessageRole::assistant;
            m.source = MessageSource::provider;
            m.text = text;
            m.language = u"Spanish"_qs;
            state.messages.append(m);
        }
        ConversationRig rig(state, yuki);
        rig.show({600, 400});
        QApplication::setActiveWindow(rig.view.get());
        MessageListView *list = rig.view->messageList();
        QTRY_VERIFY(rig.view->composer()->hasFocus());
        settle();
        QTest::keyClick(rig.view->composer(), Qt::Key_Backtab);
        QWidget *viewport = list->viewport();
        QCOMPARE(QApplication::focusWidget(), viewport);
        const QList<ChatMessage> messages = rig.repository().state().messagesFor(yuki);
        MessageTextView *text = list->bubble(messages.last().id)->textView();
        const auto highlighted = [](MessageTextView *view) {
            const std::optional<WordRange> &word = view->wordHighlight();
            return word ? view->content()->text.mid(word->location, word->length) : QString();
        };
        for (const auto &[key, word] : {std::pair{Qt::Key_Right, u"Me"_qs}, std::pair{Qt::Key_Right, u"encanta"_qs},
                                         std::pair{Qt::Key_Right, u"leer"_qs}, std::pair{Qt::Key_Left, u"encanta"_qs}}) {
            QTest::keyClick(viewport, key);
            QCOMPARE(highlighted(text), word);
            QCOMPARE(hover->owner(), text);
            QCOMPARE(hover->current()->word, word);
            QVERIFY(hover->isTooltipVisible());
            QTRY_COMPARE(text->spokenWord(), word + u": meaning of "_qs + word);
        }
        QCOMPARE(QApplication::focusWidget(), viewport);
        QCOMPARE(list->currentId(), messages.last().id);

        // The Menu key (as the key, and as the context menu event the window system adds for it)
        // opens one menu, under the word, with its first item chosen.
        QContextMenuEvent fromKey(QContextMenuEvent::Keyboard, QPoint(), viewport->mapToGlobal(QPoint()));
        QApplication::sendEvent(viewport, &fromKey);
        QTest::keyClick(viewport, Qt::Key_Menu);
        QMenu *menu = text->openMenu();
        QVERIFY(menu);
        const QList<QMenu *> menus = rig.view->findChildren<QMenu *>();
        QCOMPARE(std::count_if(menus.cbegin(), menus.cend(), [](QMenu *m) { return m->isVisible(); }), 1);
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions().at(0)->text(), u"Copy Message"_qs);
        QCOMPARE(menu->actions().at(1)->text(), u"Translate Message"_qs);
        QCOMPARE(menu->activeAction(), menu->actions().at(0));
        const QRectF word = *text->screenRect(*text->wordHighlight());
        QVERIFY2(qAbs(menu->geometry().top() - word.bottom()) <= 2 && qAbs(menu->geometry().left() - word.left()) <= 2,
                 qPrintable(QStringLiteral("menu at %1,%2").arg(menu->geometry().left()).arg(menu->geometry().top())));
        QTest::keyClick(menu, Qt::Key_Escape);
        QTRY_VERIFY(!text->openMenu());
        QVERIFY(text->wordHighlight()); // the menu keeps the word

        QTest::keyClick(viewport, Qt::Key_F10, Qt::ShiftModifier);
        menu = text->openMenu();
        QVERIFY(menu);
        menu->actions().at(1)->trigger();
        menu->close();
        QPointer<SelectionTranslationPanel> panel = selection->panel();
        QVERIFY(panel && panel->isVisible());
        QTRY_COMPARE(panel->spokenText(), u"meaning of Me encanta leer novelas"_qs);

        QTest::keyClick(viewport, Qt::Key_Escape);
        QVERIFY(!selection->panel());
        QTRY_COMPARE(QApplication::focusWidget(), viewport);
        QCOMPARE(list->currentId(), messages.last().id);
        QVERIFY(!text->wordHighlight());
        QVERIFY(!hover->isTooltipVisible());

        // Up to the message before: the word goes; Tab out of the list: the same.
        QTest::keyClick(viewport, Qt::Key_Right);
        QVERIFY(hover->isTooltipVisible());
        QTest::keyClick(viewport, Qt::Key_Up);
        QVERIFY(!text->wordHighlight());
        QVERIFY(!hover->isTooltipVisible());
        MessageTextView *before = list->bubble(messages.first().id)->textView();
        QTest::keyClick(viewport, Qt::Key_Right);
        QCOMPARE(highlighted(before), u"Hola"_qs);
        QTest::keyClick(viewport, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != viewport);
        QVERIFY(!before->wordHighlight());
        QVERIFY(!hover->isTooltipVisible());
    }
};

VERBLY_TEST_MAIN(MessageListTest)
#include "tst_messagelist.moc"
