/*
 * Builds the messenger's contact column and keeps it in step with the repository and the app
 * model. The constructor lays out the header buttons and shortcuts, the search field, a slot for
 * the update banner, a stack that shows either the empty state or the scrolled rows, and the
 * allowance footer. It routes every repository and model change to a coalesced request that ends
 * in refreshNow. refreshNow keeps one ChatRow per contact id, rebuilds the layout only when the
 * full contact order changes, and only hides rows for the search query. It then picks the single
 * Tab stop and says a no-match once. The refresh command runs as a coroutine that holds guarded
 * pointers, so it can outlive the widget or the repository.
 */
#include "ChatList.h"

#include "ChatRepository.h"
#include "Screens/ChatRow.h"
#include "Screens/ScreenPage.h"
#include "UiState/AppModel.h"
#include "Theme/Announcer.h"
#include "Theme/BrandMark.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/Icons.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"
#include "Theme/UpdateBanner.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <utility>

namespace {

// Role pickers handed to ThemedLabel: each takes the palette and returns the colour a label should
// use.
QColor textRole(const AppColors &c) { return c.text; }
QColor secondaryRole(const AppColors &c) { return c.secondary; }

// The refresh button: its arrow turns once every 0.8 s while a refresh runs.
class SpinningIconButton : public IconButton {
public:
    explicit SpinningIconButton(QWidget *parent = nullptr) : IconButton(30, false, parent)
    {
        // Goes from 0 to 360 degrees in 800 ms and loops forever (loop count -1); each new angle
        // only schedules a repaint, and paintEvent reads the current value.
        m_turn = new QVariantAnimation(this);
        m_turn->setStartValue(0.0);
        m_turn->setEndValue(360.0);
        m_turn->setDuration(800);
        m_turn->setLoopCount(-1);
        connect(m_turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    // Stopping leaves the angle wherever it was, but paintEvent only uses it while the animation
    // runs, so a stopped button falls back to IconButton's own upright drawing.
    void setSpinning(bool spinning)
    {
        if (spinning)
            m_turn->start();
        else
            m_turn->stop();
        update();
    }

protected:
    // While spinning, the button draws itself: the background circle only when its colour is not
    // fully transparent, then the arrow rotated about the centre. For example, 400 ms into a turn
    // the value is 180 and the arrow is drawn upside down.
    void paintEvent(QPaintEvent *event) override
    {
        if (m_turn->state() != QAbstractAnimation::Running) {
            IconButton::paintEvent(event);
            return;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(0, 0, width(), height());
        const QColor background = backgroundColor();
        if (background.alpha() > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(background);
            painter.drawEllipse(box.center(), diameter() / 2, diameter() / 2);
        }
        painter.translate(box.center());
        painter.rotate(m_turn->currentValue().toReal());
        const qreal side = symbolSide();
        drawSymbol(painter, Symbol::arrowClockwise, QRectF(-side / 2, -side / 2, side, side), foregroundColor(), 1.3);
    }

private:
    QVariantAnimation *m_turn;
};

// A symbol drawn in a palette colour (the search field's glass, its clear button).
class SymbolButton : public QAbstractButton, public AccessiblePresentation {
public:
    SymbolButton(Symbol symbol, qreal side, QWidget *parent = nullptr) : QAbstractButton(parent), m_symbol(symbol), m_side(side)
    {
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
        repaintOnThemeChange(this);
    }
    // The hint is the symbol side plus 2, matching the 1 px inset in paintEvent: a side of 12
    // gives a 14x14 button with the symbol drawn in 12x12.
    QSize sizeHint() const override { return {int(m_side) + 2, int(m_side) + 2}; }
    // The glass is a picture only; the clear button a button.
    void setAccessibleRole(QAccessible::Role role) { m_role = role; }
    QAccessible::Role accessibleRole() const override { return m_role; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        drawSymbol(painter, m_symbol, QRectF(rect()).adjusted(1, 1, -1, -1), Theme::instance()->palette().secondary,
                   1.3);
    }

private:
    Symbol m_symbol;
    qreal m_side;
    QAccessible::Role m_role = QAccessible::Button;
};

// The column the rows stand in. To a screen reader it is a list whose items are the rows on
// screen, in the order they show: rows a search hides are not counted, and a row's place is
// its place on screen, not the order the rows were made in.
class RowColumn : public QWidget {
public:
    // Set by ChatList::refreshNow to the rows on screen, top to bottom; the accessible interface
    // below reads it on every query.
    QList<ChatRow *> shown;
};

class RowColumnAccessible : public QAccessibleWidget {
public:
    explicit RowColumnAccessible(RowColumn *column) : QAccessibleWidget(column, QAccessible::List) {}

    int childCount() const override { return int(rows().size()); }
    QAccessibleInterface *child(int index) const override
    {
        // An index outside the shown rows yields no interface, so hidden rows can never be reached
        // as children.
        return index >= 0 && index < rows().size() ? QAccessible::queryAccessibleInterface(rows().at(index))
                                                    : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // A child that is not a ChatRow casts to null and is not found, and neither is a hidden
        // row; both give -1.
        return child ? int(rows().indexOf(qobject_cast<ChatRow *>(child->object()))) : -1;
    }
    // Only shown rows are searched, so focus on a hidden row reports no focused child.
    QAccessibleInterface *focusChild() const override
    {
        for (ChatRow *row : rows()) {
            if (row->hasFocus())
                return QAccessible::queryAccessibleInterface(row);
        }
        return nullptr;
    }

private:
    const QList<ChatRow *> &rows() const { return static_cast<const RowColumn *>(widget())->shown; }
};

// Answers only for RowColumn objects; returning nullptr for anything else leaves those to Qt's
// other factories.
QAccessibleInterface *rowColumnAccessible(const QString &, QObject *object)
{
    if (auto *column = dynamic_cast<RowColumn *>(object))
        return new RowColumnAccessible(column);
    return nullptr;
}

// The function-local static makes sure the accessibility factory is installed once, on the first
// call, before any column it serves exists.
QWidget *newRowColumn()
{
    static const bool installed = [] {
        QAccessible::installFactory(rowColumnAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    return new RowColumn;
}

// The search field's rounded fill.
class SearchBox : public QWidget {
public:
    explicit SearchBox(QWidget *parent = nullptr) : QWidget(parent)
    {
        setFixedHeight(32);
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 9, 9);
        painter.fillPath(path, Theme::instance()->palette().fill);
    }
};

// The footer: the allowance with a hairline along its top edge.
class Footer : public QWidget {
public:
    explicit Footer(QWidget *parent = nullptr) : QWidget(parent) { repaintOnThemeChange(this); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Paints only a 1 px hairline in the stroke colour across the top edge; the rest of the
        // footer stays unpainted.
        painter.fillRect(QRect(0, 0, width(), 1), Theme::instance()->palette().stroke);
    }
};

} // namespace

ChatList::ChatList(ChatRepository &repository, AppModel &model, ScreenFactories factories, QWidget *parent)
    : QWidget(parent), m_repository(repository), m_model(model), m_factories(factories.withDefaults(repository, model))
{
    setObjectName(QStringLiteral("ChatList"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header. The window manager draws the title bar, so the top needs no room for its buttons.
    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("chatListHeader"));
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(16, 12, 10, 12);
    header->setSpacing(10);
    header->addWidget(new BrandMark(30));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(new ThemedLabel(QStringLiteral("Verbly"), uiFont(17, FontWeight::bold), textRole));
    titles->addWidget(new Motto(7.5));
    header->addLayout(titles, 1);
    header->addSpacing(4);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    auto *spinner = new SpinningIconButton;
    m_refreshButton = spinner;
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_refreshButton->setSymbol(Symbol::arrowClockwise);
    m_refreshButton->setToolTip(QStringLiteral("Bring in what your other devices changed (Ctrl+R)"));
    m_newButton = new IconButton(30, false);
    m_newButton->setObjectName(QStringLiteral("newContactButton"));
    m_newButton->setSymbol(Symbol::plus);
    m_newButton->setToolTip(QStringLiteral("New contact (Ctrl+N)"));
    m_settingsButton = new IconButton(30, false);
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    m_settingsButton->setSymbol(Symbol::gearshape);
    m_settingsButton->setToolTip(QStringLiteral("Settings (Ctrl+,)"));
    for (IconButton *button : {m_refreshButton, m_newButton, m_settingsButton})
        buttons->addWidget(button);
    header->addLayout(buttons);
    column->addWidget(m_header);
    connect(m_refreshButton, &QAbstractButton::clicked, this, &ChatList::refresh);
    connect(m_newButton, &QAbstractButton::clicked, this, &ChatList::newContact);
    connect(m_settingsButton, &QAbstractButton::clicked, this, &ChatList::openSettings);
    // Window-wide shortcuts, so Ctrl+R, Ctrl+N and Ctrl+, work anywhere in the window, not only
    // while the list has focus; they reach the same slots as the buttons, so the open-sheet check
    // applies to both.
    const std::pair<QKeySequence, void (ChatList::*)()> commands[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_R), &ChatList::refresh},
        {QKeySequence(Qt::CTRL | Qt::Key_N), &ChatList::newContact},
        {QKeySequence(Qt::CTRL | Qt::Key_Comma), &ChatList::openSettings},
    };
    for (const auto &[key, command] : commands) {
        auto *shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, command);
    }

    // Search field.
    auto *searchRow = new QWidget;
    auto *searchOuter = new QHBoxLayout(searchRow);
    searchOuter->setContentsMargins(14, 0, 14, 8);
    auto *box = new SearchBox;
    auto *search = new QHBoxLayout(box);
    search->setContentsMargins(10, 0, 10, 0);
    search->setSpacing(6);
    auto *glass = new SymbolButton(Symbol::magnifyingglass, 12);
    // Clicks pass through the glass to what lies beneath it, and screen readers get it as a
    // picture with a name, not as a button.
    glass->setAttribute(Qt::WA_TransparentForMouseEvents);
    glass->setAccessibleName(QStringLiteral("Search"));
    glass->setAccessibleRole(QAccessible::Graphic);
    search->addWidget(glass);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setFrame(false);
    m_search->setPlaceholderText(QStringLiteral("Search chats"));
    m_search->setAccessibleName(m_search->placeholderText());
    m_search->setFont(uiFont(13));
    m_search->setAttribute(Qt::WA_MacShowFocusRect, false);
    {
        // A transparent base lets SearchBox's rounded fill show behind the text. The same change
        // is applied again after each palette change so that the field stays transparent under
        // every theme.
        QPalette p = m_search->palette();
        p.setColor(QPalette::Base, Qt::transparent);
        m_search->setPalette(p);
        connect(Theme::instance(), &Theme::paletteChanged, m_search, [this] {
            QPalette p = m_search->palette();
            p.setColor(QPalette::Base, Qt::transparent);
            m_search->setPalette(p);
        });
    }
    search->addWidget(m_search, 1);
    m_clear = new SymbolButton(Symbol::xmarkCircleFill, 13);
    m_clear->setObjectName(QStringLiteral("clearSearch"));
    m_clear->setAccessibleName(QStringLiteral("Clear search"));
    m_clear->setVisible(false);
    search->addWidget(m_clear);
    searchOuter->addWidget(box);
    column->addWidget(searchRow);
    // The clear button shows only while there is text. The flag tells refreshNow that this refresh
    // comes from typing, which is the only case where a no-match is said; the refresh itself is
    // coalesced with other changes.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_clear->setVisible(!text.isEmpty());
        m_searchChanged = true;
        scheduleRefresh();
    });
    connect(m_search, &QLineEdit::returnPressed, this, &ChatList::submitSearch);
    // Clearing the text fires textChanged, which hides the button and refreshes the rows like any
    // other edit.
    connect(m_clear, &QAbstractButton::clicked, m_search, &QLineEdit::clear);

    // Update banner slot.
    m_bannerRow = new QWidget;
    m_bannerLayout = new QVBoxLayout(m_bannerRow);
    m_bannerLayout->setContentsMargins(12, 0, 12, 8);
    column->addWidget(m_bannerRow);

    // Content: the rows, or the empty state.
    m_content = new QStackedWidget;
    m_empty = new QWidget;
    m_empty->setObjectName(QStringLiteral("emptyState"));
    auto *empty = new QVBoxLayout(m_empty);
    empty->setSpacing(12);
    empty->addStretch();
    empty->addWidget(new ThemedLabel(QStringLiteral("No contacts yet"), uiFont(15, FontWeight::semibold), textRole), 0,
                     Qt::AlignHCenter);
    auto *add = new SecondaryButton(QStringLiteral("Add a contact"));
    add->setObjectName(QStringLiteral("addContactButton"));
    m_addContact = add;
    // Opens the contact sheet for a new contact; unlike newContact it does not check whether a
    // sheet is already open.
    connect(add, &QAbstractButton::clicked, this, [this] { m_model.setSheet(AppModel::Sheet::contact(std::nullopt)); });
    empty->addWidget(add, 0, Qt::AlignHCenter);
    empty->addStretch();
    m_content->addWidget(m_empty);

    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to a row, never to the frame
    auto *rows = newRowColumn();
    m_rowColumn = rows;
    rows->setObjectName(QStringLiteral("chatRows"));
    rows->setAccessibleName(QStringLiteral("Chats"));
    m_rowsLayout = new QVBoxLayout(rows);
    m_rowsLayout->setContentsMargins(8, 0, 8, 8);
    m_rowsLayout->setSpacing(2);
    // The stretch keeps the rows at the top. refreshNow inserts rows at indexes 0..n-1, so the
    // stretch always stays last.
    m_rowsLayout->addStretch(1);
    m_scroll->setWidget(rows);
    // Neither the viewport nor the column fills its background, so the window's themed background
    // shows through the list.
    m_scroll->viewport()->setAutoFillBackground(false);
    rows->setAutoFillBackground(false);
    m_content->addWidget(m_scroll);
    column->addWidget(m_content, 1);

    // Footer.
    m_footer = new Footer;
    m_footer->setObjectName(QStringLiteral("chatListFooter"));
    auto *footer = new QHBoxLayout(m_footer);
    footer->setContentsMargins(18, 10, 18, 10);
    m_footerLabel = new ThemedLabel({}, uiFont(11.5, FontWeight::medium), secondaryRole);
    m_footerLabel->setObjectName(QStringLiteral("allowanceLabel"));
    footer->addWidget(m_footerLabel);
    footer->addStretch();
    column->addWidget(m_footer);

    m_announcer = new Announcer(this);

    // Only a published state marks the row list stale, so only then does refreshNow recompute the
    // order. Typing, account and selection changes reuse the cached rows and only update what they
    // show.
    connect(&repository, &ChatRepository::stateChanged, this, [this] {
        m_rowsStale = true;
        scheduleRefresh();
    });
    connect(&repository, &ChatRepository::typingChanged, this, &ChatList::scheduleRefresh);
    connect(&repository, &ChatRepository::accountChanged, this, &ChatList::scheduleRefresh);
    connect(&model, &AppModel::selectedBotIdChanged, this, &ChatList::scheduleRefresh);
    connect(&model, &AppModel::updateChanged, this, &ChatList::refreshBanner);
    connect(&model, &AppModel::searchFocusRequested, this, [this] {
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->selectAll();
    });

    // The time labels change when the local date does.
    m_midnight = new QTimer(this);
    m_midnight->setSingleShot(true);
    connect(m_midnight, &QTimer::timeout, this, [this] {
        scheduleRefresh();
        scheduleMidnight();
    });
    scheduleMidnight();

    refreshBanner();
    refreshNow();
}

QAbstractButton *ChatList::clearButton() const
{
    return m_clear;
}

void ChatList::scheduleMidnight()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Aims one second past the next midnight and keeps the interval between 1 s and 24 h. For
    // example, at 22:00 the wait is 2 h 1 s, which is 7,201,000 ms.
    const QDateTime next(now.date().addDays(1), QTime(0, 0, 1));
    m_midnight->start(int(std::clamp<qint64>(now.msecsTo(next), 1000, 24 * 3600 * 1000)));
}

void ChatList::scheduleRefresh()
{
    // Several requests before the next turn end in a single refreshNow.
    m_refresher.request();
}

QString ChatList::noMatchSentence()
{
    return QStringLiteral("No chats match");
}

void ChatList::refreshNow()
{
    // Any coalesced refresh still pending is dropped, because this call already does its work.
    m_refresher.cancel();
    // A row with the keyboard that goes (its contact deleted) hands it to the list's next stop.
    auto *focusedRow = qobject_cast<ChatRow *>(QApplication::focusWidget());
    // Checked before any rows are removed, because a row being deleted may hold the keyboard
    // focus.
    const bool rowHadFocus = focusedRow && m_layoutOrder.contains(focusedRow);
    const StoredState &state = m_repository.state();
    // The empty state is only for having no contacts at all; a search that matches nothing still
    // shows the scroll area, with every row hidden.
    m_content->setCurrentWidget(state.bots.isEmpty() ? m_empty : static_cast<QWidget *>(m_scroll));

    // A change of the query alone filters the rows it already has.
    if (m_rowsStale) {
        m_allRows = orderedRows(state);
        m_rowsStale = false;
    }
    // Rows of contacts that are gone go; every other contact keeps its row, in the list's order,
    // and a query only hides rows, so that a keystroke neither moves nor rebuilds any.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (!state.bot(it.key())) {
            it.value()->hide();
            m_rowsLayout->removeWidget(it.value());
            it.value()->deleteLater();
            m_layoutOrder.removeAll(it.value());
            m_order.removeAll(it.value());
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    // Reuses each contact's existing row and makes new rows hidden, so they never flash before the
    // visibility pass below.
    QList<ChatRow *> all;
    all.reserve(m_allRows.size());
    for (const ChatRowData &data : std::as_const(m_allRows)) {
        ChatRow *row = m_rows.value(data.bot.id);
        if (!row) {
            row = new ChatRow;
            row->hide();
            connect(row, &ChatRow::clicked, this, &ChatList::selectContact);
            connect(row, &ChatRow::stepRequested, this, [this, row](Qt::Key key) { step(row, key); });
            m_rows.insert(data.bot.id, row);
        }
        all.append(row);
    }
    // Compared by hand: QList's own comparison hands memcmp a null pointer for empty lists.
    if (all.size() != m_layoutOrder.size() || !std::equal(all.cbegin(), all.cend(), m_layoutOrder.cbegin())) {
        // Every row is taken out and put back in the new order at indexes 0..n-1, which keeps the
        // stretch last. Chaining setTabOrder keeps the focus chain in the same order as the
        // layout.
        for (ChatRow *row : std::as_const(m_layoutOrder))
            m_rowsLayout->removeWidget(row);
        for (qsizetype i = 0; i < all.size(); ++i)
            m_rowsLayout->insertWidget(int(i), all[i]);
        // The one row that is the Tab stop stands where the rows show.
        for (qsizetype i = 1; i < all.size(); ++i)
            QWidget::setTabOrder(all[i - 1], all[i]);
        m_layoutOrder = all;
    }

    // Filters the cached rows by the query, then fills in the typing and selected flags. All rows
    // share one "now", so their time labels agree.
    QList<ChatRowData> rows = matchingRows(m_allRows, m_search->text());
    const QSet<QString> &typing = m_repository.typing();
    const std::optional<QString> &selected = m_model.selectedBotId();
    const QDateTime now = QDateTime::currentDateTime();
    QList<ChatRow *> order;
    order.reserve(rows.size());
    QSet<ChatRow *> shown;
    for (ChatRowData &data : rows) {
        data.isTyping = typing.contains(data.bot.id);
        data.selected = selected && *selected == data.bot.id;
        ChatRow *row = m_rows.value(data.bot.id);
        row->setData(data, now);
        order.append(row);
        shown.insert(row);
    }
    // Only rows whose visibility differs are touched, so a keystroke that does not change a row's
    // match does nothing to it.
    for (ChatRow *row : std::as_const(m_layoutOrder)) {
        const bool wanted = shown.contains(row);
        if (row->isHidden() == wanted)
            row->setVisible(wanted);
    }
    m_order = order;
    // Hands the same order to the accessible list so that its children match what is on screen.
    static_cast<RowColumn *>(m_rowColumn)->shown = order;
    updateTabStop();
    // The focus moves only if it was on one of the rows and that row is now gone or filtered out.
    // For example, when the focused contact is deleted, the new Tab stop, which is the selected
    // row or else the first, takes the focus.
    if (rowHadFocus && m_tabStop && !m_tabStop->hasFocus() && (!focusedRow || !m_order.contains(focusedRow)))
        m_tabStop->setFocus(Qt::OtherFocusReason);

    // A search that matches no contact is said once, when the text typed into the search leaves
    // no row; not when the rows go for a change of the contacts (a contact renamed so that the
    // search no longer matches it), which the user did not ask the search for.
    const bool noMatch = !state.bots.isEmpty() && m_order.isEmpty();
    // Reads and resets the typing flag in one step, so each edit can trigger at most one
    // announcement.
    const bool searchChanged = std::exchange(m_searchChanged, false);
    // As soon as any row shows, the flag resets, so a later search that again matches nothing is
    // said again.
    if (!noMatch) {
        m_noMatchSaid = false;
    } else if (searchChanged && !m_noMatchSaid) {
        m_announcer->announce(noMatchSentence());
        m_noMatchSaid = true;
    }
    refreshFooter();
}

// Works out which row is the Tab stop. The selected row counts only while it is shown. A changed
// selection moves the stop to its row. A stop that is missing or hidden falls back to the selected
// row, else the first shown row, else none (value(0) gives nullptr on an empty list). Only the
// stop gets TabFocus and every other row NoFocus, so Tab enters the list once.
void ChatList::updateTabStop()
{
    const std::optional<QString> &selected = m_model.selectedBotId();
    ChatRow *selectedRow = selected ? m_rows.value(*selected) : nullptr;
    if (selectedRow && !m_order.contains(selectedRow))
        selectedRow = nullptr;
    // A new selection (a click, a search, the program's own choice) brings the stop to its row.
    if (selected != m_tabStopSelection) {
        m_tabStopSelection = selected;
        if (selectedRow)
            m_tabStop = selectedRow;
    }
    if (!m_tabStop || !m_order.contains(m_tabStop))
        m_tabStop = selectedRow ? selectedRow : m_order.value(0);
    for (ChatRow *row : std::as_const(m_layoutOrder)) {
        const Qt::FocusPolicy policy = row == m_tabStop ? Qt::TabFocus : Qt::NoFocus;
        if (row->focusPolicy() != policy)
            row->setFocusPolicy(policy);
    }
}

void ChatList::step(ChatRow *from, Qt::Key key)
{
    // A row that is not shown, or a key other than Up, Down, Home or End, does nothing.
    const qsizetype at = m_order.indexOf(from);
    if (at < 0)
        return;
    const qsizetype last = m_order.size() - 1;
    qsizetype to = at;
    switch (key) {
    case Qt::Key_Up:
        to = std::max<qsizetype>(0, at - 1);
        break;
    case Qt::Key_Down:
        to = std::min(last, at + 1);
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = last;
        break;
    default:
        return;
    }
    // The ends clamp: with 5 rows, Down on the last row gives min(4, 5) = 4, which equals at, so
    // nothing moves.
    if (to == at)
        return;
    // The keyboard's row becomes the stop before updateTabStop runs, so it keeps the stop until
    // the selection changes; the list scrolls it into view and then focuses it.
    m_tabStop = m_order.at(to);
    updateTabStop();
    m_scroll->ensureWidgetVisible(m_tabStop, 0, 0);
    m_tabStop->setFocus(Qt::TabFocusReason);
}

QList<ChatRow *> ChatList::visibleRows() const
{
    return m_order;
}

void ChatList::refreshFooter()
{
    // Without an account the footer is hidden. With one it reads, for example, "12 of 50 replies
    // left today" when repliesLeft() is 12 and dailyLimit is 50.
    const std::optional<Account> account = m_repository.account();
    m_footer->setVisible(account.has_value());
    if (!account)
        return;
    const qint64 left = account->repliesLeft();
    m_footerLabel->setText(QStringLiteral("%1 of %2 replies left today").arg(left).arg(account->dailyLimit));
}

void ChatList::refreshBanner()
{
    ScreenPage::presentUpdate(m_model, m_factories.opener, m_banner, m_bannerRow, m_bannerLayout, 0);
}

void ChatList::selectContact(const QString &botId)
{
    // Closes any open sheet first. chatChosen is emitted even when the contact was already
    // selected.
    m_model.setSheet(std::nullopt);
    m_model.setSelectedBotId(botId);
    emit chatChosen(botId);
}

void ChatList::submitSearch()
{
    // Picks the first contact in the repository's stored order that matches the query; when none
    // match, Return does nothing.
    const QString query = m_search->text();
    for (const BotProfile &bot : m_repository.state().bots) {
        if (matchesQuery(bot, query)) {
            selectContact(bot.id);
            return;
        }
    }
}

void ChatList::refresh()
{
    // Ignored while a sheet is open or a refresh is running, so at most one refresh runs at a
    // time.
    if (m_model.sheet() || m_refreshing)
        return;
    m_refreshing = true;
    static_cast<SpinningIconButton *>(m_refreshButton)->setSpinning(true);
    // The task is not awaited. It gets guarded pointers because the list or the repository may be
    // destroyed while it waits.
    refreshTask(QPointer<ChatList>(this), QPointer<ChatRepository>(&m_repository));
}

QCoro::Task<> ChatList::refreshTask(QPointer<ChatList> self, QPointer<ChatRepository> repository)
{
    // Any failure of the repository refresh is swallowed, so the spinner always stops and a later
    // refresh is never blocked.
    try {
        if (repository)
            co_await repository->refresh();
    } catch (...) {
    }
    // If the list was destroyed during the wait, its members are not touched.
    if (!self)
        co_return;
    self->m_refreshing = false;
    static_cast<SpinningIconButton *>(self->m_refreshButton)->setSpinning(false);
}

void ChatList::newContact()
{
    // Ignored while any sheet is open, like the other header commands.
    if (m_model.sheet())
        return;
    m_model.setSheet(AppModel::Sheet::contact(std::nullopt));
}

void ChatList::openSettings()
{
    if (m_model.sheet())
        return;
    m_model.setSheet(AppModel::Sheet::settings());
}
