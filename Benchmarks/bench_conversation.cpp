// The conversation screen on 2,000 Japanese messages with readings: opening it to its first
// paint beside a plain QListView with a QStyledItemDelegate drawing the same texts; the frame
// time while scrolling; and a key press in the composer to its paint while a reply is stored.
// Then the message list alone on 50,000 messages of 1 KB, far taller than a widget may be:
// opening it and jumping across it. Last, the memory of the process while the conversation of
// 50,000 Japanese messages (readings on, glosses stored) is paged back in the main window the
// program wires together, by clicks on the scroll bar's track arriving faster than they are
// handled, as a person clicking away on a slow computer does.
#include "../Tests/App/ClickFlood.h"
#include "../Tests/App/ConversationHarness.h"
#include "../Tests/App/ShellHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationView.h"
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageListView.h"
#include "SampleState.h"
#include "Shell/ChatWindowController.h"
#include "Theme/Theme.h"

#include "BenchDesktop.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include <algorithm>
#include <malloc.h>
#include <cstdio>
#include <vector>

namespace {

// The resident memory of this process in MiB.
double residentMiB() { return bench::residentMiB(QCoreApplication::applicationPid()); }

double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

double p95(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, size_t(double(values.size()) * 0.95)));
}

StoredState conversation(int count) {
    StoredState state;
    state.profile.nativeLanguage = QStringLiteral("English");
    state.profile.languages = {LanguageSettings(QStringLiteral("Japanese"))};
    BotProfile bot;
    bot.id = QStringLiteral("yuki");
    bot.displayName = QStringLiteral("Yuki");
    bot.targetLanguage = QStringLiteral("Japanese");
    state.bots = {bot};
    const QStringList sentences = {QStringLiteral("今日は友達と公園に行きました。"),
                                   QStringLiteral("天気がとても良かったので、散歩をしました。"),
                                   QStringLiteral("新しい本を読みましたか？"),
                                   QStringLiteral("日本語の勉強は楽しいです。毎日少しずつ練習しています。")};
    for (int i = 0; i < count; ++i) {
        ChatMessage m;
        m.botId = bot.id;
        m.role = i % 3 ? MessageRole::assistant : MessageRole::user;
        m.text = sentences.at(i % sentences.size()) + sentences.at((i / 3) % sentences.size());
        m.words = {WordGloss{QStringLiteral("今日"), QStringLiteral("today")}};
        state.messages.append(m);
    }
    return state;
}

// Pages the conversation of 50,000 Japanese messages back from its end in the main window, by
// 12,000 clicks on the scroll bar's track. The clicks come as the window system brings them when
// they arrive faster than the program handles them: 1,000 at a time, each batch handled in one
// go, and the event loop's turn (which runs what was posted meanwhile, deferred deletes too) not
// coming until the flood is over, as with the built program clicked that way. The memory is read
// after every 1,000 clicks.
void pageBackInTheMainWindow()
{
    ShellHarness shell;
    shell.options.timings = Timings{};
    shell.writeState(SampleState::japaneseConversation(50000));
    AppController &controller = shell.make(true);
    controller.start(false);
    QWidget *window = controller.windowController()->window();
    window->resize(1000, 700);
    ConversationView *view = nullptr;
    const bool opened = QTest::qWaitFor(
        [&] {
            view = window->findChild<ConversationView *>();
            return view && !view->messageList()->scrolls().isEmpty();
        },
        60000);
    if (!opened) {
        std::printf("conversation: paging in the main window: no conversation shown\n");
        return;
    }
    MessageListView *list = view->messageList();
    QScrollBar *bar = list->verticalScrollBar();
    // The first synchronisation and the read mark's upload (after its 5 s of quiet) are over, and
    // what they freed goes back to the system, before the memory is read.
    QTest::qWait(8000);
    QCoreApplication::processEvents();
    malloc_trim(0);

    const QPoint track = trackPointAboveHandle(bar);

    const double before = residentMiB();
    QList<double> growth;
    int mostBubbles = 0;
    const int startValue = bar->value();
    QElapsedTimer paging;
    paging.start();
    for (int step = 0; step < 12; ++step) {
        floodClicks(window, track, 1000);
        growth.append(residentMiB() - before);
        mostBubbles = std::max(mostBubbles, int(window->findChildren<MessageBubble *>().size()));
    }
    QCoreApplication::processEvents(); // the flood is over: the loop's turn comes
    const double seconds = double(paging.elapsed()) / 1000.0;
    const qreal paged = qreal(startValue - bar->value()) / std::max(1, bar->pageStep());
    std::printf("conversation: paging 50,000 Japanese messages (readings on, glosses stored) back in the main window by "
                "12,000 clicks on the scroll bar track, 1,000 handled at a time with no turn of the event loop between "
                "(%.0f pages, %.1f s), resident memory "
                "growth after 1,000 pages %.1f MiB, after 6,000 %.1f MiB, after 12,000 %.1f MiB, most message bubbles "
                "alive at once %d (no reference; goal < 64 MiB)\n",
                double(paged), seconds, growth.value(0), growth.value(5), growth.value(11), mostBubbles);
    controller.stop();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Theme::instance()->setChoice(ThemeChoice::light);
    const StoredState state = conversation(2000);

    // Reference: a list view drawing the same texts.
    double reference = 0;
    {
        QStringList texts;
        for (const ChatMessage &m : state.messages)
            texts.append(m.text);
        QStringListModel model(texts);
        QElapsedTimer timer;
        timer.start();
        QListView view;
        view.setItemDelegate(new QStyledItemDelegate(&view));
        view.setWordWrap(true);
        view.setModel(&model);
        view.resize(800, 600);
        view.scrollToBottom();
        view.show();
        view.grab();
        reference = msSince(timer);
    }

    ConversationRig rig(state, QStringLiteral("yuki"));
    {
        QElapsedTimer timer;
        timer.start();
        rig.view->resize(800, 700);
        rig.view->show();
        rig.view->grab();
        const double open = msSince(timer);
        std::printf("conversation: open 2,000 Japanese messages with readings, to first paint: %.1f ms (reference, a "
                    "QListView with a QStyledItemDelegate drawing the same texts: %.1f ms; goal <= 100 ms and faster "
                    "than the reference)\n",
                    open, reference);
    }
    QCoreApplication::processEvents();

    {
        std::vector<double> frames;
        QScrollBar *bar = rig.view->messageList()->verticalScrollBar();
        for (int i = 0; i < 200 && bar->value() > 0; ++i) {
            QElapsedTimer timer;
            timer.start();
            bar->setValue(bar->value() - 60);
            rig.view->messageList()->viewport()->grab();
            frames.push_back(msSince(timer));
        }
        std::printf("conversation: scrolling it, frame time p95 %.2f ms over %zu frames (no reference; goal p95 <= 16 ms)\n",
                    p95(frames), frames.size());
    }

    {
        ComposerTextView *field = rig.view->composer();
        std::vector<double> idle;
        std::vector<double> busy;
        auto press = [field](std::vector<double> &times) {
            QElapsedTimer timer;
            timer.start();
            QTest::keyClick(field, Qt::Key_A);
            QCoreApplication::processEvents();
            field->grab();
            times.push_back(msSince(timer));
            QTest::qWait(2);
        };
        for (int i = 0; i < 60; ++i)
            press(idle);
        // Typing goes on from the send until the contact's reply is stored (and the state
        // handed to the writer), and a few keys after; five messages in a row.
        for (int round = 0; round < 5; ++round) {
            const qsizetype before = rig.repository().state().messages.size();
            rig.repository().send(QStringLiteral("yuki"), QStringLiteral("はい"));
            int after = 0;
            for (int keys = 0; after < 5 && keys < 2000; ++keys) {
                press(busy);
                if (after > 0 || (rig.repository().typing().isEmpty() &&
                                  rig.repository().state().messages.size() >= before + 2))
                    ++after;
            }
        }
        std::printf("conversation: key press in the composer to its paint while a reply is stored and the state written, "
                    "p95 %.2f ms over %zu keys, longest %.2f ms (reference, nothing in flight: p95 %.2f ms; goal p95 <= 16 ms)\n",
                    p95(busy), busy.size(), *std::max_element(busy.begin(), busy.end()), p95(idle));
    }

    {
        const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog while the band plays on. ");
        const QString text = sentence.repeated(1000 / int(sentence.size()) + 1).left(1000);
        QList<MessageListView::Item> items;
        for (int i = 0; i < 50000; ++i) {
            ChatMessage m;
            m.role = i % 2 ? MessageRole::user : MessageRole::assistant;
            m.text = text;
            items.append(listItem(m, i));
        }
        QElapsedTimer timer;
        timer.start();
        MessageListView list;
        list.resize(800, 700);
        list.setItems(items, TextSettings{}, false);
        list.show();
        list.viewport()->grab();
        const double open = msSince(timer);
        QCoreApplication::processEvents();
        std::vector<double> frames;
        QScrollBar *bar = list.verticalScrollBar();
        for (int i = 0; i <= 200; ++i) {
            QElapsedTimer frame;
            frame.start();
            bar->setValue(int(qint64(bar->maximum()) * ((i * 37) % 201) / 200));
            list.viewport()->grab();
            frames.push_back(msSince(frame));
            QCoreApplication::processEvents(); // the rows around the screen, between frames
        }
        std::printf("conversation: the list alone on 50,000 messages of 1 KB (%.0f px tall), open to first paint %.1f ms, "
                    "jumping the scroll bar across it, frame time p95 %.2f ms over %zu frames (no reference; goal p95 <= 16 ms)\n",
                    list.contentHeight(), open, p95(frames), frames.size());
    }

    pageBackInTheMainWindow();
    return 0;
}
