// The conversation screen on 2,000 Japanese messages with readings: opening it to its first
// paint beside a plain QListView with a QStyledItemDelegate drawing the same texts; the frame
// time while scrolling; and a key press in the composer to its paint while a reply is stored.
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

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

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
        std::printf("open 2000 messages, reference QListView: %.1f ms\n", msSince(timer));
    }

    ConversationRig rig(state, QStringLiteral("yuki"));
    {
        QElapsedTimer timer;
        timer.start();
        rig.view->resize(800, 700);
        rig.view->show();
        rig.view->grab();
        std::printf("open 2000 messages with readings, to first paint: %.1f ms\n", msSince(timer));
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
        std::printf("scroll frame p95: %.2f ms (%zu frames)\n", p95(frames), frames.size());
    }

    {
        ComposerTextView *field = rig.view->composer();
        std::vector<double> idle;
        std::vector<double> busy;
        for (int round = 0; round < 2; ++round) {
            std::vector<double> &times = round ? busy : idle;
            if (round)
                rig.repository().send(QStringLiteral("yuki"), QStringLiteral("はい"));
            for (int i = 0; i < 40; ++i) {
                QElapsedTimer timer;
                timer.start();
                QTest::keyClick(field, Qt::Key_A);
                QCoreApplication::processEvents();
                field->grab();
                times.push_back(msSince(timer));
            }
        }
        std::printf("key press to paint p95: %.2f ms while a reply is stored (reference, nothing in flight: %.2f ms)\n",
                    p95(busy), p95(idle));
    }
    return 0;
}
