// Message text on generated conversations of 2,000 Japanese messages (readings on) and 2,000
// Chinese ones: building the contents, measuring at 480 px, painting an 800x600 viewport of
// bubbles and one mouse move within a word, each beside a plain QTextLayout without readings.
#include "Conversation/MessageBubble.h"
#include "Conversation/MessageTextView.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Theme/Fonts.h"
#include "Theme/Theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QTextLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Builds `count` texts, each of 4 to 33 words (`bounded(30)` gives 0 to 29), picked with repeats
// from `words` and joined by `separator`. The fixed seed 42 makes every run produce the same
// conversation, so timings compare from run to run.
QStringList generate(const QStringList &words, const QString &separator, int count)
{
    QRandomGenerator random(42);
    QStringList texts;
    for (int i = 0; i < count; ++i) {
        QStringList picked;
        const int length = 4 + int(random.bounded(30));
        for (int w = 0; w < length; ++w)
            picked.append(words.at(int(random.bounded(words.size()))));
        texts.append(picked.join(separator));
    }
    return texts;
}

// Milliseconds since the timer started, taken from nanoseconds so paints well under a millisecond
// keep their fraction.
double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// For one language, this times five things in turn: plain `QTextLayout` layout of all texts,
// building a `MessageTextContent` per text, applying and measuring each in a `MessageTextView`,
// painting 40 bubbles at 50 scroll offsets beside drawing the plain layouts, and one mouse move.
// It then prints the five results prefixed by `name`. `texts` needs at least 40 entries, since the
// bubbles read `texts.at(0)` to `texts.at(39)`.
void run(const char *name, const QString &language, const QStringList &texts, const QString &warmUp)
{
    const TextSettings look;
    const AppColors &palette = Theme::instance()->palette();

    // Both sides start warm (fonts loaded, the language's word breaker and transforms made) from
    // a text with none of the conversation's words, so no width or reading is known in advance.
    {
        QTextLayout warm(warmUp, uiFont(16));
        warm.beginLayout();
        warm.createLine().setLineWidth(480);
        warm.endLayout();
        ChatMessage message;
        message.text = warmUp;
        MessageTextView view;
        view.apply(MessageTextContent::build(message, language, look, true, true, false, palette));
        (void)view.fittingSize(480);
    }

    // Reference: the same texts in a plain layout at 480 px.
    QElapsedTimer timer;
    timer.start();
    std::vector<std::unique_ptr<QTextLayout>> plain;
    const QFont font = uiFont(16);
    for (const QString &text : texts) {
        auto layout = std::make_unique<QTextLayout>(text, font);
        QTextOption option;
        // `WrapAtWordBoundaryOrAnywhere` lets a run with no break opportunity still break rather
        // than run past the 480 px line.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        layout->beginLayout();
        qreal y = 0;
        // Lines are created until the text runs out, each placed below the last, so the reference
        // pays for full wrapping and line placement.
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(480);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout->endLayout();
        // The layouts are kept so the plain paint loop further down can draw them without laying
        // them out again.
        plain.push_back(std::move(layout));
    }
    const double reference = msSince(timer);

    timer.restart();
    std::vector<MessageTextContent> contents;
    // Reserving up front keeps the timed loop from moving already built contents when the vector
    // grows.
    contents.reserve(size_t(texts.size()));
    int i = 0;
    for (const QString &text : texts) {
        ChatMessage message;
        message.text = text;
        // Roles alternate, with even indexes assistant and odd ones user. The last argument of
        // `build` follows the role, so both kinds are timed.
        message.role = (i++ % 2) ? MessageRole::user : MessageRole::assistant;
        contents.push_back(MessageTextContent::build(message, language, look, true, true,
                                                     message.role == MessageRole::user, palette));
    }
    const double building = msSince(timer);

    timer.restart();
    std::vector<std::unique_ptr<MessageTextView>> views;
    qreal total = 0;
    for (const MessageTextContent &content : contents) {
        auto view = std::make_unique<MessageTextView>();
        view->apply(content);
        // `total` sums every message's height at 480 px and is printed as the conversation's
        // height.
        total += view->fittingSize(480).height();
        views.push_back(std::move(view));
    }
    const double measuring = msSince(timer);

    // Viewport paints: 800x600 of bubbles, scrolled to 50 positions.
    QWidget viewport;
    viewport.resize(800, 600);
    std::vector<MessageBubble *> bubbles;
    int y = 0;
    // Only the first 40 texts become bubbles. Each is sized for 800 px and stacked 8 px below the
    // last, so `y` ends as the column's height plus one gap.
    for (int b = 0; b < 40; ++b) {
        auto *bubble = new MessageBubble(&viewport);
        ChatMessage message;
        message.text = texts.at(b);
        message.role = (b % 2) ? MessageRole::user : MessageRole::assistant;
        bubble->apply(message, language, look, true, true, 520);
        const int h = bubble->heightForWidth(800);
        bubble->setGeometry(0, y, 800, h);
        y += h + 8;
        bubbles.push_back(bubble);
    }
    QImage image(800, 600, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> paints;
    for (int frame = 0; frame < 50; ++frame) {
        // The offset advances 37 px per frame, wrapped to the scrollable range. `std::max(1, ...)`
        // keeps the modulus non-zero when the column is no taller than 600 px, and then every
        // frame renders from 0. With y = 2000, frame 40 gives 1480 % 1400 = 80.
        const int offset = (frame * 37) % std::max(1, y - 600);
        image.fill(Qt::white);
        timer.restart();
        // Only the 800x600 region starting at `offset` is rendered, into the image's top-left
        // corner.
        viewport.render(&image, QPoint(), QRegion(0, offset, 800, 600));
        paints.push_back(msSince(timer));
    }
    std::sort(paints.begin(), paints.end());
    // With 50 frames the index is 50 * 95 / 100 = 47, so the reported p95 is the 48th fastest
    // frame.
    const double p95 = paints.at(size_t(paints.size() * 95 / 100));

    std::vector<double> plainPaints;
    for (int frame = 0; frame < 50; ++frame) {
        image.fill(Qt::white);
        QPainter painter(&image);
        timer.restart();
        // Each plain frame starts drawing `frame * 37 % 600` px above the image. Layouts are
        // stacked with a 26 px gap, and drawing stops once the next one would start below 600 px.
        qreal py = -(frame * 37 % 600);
        for (size_t k = 0; k < plain.size() && py < 600; ++k) {
            plain[k]->draw(&painter, QPointF(0, py));
            py += plain[k]->boundingRect().height() + 26;
        }
        plainPaints.push_back(msSince(timer));
    }
    std::sort(plainPaints.begin(), plainPaints.end());

    // One move within a word.
    MessageTextView *view = bubbles.front()->textView();
    viewport.show();
    view->ensureLaidOut();
    // The count is read after `ensureLaidOut`, so the printed "layouts done" counts only layouts
    // caused by the two moves.
    const int layoutsBefore = view->layoutCount();
    // Both points lie 6 px above the first line's bottom, at 4 px and 5 px from the left. The
    // untimed first move lands on the first word, and the timed one moves a pixel along it.
    const QPointF at(4, view->lineHeight() - 6);
    QMouseEvent first(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &first);
    const QPointF next(5, view->lineHeight() - 6);
    QMouseEvent move(QEvent::MouseMove, next, view->mapToGlobal(next), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    timer.restart();
    QApplication::sendEvent(view, &move);
    const double moving = msSince(timer);
    // Let the lookup the first move started end before the views go.
    WordHoverCoordinator::instance()->hide();
    // The local loop quits on a single-shot timer, so it turns events for 300 ms before the
    // bubbles and viewport are destroyed at the end of `run`.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();

    std::printf("%s: build contents %d: %.1f ms\n", name, int(texts.size()), building);
    std::printf("%s: measure at 480 px: %.1f ms (height %.0f px)\n", name, measuring, total);
    // The ratio divides build plus measure by the plain reference. A value of 2.00 means the
    // message text path took twice as long as plain layout.
    std::printf("%s: build + measure: %.1f ms; plain QTextLayout reference: %.1f ms (ratio %.2f)\n", name,
                building + measuring, reference, (building + measuring) / reference);
    std::printf("%s: viewport paint 800x600 p95: %.2f ms; plain reference p95: %.2f ms\n", name, p95,
                plainPaints.at(plainPaints.size() * 95 / 100));
    std::printf("%s: mouse move within a word: %.3f ms, layouts done: %d\n", name, moving,
                view->layoutCount() - layoutsBefore);
}

} // namespace

int main(int argc, char **argv)
{
    // The offscreen platform lets widgets be created, shown and rendered without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList japanese{u"こんにちは"_qs, u"テレビ"_qs, u"ありがとう"_qs, u"たべもの"_qs, u"がっこう"_qs,
                               u"ともだち"_qs, u"コーヒー"_qs, u"すし"_qs, u"きょう"_qs, u"あした"_qs};
    const QStringList chinese{u"你好"_qs, u"谢谢"_qs, u"朋友"_qs, u"学校"_qs, u"今天"_qs,
                              u"明天"_qs, u"咖啡"_qs, u"中国"_qs, u"喜欢"_qs, u"音乐"_qs};
    // Each language gets 2,000 generated messages and its own warm-up text. Japanese words are
    // joined by spaces, Chinese ones by a full-width comma.
    run("japanese", u"Japanese"_qs, generate(japanese, u" "_qs, 2000), u"ひらがな カタカナ"_qs);
    run("chinese", u"Chinese"_qs, generate(chinese, u"，"_qs, 2000), u"汉字，拼音"_qs);
    return 0;
}
