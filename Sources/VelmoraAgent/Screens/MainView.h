// The messenger: the chat list on the left, a hairline, and the selected contact's
// conversation (or a placeholder) on the right; the transient notice floats above both, and
// the sheets of AppModel::sheet open over the window. The conversation widget is built again
// only when the selected contact changes or appears or disappears.
#pragma once

#include "Screens/ScreenFactories.h"
#include "UiState/AppModel.h"
#include "Theme/CoalescedRefresh.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <utility>

class ChatList;
class ChatRepository;
class NoticeView;
#include <QAbstractAnimation>
#include <QDialog>
class QStackedWidget;

class MainView : public QWidget {
    Q_OBJECT
public:
    MainView(ChatRepository &repository, AppModel &model, ScreenFactories factories = {},
             QWidget *parent = nullptr);
    ~MainView() override;

    ChatList *chatList() const { return m_list; }
    QStackedWidget *detail() const { return m_detail; }
    QWidget *placeholder() const { return m_placeholder; }
    // The conversation on screen; none while the placeholder shows.
    QWidget *conversation() const { return m_conversation; }
    // The open sheet and the identity it was opened for.
    QDialog *sheetDialog() const { return m_sheet; }
    std::optional<AppModel::Sheet> shownSheet() const { return m_shownSheet; }
    NoticeView *notice() const { return m_notice; }

    // Brings the detail and the sheet up to date now (normally on the next turn after a change).
    void refreshNow();

    // The control that takes the keyboard when the messenger comes on screen: the open chat's
    // composer, else the search field, or "Add a contact" while there are no contacts.
    QWidget *arrivalFocus() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scheduleRefresh();
    void refreshDetail();
    void syncSheet();
    void closeSheet();
    void sheetFinished(QDialog *dialog);
    // After a sheet has gone: gives the main window the keyboard if the window manager left
    // it with no window.
    void handBackKeyboard();
    void refreshNotice();
    QPoint noticeRest() const;
    void placeNotice();
    // The keyboard to the open chat's composer (or its listening bar while dictating).
    void focusConversation();

    ChatRepository &m_repository;
    AppModel &m_model;
    ScreenFactories m_factories;
    CoalescedRefresh m_refresher{this, [this] { refreshNow(); }};

    ChatList *m_list = nullptr;
    QStackedWidget *m_detail = nullptr;
    QWidget *m_placeholder = nullptr;
    QPointer<QWidget> m_conversation;
    // The (selected id, contact exists) pair the detail was built for.
    std::optional<std::pair<std::optional<QString>, bool>> m_detailKey;
    QPointer<QDialog> m_sheet;
    std::optional<AppModel::Sheet> m_shownSheet;
    NoticeView *m_notice = nullptr;
    QPointer<QAbstractAnimation> m_noticeAnimation;
    bool m_noticeShown = false;
};
