// The chat list on 100 contacts and 100,000 messages: from one appended message to the repainted
// list, and from one keystroke in the search field to the repainted list; each beside one
// StoredState::unreadCounts() on the same state, timed in the same run.
#include "RepositoryHarness.h"
#include "SampleState.h"
#include "Screens/ChatList.h"
#include "Screens/ChatRow.h"
#include "UiState/AppModel.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <array>
#include <optional>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Notes paint events of chat rows (all of them, or the one of a contact).
class RowPaintWatch : public QObject {
public:
    QString botId;
    bool painted = false;
    // When the list's deferred refresh began, and when the first paint after it began.
    QObject *list = nullptr;
    std::optional<Clock::time_point> refreshAt, paintAt;
    std::vector<std::array<double, 3>> phases;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall && object == list && !refreshAt)
            refreshAt = Clock::now();
        if (event->type() == QEvent::Paint && refreshAt && !paintAt)
            paintAt = Clock::now();
        if (event->type() == QEvent::Paint) {
            if (auto *row = qobject_cast<ChatRow *>(object); row && (botId.isEmpty() || row->data().bot.id == botId))
                painted = true;
        }
        return false;
    }
};

struct Figures {
    std::vector<double> values;
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double p95() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
    }
};

// Runs action, then the event loop until a watched row has painted; the time to the end of the
// event-loop pass that painted it.
double timeToRowPaint(RowPaintWatch &watch, const std::function<void()> &action)
{
    watch.painted = false;
    watch.refreshAt.reset();
    watch.paintAt.reset();
    const auto start = Clock::now();
    action();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    const auto end = Clock::now();
    if (watch.refreshAt && watch.paintAt)
        watch.phases.push_back({msBetween(start, *watch.refreshAt), msBetween(*watch.refreshAt, *watch.paintAt),
                                msBetween(*watch.paintAt, end)});
    return msBetween(start, end);
}

// Lets the contact's answer to a message arrive, so that the next run starts from a quiet list.
void settle(ChatRepository &repository)
{
    const auto until = Clock::now() + std::chrono::seconds(5);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (!repository.typing().isEmpty() && Clock::now() < until);
    QTest::qWait(30);
}

double unreadCountsMillis(const StoredState &state)
{
    const auto start = Clock::now();
    const QMap<QString, int> counts = state.unreadCounts();
    const double ms = msBetween(start, Clock::now());
    if (counts.isEmpty())
        std::fprintf(stderr, "chat list: no unread counts\n");
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    Theme::instance()->setChoice(ThemeChoice::light);

    RepositoryHarness h(SampleState::generated(100000, 100), true, 0.001);
    Account account = h.service.account(RepositoryHarness::email);
    account.dailyLimit = 1000000;
    h.service.setAccount(account);
    ChatRepository &repository = *h.repository;
    AppModel model(repository);

    ChatList list(repository, model);
    list.resize(320, 720);
    list.show();
    RowPaintWatch watch;
    watch.list = &list;
    app.installEventFilter(&watch);
    QTest::qWait(50);

    const int runs = 25;
    Figures appended, appendedReference, sendOnly;
    const QString contacts[] = {repository.state().bots.at(7).id, repository.state().bots.at(42).id};
    for (int i = 0; i < runs + 3; ++i) {
        // Alternating contacts, so that every message moves a row to the top.
        const QString botId = contacts[i % 2];
        watch.botId = botId;
        double send = 0;
        const double ms = timeToRowPaint(watch, [&] {
            const auto start = Clock::now();
            repository.send(botId, QStringLiteral("Hola %1").arg(i));
            send = msBetween(start, Clock::now());
        });
        const double reference = unreadCountsMillis(repository.state());
        settle(repository);
        if (i >= 3) { // the first runs warm fonts and caches
            appended.values.push_back(ms);
            appendedReference.values.push_back(reference);
            sendOnly.values.push_back(send);
        }
    }

    // The phases of the runs, as "to the refresh, the refresh, the paint" medians.
    const auto phases = [&watch] {
        Figures before, refresh, paint;
        for (const auto &p : watch.phases) {
            before.values.push_back(p[0]);
            refresh.values.push_back(p[1]);
            paint.values.push_back(p[2]);
        }
        watch.phases.clear();
        return std::array<double, 3>{before.median(), refresh.median(), paint.median()};
    };
    const std::array<double, 3> appendedPhases = phases();

    Figures keystroke, keystrokeReference;
    watch.botId.clear();
    QLineEdit *search = list.searchField();
    search->setFocus();
    for (int i = 0; i < 2 * runs + 4; ++i) {
        // "1" keeps the contacts whose name holds a 1; Backspace brings all back.
        const Qt::Key key = i % 2 ? Qt::Key_Backspace : Qt::Key_1;
        const double ms = timeToRowPaint(watch, [&] { QTest::keyClick(search, key); });
        const double reference = unreadCountsMillis(repository.state());
        QTest::qWait(5);
        if (i >= 4) {
            keystroke.values.push_back(ms);
            keystrokeReference.values.push_back(reference);
        }
    }

    std::printf("chat list: one appended message to the repainted list, 100 contacts, 100,000 messages: median %.2f ms, "
                "p95 %.2f ms (reference, one unreadCounts() on the same state: %.2f ms; goal < 16 ms)\n",
                appended.median(), appended.p95(), appendedReference.median());
    std::printf("chat list: one keystroke in the search field to the repainted list: median %.2f ms, p95 %.2f ms "
                "(reference, one unreadCounts() on the same state: %.2f ms; goal < 16 ms)\n",
                keystroke.median(), keystroke.p95(), keystrokeReference.median());
    const std::array<double, 3> keystrokePhases = phases();
    // Where the time goes: the rows computed from the state, one refresh of the list, one paint.
    Figures rowsOnly, refreshOnly, paintOnly;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        const QList<ChatRowData> rows = orderedRows(repository.state(), QString());
        rowsOnly.values.push_back(msBetween(start, Clock::now()));
        search->setText(i % 2 ? QString() : QStringLiteral("1"));
        start = Clock::now();
        list.refreshNow();
        refreshOnly.values.push_back(msBetween(start, Clock::now()));
        start = Clock::now();
        list.repaint();
        paintOnly.values.push_back(msBetween(start, Clock::now()));
    }
    std::printf("chat list: appended message, medians: to the list's refresh %.2f ms (the repository's send() %.2f ms), "
                "the refresh and layout %.2f ms (the ordered rows alone %.2f ms), the paint %.2f ms\n",
                appendedPhases[0], sendOnly.median(), appendedPhases[1], rowsOnly.median(), appendedPhases[2]);
    std::printf("chat list: keystroke, medians: to the list's refresh %.2f ms, the refresh and layout %.2f ms, the paint "
                "%.2f ms\n",
                keystrokePhases[0], keystrokePhases[1], keystrokePhases[2]);
    std::printf("chat list: apart, a refresh after a change of the query alone %.2f ms, a repaint of the whole list "
                "%.2f ms\n",
                refreshOnly.median(), paintOnly.median());
    h.repository->flush();
    return 0;
}
