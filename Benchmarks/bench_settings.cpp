// The settings sheet with 100 contacts and 20 practised languages: from setting the sheet to
// its first paint, and the GUI-thread time of one refresh after a publication that changes one
// contact; beside a bare 600 × 640 dialog with a scroll area, opened and painted the same way.
#include "RepositoryHarness.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsViewParts.h"
#include "UiState/AppModel.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` `runs` times, passing the run's index. It returns the middle of the sorted durations
// in microseconds; for 15 runs that is the 8th fastest. `runs` must be at least 1.
double medianMicros(int runs, const std::function<void(int)> &body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body(i);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A set-up account with 20 practised languages and 100 contacts. Contact i targets language i %
// 20, so each language has five contacts.
StoredState bigState()
{
    static const QStringList languages{
        u"Spanish"_s, u"French"_s,  u"German"_s,     u"Italian"_s,  u"Portuguese"_s, u"Japanese"_s, u"Chinese"_s,
        u"Korean"_s,  u"Russian"_s, u"Arabic"_s,     u"Dutch"_s,    u"Polish"_s,     u"Turkish"_s,  u"Greek"_s,
        u"Hebrew"_s,  u"Hindi"_s,   u"Vietnamese"_s, u"Swedish"_s,  u"Thai"_s,       u"Ukrainian"_s};
    StoredState state;
    state.profile.displayName = u"Ana"_s;
    state.profile.setupCompleted = true;
    for (const QString &language : languages)
        state.profile.languages.append(LanguageSettings(language));
    for (int i = 0; i < 100; ++i) {
        BotProfile bot;
        bot.id = u"contact-%1"_s.arg(i);
        bot.displayName = u"Contact %1"_s.arg(i);
        bot.targetLanguage = languages.at(i % languages.size());
        bot.topic = u"daily life"_s;
        state.bots.append(bot);
    }
    return state;
}

// Renders the widget once into an image of its size. The image is thrown away; only the paint's
// time matters.
void paintOnce(QWidget &widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    widget.render(&image);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Fixing the font DPI at 96 keeps text sizes, and so layout work, independent of the machine's
    // screen settings.
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    Theme::instance()->setChoice(ThemeChoice::light);

    RepositoryHarness h(bigState());
    AppModel model(*h.repository);

    // The reference dialog holds a layout, a scroll area and a label, all owned by the dialog, so
    // each run builds, shows, paints and frees them inside the timed span.
    const double bare = medianMicros(15, [](int) {
        QDialog dialog;
        dialog.setFixedSize(600, 640);
        auto *layout = new QVBoxLayout(&dialog);
        auto *scroll = new QScrollArea(&dialog);
        scroll->setWidgetResizable(true);
        scroll->setWidget(new QLabel(u"Settings"_s));
        layout->addWidget(scroll);
        dialog.show();
        paintOnce(dialog);
    });

    // Each opening sets the settings sheet, builds and paints the view, then clears the sheet
    // while the view still exists. The view is destroyed as the lambda ends, inside the timed
    // span.
    const double open = medianMicros(15, [&](int) {
        model.setSheet(AppModel::Sheet::settings());
        SettingsView view(h.repository.get(), &model);
        view.show();
        paintOnce(view);
        model.setSheet(std::nullopt);
    });

    // A lasting view for the refresh runs. `processEvents` drains work left over from opening, so
    // the first timed turn holds only its publication's refresh.
    model.setSheet(AppModel::Sheet::settings());
    SettingsView view(h.repository.get(), &model);
    view.show();
    paintOnce(view);
    QCoreApplication::processEvents();
    std::vector<double> refreshes;
    for (int i = 0; i < 50; ++i) {
        // Since i < 50, contacts 0 to 49 are each renamed once, with a new name, so every save
        // changes the state.
        BotProfile bot = h.repository->state().bots.at(i % 100);
        bot.displayName = u"Renamed %1"_s.arg(i);
        // The publication is the repository's; the sheet's refresh runs on the next turn.
        h.repository->saveBot(bot);
        const int before = view.refreshCount();
        const auto start = Clock::now();
        QCoreApplication::processEvents();
        refreshes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Zero refreshes would time an empty turn, and two would double the figure. Either way a
        // warning goes to stderr, but the run continues.
        if (view.refreshCount() != before + 1)
            std::fprintf(stderr, "settings: expected one refresh per publication\n");
    }
    std::sort(refreshes.begin(), refreshes.end());
    // With 50 sorted refreshes the median is the one at index 25.
    const double refresh = refreshes[refreshes.size() / 2];

    // The medians are in microseconds; dividing by 1000 prints milliseconds.
    std::printf("settings: sheet with 100 contacts and 20 languages, sheet set to first paint: %.2f ms (reference, a bare "
                "600x640 dialog with a scroll area: %.2f ms; goal < 100 ms)\n",
                open / 1000, bare / 1000);
    std::printf("settings: one publication changing one contact, refresh on the GUI thread: %.3f ms (reference, the bare "
                "dialog opened: %.2f ms; goal < 4 ms)\n",
                refresh / 1000, bare / 1000);
    return 0;
}
