#include "MainView.h"

#include "ChatRepository.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ListeningBar.h"
#include "Screens/ChatList.h"
#include "Screens/ScreenPage.h"
#include "Theme/ActiveWindow.h"
#include "Theme/BrandMark.h"
#include "Theme/Fonts.h"
#include "Theme/NoticeView.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

// A window manager may leave its active window on a sheet that is gone (seen with openbox when
// a question and its sheet close together), and then no window has the keyboard. While that
// lasts, the main window asks for it again, a few times; a window of another program that is
// the active one keeps the keyboard, also while it is not shown (on another desktop): taking it
// would pull the person back to this one.
void askForKeyboard(QPointer<QWidget> window, int tries)
{
    if (!window || !window->isVisible() || QApplication::activeWindow() || tries <= 0)
        return;
    if (activeWindowLost())
        window->activateWindow();
    QTimer::singleShot(150ms, window, [window, tries] { askForKeyboard(window, tries - 1); });
}

} // namespace

MainView::MainView(ChatRepository &repository, AppModel &model, ScreenFactories factories, QWidget *parent)
    : QWidget(parent), m_repository(repository), m_model(model), m_factories(factories.withDefaults(repository, model))
{
    setObjectName(QStringLiteral("MainView"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_list = new ChatList(repository, model, m_factories);
    m_list->setFixedWidth(340);
    ScreenPage::fillBackground(m_list, [](const AppColors &c) { return c.card; });
    row->addWidget(m_list);

    auto *divider = new QWidget;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedWidth(1);
    ScreenPage::fillBackground(divider, [](const AppColors &c) { return c.stroke; });
    row->addWidget(divider);

    m_detail = new QStackedWidget;
    m_detail->setObjectName(QStringLiteral("detail"));
    ScreenPage::fillBackground(m_detail, [](const AppColors &c) { return c.canvas; });
    row->addWidget(m_detail, 1);

    m_placeholder = new QWidget;
    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    auto *placeholder = new QVBoxLayout(m_placeholder);
    placeholder->setSpacing(12);
    placeholder->addStretch();
    placeholder->addWidget(new BrandMark(56), 0, Qt::AlignHCenter);
    placeholder->addWidget(new ThemedLabel(QStringLiteral("Pick a chat on the left"), uiFont(15, FontWeight::semibold),
                                           [](const AppColors &c) { return c.text; }),
                           0, Qt::AlignHCenter);
    auto *hint = new ThemedLabel(
        QStringLiteral("Your contacts are AI chat partners. They answer in the language you practice."), uiFont(13),
        [](const AppColors &c) { return c.secondary; });
    // One line where the detail is wide enough, wrapped where it is not.
    hint->setWordWrap(true);
    placeholder->addWidget(ScreenPage::centred(hint, hint->fontMetrics().horizontalAdvance(hint->text()) + 4));
    placeholder->addStretch();
    m_detail->addWidget(m_placeholder);

    m_notice = new NoticeView({}, this);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->hide();

    connect(&repository, &ChatRepository::stateChanged, this, &MainView::scheduleRefresh);
    connect(&model, &AppModel::selectedBotIdChanged, this, &MainView::scheduleRefresh);
    // Whenever the sheet goes (closed by the user or by code), the chat on screen is chosen
    // again: the sheet may have deleted the contact that was open.
    connect(&model, &AppModel::sheetChanged, this, [this] {
        if (!m_model.sheet())
            m_model.focusMostRelevantChat();
        scheduleRefresh();
    });
    connect(&model, &AppModel::noticeChanged, this, &MainView::refreshNotice);
    // Choosing the chat that is open already puts the keyboard where opening it would: a chat
    // that opens takes the focus itself once it shows.
    connect(m_list, &ChatList::chatChosen, this, [this](const QString &botId) {
        if (m_conversation && m_detailKey && m_detailKey->first == botId && !m_model.sheet())
            focusConversation();
    });

    refreshDetail();
    // The sheet opens once the view is inside its window.
    scheduleRefresh();
    // The screens before this one show no notice: changes that cannot be saved are told now.
    m_model.remindOfSaveProblem();
    if (m_model.notice() && !m_noticeShown)
        refreshNotice();
}

MainView::~MainView()
{
    // The sheet is a window of its own: it goes with the view.
    if (m_sheet) {
        m_sheet->disconnect(this);
        m_sheet->hide();
        m_sheet->deleteLater();
        handBackKeyboard();
    }
}

void MainView::scheduleRefresh()
{
    m_refresher.request();
}

void MainView::refreshNow()
{
    m_refresher.cancel();
    refreshDetail();
    syncSheet();
}

void MainView::refreshDetail()
{
    const std::optional<QString> &selected = m_model.selectedBotId();
    const bool exists = selected && m_repository.state().bot(*selected).has_value();
    const std::pair<std::optional<QString>, bool> key{exists ? selected : std::nullopt, exists};
    if (m_detailKey && *m_detailKey == key)
        return;
    m_detailKey = key;
    if (m_conversation) {
        m_detail->removeWidget(m_conversation);
        m_conversation->hide();
        m_conversation->deleteLater();
        m_conversation = nullptr;
    }
    if (exists) {
        m_conversation = m_factories.conversation(*selected);
        m_detail->addWidget(m_conversation);
        m_detail->setCurrentWidget(m_conversation);
    } else {
        m_detail->setCurrentWidget(m_placeholder);
    }
    m_notice->raise();
}

QWidget *MainView::arrivalFocus() const
{
    if (m_conversation) {
        if (auto *composer = m_conversation->findChild<ComposerTextView *>())
            return composer;
    }
    if (m_repository.state().bots.isEmpty())
        return m_list->addContactButton();
    return m_list->searchField();
}

void MainView::focusConversation()
{
    if (!m_conversation)
        return;
    auto *composer = m_conversation->findChild<ComposerTextView *>();
    if (composer && composer->isVisibleTo(m_conversation)) {
        composer->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (auto *bar = m_conversation->findChild<ListeningBar *>(); bar && bar->isVisibleTo(m_conversation))
        bar->setFocus(Qt::OtherFocusReason);
}

void MainView::syncSheet()
{
    const std::optional<AppModel::Sheet> &wanted = m_model.sheet();
    if (wanted == m_shownSheet)
        return;
    if (m_sheet) {
        closeSheet();
        // Replaced by another sheet: the closed one may have deleted the open contact too.
        if (wanted)
            m_model.focusMostRelevantChat();
    }
    m_shownSheet = wanted;
    if (!wanted)
        return;
    QDialog *dialog = wanted->kind == AppModel::Sheet::Kind::settings ? m_factories.settings()
                                                                      : m_factories.contactEditor(wanted->botId);
    if (!dialog) {
        m_shownSheet.reset();
        m_model.setSheet(std::nullopt);
        return;
    }
    dialog->setParent(window(), dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, [this, dialog] { sheetFinished(dialog); });
    m_sheet = dialog;
    dialog->open();
}

void MainView::closeSheet()
{
    // Closed by code (none, or another sheet in its place).
    QDialog *dialog = m_sheet;
    m_sheet = nullptr;
    m_shownSheet.reset();
    dialog->disconnect(this);
    dialog->hide();
    dialog->deleteLater();
    handBackKeyboard();
}

void MainView::handBackKeyboard()
{
    QPointer<QWidget> main = window();
    QTimer::singleShot(150ms, main, [main] { askForKeyboard(main, 4); });
}

void MainView::sheetFinished(QDialog *dialog)
{
    // Closed by the user (Escape, a button of the sheet, the window's close button), or by the
    // sheet itself because the model asks for another one already (the settings' contact rows).
    if (dialog != m_sheet)
        return;
    const bool replaced = m_model.sheet() != m_shownSheet;
    m_sheet = nullptr;
    m_shownSheet.reset();
    dialog->disconnect(this);
    dialog->deleteLater();
    // The keyboard goes back to the window unless another sheet opens in this one's place.
    if (!replaced || !m_model.sheet())
        handBackKeyboard();
    if (!replaced) {
        m_model.setSheet(std::nullopt);
        return;
    }
    // The sheet the model asks for opens in this one's place; the closed one may have deleted
    // the open contact.
    if (m_model.sheet())
        m_model.focusMostRelevantChat();
    scheduleRefresh();
}

QPoint MainView::noticeRest() const
{
    const int width = std::min(m_notice->sizeHint().width(), std::max(0, this->width() - 40));
    const int height = m_notice->heightForWidth(width);
    return {(this->width() - width) / 2, this->height() - 92 - height};
}

void MainView::placeNotice()
{
    const int width = std::min(m_notice->sizeHint().width(), std::max(0, this->width() - 40));
    m_notice->resize(width, m_notice->heightForWidth(width));
}

void MainView::refreshNotice()
{
    if (m_noticeAnimation)
        m_noticeAnimation->stop();
    const std::optional<QString> &text = m_model.notice();
    if (text) {
        const bool entering = !m_noticeShown;
        // A screen reader speaks a notification when it becomes showing, not when it is renamed:
        // a new sentence hides the notice first, so that it shows anew (also when it was still
        // on its way out).
        if (m_notice->isVisible() && (entering || m_notice->text() != *text))
            m_notice->hide();
        m_notice->setText(*text);
        placeNotice();
        m_notice->raise();
        m_notice->show();
        m_noticeShown = true;
        if (entering) {
            m_noticeAnimation = NoticeView::transition(m_notice, true, noticeRest(), 200ms);
            m_noticeAnimation->start(QAbstractAnimation::DeleteWhenStopped);
        } else {
            m_notice->setOpacity(1);
            m_notice->move(noticeRest());
        }
    } else if (m_noticeShown) {
        m_noticeShown = false;
        m_noticeAnimation = NoticeView::transition(m_notice, false, noticeRest(), 200ms);
        connect(m_noticeAnimation, &QAbstractAnimation::finished, m_notice, [this] {
            if (!m_noticeShown)
                m_notice->hide();
        });
        m_noticeAnimation->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

void MainView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_noticeShown) {
        placeNotice();
        m_notice->move(noticeRest());
    }
}
