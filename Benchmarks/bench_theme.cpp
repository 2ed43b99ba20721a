// The sign-in screen animates the pulsing mark and the motto while a new user reads it: the time
// of one frame of both, beside a plain label of the motto's text and size painted the same way.
// And the time to repaint every shared control after a switch between light and dark, beside
// the same repaint without a switch.
#include "../Tests/App/ThemeGallery.h"

#include "Theme/BrandMark.h"
#include "Theme/Fonts.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The median of runs, in microseconds.
double medianMicros(int runs, const std::function<void(int)> &body)
{
    std::vector<double> times;
    times.reserve(size_t(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body(i);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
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

    // One frame: the pulsing mark and the motto at 11 px, each painted into its own buffer.
    PulsingMark mark;
    Motto motto(11);
    QImage markBuffer(mark.size(), QImage::Format_ARGB32_Premultiplied);
    QImage mottoBuffer(motto.size(), QImage::Format_ARGB32_Premultiplied);
    QLabel label(Motto::text());
    label.setFont(motto.mottoFont());
    label.resize(motto.size());
    QImage labelBuffer(label.size(), QImage::Format_ARGB32_Premultiplied);
    const QColor accent = Theme::instance()->palette().accent;
    for (int i = 0; i < 50; ++i) { // warm the glyph caches
        markBuffer.fill(Qt::transparent);
        QPainter p(&markBuffer);
        PulsingMark::paintFrame(p, QRectF(0, 0, PulsingMark::side, PulsingMark::side), i * 34, accent);
    }
    const double frame = medianMicros(2000, [&](int i) {
        const qint64 ms = qint64(i) * 34;
        markBuffer.fill(Qt::transparent);
        {
            QPainter p(&markBuffer);
            PulsingMark::paintFrame(p, QRectF(0, 0, PulsingMark::side, PulsingMark::side), ms, accent);
        }
        mottoBuffer.fill(Qt::transparent);
        QPainter p(&mottoBuffer);
        motto.paintFrame(p, ms);
    });
    const double labelFrame = medianMicros(2000, [&](int) {
        labelBuffer.fill(Qt::transparent);
        label.render(&labelBuffer, QPoint(), QRegion(), QWidget::DrawChildren);
    });
    std::printf("theme: one frame of PulsingMark + Motto(11): %.1f us (goal < 1000 us)\n", frame);
    std::printf("theme: reference, a plain QLabel of the motto's text and size: %.1f us\n", labelFrame);

    // The gallery: every control, repainted after a theme switch and without one.
    BrandClock::setClock([] { return qint64(0); });
    ThemeGallery gallery = ThemeGallery::build();
    gallery.root->resize(1180, 980);
    gallery.root->show();
    QCoreApplication::processEvents();
    QImage page(gallery.root->size(), QImage::Format_ARGB32_Premultiplied);
    auto repaint = [&] {
        gallery.root->render(&page);
    };
    for (int i = 0; i < 5; ++i)
        repaint();
    const double plain = medianMicros(60, [&](int) { repaint(); });
    const double switched = medianMicros(60, [&](int i) {
        Theme::instance()->setChoice(i % 2 == 0 ? ThemeChoice::dark : ThemeChoice::light);
        QCoreApplication::processEvents();
        repaint();
    });
    std::printf("theme: gallery repaint after a light/dark switch: %.2f ms (goal < 16 ms)\n", switched / 1000);
    std::printf("theme: reference, the gallery repainted without a switch: %.2f ms\n", plain / 1000);
    delete gallery.root;
    return 0;
}
