// The conversation screen on 2,000 Japanese messages with readings: opening it to its first
// paint beside a plain QListView with a QStyledItemDelegate drawing the same texts; the frame
// time while scrolling; and a key press in the composer to its paint while a reply is stored.
// Then the message list alone on 50,000 messages of 1 KB, far taller than a widget may be:
// opening it, jumping across it, and the memory of the process before and after paging through
// all of it from the end to the top.
#include "../Tests/App/ConversationHarness.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/MessageListView.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The resident memory of this process in MiB, as the system counts it.
double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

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

        // Paging from the end to the top, as Page Up in the list does, with the event loop's turns.
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const double before = residentMiB();
        QElapsedTimer paging;
        paging.start();
        int pages = 0;
        while (bar->value() > 0) {
            QTest::keyClick(list.viewport(), Qt::Key_PageUp);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ++pages;
        }
        const double after = residentMiB();
        std::printf("conversation: paging the 50,000 messages from the end to the top (%d pages, %.1f s, %d rows built at "
                    "the top), resident memory before %.1f MiB, after %.1f MiB, growth %.1f MiB (no reference; goal < 64 MiB)\n",
                    pages, double(paging.elapsed()) / 1000.0, list.builtRowCount(), before, after, after - before);
    }
    return 0;
}
