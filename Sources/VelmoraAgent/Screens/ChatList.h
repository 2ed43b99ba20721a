// The left column of the messenger: the header with refresh, new contact and settings, the
// search field, the update banner, the contacts as rows and the daily allowance. Rows are kept
// by contact id and updated in place; the search field is never rebuilt, so it keeps its text,
// selection and focus through every change of the state. The rows are one Tab stop: Up, Down,
// Home and End go from row to row. A screen reader is told of the rows on screen only, and
// hears when the text typed into the search matches none.
#pragma once

#include "Screens/ChatRow.h"
#include "Screens/ScreenFactories.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>

class Announcer;
class AppModel;
class ChatRepository;
class ChatRow;
class QAbstractButton;
class IconButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class SecondaryButton;
#include "Theme/UpdateBanner.h"
#include "Theme/CoalescedRefresh.h"

class ChatList : public QWidget {
    Q_OBJECT
public:
    ChatList(ChatRepository &repository, AppModel &model, ScreenFactories factories = {},
             QWidget *parent = nullptr);

    QLineEdit *searchField() const { return m_search; }
    QAbstractButton *clearButton() const;
    IconButton *refreshButton() const { return m_refreshButton; }
    IconButton *newContactButton() const { return m_newButton; }
    IconButton *settingsButton() const { return m_settingsButton; }
    QWidget *header() const { return m_header; }
    QWidget *emptyState() const { return m_empty; }
    QAbstractButton *addContactButton() const { return m_addContact; }
    QLabel *footerLabel() const { return m_footerLabel; }
    QWidget *footer() const { return m_footer; }
    UpdateBanner *banner() const { return m_banner; }
    [[nodiscard]] bool isRefreshing() const { return m_refreshing; }

    // The rows on screen, top to bottom.
    QList<ChatRow *> visibleRows() const;
    // The row Tab reaches: the one the keyboard was last on, else the selected one, else the
    // first; none while no row shows.
    ChatRow *tabStop() const { return m_tabStop; }
    // Tells a screen reader that the text typed into the search matches no contact.
    Announcer *announcer() const { return m_announcer; }
    static QString noMatchSentence();
    ChatRow *row(const QString &botId) const { return m_rows.value(botId); }

    // Brings everything up to date now (normally done on the next turn after a change).
    void refreshNow();

    // The header's commands; each does nothing while a sheet is open.
    void refresh();
    void newContact();
    void openSettings();

signals:
    // A row was chosen (a click, Space or Return on it, Return in the search field), also when
    // its chat is the one open already.
    void chatChosen(const QString &botId);

private:
    void scheduleRefresh();
    void submitSearch();
    void selectContact(const QString &botId);
    void updateTabStop();
    void step(ChatRow *from, Qt::Key key);
    void refreshBanner();
    void refreshFooter();
    void scheduleMidnight();
    static QCoro::Task<> refreshTask(QPointer<ChatList> self, QPointer<ChatRepository> repository);

    ChatRepository &m_repository;
    AppModel &m_model;
    ScreenFactories m_factories;
    CoalescedRefresh m_refresher{this, [this] { refreshNow(); }};
    bool m_refreshing = false;

    QWidget *m_header = nullptr;
    IconButton *m_refreshButton = nullptr;
    IconButton *m_newButton = nullptr;
    IconButton *m_settingsButton = nullptr;
    QLineEdit *m_search = nullptr;
    QAbstractButton *m_clear = nullptr;
    QWidget *m_bannerRow = nullptr;
    QVBoxLayout *m_bannerLayout = nullptr;
    QPointer<UpdateBanner> m_banner;
    QStackedWidget *m_content = nullptr;
    QWidget *m_empty = nullptr;
    QAbstractButton *m_addContact = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_rowColumn = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    // Every contact's row data in list order, computed again after each published state.
    QList<ChatRowData> m_allRows;
    bool m_rowsStale = true;
    QHash<QString, ChatRow *> m_rows;
    // Every contact's row, in the list's order, as the layout holds them; a query only hides rows.
    QList<ChatRow *> m_layoutOrder;
    // The rows on screen, in order.
    QList<ChatRow *> m_order;
    QPointer<ChatRow> m_tabStop;
    // The selection the Tab stop last followed.
    std::optional<QString> m_tabStopSelection;
    Announcer *m_announcer = nullptr;
    // The search text changed since the last refresh.
    bool m_searchChanged = false;
    // That the search matches no contact was said, and no row has shown since.
    bool m_noMatchSaid = false;
    QWidget *m_footer = nullptr;
    QLabel *m_footerLabel = nullptr;
    QTimer *m_midnight = nullptr;
};
