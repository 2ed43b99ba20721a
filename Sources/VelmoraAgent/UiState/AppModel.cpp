/*
 * Holds the shared UI state and emits a signal for each change. show sets the notice and restarts
 * one single-shot timer. When the timer fires, the notice is cleared, or a pending save-problem
 * sentence is shown again. Sentences raised by the repository also go through show.
 */
#include "UiState/AppModel.h"

#include "ChatRepository.h"

QString AppModel::Sheet::id() const
{
    if (kind == Kind::settings)
        return QStringLiteral("settings");
    // A contact sheet with no id gives "contact-new".
    return QStringLiteral("contact-") + botId.value_or(QStringLiteral("new"));
}

AppModel::AppModel(ChatRepository &repository, Timings timings, QObject *parent)
    : QObject(parent), m_repository(repository)
{
    m_noticeTimer.setSingleShot(true);
    m_noticeTimer.setTimerType(Qt::PreciseTimer);
    m_noticeTimer.setInterval(timings.noticeDuration);
    // Trace: the save sentence shows, a different notice replaces it, and its time ends. The owed
    // flag is still set, so the save sentence returns with a full duration. When that sentence's
    // own time ends, the flag drops and the notice clears.
    connect(&m_noticeTimer, &QTimer::timeout, this, [this] {
        const std::optional<ChatRepository::SaveProblem> problem = m_repository.saveProblem();
        // Either the save sentence itself had its full time, or saving recovered.
        if (m_noticeIsSaveProblem || !problem)
            m_saveNoticeOwed = false; // it has had its time, or saving works again
        if (m_saveNoticeOwed) {
            show(ChatRepository::saveProblemSentence(*problem));
            return;
        }
        m_notice.reset();
        emit noticeChanged();
    });
    connect(&repository, &ChatRepository::errorRaised, this, &AppModel::show);
}

void AppModel::remindOfSaveProblem()
{
    if (const std::optional<ChatRepository::SaveProblem> problem = m_repository.saveProblem())
        show(ChatRepository::saveProblemSentence(*problem));
}

void AppModel::setSelectedBotId(std::optional<QString> botId)
{
    m_selectedBotId = std::move(botId);
    emit selectedBotIdChanged();
}

void AppModel::setSheet(std::optional<Sheet> sheet)
{
    // Equal sheets emit nothing. setSelectedBotId, by contrast, emits on every call.
    if (m_sheet == sheet)
        return;
    m_sheet = std::move(sheet);
    emit sheetChanged();
}

void AppModel::show(const QString &text)
{
    const std::optional<ChatRepository::SaveProblem> problem = m_repository.saveProblem();
    // The notice counts as the save problem only by matching its sentence text exactly.
    m_noticeIsSaveProblem = problem && text == ChatRepository::saveProblemSentence(*problem);
    if (m_noticeIsSaveProblem)
        m_saveNoticeOwed = true; // until its time is up
    m_notice = text;
    // Restarting the timer drops the earlier notice's clearing: only the newest one counts.
    m_noticeTimer.start();
    emit noticeChanged();
}

void AppModel::setUpdate(std::optional<MacUpdate> update)
{
    if (m_update == update)
        return;
    m_update = std::move(update);
    emit updateChanged();
}

void AppModel::requestSearchFocus()
{
    ++m_searchFocusRequest;
    emit searchFocusRequested();
}

void AppModel::focusMostRelevantChat()
{
    const StoredState &state = m_repository.state();
    // A selection that names a deleted contact falls through to the choices below.
    if (m_selectedBotId && state.bot(*m_selectedBotId))
        return;
    if (!state.messages.isEmpty()) {
        // The last message in the stored list is taken as the newest; it counts only if its
        // contact still exists.
        const QString &newest = state.messages.constLast().botId;
        if (state.bot(newest)) {
            setSelectedBotId(newest);
            return;
        }
    }
    for (const BotProfile &bot : state.bots) {
        if (bot.isEnabled) {
            setSelectedBotId(bot.id);
            return;
        }
    }
    if (!state.bots.isEmpty()) {
        setSelectedBotId(state.bots.constFirst().id);
        return;
    }
    setSelectedBotId(std::nullopt);
}
