// Opening the contact editor for a contact that remembers 30 facts: from setting the sheet to the
// end of the dialog's first paint (offscreen), beside a bare 560 x 640 dialog holding a scroll
// area, opened and painted the same way in the same run.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Settings/ContactEditorView.h"
#include "UiState/AppModel.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Tells when a widget has had its first paint event.
class PaintWatch : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs open() (which shows a dialog and returns it), then the event loop until the dialog has
// painted; the median of runs in milliseconds. close() takes the dialog down between runs.
double medianOpenMillis(int runs, const std::function<QWidget *()> &open, const std::function<void()> &close)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        PaintWatch watch;
        QWidget *dialog = open();
        dialog->installEventFilter(&watch);
        while (!watch.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        dialog->removeEventFilter(&watch);
        close();
        for (int k = 0; k < 3; ++k) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    Theme::instance()->setChoice(ThemeChoice::light);

    BotProfile bot = Fixtures::contact(QStringLiteral("sakura"), QStringLiteral("佐藤 さくら"), QStringLiteral("Japanese"));
    for (int i = 0; i < maxMemories; ++i)
        bot.memories.append(QStringLiteral("Remembered fact number %1 about the user's week and plans").arg(i + 1));
    StoredState state = Fixtures::onboarded({bot, Fixtures::contact(QStringLiteral("lucia"))});
    RepositoryHarness h(state, false);
    AppModel model(*h.repository);

    QWidget window;
    window.resize(900, 720);
    window.show();
    QPointer<ContactEditorView> editor;
    // The host: a contact sheet opens the editor; a sheet that goes takes it down.
    QObject::connect(&model, &AppModel::sheetChanged, &window, [&] {
        if (editor) {
            editor->hide();
            editor->deleteLater();
        }
        if (model.sheet() && model.sheet()->kind == AppModel::Sheet::Kind::contact) {
            editor = new ContactEditorView(h.repository.get(), &model, model.sheet()->botId, &window);
            editor->open();
        }
    });

    const int runs = 30;
    auto openEditor = [&]() -> QWidget * {
        model.setSheet(AppModel::Sheet::contact(QStringLiteral("sakura")));
        return editor;
    };
    auto closeEditor = [&] { model.setSheet(std::nullopt); };
    (void)medianOpenMillis(3, openEditor, closeEditor); // warm fonts and caches

    QPointer<QDialog> bare;
    auto openBare = [&]() -> QWidget * {
        bare = new QDialog(&window);
        bare->setFixedSize(560, 640);
        bare->setWindowModality(Qt::WindowModal);
        auto *layout = new QVBoxLayout(bare);
        auto *scroll = new QScrollArea(bare);
        scroll->setWidgetResizable(true);
        scroll->setWidget(new QWidget);
        layout->addWidget(scroll);
        bare->open();
        return bare;
    };
    auto closeBare = [&] {
        bare->hide();
        bare->deleteLater();
    };
    (void)medianOpenMillis(3, openBare, closeBare);

    const double editorMs = medianOpenMillis(runs, openEditor, closeEditor);
    const double bareMs = medianOpenMillis(runs, openBare, closeBare);
    std::printf("contact editor: open for a contact with 30 facts, sheet set to first paint: %.1f ms (reference, a bare "
                "560x640 dialog with a scroll area: %.1f ms; goal < 100 ms)\n",
                editorMs, bareMs);
    return 0;
}
