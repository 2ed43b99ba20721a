/*
 * Builds the dictation bar: a row of language chips with an "Another language" menu, a transcript
 * of up to three lines, and a row with a discard button, the level bars and a send button. The bar
 * listens to the Dictation object when it has one. A language change re-marks the selected chip, a
 * text change refills and shows or hides the transcript, and a level change is handed to
 * VoiceBars::setLevels. VoiceBars eases from the levels on screen to the new ones and repaints
 * only when a bar's rounded height changes. User actions leave only through the three callbacks,
 * and each is called only when it is set.
 */
#include "Conversation/ListeningBar.h"

#include "Dictation/Dictation.h"
#include "Models.h"
#include "Theme/ButtonKeys.h"
#include "Theme/Chip.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/Icons.h"
#include "Theme/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace {

QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The control points (0,0) and (0.58,1), ending at (1,1), give the common CSS ease-out: a fast
    // start that settles slowly.
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

// The "Another language" button: a plus in a capsule outline, its menu opening at once.
class CapsuleMenuButton : public QToolButton {
public:
    explicit CapsuleMenuButton(QWidget *parent) : QToolButton(parent)
    {
        // InstantPopup opens the menu on any click, with no separate arrow to press.
        setPopupMode(QToolButton::InstantPopup);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
        // The size is fixed once from the hint, so it keeps the font metrics it had at
        // construction.
        setFixedSize(sizeHint());
        repaintOnThemeChange(this);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(uiFont(11, FontWeight::bold));
        // The width is ceil(20 + 0.8 × line height) of an 11-point bold font; for example a height
        // of 14 gives ceil(31.2) = 32, and the height is always 30.
        return QSize(int(std::ceil(2 * 10 + metrics.height() * 0.8)), 30);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppColors &palette = Theme::instance()->palette();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A half-pixel inset puts the 1-pixel pen on pixel centres, so the whole outline stays
        // inside the widget.
        const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (underMouse() || isDown())
            painter.setBrush(palette.fill);
        else
            painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette.stroke, 1));
        // A radius of half the height turns both ends into semicircles.
        painter.drawRoundedRect(outline, outline.height() / 2, outline.height() / 2);
        const qreal side = 11;
        const QRectF box(rect().center().x() - side / 2 + 0.5, rect().center().y() - side / 2 + 0.5, side, side);
        drawSymbol(painter, Symbol::plus, box, palette.text, 1.5);
    }
};

// The capsule behind the level bars.
class LevelDisplay : public QWidget {
public:
    LevelDisplay(VoiceBars *bars, QWidget *parent) : QWidget(parent)
    {
        auto *layout = new QHBoxLayout(this);
        // With a fixed height of 46 and vertical margins of 12, the bars get 22 pixels of height.
        layout->setContentsMargins(18, 12, 18, 12);
        layout->addWidget(bars);
        setFixedHeight(46);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::instance()->palette().fill);
        const QRectF r = rect();
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------

VoiceBars::VoiceBars(Timings timings, QWidget *parent)
    : QWidget(parent), m_timings(std::move(timings)), m_animation(new QVariantAnimation(this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The animation drives m_progress from 0 to 1, and shownLevels blends m_from toward m_target
    // by that fraction.
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setEasingCurve(easeOut());
    // Each frame only stores the progress, and updateIfChanged decides whether the frame is worth
    // a repaint.
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toReal();
        updateIfChanged();
    });
    // The bars lie wholly inside the level display's capsule: they paint its fill behind them
    // themselves, so that a frame of their easing repaints only their own rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    repaintOnThemeChange(this);
}

QList<int> VoiceBars::drawnHeights() const
{
    const QList<float> levels = shownLevels();
    // This uses the same height formula as paintEvent, counted in sixteenths of a device pixel;
    // for example a height of 22 at ratio 2 with level 0.5 gives 0.56 × 22 × 32 = 394.24, rounded
    // to 394.
    const qreal scale = 16 * devicePixelRatioF() * height();
    QList<int> heights;
    heights.reserve(levels.size());
    for (float level : levels)
        heights.append(int(std::lround(scale * double(0.12f + 0.88f * std::clamp(level, 0.0f, 1.0f)))));
    return heights;
}

void VoiceBars::updateIfChanged()
{
    // Frames whose bars round to the same sixteenth of a device pixel as the last painting cause
    // no repaint.
    if (drawnHeights() != m_painted)
        update();
}

qreal VoiceBars::barWidth(qreal width, int count)
{
    if (count <= 0)
        return 1;
    // Spacing between bars is taken off first; for example 100 wide with 10 bars gives (100 − 27)
    // / 10 = 7.3, and widths too small for the spacing are clamped to 1.
    return std::max<qreal>(1, (width - spacing * (count - 1)) / count);
}

QList<float> VoiceBars::shownLevels() const
{
    // The result has as many entries as m_target; a bar with no earlier level starts from 0 and
    // grows in, and at progress 1 the result equals the target.
    QList<float> shown = m_target;
    for (int i = 0; i < shown.size(); ++i) {
        const float from = i < m_from.size() ? m_from.at(i) : 0.0f;
        shown[i] = from + float(m_progress) * (m_target.at(i) - from);
    }
    return shown;
}

void VoiceBars::setLevels(const QList<float> &levels)
{
    // An unchanged list leaves any running easing alone.
    if (levels == m_target)
        return;
    // The start is taken from what is on screen now, so an interrupted easing carries on from
    // there rather than jumping.
    m_from = shownLevels();
    m_target = levels;
    // Stopping here keeps the old easing from overwriting m_progress, including in the
    // jump-to-target branch below.
    m_animation->stop();
    const qint64 duration = m_timings.levelBarAnimation.count();
    // With no duration, or while the bars are hidden, they jump straight to the target.
    if (duration <= 0 || !isVisible()) {
        m_progress = 1;
        updateIfChanged();
        return;
    }
    m_progress = 0;
    m_animation->setDuration(int(duration));
    m_animation->start();
}

void VoiceBars::paintEvent(QPaintEvent *event)
{
    const AppColors &palette = Theme::instance()->palette();
    QPainter painter(this);
    // WA_OpaquePaintEvent leaves the background unpainted, so the capsule's fill is laid under the
    // dirty area here.
    painter.fillRect(event->rect(), palette.fill);
    // Recording the heights before drawing lets updateIfChanged compare later frames against this
    // painting.
    m_painted = drawnHeights();
    const QList<float> levels = shownLevels();
    const int n = int(levels.size());
    if (n == 0)
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.accent);
    const qreal w = barWidth(width(), n);
    const qreal h = height();
    qreal x = 0;
    for (int i = 0; i < n; ++i) {
        const float level = std::clamp(levels.at(i), 0.0f, 1.0f);
        // Level 0 is 12 % of the height and level 1 the full height; for example at a height of
        // 22, level 0 is 2.64 pixels.
        const qreal barHeight = h * double(0.12f + 0.88f * level);
        const QRectF bar(x, (h - barHeight) / 2, w, barHeight);
        // Half the smaller side rounds the ends fully, so a bar narrower than it is tall gets
        // semicircular ends.
        const qreal radius = std::min(bar.width(), bar.height()) / 2;
        painter.drawRoundedRect(bar, radius, radius);
        x += w + spacing;
    }
}

// ---------------------------------------------------------------------------------------------

TranscriptView::TranscriptView(QWidget *parent) : QWidget(parent)
{
    setFont(uiFont(13));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Height-for-width lets the layout grow or shrink the view as the text wraps to more or fewer
    // lines.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    repaintOnThemeChange(this);
}

void TranscriptView::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // New text can change the number of wrapped lines, and so the height.
    updateGeometry();
    update();
}

QStringList TranscriptView::linesFor(qreal width) const
{
    QStringList lines;
    // Empty text or a width of zero or less yields no lines.
    if (m_text.isEmpty() || width <= 0)
        return lines;
    QTextLayout layout(m_text, font());
    QTextOption option;
    // Falls back to breaking inside a word when a single word is wider than the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QTextLine> textLines;
    // Every line of the text is laid out so that the code below knows whether more than three
    // exist.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        textLines.append(line);
    }
    layout.endLayout();
    const QFontMetricsF metrics(font());
    for (int i = 0; i < textLines.size() && i < 3; ++i) {
        const QTextLine &line = textLines.at(i);
        if (i == 2 && textLines.size() > 3) {
            QString rest = m_text.mid(line.textStart());
            rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
            lines.append(metrics.elidedText(rest, Qt::ElideRight, width));
        } else {
            QString part = m_text.mid(line.textStart(), line.textLength());
            // A hard line break stays attached to its line's text, and it is dropped here so it is
            // never drawn.
            if (part.endsWith(QLatin1Char('\n')))
                part.chop(1);
            lines.append(part);
        }
    }
    return lines;
}

QStringList TranscriptView::shownLines() const
{
    return linesFor(width());
}

int TranscriptView::heightForWidth(int width) const
{
    // Line spacing is rounded up, just as paintEvent steps. At least one line is reserved, so
    // empty text still takes one line and three lines at a spacing of 16.2 take 51.
    const qreal line = std::ceil(QFontMetricsF(font()).lineSpacing());
    return int(std::max<qsizetype>(1, linesFor(width).size()) * line);
}

QSize TranscriptView::sizeHint() const
{
    // The text is measured at a width of at least 200, so a view not yet laid out does not report
    // a tall, narrow height.
    return QSize(200, heightForWidth(std::max(width(), 200)));
}

QSize TranscriptView::minimumSizeHint() const
{
    return QSize(0, int(std::ceil(QFontMetricsF(font()).lineSpacing())));
}

void TranscriptView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width can change the wrapped height; the geometry is updated only when it does, which
    // avoids needless layout passes.
    if (heightForWidth(width()) != height())
        updateGeometry();
}

void TranscriptView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Theme::instance()->palette().secondary);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const qreal line = std::ceil(metrics.lineSpacing());
    // The first baseline sits at the ascent, and each later line one rounded spacing lower,
    // matching heightForWidth.
    qreal y = metrics.ascent();
    for (const QString &text : shownLines()) {
        painter.drawText(QPointF(0, y), text);
        y += line;
    }
}

// ---------------------------------------------------------------------------------------------

ListeningBar::ListeningBar(Dictation *dictation, const QStringList &languages, const QStringList &menuLanguages,
                           LanguageAction onLanguage, Action onCancel, Action onSend, Timings timings,
                           QWidget *parent)
    : QWidget(parent), m_dictation(dictation), m_onLanguage(std::move(onLanguage)), m_onCancel(std::move(onCancel)),
      m_onSend(std::move(onSend))
{
    // The bar can hold the keyboard itself, which keyPressEvent and the widget-scoped Return
    // shortcuts below rely on.
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    m_languageRow = new QHBoxLayout;
    m_languageRow->setSpacing(8);
    auto *speakIn = new QLabel(QStringLiteral("Speak in"), this);
    speakIn->setTextFormat(Qt::PlainText);
    speakIn->setFont(uiFont(12, FontWeight::medium));
    speakIn->setObjectName(QStringLiteral("speakIn"));
    m_languageRow->addWidget(speakIn);
    m_another = new CapsuleMenuButton(this);
    m_another->setToolTip(QStringLiteral("Another language"));
    m_another->setAccessibleName(QStringLiteral("Another language"));
    m_menu = new QMenu(m_another);
    for (const QString &language : menuLanguages) {
        QString title = language;
        // A single & would become a menu mnemonic; the action's data and the callback keep the
        // unescaped name.
        title.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *action = m_menu->addAction(title);
        action->setData(language);
        connect(action, &QAction::triggered, this, [this, language] {
            if (m_onLanguage)
                m_onLanguage(language);
        });
    }
    m_another->setMenu(m_menu);
    m_languageRow->addWidget(m_another);
    // Chips are later inserted from index 1, between the label and this button, with the stretch
    // after them.
    m_languageRow->addStretch(1);
    column->addLayout(m_languageRow);

    m_transcript = new TranscriptView(this);
    auto *transcriptRow = new QHBoxLayout;
    transcriptRow->setContentsMargins(6, 0, 6, 0);
    transcriptRow->addWidget(m_transcript);
    column->addLayout(transcriptRow);

    auto *controls = new QHBoxLayout;
    controls->setSpacing(10);
    m_discard = new IconButton(40, false, this);
    m_discard->setSymbol(Symbol::xmark);
    m_discard->setToolTip(QStringLiteral("Discard"));
    m_bars = new VoiceBars(timings, this);
    auto *display = new LevelDisplay(m_bars, this);
    m_send = new IconButton(46, true, this);
    m_send->setSymbol(Symbol::arrowUp);
    m_send->setToolTip(QStringLiteral("Send"));
    controls->addWidget(m_discard);
    controls->addWidget(display, 1);
    controls->addWidget(m_send);
    column->addLayout(controls);

    connect(m_discard, &QAbstractButton::clicked, this, [this] {
        // An empty std::function would throw when called, so each callback is checked first.
        if (m_onCancel)
            m_onCancel();
    });
    connect(m_send, &QAbstractButton::clicked, this, [this] {
        if (m_onSend)
            m_onSend();
    });
    // Return sends while the bar or one of its buttons has the keyboard; elsewhere in the
    // window (the chat list's search, say) Return keeps its own meaning.
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(m_another), static_cast<QAbstractButton *>(m_discard),
                                     static_cast<QAbstractButton *>(m_send)})
        ButtonKeys::leaveReturnToShortcut(button);
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(key, this);
        // The shortcut fires only while focus is in the bar or one of its children.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // A hidden bar never sends.
            if (isVisible() && m_onSend)
                m_onSend();
        });
    }

    auto applyPalette = [this, speakIn] {
        QPalette p = speakIn->palette();
        p.setColor(QPalette::WindowText, Theme::instance()->palette().secondary);
        speakIn->setPalette(p);
    };
    applyPalette();
    // The label colour is set by hand, so it is set again on every palette change.
    connect(Theme::instance(), &Theme::paletteChanged, this, applyPalette);

    // m_chips is still empty here, so the early return in setLanguages cannot skip the first
    // build.
    setLanguages(languages);
    if (m_dictation) {
        connect(m_dictation, &Dictation::languageChanged, this, &ListeningBar::refreshChips);
        connect(m_dictation, &Dictation::textChanged, this, &ListeningBar::refreshTranscript);
        connect(m_dictation, &Dictation::levelsChanged, m_bars, &VoiceBars::setLevels);
        // The initial levels are set while the bar is not yet visible, so they appear without
        // easing.
        m_bars->setLevels(m_dictation->levels());
    }
    refreshTranscript();
}

void ListeningBar::setLanguages(const QStringList &languages)
{
    // Rebuilding is skipped only when the list is unchanged and chips already exist.
    if (languages == m_languages && !m_chips.isEmpty())
        return;
    m_languages = languages;
    for (Chip *chip : std::as_const(m_chips)) {
        chip->hide();
        // deleteLater keeps a chip whose click led here alive until its signal has finished; hide
        // removes it from view at once.
        chip->deleteLater();
    }
    m_chips.clear();
    int at = 1;
    for (const QString &language : languages) {
        auto *chip = new Chip(language, this);
        chip->setFocusPolicy(Qt::NoFocus);
        // The language is captured by value, so the handler still has it after m_languages
        // changes.
        connect(chip, &QAbstractButton::clicked, this, [this, language] {
            // The language already listened to, exactly as written: nothing to do.
            if (m_dictation && language == m_dictation->language())
                return;
            if (m_onLanguage)
                m_onLanguage(language);
        });
        m_languageRow->insertWidget(at++, chip);
        m_chips.append(chip);
    }
    refreshChips();
}

void ListeningBar::refreshChips()
{
    // The selected chip is matched by languageKey on both sides, whereas a click compares the raw
    // strings.
    const QString current = m_dictation ? languageKey(m_dictation->language()) : QString();
    for (Chip *chip : std::as_const(m_chips))
        chip->setSelected(languageKey(chip->title()) == current);
}

void ListeningBar::refreshTranscript()
{
    const QString text = m_dictation ? m_dictation->text() : QString();
    m_transcript->setText(text);
    // Whitespace-only text hides the view, so it takes no space in the column.
    m_transcript->setVisible(!isBlank(text));
}

void ListeningBar::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Accepting the key stops Return or Enter from also reaching the parent widget.
        event->accept();
        if (m_onSend)
            m_onSend();
        return;
    }
    QWidget::keyPressEvent(event);
}
