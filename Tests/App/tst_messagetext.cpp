// The message text: the content built from a message, the layout with room for readings, the
// space after words with readings, hit testing and selection.
#include "Conversation/MessageTextView.h"
#include "Romanizer.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Theme/AppColors.h"
#include "Theme/Fonts.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <cmath>
#include "AppTestMain.h"

namespace {

// Builds a bare ChatMessage from text, word glosses and role; the role defaults to assistant, so
// helpers that pass no role build the other side's message.
ChatMessage message(const QString &text, QList<WordGloss> words = {}, MessageRole role = MessageRole::assistant)
{
    ChatMessage m;
    m.text = text;
    m.words = std::move(words);
    m.role = role;
    return m;
}

// Builds content with default TextSettings and the light palette, with the flag after `readings`
// true and the last flag false; coloursOfBothSides shows that setting this last flag to true gives
// the user's own colours.
MessageTextContent build(const QString &text, const QString &language, bool readings = true,
                         QList<WordGloss> words = {})
{
    return MessageTextContent::build(message(text, std::move(words)), language, TextSettings{}, readings,
                                     true, false, AppColors::light());
}

// A content with hand-made readings, so that widths are known exactly.
MessageTextContent withReadings(const QString &text, QList<Reading> readings)
{
    // Readings are switched off so the built content starts with none, and the caller's readings
    // then replace them.
    MessageTextContent c = build(text, QStringLiteral("French"), false);
    c.readings = std::move(readings);
    return c;
}

// Lookup handler for the hover coordinator that completes at once with "meaning of <word>" and no
// other fields, so the spoken text in wordKeysAndThePointer is known exactly.
QCoro::Task<Meaning> meaningOf(QString word)
{
    Meaning meaning{u"meaning of "_qs + word, {}};
    co_return meaning;
}

// Width of `text` in the UI font at `px`. The default of 16 is the body text size the tests
// measure against (lineHeights uses 16 * 1.45), and the readings are measured at 10.5.
qreal advance(const QString &text, qreal px = 16)
{
    return QFontMetricsF(uiFont(px)).horizontalAdvance(text);
}

} // namespace

// Tests of MessageTextView and MessageTextContent. Most tests compare the view's results with
// widths that advance() recomputes from the same fonts, so they do not depend on a particular
// font's exact metrics.
class MessageTextTest : public QObject {
    Q_OBJECT
private slots:
    void readingsOfTheContent_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readingsOn");
        // The expected reading ranges are flattened, so {0, 1, 1, 1} means two readings:
        // characters 0..1 and 1..2.
        QTest::addColumn<QList<qsizetype>>("ranges"); // location, length pairs
        QTest::newRow("japanese word: one reading") << "Japanese" << u"テレビ"_qs << true
                                                    << QList<qsizetype>{0, 3};
        QTest::newRow("russian word: one reading") << "Russian" << u"привет"_qs << true
                                                   << QList<qsizetype>{0, 6};
        QTest::newRow("chinese two-character word: two") << "Chinese" << u"你好"_qs << true
                                                         << QList<qsizetype>{0, 1, 1, 1};
        // 𠀀 lies outside the BMP and takes two UTF-16 units, so its single reading starts at 1
        // with length 2 rather than splitting the surrogate pair.
        QTest::newRow("chinese non-BMP character: range of 2") << "Chinese" << u"你𠀀"_qs << true
                                                               << QList<qsizetype>{0, 1, 1, 2};
        QTest::newRow("french: none") << "French" << u"bonjour"_qs << true << QList<qsizetype>{};
        QTest::newRow("readings off: none") << "Russian" << u"привет"_qs << false << QList<qsizetype>{};
    }
    // Gathers every reading's range into one flat list to compare against the row, and requires
    // each reading to have text.
    void readingsOfTheContent()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(bool, readingsOn);
        QFETCH(QList<qsizetype>, ranges);
        const MessageTextContent c = build(text, language, readingsOn);
        QList<qsizetype> got;
        for (const Reading &r : c.readings) {
            got << r.range.location << r.range.length;
            QVERIFY(!r.text.isEmpty());
        }
        QCOMPARE(got, ranges);
    }

    // French gets no readings even with readings on, but the glossed word still becomes the second
    // of the two segments and carries its gloss.
    void glossedWordWithoutReadingsStaysPlain()
    {
        const MessageTextContent c = build(u"bonjour ami"_qs, u"French"_qs, true, {WordGloss{u"ami"_qs, u"friend"_qs}});
        QVERIFY(c.readings.isEmpty());
        QCOMPARE(c.segments.size(), 2);
        QCOMPARE(c.segments.at(1).gloss(), std::optional<QString>(u"friend"_qs));
    }

    // The user's own side on the dark palette uses white text, readings at about 75% alpha and
    // selection at about 30%. The other side takes the palette's text and secondary colours and
    // the accent at about 25% alpha, and its rgb() is compared so that the alpha is left out.
    void coloursOfBothSides()
    {
        const AppColors &palette = AppColors::darkPalette();
        const auto mine = MessageTextContent::build(message(u"hi"_qs, {}, MessageRole::user), u"English"_qs,
                                                    TextSettings{}, true, true, true, palette);
        QCOMPARE(mine.textColor, QColor(Qt::white));
        QVERIFY(qAbs(mine.readingColor.alphaF() - 0.75f) < 0.01f);
        QVERIFY(qAbs(mine.selectionColor.alphaF() - 0.3f) < 0.01f);
        const auto theirs = MessageTextContent::build(message(u"hi"_qs), u"English"_qs, TextSettings{}, true,
                                                      true, false, palette);
        QCOMPARE(theirs.textColor, palette.text);
        QCOMPARE(theirs.readingColor, palette.secondary);
        QCOMPARE(theirs.selectionColor.rgb(), palette.accent.rgb());
        QVERIFY(qAbs(theirs.selectionColor.alphaF() - 0.25f) < 0.01f);
    }

    void drawableLookIsClamped()
    {
        // Fields are textSize, lineSpacing, readingSize and readingGap. Each wild value must come
        // out drawable: 0 rises to the 6 minimum, -3 to 0.5, 1e300 falls to 48, and NaN falls back
        // to the default gap.
        const TextSettings wild{0, -3, 1e300, std::nan("")};
        const TextSettings drawn = drawableLook(wild);
        QCOMPARE(drawn.textSize, 6.0);
        QCOMPARE(drawn.lineSpacing, 0.5);
        QCOMPARE(drawn.readingSize, 48.0);
        QCOMPARE(drawn.readingGap, TextSettings{}.readingGap);
        // A value already in range passes through unchanged.
        QCOMPARE(drawableLook(TextSettings{30, 1.45, 10.5, 1}).textSize, 30.0);
    }

    void lineHeights()
    {
        MessageTextView view;
        // An empty view reports 22. With French content and no readings it is ceil(16 * 1.45) =
        // ceil(23.2) = 24.
        QCOMPARE(view.lineHeight(), 22.0);
        view.apply(build(u"bonjour"_qs, u"French"_qs));
        QCOMPARE(view.lineHeight(), 24.0);
        view.apply(withReadings(u"bonjour"_qs, {Reading{{0, 7}, u"x"_qs}}));
        const QFontMetricsF reading(uiFont(10.5));
        // A reading adds room above the line: the reading gap of 1 plus the reading font's ascent
        // and descent, rounded up on its own, on top of the unrounded 16 * 1.45.
        QCOMPARE(view.lineHeight(), std::ceil(16 * 1.45 + std::ceil(1.0 + reading.ascent() + reading.descent())));
        // Unusable stored sizes draw clamped.
        MessageTextContent huge = build(u"a"_qs, u"French"_qs);
        // Text size and line spacing both clamp, to 72 and 4, so the line is ceil(72 * 4) = 288.
        huge.look = TextSettings{1e300, 1e300, 10.5, 1};
        view.apply(huge);
        QCOMPARE(view.lineHeight(), std::ceil(72.0 * 4.0));
    }

    void spaceAfterWordsWithReadings()
    {
        MessageTextView view;
        const QString word = u"ab"_qs;
        // A reading 10 px wider than the word: 13; a narrower one: 3.
        QString wide = u"x"_qs;
        // Grows the reading one "x" at a time until, at 10.5 px, it is at least 10 px wider than
        // "ab" at 16 px, so `wider` is at least 10.
        while (advance(wide, 10.5) < advance(word) + 10)
            wide += u"x"_qs;
        const qreal wider = advance(wide, 10.5) - advance(word);
        view.apply(withReadings(u"ab cd"_qs, {Reading{{0, 2}, wide}, Reading{{3, 2}, u"."_qs}}));
        // The space goes on the last character of the word with the reading: index 1 gets the
        // excess width plus the 3 px minimum gap, and index 0 gets nothing. The narrower "."
        // reading on "cd" gives index 4 just the 3 px.
        QCOMPARE(view.kerningAt(1), wider + 3);
        QCOMPARE(view.kerningAt(0), 0.0);
        QCOMPARE(view.kerningAt(4), 3.0);
        view.resize(400, 100);
        view.ensureLaidOut();
        // The fitting width is the plain advance plus both spacings plus one extra pixel, rounded
        // up; for example, with wider = 12.4 it is ceil(advance + 12.4 + 3 + 3 + 1).
        QCOMPARE(view.fittingSize(400).width(),
                 std::ceil(advance(u"ab cd"_qs) + wider + 3 + 3 + 1));

        // Chinese: every character its own reading and its own space.
        const MessageTextContent chinese = build(u"你好"_qs, u"Chinese"_qs);
        QCOMPARE(chinese.readings.size(), 2);
        view.apply(chinese);
        // Each Chinese character is its own reading, so each one gets at least the 3 px gap after
        // it.
        QVERIFY(view.kerningAt(0) >= 3);
        QVERIFY(view.kerningAt(1) >= 3);
    }

    void neighbouringReadingsKeepApart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        // In the non-centred rows a long reading may be shifted so that it stays inside the view,
        // which means centring over the character is only checked for the first row.
        QTest::addColumn<bool>("centred"); // no reading meets the view's edge
        // A narrow reading before a wide one ("hǎo" before "zhuāng") used to run into it.
        QTest::newRow("narrow before wide") << u"你好庄"_qs << 400 << true;
        QTest::newRow("long readings") << u"双胞胎庄稼"_qs << 400 << false;
        QTest::newRow("long readings, wrapped") << u"双胞胎庄稼双胞胎"_qs << 90 << false;
    }

    // Sizes the view to its fitting size for the given width, lays it out, and checks each reading
    // rectangle against its character and against the next reading.
    void neighbouringReadingsKeepApart()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(bool, centred);
        QWidget window;
        auto *view = new MessageTextView(&window);
        const MessageTextContent content = build(text, u"Chinese"_qs);
        // Holds for these texts because every character is in the BMP, so the text length equals
        // the number of characters.
        QCOMPARE(content.readings.size(), text.size());
        view->apply(content);
        const QSizeF size = view->fittingSize(width);
        view->setGeometry(0, 0, int(size.width()), int(size.height()));
        window.resize(int(size.width()) + 20, int(size.height()) + 20);
        view->ensureLaidOut();

        const QList<QRectF> rects = view->readingRects();
        QCOMPARE(rects.size(), content.readings.size());
        QStringList readings;
        for (const Reading &reading : content.readings)
            readings.append(reading.text);
        for (qsizetype i = 0; i < rects.size(); ++i) {
            const QRectF &reading = rects.at(i);
            // Inside the view, over its own character (the character's box holds the space after it).
            QVERIFY(reading.left() >= 0 && reading.right() <= size.width() + 0.01);
            // A one-character range box includes the spacing added after the character, so
            // subtracting kerningAt(i) gives the glyph's own right edge.
            const QRectF box = *view->rangeRect(WordRange{i, 1});
            const qreal glyphRight = box.right() - view->kerningAt(i);
            // The reading has to overlap the glyph horizontally; the reading's text is printed on
            // failure.
            QVERIFY2(reading.right() > box.left() && reading.left() < glyphRight, qPrintable(readings.at(i)));
            if (centred)
                QVERIFY(qAbs(reading.center().x() - (box.left() + glyphRight) / 2) < 0.5);
            // Never touching the next reading on the same line.
            if (i + 1 < rects.size() && qFuzzyCompare(rects.at(i + 1).top(), reading.top())) {
                const qreal gap = rects.at(i + 1).left() - reading.right();
                QVERIFY2(gap >= 2.99, qPrintable(u"%1 %2: gap %3"_qs.arg(readings.at(i), readings.at(i + 1))
                                                     .arg(gap)));
            }
        }
        // Only the 90 px row is narrow enough to wrap, so it must place its last reading on a
        // lower line than its first.
        if (width < 100)
            QVERIFY(rects.last().top() > rects.first().top()); // the wrapped case has two lines

        // A look at it: the readings over their characters.
        QImage shot(window.size(), QImage::Format_ARGB32_Premultiplied);
        shot.fill(Qt::white);
        view->render(&shot, QPoint(10, 10));
        QDir().mkpath(QStringLiteral(VERBLY_SCREENSHOT_DIR));
        // The file name comes from the data tag with spaces turned into dashes and commas dropped,
        // so "long readings, wrapped" saves as chinese-readings-long-readings-wrapped.png.
        QVERIFY(shot.save(QStringLiteral(VERBLY_SCREENSHOT_DIR "/chinese-readings-%1.png")
                              .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','))));
    }

    void arabicStillJoinsAcrossTheSpacing()
    {
        // The joined word is narrower than its letters set one by one; the spacing on the last
        // letter must not break the joining.
        MessageTextView plain;
        plain.apply(build(u"مرحبا"_qs, u"Arabic"_qs, false));
        MessageTextView spaced;
        MessageTextContent c = build(u"مرحبا"_qs, u"Arabic"_qs, false);
        // A "." reading is narrower than the word, so only the 3 px minimum is added, on the last
        // letter (index 4).
        c.readings = {Reading{{0, 5}, u"."_qs}};
        spaced.apply(c);
        plain.resize(300, 60);
        spaced.resize(300, 60);
        // Broken joining shows as isolated letter forms, several pixels wider.
        QVERIFY(qAbs(spaced.fittingSize(300).width() - plain.fittingSize(300).width() - 3) <= 1);
    }

    void wrappingAndHeight()
    {
        MessageTextView view;
        view.apply(build(u"alpha beta gamma delta"_qs, u"French"_qs));
        // A width that fits the longer of "alpha beta" and "gamma delta" but not all four words
        // must break into exactly two lines of 24.
        const qreal one = std::max(advance(u"alpha beta"_qs), advance(u"gamma delta"_qs));
        const QSizeF size = view.fittingSize(one + 2);
        QCOMPARE(size.height(), 2 * 24.0);
        QVERIFY(size.width() <= one + 2);
        // One word: its advance plus one, rounded up.
        view.apply(build(u"bonjour"_qs, u"French"_qs));
        // A single word needs its advance plus the one extra pixel, rounded up.
        QCOMPARE(view.fittingSize(480).width(), std::ceil(advance(u"bonjour"_qs) + 1));
        QCOMPARE(view.fittingSize(480).height(), 24.0);
        // A word wider than the line breaks inside.
        view.apply(build(u"Donaudampfschifffahrtsgesellschaft"_qs, u"German"_qs));
        // At 60 px the long word cannot fit on one line, so it has to break inside the word and
        // take more than one line.
        QVERIFY(view.fittingSize(60).height() > 24);
        // Line breaks are line separators: three lines.
        view.apply(build(u"a\nb\r\nc"_qs, u"French"_qs));
        // "\n" and "\r\n" each end one line, so the three letters take three lines of 24 = 72.
        QCOMPARE(view.fittingSize(480).height(), 3 * 24.0);
    }

    void measuringAgreesWithTheLayout_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        // True means fittingSize(480) is expected to finish without the view running a layout; the
        // tab row is expected to need one.
        QTest::addColumn<bool>("withoutLayout"); // measured at 480 px without laying the text out
        // Fixed seed 7, so the generated rows are the same on every run; `count` words are picked
        // with repetition and joined by `separator`.
        const auto generated = [](const QStringList &words, const QString &separator, int count) {
            QRandomGenerator random(7);
            QStringList picked;
            for (int i = 0; i < count; ++i)
                picked.append(words.at(int(random.bounded(words.size()))));
            return picked.join(separator);
        };
        QTest::newRow("french") << "French"
                                << u"Le petit chat est sur la table, et il regarde les oiseaux qui "
                                   "volent au-dessus du jardin. Difficile ? Non : affreux, effrayant !"_qs
                                << true;
        QTest::newRow("japanese") << "Japanese"
                                  << generated({u"こんにちは"_qs, u"テレビ"_qs, u"ありがとう"_qs, u"きょう"_qs,
                                                u"がっこう"_qs, u"コーヒー"_qs, u"すし"_qs},
                                               u" "_qs, 30)
                                  << true;
        QTest::newRow("chinese") << "Chinese"
                                 << generated({u"你好"_qs, u"双胞胎"_qs, u"庄稼"_qs, u"朋友"_qs, u"学校"_qs,
                                               u"咖啡"_qs, u"喜欢"_qs},
                                              u"，"_qs, 30)
                                 << true;
        QTest::newRow("russian") << "Russian" << u"Привет, как дела? Сегодня хорошая погода, пойдём гулять."_qs
                                 << true;
        QTest::newRow("mixed scripts") << "Japanese" << u"今日は Wi-Fi が使えない。Tokyo 2025 年 OK?"_qs << true;
        QTest::newRow("line breaks") << "French" << u"un deux\ntrois  quatre\r\ncinq six sept\n"_qs << true;
        QTest::newRow("emoji and marks") << "French" << u"cafe\u0301 👍🏽 naïve ﬁn"_qs << true;
        QTest::newRow("tab: by layout") << "French" << u"a\tb c"_qs << false;
    }

    // Uses two fresh views per width, so the measured size cannot come from a layout already made
    // for that width.
    void measuringAgreesWithTheLayout()
    {
        // The bubble is sized by the measure and drawn by the layout: both break the lines alike.
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(bool, withoutLayout);
        const MessageTextContent content = build(text, language);
        for (const int width : {30, 47, 64, 90, 133, 170, 211, 256, 307, 480, 1000}) {
            MessageTextView measured;
            measured.apply(content);
            const QSizeF size = measured.fittingSize(width);
            MessageTextView laidOut;
            laidOut.apply(content);
            laidOut.resize(width, 400);
            // The same lines; pieces measured apart may differ from the laid-out line by a
            // fraction of a pixel, which the extra pixel of the width takes up.
            const QSizeF laid = laidOut.laidOutSize();
            // Heights must match exactly, since the same line breaks give the same number of
            // lines.
            QCOMPARE(laid.height(), size.height());
            QVERIFY2(qAbs(laid.width() - size.width()) <= 1,
                     qPrintable(u"width %1: measured %2, laid out %3"_qs.arg(width).arg(size.width()).arg(laid.width())));
            if (width == 480)
                QCOMPARE(measured.layoutCount() == 0, withoutLayout);
        }
    }

    void readingOfAWrappedWordSitsOnItsFirstLine()
    {
        MessageTextView view;
        const QString text = u"Donaudampfschifffahrtsgesellschaft"_qs;
        // One reading covers the whole word, and at 80 px the word has to wrap.
        view.apply(withReadings(text, {Reading{{0, text.size()}, u"r"_qs}}));
        view.resize(80, 400);
        view.ensureLaidOut();
        QVERIFY(view.fittingSize(80).height() > view.lineHeight());
        // The range's first-line part is what its box covers.
        const std::optional<QRectF> box = view.rangeRect(WordRange{0, 1});
        QVERIFY(box);
        QVERIFY(box->bottom() <= view.lineHeight() + 0.5);
    }

    void equalContentDoesNoLayout()
    {
        MessageTextView view;
        view.resize(300, 100);
        const MessageTextContent c = build(u"hello there"_qs, u"French"_qs);
        view.apply(c);
        view.ensureLaidOut();
        // Counts taken after the first layout; everything applied after this point except `longer`
        // must leave them unchanged.
        const int builds = view.buildCount();
        const int layouts = view.layoutCount();
        view.apply(c);
        // Changes colours, lookups, language and segments but keeps the text, readings and look,
        // which must cause neither a rebuild nor a new layout.
        MessageTextContent recoloured = c;
        recoloured.textColor = Qt::red;
        recoloured.selectionColor = Qt::green;
        recoloured.lookups = false;
        recoloured.language = u"German"_qs;
        recoloured.segments.clear();
        view.apply(recoloured);
        view.ensureLaidOut();
        QCOMPARE(view.buildCount(), builds);
        QCOMPARE(view.layoutCount(), layouts);
        MessageTextContent longer = c;
        longer.text += u"!"_qs;
        view.apply(longer);
        // Changing the text triggers exactly one rebuild.
        QCOMPARE(view.buildCount(), builds + 1);
    }

    void hitTesting()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        view->apply(build(u"hello world"_qs, u"French"_qs));
        view->setGeometry(0, 0, 300, 24);
        window.resize(300, 100);
        window.show();
        const qreal lh = view->lineHeight();
        // Six pixels above the bottom of the first line lies within the glyphs.
        const qreal y = lh - 6;
        const qreal end = advance(u"hello world"_qs);
        // One pixel past the end of the text still counts as the last word, which starts at 6, but
        // three pixels past is nothing.
        QCOMPARE(view->segmentAt(QPointF(end + 1, y))->start(), 6);
        QVERIFY(!view->segmentAt(QPointF(end + 3, y)));
        QCOMPARE(view->segmentAt(QPointF(2, y))->start(), 0);
        // The middle of the space between the words belongs to neither word.
        const qreal space = advance(u"hello"_qs) + advance(u" "_qs) / 2;
        QVERIFY(!view->segmentAt(QPointF(space, y)));
        // The room above the glyphs is no word.
        QVERIFY(!view->segmentAt(QPointF(2, 0)));
        QVERIFY(!view->segmentAt(QPointF(2, lh + 20)));

        // A reading wider than its word widens the word by letter spacing: the widened part
        // belongs to the word, and the words after it move along.
        QString wide = u"x"_qs;
        while (advance(wide, 10.5) < advance(u"ab"_qs) + 10)
            wide += u"x"_qs;
        view->apply(withReadings(u"ab cd"_qs, {Reading{{0, 2}, wide}}));
        // The spacing after "b" is the excess width of the reading plus 3, so it is above 10.
        const qreal spaced = view->kerningAt(1);
        QVERIFY(spaced > 10);
        const qreal wordsY = view->lineHeight() - 6;
        const qreal ab = advance(u"ab"_qs);
        // Three pixels before the end of the widened "ab" is still "ab".
        QCOMPARE(view->segmentAt(QPointF(ab + spaced - 3, wordsY))->start(), 0);
        // Where "cd" would stand without the spacing is still "ab".
        QCOMPARE(view->segmentAt(QPointF(advance(u"ab "_qs) + 3, wordsY))->start(), 0);
        // After the widened word, the space and "cd" are shifted by `spaced`: the middle of the
        // space is no word, 3 px into "cd" gives start 3, and 3 px past the shifted end is
        // nothing.
        QVERIFY(!view->segmentAt(QPointF(ab + spaced + advance(u" "_qs) / 2, wordsY)));
        QCOMPARE(view->segmentAt(QPointF(ab + spaced + advance(u" "_qs) + 3, wordsY))->start(), 3);
        QVERIFY(!view->segmentAt(QPointF(advance(u"ab cd"_qs) + spaced + 3, wordsY)));
    }

    void selectionIsReportedWhenItSettles()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        view->apply(build(u"hello world"_qs, u"French"_qs));
        view->setGeometry(10, 10, 300, 24);
        window.resize(400, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The coordinator is a shared instance that outlives each test, so this test ends by
        // releasing its windows.
        auto *selection = SelectionTranslationCoordinator::instance();
        const int y = int(view->lineHeight()) - 6;
        QTest::mousePress(view, Qt::LeftButton, {}, QPoint(1, y));
        QTest::mouseMove(view, QPoint(int(advance(u"hello"_qs)), y));
        QVERIFY(!selection->selectedText()); // not while dragging
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(int(advance(u"hello"_qs)), y));
        QCOMPARE(view->selectedText(), u"hello"_qs);
        QCOMPARE(selection->selectedText(), std::optional<QString>(u"hello"_qs));
        QVERIFY(selection->selectionRect());
        QVERIFY(selection->globe());
        // The primary-selection clipboard exists only on some platforms, such as X11, so it is
        // checked only where supported.
        if (QGuiApplication::clipboard()->supportsSelection())
            QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), u"hello"_qs);

        // Ctrl+A and Ctrl+C.
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(selection->selectedText(), std::optional<QString>(u"hello world"_qs));
        // Selects "world" (location 6, length 5) by code so that Ctrl+C has a known range to copy.
        view->select(WordRange{6, 5});
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), u"world"_qs);

        // The menu: "Copy" with a selection, "Copy Message" without.
        std::unique_ptr<QMenu> menu(view->makeContextMenu());
        QCOMPARE(menu->actions().at(0)->text(), u"Copy"_qs);
        QCOMPARE(menu->actions().at(1)->text(), u"Translate Message"_qs);

        // A click empties the selection and drops the globe.
        QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(2, y));
        QCOMPARE(view->selectedRange().length, 0);
        QVERIFY(!selection->selectedText());
        QVERIFY(!selection->globe());
        menu.reset(view->makeContextMenu());
        QCOMPARE(menu->actions().at(0)->text(), u"Copy Message"_qs);
        // With no selection, the first action copies the whole message.
        menu->actions().at(0)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), u"hello world"_qs);

        // Double click selects a word.
        QTest::mouseDClick(view, Qt::LeftButton, {}, QPoint(int(advance(u"hello w"_qs)), y));
        QCOMPARE(view->selectedText(), u"world"_qs);
        SelectionTranslationCoordinator::instance()->releaseWindows();
    }

    void focusLossClearsTheTranslationButNotForAProgramSwitch()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        auto *other = new QWidget(&window);
        other->setFocusPolicy(Qt::StrongFocus);
        view->apply(build(u"hello world"_qs, u"French"_qs));
        view->setGeometry(0, 0, 300, 24);
        other->setGeometry(0, 50, 50, 20);
        window.resize(400, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        view->setFocus();
        view->select(WordRange{0, 5});
        auto *selection = SelectionTranslationCoordinator::instance();
        QVERIFY(selection->selectedText());
        // Losing focus because the window was deactivated (switching programs) or because a popup
        // opened keeps the selection; any other reason clears the selection and the globe.
        QFocusEvent switched(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
        QApplication::sendEvent(view, &switched);
        QVERIFY(selection->selectedText());
        QFocusEvent menu(QEvent::FocusOut, Qt::PopupFocusReason);
        QApplication::sendEvent(view, &menu);
        QVERIFY(selection->selectedText());
        QFocusEvent elsewhere(QEvent::FocusOut, Qt::OtherFocusReason);
        QApplication::sendEvent(view, &elsewhere);
        QVERIFY(!selection->selectedText());
        QVERIFY(!selection->globe());
        selection->releaseWindows();
    }

    // Right and Left move the highlighted word in reading order (the other way round in
    // right-to-left text), from no word to the first or the last, and stop at the ends.
    void wordKeysFollowReadingOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QStringList>("words"); // the highlighted word after each key
        const int right = Qt::Key_Right;
        const int left = Qt::Key_Left;
        // The comma after "uno" is not a word, so the first Right goes to "uno" and the next to
        // "dos".
        QTest::newRow("left to right") << u"uno, dos tres"_qs << u"Spanish"_qs << QList<int>{right, right, left}
                                       << QStringList{u"uno"_qs, u"dos"_qs, u"uno"_qs};
        QTest::newRow("Left from none: the last") << u"uno dos tres"_qs << u"Spanish"_qs << QList<int>{left, left}
                                                  << QStringList{u"tres"_qs, u"dos"_qs};
        QTest::newRow("stops at the ends") << u"uno dos"_qs << u"Spanish"_qs << QList<int>{right, right, right, left, left, left}
                                           << QStringList{u"uno"_qs, u"dos"_qs, u"dos"_qs, u"uno"_qs, u"uno"_qs, u"uno"_qs};
        // In Hebrew the first word is on the right, so Left moves forward through the words and
        // Right moves back.
        QTest::newRow("right to left") << u"שלום עולם"_qs << u"Hebrew"_qs << QList<int>{left, left, right}
                                       << QStringList{u"שלום"_qs, u"עולם"_qs, u"שלום"_qs};
    }
    void wordKeysFollowReadingOrder()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(QList<int>, keys);
        QFETCH(QStringList, words);
        QWidget window;
        auto *view = new MessageTextView(&window);
        view->apply(build(text, language));
        view->setGeometry(0, 0, 300, 40);
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *hover = WordHoverCoordinator::instance();
        for (int i = 0; i < keys.size(); ++i) {
            // After each key the view's highlight, the coordinator's owner and current word, and
            // the visible tooltip must all agree on the expected word.
            QTest::keyClick(view, Qt::Key(keys.at(i)));
            QVERIFY(view->wordHighlight());
            QCOMPARE(text.mid(view->wordHighlight()->location, view->wordHighlight()->length), words.at(i));
            QCOMPARE(hover->owner(), view);
            QCOMPARE(hover->current()->word, words.at(i));
            QVERIFY(hover->isTooltipVisible());
        }
        // Hides the shared tooltip so that the next test starts with no hover state.
        hover->hide();
    }

    // The highlighted word shows the pointer's tooltip and tells a screen reader its word, reading
    // and meaning once they stand; the pointer leaving or passing over no word keeps it, resting
    // on another word takes over, a click ends it. With lookups off the keys do nothing.
    void wordKeysAndThePointer()
    {
        // Accessibility must be active for the view to expose the notification child checked
        // below.
        QAccessible::setActive(true);
        auto *hover = WordHoverCoordinator::instance();
        // Timings scaled to a tenth shorten the hover delays. The scope guard clears the handler
        // and hides the tooltip even when a check returns early.
        hover->setTimings(Timings{}.scaled(0.1));
        hover->setLookupHandler([](QString, QString word, QString) { return meaningOf(word); });
        const auto restore = qScopeGuard([hover] {
            hover->setLookupHandler({});
            hover->hide();
        });
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = u"привет друг"_qs;
        MessageTextContent content = build(text, u"Russian"_qs);
        view->apply(content);
        view->setGeometry(0, 0, 300, 60);
        window.resize(400, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTest::keyClick(view, Qt::Key_Right);
        // The expected spoken text is built from the same romanizer the view uses, so it does not
        // hard-code a transliteration.
        const QString reading = Romanizer::romanize(u"привет"_qs, u"Russian"_qs).value_or(QString());
        QVERIFY(!reading.isEmpty());
        // The lookup runs as a coroutine, so QTRY_COMPARE waits for "word (reading): meaning" to
        // appear.
        QTRY_COMPARE(view->spokenWord(), u"привет ("_qs + reading + u"): meaning of привет"_qs);
        // A reader finds it as a notification inside the message's text.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(view);
        bool told = false;
        for (int i = 0; i < face->childCount(); ++i)
            told = told || (face->child(i)->role() == QAccessible::Notification &&
                            face->child(i)->text(QAccessible::Name) == view->spokenWord());
        QVERIFY(told);

        const int y = int(view->lineHeight()) - 6;
        QEvent leave(QEvent::Leave);
        // A Leave event followed by a move past the text keeps both the tooltip and the keyboard
        // highlight.
        QApplication::sendEvent(view, &leave);
        // The pointer moves with no button held (sent as such: an earlier test's clicks may
        // leave QTest's idea of the buttons behind).
        const auto pointTo = [view](QPoint at) {
            QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(view->mapToGlobal(at)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view, &move);
        };
        pointTo(QPoint(290, y)); // past the text
        QVERIFY(hover->isTooltipVisible());
        QVERIFY(view->wordHighlight());
        // The pointer resting on the other word takes the tooltip; the highlight goes.
        pointTo(QPoint(int(view->rangeRect(WordRange{7, 4})->center().x()), y));
        QCOMPARE(hover->current()->word, u"друг"_qs);
        QVERIFY(!view->wordHighlight());
        // With no highlight, Left starts from the last word, which is "друг" again, so the tooltip
        // word stays the same.
        QTest::keyClick(view, Qt::Key_Left);
        QCOMPARE(hover->current()->word, u"друг"_qs);
        QVERIFY(view->wordHighlight());
        QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(2, y));
        QVERIFY(!view->wordHighlight());
        QVERIFY(!hover->isTooltipVisible());

        // Once lookups are off, the arrow keys must neither highlight a word nor show the tooltip.
        content.lookups = false;
        view->apply(content);
        QTest::keyClick(view, Qt::Key_Right);
        QVERIFY(!view->wordHighlight());
        QVERIFY(!hover->isTooltipVisible());
    }

    void rightToLeftHitTestAndSelection()
    {
        QWidget window;
        auto *view = new MessageTextView(&window);
        const QString text = u"שלום עולם"_qs; // two Hebrew words
        view->apply(build(text, u"Hebrew"_qs));
        window.resize(400, 100);
        // The view is sized to its fitting width, so its right edge is where the right-to-left
        // text begins.
        const QSizeF size = view->fittingSize(300);
        view->setGeometry(0, 0, int(size.width()), int(size.height()));
        window.show();
        const qreal y = view->lineHeight() - 6;
        // The first word is on the right.
        const auto right = view->segmentAt(QPointF(size.width() - 4, y));
        QVERIFY(right);
        QCOMPARE(right->start(), 0);
        const auto left = view->segmentAt(QPointF(3, y));
        QVERIFY(left);
        QCOMPARE(left->start(), 5);
        const std::optional<QRectF> first = view->rangeRect(WordRange{0, 4});
        const std::optional<QRectF> second = view->rangeRect(WordRange{5, 4});
        QVERIFY(first && second);
        // The first word's box is to the right of the second's, with half a pixel allowed for
        // rounding.
        QVERIFY(first->left() > second->right() - 0.5);
    }
};

// Runs MessageTextTest through the test main from AppTestMain.h; since this Q_OBJECT class is
// declared in the .cpp, its moc output is included after it.
VERBLY_TEST_MAIN(MessageTextTest)
#include "tst_messagetext.moc"
