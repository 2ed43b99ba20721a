// A conversation screen on a repository wired to the local fake service and web translator,
// with a dictation driven by a fake recognizer and a fake microphone.
#pragma once

#include "Conversation/ConversationView.h"
#include "Conversation/MessageListView.h"
#include "Dictation/Dictation.h"
#include "FakeSpeech.h"
#include "RepositoryHarness.h"
#include "UiState/AppModel.h"

#include <QTest>
#include <memory>

inline SpeechModel speechModel(const QString &language, const QString &region) {
    const QString id = language + u'-' + region.toLower();
    return {SpeechLocale{language, region}, u"/models/"_qs + id, u"/models/"_qs + id + u".lm.bin"_qs,
            u"/models/"_qs + id + u".dict"_qs};
}

// The index-th message of a conversation as its list shows it: in English, without readings,
// spaced from the one before it (the first from the top).
inline MessageListView::Item listItem(const ChatMessage &message, int index) {
    MessageListView::Item item;
    item.id = message.id;
    item.message = message;
    item.language = u"English"_qs;
    item.showsReadings = false;
    item.gap = index == 0 ? 3 : 12;
    return item;
}

struct ConversationRig {
    RepositoryHarness harness;
    AppModel model;
    std::shared_ptr<AudioState> microphone = std::make_shared<AudioState>();
    std::shared_ptr<RecognizerState> recognizerState = std::make_shared<RecognizerState>();
    QPointer<FakeRecognizer> recognizer;
    QPointer<FakeAudioSource> audio;
    std::unique_ptr<ConversationView> view;

    // models: the recognizers installed (English only by default).
    ConversationRig(const StoredState &state, const QString &botId,
                    QList<SpeechModel> models = {speechModel(u"en"_qs, u"US"_qs)}, bool hasDevice = true)
        : harness(state), model(*harness.repository, harness.timings) {
        microphone->hasDevice = hasDevice;
        view = std::make_unique<ConversationView>(harness.repository.get(), &model, botId, nullptr,
                                                  speech(models), harness.timings);
    }

    ConversationView::Speech speech(const QList<SpeechModel> &models) {
        ConversationView::Speech speech;
        speech.environment.systemLocale = SpeechLocale{u"en"_qs, u"US"_qs};
        speech.environment.models = models;
        speech.make = [this, environment = speech.environment] {
            auto fakeRecognizer = std::make_unique<FakeRecognizer>(recognizerState);
            auto fakeAudio = std::make_unique<FakeAudioSource>(microphone);
            recognizer = fakeRecognizer.get();
            audio = fakeAudio.get();
            Timings timings;
            timings.dictationFinishDeadline = std::chrono::milliseconds(60);
            return std::make_unique<Dictation>(std::move(fakeRecognizer), std::move(fakeAudio), environment,
                                               timings);
        };
        return speech;
    }

    ChatRepository &repository() { return *harness.repository; }
    // Shows the screen at a size and waits for its first refresh and scroll.
    void show(QSize size = {700, 600}) {
        view->resize(size);
        view->show();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};
