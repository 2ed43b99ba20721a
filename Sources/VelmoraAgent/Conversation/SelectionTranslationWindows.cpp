/*
 * Builds and paints the two overlay windows and the small model behind the panel. The globe only
 * paints itself and emits clicked on a left-button release inside it. The panel holds a
 * SelectionTranslationPanelModel. startLoading, finish and finishWithError change that model and
 * then call refresh. refresh shows the matching row, sizes the panel to its content and calls
 * onResized. Answers tagged with an older generation are ignored. Results and errors are also
 * passed to the Announcer so a screen reader hears them.
 */
#include "SelectionTranslationWindows.h"

#include "OverlayPlacement.h"
#include "Theme/Announcer.h"
#include "Theme/FloatingWindow.h"
#include "Theme/Fonts.h"
#include "Theme/Icons.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

namespace {

constexpr int panelPadding = 16;
constexpr int panelSpacing = 14;

// Creates a wrapping plain-text label in white at the given opacity, so message text is never read
// as markup. Selectable labels allow mouse selection only and still take no focus.
QLabel *panelLabel(qreal px, FontWeight weight, qreal opacity, bool selectable)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(uiFont(px, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, float(opacity)));
    palette.setColor(QPalette::Text, QColor::fromRgbF(1, 1, 1, float(opacity)));
    palette.setColor(QPalette::Highlight, QColor::fromRgbF(1, 1, 1, 0.3f));
    palette.setColor(QPalette::HighlightedText, QColor(Qt::white));
    label->setPalette(palette);
    label->setFocusPolicy(Qt::NoFocus);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// The round close button of the panel: a cross on a faint rounded square.
class CloseButton : public QWidget {
public:
    explicit CloseButton(std::function<void()> action) : m_action(std::move(action))
    {
        setFixedSize(22, 22);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath square;
        square.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(square, QColor::fromRgbF(1, 1, 1, 0.08f));
        const QRectF box(QPointF(6, 6), QSizeF(10, 10));
        drawSymbol(painter, Symbol::xmark, box, QColor::fromRgbF(1, 1, 1, 0.82f), 1.5);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The action runs only when the release lands inside the button, so dragging off it
        // cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_action)
            m_action();
    }

private:
    std::function<void()> m_action;
};

// A white arc turning while the translation loads.
class Spinner : public QWidget {
public:
    Spinner() { setFixedSize(16, 16); }
    void step()
    {
        // Each step advances the angle by 12 degrees. At the panel's 33 ms timer, that is 30 steps
        // per full turn, about one turn per second.
        m_angle = (m_angle + 12) % 360;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor::fromRgbF(1, 1, 1, 0.9f), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // Qt measures arc angles in sixteenths of a degree, counter-clockwise. The negated start
        // therefore turns the 270-degree arc clockwise.
        painter.drawArc(QRectF(2, 2, 12, 12), -m_angle * 16, 270 * 16);
    }

private:
    int m_angle = 0;
};

} // namespace

void prepareOverlayWindow(QWidget *window)
{
    // Tool, frameless and stay-on-top, without accepting focus, so the overlays float above other
    // windows without taking focus from the text the user selected.
    window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setFocusPolicy(Qt::NoFocus);
    prepareFloatingWindow(window);
}

// ---- globe button

namespace {

QPainterPath globeCircle(const QWidget *globe)
{
    QPainterPath circle;
    circle.addEllipse(QRectF(globe->rect()));
    return circle;
}

} // namespace

SelectionGlobeButton::SelectionGlobeButton()
{
    prepareOverlayWindow(this);
    // The size comes from globeSide, the same constant OverlayPlacement uses to keep the globe
    // inside the screen edges.
    setFixedSize(int(OverlayPlacement::globeSide), int(OverlayPlacement::globeSide));
    setCursor(Qt::PointingHandCursor);
    keepFloatingShape(this, [this] { return globeCircle(this); });
}

void SelectionGlobeButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFloatingBackground(painter, this, globeCircle(this), QColor::fromRgbF(0, 0, 0, 0.84f));
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect());
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.14f), 1));
    painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    const QRectF glyph(circle.center() - QPointF(7, 7), QSizeF(14, 14));
    drawSymbol(painter, Symbol::globe, glyph, Qt::white, 1.3);
}

void SelectionGlobeButton::mousePressEvent(QMouseEvent *event)
{
    // The press is accepted so it is not passed on. The click itself is decided on release.
    event->accept();
}

void SelectionGlobeButton::mouseReleaseEvent(QMouseEvent *event)
{
    // Only a left release inside the button emits clicked, so pressing and then dragging off it
    // does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void SelectionGlobeButton::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
}

// ---- panel model

void SelectionTranslationPanelModel::startLoading(const QString &text)
{
    // Starting a load clears the previous translation, alternatives and error, so a stale result
    // never shows under the new text.
    selectedText = text;
    translatedText.clear();
    alternatives.clear();
    errorMessage.reset();
    isLoading = true;
}

void SelectionTranslationPanelModel::finish(const Meaning &meaning)
{
    translatedText = meaning.text;
    alternatives = meaning.alternatives;
    errorMessage.reset();
    isLoading = false;
}

// The translation and alternatives are cleared, so refresh shows only the error message.
void SelectionTranslationPanelModel::finishWithError(const QString &message)
{
    translatedText.clear();
    alternatives.clear();
    errorMessage = message;
    isLoading = false;
}

// ---- panel

SelectionTranslationPanel::SelectionTranslationPanel()
{
    prepareOverlayWindow(this);
    setFixedWidth(int(OverlayPlacement::panelWidth));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    column->setSpacing(panelSpacing);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    auto *title = panelLabel(15, FontWeight::semibold, 1.0, false);
    title->setWordWrap(false);
    title->setText(QStringLiteral("Translate"));
    header->addWidget(title);
    header->addStretch(1);
    QPointer<SelectionTranslationPanel> self(this);
    // The close button only hides the panel. The coordinator still holds it and reuses it at the
    // next open.
    header->addWidget(new CloseButton([self] {
        if (self)
            self->hide();
    }));
    column->addLayout(header);

    m_body = new QWidget;
    m_body->setAutoFillBackground(false);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    m_loadingRow = new QWidget;
    auto *loading = new QHBoxLayout(m_loadingRow);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->setSpacing(10);
    auto *spinner = new Spinner;
    m_spinner = spinner;
    loading->addWidget(spinner);
    auto *translating = panelLabel(13, FontWeight::regular, 0.82, false);
    translating->setText(QStringLiteral("Translating…"));
    loading->addWidget(translating, 1);
    m_spinTimer = new QTimer(this);
    m_spinTimer->setInterval(33);
    // The timer and the spinner both belong to the panel, so the raw spinner pointer in this
    // lambda lives as long as the timer does.
    connect(m_spinTimer, &QTimer::timeout, this, [spinner] { spinner->step(); });
    body->addWidget(m_loadingRow);

    m_error = panelLabel(13, FontWeight::regular, 0.9, false);
    body->addWidget(m_error);

    m_result = new QWidget;
    auto *result = new QVBoxLayout(m_result);
    result->setContentsMargins(0, 0, 0, 0);
    result->setSpacing(10);
    // The labels are added in the order that wantedHeight and shownTexts assume: selection,
    // divider, translation, alternatives.
    m_selected = panelLabel(13, FontWeight::medium, 0.82, true);
    result->addWidget(m_selected);
    auto *divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::Window, QColor::fromRgbF(1, 1, 1, 0.08f));
    divider->setPalette(dividerPalette);
    result->addWidget(divider);
    m_translated = panelLabel(15, FontWeight::regular, 1.0, true);
    result->addWidget(m_translated);
    m_alternatives = panelLabel(12, FontWeight::regular, 0.65, false);
    result->addWidget(m_alternatives);
    body->addWidget(m_result);
    body->addStretch(1);

    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    // Together with the background calls above, this keeps the scroll area from painting over the
    // panel's rounded dark background.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_scroll->setWidget(m_body);
    column->addWidget(m_scroll, 1);

    keepFloatingShape(this, [this] { return shape(); });
    m_announcer = new Announcer(this);

    refresh();
}

quint64 SelectionTranslationPanel::startLoading(const QString &selectedText)
{
    m_model.startLoading(selectedText);
    refresh();
    // The counter is bumped after the model changes, and the new value is returned to the caller
    // to tag its answer. The first load gets 1.
    return ++m_generation;
}

void SelectionTranslationPanel::finish(quint64 generation, const Meaning &meaning)
{
    // An answer for any earlier generation is dropped without touching the model.
    if (generation != m_generation)
        return;
    m_model.finish(meaning);
    refresh();
    // The translation goes on the first line and the alternatives, comma-separated, on a second
    // line. For example, "Hallo" with "Hi" and "Hey" is spoken as "Hallo\nHi, Hey".
    QStringList spoken{m_model.translatedText};
    if (!m_model.alternatives.isEmpty())
        spoken.append(m_model.alternatives.join(QStringLiteral(", ")));
    m_announcer->announce(spoken.join(QLatin1Char('\n')));
}

void SelectionTranslationPanel::finishWithError(quint64 generation, const QString &message)
{
    if (generation != m_generation)
        return;
    m_model.finishWithError(message);
    refresh();
    m_announcer->announce(message);
}

QString SelectionTranslationPanel::spokenText() const
{
    return m_announcer->sentence();
}

void SelectionTranslationPanel::refresh()
{
    const bool loading = m_model.isLoading;
    // The error row shows only after loading ends, and the result shows only when there is no
    // error, so exactly one of the three body parts is visible.
    const bool failed = !loading && m_model.errorMessage.has_value();
    m_loadingRow->setVisible(loading);
    m_error->setVisible(failed);
    m_result->setVisible(!loading && !failed);
    m_error->setText(m_model.errorMessage.value_or(QString()));
    m_selected->setText(m_model.selectedText);
    m_translated->setText(m_model.translatedText);
    m_alternatives->setText(m_model.alternatives.join(QStringLiteral(" · ")));
    m_alternatives->setVisible(!m_model.alternatives.isEmpty());
    // The spinner runs only while the panel is on screen. showEvent starts it if the panel appears
    // mid-load, and hideEvent stops it.
    if (loading && isVisible())
        m_spinTimer->start();
    else
        m_spinTimer->stop();

    const int height = wantedHeight();
    // onResized fires only on a real height change. The null check covers the constructor's
    // refresh, which runs before any owner has set the callback.
    if (height != this->height()) {
        setFixedHeight(height);
        if (onResized)
            onResized();
    }
    update();
}

int SelectionTranslationPanel::wantedHeight() const
{
    const int innerWidth = int(OverlayPlacement::panelWidth) - 2 * panelPadding;
    QLayout *column = layout();
    // Item 0 of the column is the header row added first in the constructor.
    const int header = column->itemAt(0)->sizeHint().height();
    // Measured from the labels themselves: the layouts' caches lag behind a text change.
    int body = 0;
    if (m_model.isLoading) {
        body = m_loadingRow->sizeHint().height();
    } else if (m_model.errorMessage) {
        body = m_error->heightForWidth(innerWidth);
    } else {
        // The 10 + 1 + 10 matches the result layout: 10 px spacing, the 1 px divider, and 10 px
        // spacing again.
        body = m_selected->heightForWidth(innerWidth) + 10 + 1 + 10 + m_translated->heightForWidth(innerWidth);
        if (!m_model.alternatives.isEmpty())
            body += 10 + m_alternatives->heightForWidth(innerWidth);
    }
    // Ten extra pixels are added before clamping. For example, a 22 px header and a 100 px body
    // give 22 + 14 + 100 + 32 = 168, plus 10 is 178, raised to 180. A 300 px body would reach 378
    // and be capped at 320, leaving the rest to the scroll area.
    const int fitting = header + panelSpacing + body + 2 * panelPadding;
    return int(std::max<qreal>(OverlayPlacement::panelMinimumHeight,
                               std::min<qreal>(OverlayPlacement::panelMaximumHeight, fitting + 10)));
}

QStringList SelectionTranslationPanel::shownTexts() const
{
    QStringList texts;
    // While loading, only the fixed "Translating…" line is reported, whatever the labels still
    // hold.
    if (m_model.isLoading)
        return {QStringLiteral("Translating…")};
    for (const QLabel *label : {m_error, m_selected, m_translated, m_alternatives}) {
        // isVisibleTo checks visibility relative to the panel, so the result does not depend on
        // whether the panel itself is on screen.
        if (label->isVisibleTo(this))
            texts.append(label->text());
    }
    return texts;
}

QPainterPath SelectionTranslationPanel::shape() const
{
    QPainterPath path;
    // This same path serves as both the painted background and the window shape given to
    // keepFloatingShape.
    path.addRoundedRect(QRectF(rect()), 22, 22);
    return path;
}

void SelectionTranslationPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintFloatingBackground(painter, this, shape(), QColor::fromRgbF(0, 0, 0, 0.82f));
}

void SelectionTranslationPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
}

void SelectionTranslationPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_model.isLoading)
        m_spinTimer->start();
}

void SelectionTranslationPanel::hideEvent(QHideEvent *event)
{
    m_spinTimer->stop();
    QWidget::hideEvent(event);
}
