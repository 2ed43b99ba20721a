/*
 * Builds one contact's chat screen and keeps it in step with the repository. Each change of state,
 * typing or dictation only marks the screen dirty, and the single refresh that follows rebuilds
 * the header, the message items, the scroll position and the composer's dictation choices from the
 * stored state. Sending, dictation and text settings hand their results back to the repository.
 * The screen opens the conversation on its first show and whenever the app becomes active, and
 * closes it when the app goes inactive, when the contact is removed, or when the screen is
 * destroyed.
 */
#include "Conversation/ConversationView.h"

#include "ChatRepository.h"
#include "Conversation/ComposerTextView.h"
#include "Conversation/ConversationHeader.h"
#include "Conversation/ListeningBar.h"
#include "Conversation/MessageListView.h"
#include "Conversation/MessageTextContent.h"
#include "Conversation/TextSettingsPanel.h"
#include "Dictation/DictationModule.h"
#include "UiState/AppModel.h"
#include "StarterBots.h"
#include "Theme/Announcer.h"
#include "Theme/Fonts.h"
#include "Theme/IconButton.h"
#include "Theme/Theme.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>

namespace {

// The rounded field behind the composer's text.
class FieldFrame : public QWidget {
public:
    explicit FieldFrame(QWidget *parent) : QWidget(parent) { repaintOnThemeChange(this); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::instance()->palette().fill);
        // The radius is capped at half the height, so the field reads as a pill when it is short.
        // For example, a 38 px field gets radius 19, and any field 40 px or taller keeps radius
        // 20.
        const qreal radius = std::min<qreal>(20, height() / 2.0);
        painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
};

// The composer's strip: the card colour with a hairline along its top.
class ComposerStrip : public QWidget {
public:
    explicit ComposerStrip(QWidget *parent) : QWidget(parent) { repaintOnThemeChange(this); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppColors &colors = Theme::instance()->palette();
        QPainter painter(this);
        painter.fillRect(rect(), colors.card);
        // The top one-pixel row is painted after the card fill, so the hairline lies over it.
        painter.fillRect(QRect(0, 0, width(), 1), colors.stroke);
    }
};

// A one-pixel rule in the stroke colour, set between the header and the body.
class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        setFixedHeight(1);
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Theme::instance()->palette().stroke);
    }
};

} // namespace

// The factory captures the environment by value when system() runs, so every dictation it makes
// sees the same environment that the returned Speech carries. The module is only looked up when
// make or prepare actually runs.
ConversationView::Speech ConversationView::Speech::system()
{
    Speech speech;
    speech.environment = Dictation::Environment::current();
    speech.make = [environment = speech.environment] {
        DictationModule *module = DictationModule::instance();
        return std::make_unique<Dictation>(module->createRecognizer(), module->createAudioSource(), environment);
    };
    speech.prepare = [] { DictationModule::instance()->load(); };
    return speech;
}

// The result is what refresh stores as m_chatLanguage, and every language comparison on this
// screen is made against it.
QString ConversationView::chatLanguage(const BotProfile &bot, const StoredState &state)
{
    const QString current = bot.currentLanguage();
    return isBlank(current) ? state.profile.glossLanguage() : current;
}

// A name that is empty after trimming gives the plain placeholder, with no dangling "to ". Any
// other name is appended untrimmed.
QString ConversationView::composerName(const BotProfile &bot)
{
    if (bot.displayName.trimmed().isEmpty())
        return QStringLiteral("Type a message");
    return QStringLiteral("Type a message to ") + bot.displayName;
}

// An any-language contact asks the user to pick a language. Any other contact names its target
// language. The newline is kept by the hint label's word wrap.
QString ConversationView::emptyHint(const BotProfile &bot)
{
    if (bot.isAnyLanguage())
        return QStringLiteral("Tell ") + bot.displayName +
               QStringLiteral(" which language and level you'd like.\nIt keeps them until you ask for others.");
    return QStringLiteral("Say something in ") + bot.targetLanguage +
           QStringLiteral(" to start.\nPoint at any word later to see what it means.");
}

ConversationView::ConversationView(ChatRepository *repository, AppModel *model, QString botId, QWidget *parent,
                                   Speech speech, Timings timings)
    : QWidget(parent), m_repository(repository), m_model(model), m_botId(std::move(botId)),
      m_speech(std::move(speech)), m_timings(std::move(timings))
{
    // The dictation comes from the Speech factory when there is one, else it is a default-built
    // one. Ownership passes from the unique_ptr to the Qt parent, which deletes it together with
    // the screen.
    std::unique_ptr<Dictation> dictation = m_speech.make ? m_speech.make() : std::make_unique<Dictation>();
    m_dictation = dictation.release();
    m_dictation->setParent(this);
    // The problem callback holds the model through a QPointer, so it does nothing once the model
    // is gone.
    m_dictation->setOnProblem([model = QPointer<AppModel>(model)](const QString &sentence) {
        if (model)
            model->show(sentence);
    });

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // Everything lives inside m_content, so refresh can hide it as one piece when the contact
    // disappears.
    m_content = new QWidget(this);
    outer->addWidget(m_content);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new ConversationHeader(m_content);
    column->addWidget(m_header);
    column->addWidget(new Divider(m_content));

    // The body stacks the hint and the list; refresh picks which one is current.
    m_body = new QStackedWidget(m_content);
    m_hint = new QLabel(m_body);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setWordWrap(true);
    m_hint->setFont(uiFont(14));
    m_hint->setContentsMargins(20, 0, 20, 0);
    m_list = new MessageListView(m_timings, m_body);
    m_body->addWidget(m_hint);
    m_body->addWidget(m_list);
    column->addWidget(m_body, 1);

    m_composerArea = new ComposerStrip(m_content);
    auto *strip = new QVBoxLayout(m_composerArea);
    strip->setContentsMargins(16, 12, 16, 12);
    strip->setSpacing(0);
    m_composerRow = new QWidget(m_composerArea);
    auto *row = new QHBoxLayout(m_composerRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto *frame = new FieldFrame(m_composerRow);
    auto *frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(14, 9, 14, 9);
    m_field = new ComposerTextView(frame);
    m_field->setPlaceholderText(QStringLiteral("Type a message"));
    frameLayout->addWidget(m_field);
    m_microphone = new IconButton(42, false, m_composerRow);
    m_microphone->setSymbol(Symbol::micFill);
    m_send = new IconButton(42, true, m_composerRow);
    m_send->setSymbol(Symbol::arrowUp);
    m_send->setToolTip(QStringLiteral("Send (Return)"));
    // The send button starts disabled and is enabled only while the field holds non-blank text.
    m_send->setEnabled(false);
    // All three are aligned to the bottom, so a field that grows over several lines keeps the
    // buttons level with its last line.
    row->addWidget(frame, 1, Qt::AlignBottom);
    row->addWidget(m_microphone, 0, Qt::AlignBottom);
    row->addWidget(m_send, 0, Qt::AlignBottom);
    strip->addWidget(m_composerRow);
    column->addWidget(m_composerArea);
    m_announcer = new Announcer(this);

    // The hint text takes the theme's secondary colour now and again on every palette change.
    // update() also repaints the canvas fill.
    auto applyPalette = [this] {
        QPalette p = m_hint->palette();
        p.setColor(QPalette::WindowText, Theme::instance()->palette().secondary);
        m_hint->setPalette(p);
        update();
    };
    applyPalette();
    connect(Theme::instance(), &Theme::paletteChanged, this, applyPalette);

    // Every row the list reports as shown is appended to m_prefetched in order, and its words are
    // prefetched. A row reported twice is recorded twice, since nothing here filters repeats.
    m_list->setOnRowShown([this](const QString &id) {
        m_prefetched.append(id);
        if (m_repository)
            m_repository->prefetchWords(id);
    });
    connect(m_field, &ComposerTextView::submitted, this, &ConversationView::send);
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] { m_send->setEnabled(!isBlank(m_field->text())); });
    connect(m_send, &QAbstractButton::clicked, this, &ConversationView::send);
    connect(m_microphone, &QAbstractButton::clicked, this, &ConversationView::startDictation);
    connect(m_header, &ConversationHeader::contactSettingsRequested, this, [this] {
        if (m_model)
            m_model->setSheet(AppModel::Sheet::contact(m_botId));
    });
    connect(m_header, &ConversationHeader::readingsToggled, this, [this](const LanguageSettings &settings) {
        if (m_repository)
            m_repository->saveLanguage(settings);
    });
    connect(m_header, &ConversationHeader::textSettingsRequested, this, &ConversationView::openTextSettings);

    // Both repository signals only mark the screen dirty, so a burst of state and typing changes
    // ends up as one refresh.
    if (m_repository) {
        connect(m_repository, &ChatRepository::stateChanged, this, &ConversationView::markDirty);
        connect(m_repository, &ChatRepository::typingChanged, this, &ConversationView::markDirty);
    }
    connect(m_dictation, &Dictation::activeChanged, this, &ConversationView::markDirty);
    connect(m_dictation, &Dictation::availableChanged, this, &ConversationView::markDirty);
    // Only a shown screen that is still live follows the app's activation. Before the first show,
    // showEvent is what opens the conversation.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (!m_shown || m_removed || !m_repository)
            return;
        if (state == Qt::ApplicationActive)
            m_repository->openConversation(m_botId);
        else
            m_repository->closeConversation(m_botId);
    });
    // The first refresh runs at once, so the screen is filled before it is shown. Because
    // m_lastCount is still -1 at that point, this refresh does not scroll.
    refresh();
}

ConversationView::~ConversationView()
{
    // The panel is disconnected before it is hidden, so nothing it emits now can reach a screen
    // that is being destroyed. A draft that is still open is saved directly.
    if (m_panel) {
        disconnect(m_panel, nullptr, this, nullptr);
        m_panel->hide();
    }
    if (m_textDraft && m_repository)
        m_repository->setTextSettings(*m_textDraft);
    // A removed screen has already closed the conversation and stopped dictation in runRemoval, so
    // that work is not repeated here.
    if (!m_removed) {
        if (m_repository)
            m_repository->closeConversation(m_botId);
        m_dictation->setFinishing({});
        m_dictation->stop();
    }
}

void ConversationView::markDirty()
{
    m_refresher.request();
}

void ConversationView::refreshNow()
{
    refresh();
}

void ConversationView::runRemoval()
{
    // m_removed is set first, so a refresh or a dictation callback that runs during the calls
    // below returns early.
    m_removed = true;
    if (m_panel)
        m_panel->close();
    if (m_repository)
        m_repository->closeConversation(m_botId);
    // The finishing callback is set empty before stop, in the same order used by discardDictation
    // and the destructor.
    m_dictation->setFinishing({});
    m_dictation->stop();
}

void ConversationView::refresh()
{
    // A refresh that runs directly takes the place of any requested refresh that is still pending.
    m_refresher.cancel();
    ++m_refreshCount;
    if (m_removed || !m_repository)
        return;
    const StoredState &state = m_repository->state();
    const std::optional<BotProfile> found = state.bot(m_botId);
    if (!found) {
        // The contact was deleted while shown: nothing is left to show.
        m_content->hide();
        runRemoval();
        return;
    }
    const BotProfile &bot = *found;
    m_chatLanguage = chatLanguage(bot, state);
    const LanguageSettings settings = state.profile.settings(m_chatLanguage);
    // The look is the open panel's draft when there is one, else the stored settings. This lets
    // edits show live before they are saved.
    m_look = m_textDraft.value_or(state.textSettings);
    const bool isTyping = m_repository->typing().contains(m_botId);

    m_header->apply(bot, state, m_chatLanguage, settings, isTyping);
    announceArrivals(bot, state);

    // The contact's messages in stored order, made into the list's items in one pass over the
    // history (a long one is not copied first).
    QList<MessageListView::Item> items;
    // Caches showsRomanization per language key for this one pass, so settings are looked up once
    // per distinct language rather than once per message. For example, 200 messages in two
    // languages make two lookups.
    QHash<QString, bool> readings;
    const ChatMessage *previous = nullptr;
    for (const ChatMessage &message : state.messages) {
        if (message.botId != m_botId)
            continue;
        MessageListView::Item item;
        item.id = message.id;
        item.message = message;
        item.language = bot.language(message);
        const QString key = languageKey(item.language);
        auto known = readings.constFind(key);
        if (known == readings.constEnd())
            known = readings.insert(key, state.profile.settings(item.language).showsRomanization);
        item.showsReadings = *known;
        // The gap is 3 between consecutive messages of the same role and 12 where the role
        // changes; the first message gets 3. For example, user, user, assistant gives 3, 3, 12.
        item.gap = (!previous || previous->role == message.role) ? 3 : 12;
        items.append(item);
        previous = &message;
    }
    // count is taken before the typing row is added, so the typing row never counts as a new
    // message when choosing how to scroll.
    const int count = int(items.size());
    m_list->setContactName(bot.displayName);
    Accessibility::setName(m_field, composerName(bot));

    if (items.isEmpty()) {
        const QString hint = emptyHint(bot);
        // An unchanged hint is not set again on every refresh.
        if (m_hint->text() != hint)
            m_hint->setText(hint);
        m_body->setCurrentWidget(m_hint);
        // The list is emptied as well, so it keeps no stale rows while it sits hidden behind the
        // hint.
        m_list->setItems({}, m_look, state.wordTranslations);
    } else {
        // The typing row is added only when there are messages. An empty conversation shows the
        // hint even while the contact is typing.
        if (isTyping) {
            MessageListView::Item typing;
            typing.id = MessageListView::typingId;
            typing.gap = 12;
            items.append(typing);
        }
        m_body->setCurrentWidget(m_list);
        m_list->setItems(items, m_look, state.wordTranslations);
    }

    // Scrolls to the end: eased for a new message or a change of typing, at once for a look.
    if (m_lastCount >= 0 && count > 0) {
        // Suppose the last refresh showed 5 messages with no typing. A sixth message, or typing
        // starting, scrolls eased. The same 5 messages with a new text size scroll at once. With
        // no change, there is no scroll.
        if (count != m_lastCount || isTyping != m_lastTyping)
            m_list->scrollToEnd(true);
        else if (m_lastLook && *m_lastLook != m_look)
            m_list->scrollToEnd(false);
    }
    m_lastCount = count;
    m_lastTyping = isTyping;
    m_lastLook = m_look;

    // The composer.
    m_field->setFontSize(drawableLook(m_look).textSize);
    // Dictation options come from the locales of the installed recognizer models, the chat and
    // gloss languages, the stored speech language and the system locale.
    const QList<SpeechLocale> locales = SpeechLocales::localesOf(m_speech.environment.models);
    m_options = SpeechLocales::languageOptions(m_chatLanguage, state.profile.glossLanguage(), state.speechLanguage,
                                               m_speech.environment.systemLocale, locales);
    const QString storedKey = languageKey(state.speechLanguage);
    // The choice defaults to the first option, which is empty when there are none. It becomes the
    // stored speech language whenever an option has the same language key.
    m_chosen = m_options.value(0);
    for (const QString &option : std::as_const(m_options)) {
        if (languageKey(option) == storedKey) {
            m_chosen = option;
            break;
        }
    }
    // The "another language" menu lists only translation languages that have a speech locale here.
    m_menuLanguages.clear();
    for (const QString &language : StarterBots::translationLanguages())
        if (SpeechLocales::speechLocale(language, m_speech.environment.systemLocale, locales))
            m_menuLanguages.append(language);
    // The microphone is hidden until dictation reports itself available, and while there are no
    // options.
    m_microphone->setVisible(m_dictation->isAvailable() && !m_options.isEmpty());
    // The language is HTML-escaped because a tooltip's text can be taken as rich text.
    m_microphone->setToolTip(QStringLiteral("Speak instead of typing, in ") + m_chosen.toHtmlEscaped());
    m_send->setEnabled(!isBlank(m_field->text()));
    // This runs on every refresh, so the bar appears and goes with the dictation's active state
    // and always holds the latest options.
    showListening(m_dictation->isActive());
}

void ConversationView::announceArrivals(const BotProfile &bot, const StoredState &state)
{
    // The contact's messages after the newest one seen at the last refresh, found from the end
    // (new ones are appended). Told are those that arrived while the conversation was open,
    // which are the ones marked read as they came; the others (arriving while the window was in
    // the background) raised a notification card, which a screen reader speaks already. The
    // history that was there when the screen was made is not told, nor are the user's own
    // messages, nor anything when the newest message seen is gone (the history was replaced).
    const MessageList &messages = state.messages;
    // With no read mark for this contact, readUpTo is the lowest qint64, so in practice no message
    // passes the createdAt test and nothing is told.
    const qint64 readUpTo = state.lastReadAt.value(m_botId, std::numeric_limits<qint64>::min());
    QString newest;
    bool reachedSeen = false;
    QStringList arrived;
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &message = messages.at(i);
        if (message.botId != m_botId)
            continue;
        if (newest.isEmpty())
            newest = message.id;
        // On the first refresh m_newestSeen has no value, so the loop stops at the newest message.
        // It records that message without telling anything.
        if (!m_newestSeen || message.id == *m_newestSeen) {
            reachedSeen = true;
            break;
        }
        if (message.role == MessageRole::assistant && message.createdAt <= readUpTo)
            arrived.prepend(bot.displayName + QStringLiteral(": ") + message.text);
    }
    // (An empty id: the conversation had no messages, so every one is new.)
    const bool tell = m_newestSeen && (reachedSeen || m_newestSeen->isEmpty());
    m_newestSeen = newest;
    // Several at once are one announcement: a reader speaks only the newest showing.
    if (tell && !arrived.isEmpty())
        m_announcer->announce(arrived.join(QLatin1Char('\n')));
}

void ConversationView::showListening(bool active)
{
    // The bar is built once, when dictation turns active. It replaces the composer row inside the
    // strip and takes the focus. Later active refreshes only pass it new languages.
    if (active && !m_bar) {
        m_bar = new ListeningBar(
            m_dictation, m_options, m_menuLanguages, [this](const QString &language) { chooseLanguage(language); },
            [this] { discardDictation(); }, [this] { sendDictation(); }, m_timings, m_composerArea);
        m_composerArea->layout()->addWidget(m_bar);
        m_composerRow->hide();
        m_bar->show();
        m_bar->setFocus(Qt::OtherFocusReason);
    } else if (active && m_bar) {
        m_bar->setLanguages(m_options);
    } else if (!active && m_bar) {
        // m_bar is cleared before the bar is hidden and then deleted on the event loop, so
        // anything that runs meanwhile sees no bar.
        ListeningBar *bar = m_bar;
        m_bar = nullptr;
        bar->hide();
        bar->deleteLater();
        m_composerRow->show();
        // The field is back: it takes the focus again.
        QTimer::singleShot(0, m_field, [field = QPointer<ComposerTextView>(m_field)] {
            if (field && field->isVisible())
                field->setFocus(Qt::OtherFocusReason);
        });
    }
}

void ConversationView::send()
{
    const QString draft = m_field->text();
    if (isBlank(draft) || !m_repository)
        return;
    m_repository->send(m_botId, draft);
    m_field->setText(QString());
    m_send->setEnabled(false);
}

void ConversationView::startDictation()
{
    // Nothing starts when no language was chosen, which happens when there were no options.
    if (m_chosen.isEmpty())
        return;
    m_dictation->start(m_chosen);
}

void ConversationView::chooseLanguage(const QString &language)
{
    if (m_repository)
        m_repository->setSpeechLanguage(languageKey(language) == languageKey(m_chatLanguage) ? QString() : language);
    m_dictation->switchTo(language);
}

void ConversationView::discardDictation()
{
    m_dictation->setFinishing({});
    m_dictation->stop();
}

void ConversationView::sendDictation()
{
    // A second press while the first waits for the last words sends nothing more.
    if (m_dictation->finishing())
        return;
    // The callback runs when dictation finishes, which may be after the screen is gone or removed,
    // so it holds the screen through a QPointer and checks again.
    m_dictation->finish([self = QPointer<ConversationView>(this)](const QString &dictated) {
        if (!self || self->m_removed || !self->m_repository)
            return;
        QStringList parts;
        const QString typed = self->m_field->text().trimmed();
        if (!typed.isEmpty())
            parts.append(typed);
        if (!dictated.isEmpty())
            parts.append(dictated);
        // Typed and dictated text are joined by one space. For example, typed "Hi" and dictated
        // "how are you" send "Hi how are you". When both are empty, nothing is sent and the field
        // is left as it is.
        const QString text = parts.join(QLatin1Char(' '));
        if (text.isEmpty())
            return;
        self->m_repository->send(self->m_botId, text);
        self->m_field->setText(QString());
        self->m_send->setEnabled(false);
    });
}

void ConversationView::openTextSettings()
{
    // Only one panel is open at a time, and none opens on a removed screen.
    if (m_panel || m_removed || !m_repository)
        return;
    // Pronunciation options are offered only when the chat language supports romanization.
    const bool pronunciation = supportsRomanization(m_chatLanguage);
    auto *panel = new TextSettingsPanel(m_textDraft.value_or(m_repository->state().textSettings), pronunciation, this);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    m_panel = panel;
    // Each edit becomes the draft and triggers a refresh that shows it through m_look. Nothing is
    // saved to the repository until the panel closes.
    connect(panel, &TextSettingsPanel::settingsEdited, this, [this](const TextSettings &settings) {
        m_textDraft = settings;
        markDirty();
    });
    connect(panel, &TextSettingsPanel::closed, this, &ConversationView::textSettingsClosed);
    panel->popUpBelow(m_header->textSettingsButton());
}

void ConversationView::textSettingsClosed()
{
    if (m_panel) {
        // Disconnecting first keeps any later signals from the closing panel away from this
        // screen.
        disconnect(m_panel, nullptr, this, nullptr);
        m_panel->deleteLater();
        m_panel = nullptr;
    }
    if (m_textDraft) {
        const TextSettings draft = *m_textDraft;
        // The draft is cleared before it is saved, so the next refresh reads the stored settings
        // and not a stale draft.
        m_textDraft.reset();
        if (m_repository)
            m_repository->setTextSettings(draft);
    }
    markDirty();
}

void ConversationView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The work below is done only on the first show. It opens the conversation, bumps the focus
    // token handed to the field, and jumps to the end without easing.
    if (m_shown)
        return;
    m_shown = true;
    if (m_removed || !m_repository)
        return;
    m_repository->openConversation(m_botId);
    ++m_focusRequest;
    m_field->setFocusToken(m_focusRequest);
    m_list->scrollToEnd(false);
}

void ConversationView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Theme::instance()->palette().canvas);
    if (!m_speechPrepared) {
        // The microphone and the recognizer come after the window is on the screen; the
        // microphone button shows once they have arrived.
        m_speechPrepared = true;
        // Posted for the next event-loop turn, so it runs after this first paint instead of within
        // it.
        if (m_speech.prepare)
            QTimer::singleShot(0, this, m_speech.prepare);
    }
}
