/*
 * Runs pocketsphinx on a worker thread fed by one locked queue that carries both microphone
 * samples and round commands, so the decoder sees them in the order they were given. The
 * recognizer's methods push commands, the queue itself is the audio consumer, and the worker takes
 * items one by one. For each round the worker loads the model (reusing the loaded one when the
 * paths match), starts an utterance and ends it when speech turns into silence, posting partial
 * and final results to the recognizer's thread. Samples that arrive between rounds are held for
 * the next round. The destructor drops what is queued, sends quit and joins the worker.
 */
#include "Dictation/Module/PocketSphinxRecognizer.h"

#include "Dictation/Module/ModuleLogging.h"

#include <QMetaObject>
#include <QSet>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace {

enum class Command { audio, startRound, endAudio, cancel, quit };

// One queue entry: samples are used only by audio items; round, model and partialInterval only by
// startRound items.
struct Item {
    Command command = Command::audio;
    std::vector<qint16> samples;
    qint64 round = 0;
    SpeechModel model;
    std::chrono::nanoseconds partialInterval{0};
};

// Samples the decoder has not yet heard, at most this many (a minute of audio); older ones go.
constexpr std::size_t maxPendingSamples = 16000 * 60;
// pocketsphinx is fed in pieces of this many samples.
constexpr qsizetype chunkSamples = 2048;

} // namespace

// Held by shared_ptr by the recognizer, its worker and whoever took audioConsumer(), so the queue
// stays allocated for as long as any of them holds it.
struct PocketSphinxRecognizer::Queue final : AudioConsumer {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;

    void push(Item item) {
        {
            const std::lock_guard lock(mutex);
            items.push_back(std::move(item));
        }
        wake.notify_one();
    }

    // Consecutive buffers merge into the last audio item; a command in between starts a new one.
    // For example, 480 samples, 480 samples, startRound, 480 samples queue as audio(960),
    // startRound, audio(480).
    void consume(const qint16 *samples, qsizetype count) override {
        if (count <= 0)
            return;
        {
            const std::lock_guard lock(mutex);
            if (!items.empty() && items.back().command == Command::audio) {
                items.back().samples.insert(items.back().samples.end(), samples, samples + count);
            } else {
                Item item;
                item.samples.assign(samples, samples + count);
                items.push_back(std::move(item));
            }
        }
        wake.notify_one();
    }

    // Blocks until an item is queued and returns the oldest one.
    Item take() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return !items.empty(); });
        Item item = std::move(items.front());
        items.pop_front();
        return item;
    }
};

namespace {

// Everything the worker thread owns.
class Decoder {
public:
    // Built on the worker thread's stack; m_owner is used only as the target of posted results.
    Decoder(PocketSphinxRecognizer::Queue &queue, PocketSphinxRecognizer *owner) : m_queue(queue), m_owner(owner) {}
    ~Decoder() { unload(); }

    // Each item is handled fully before the next is taken; only quit leaves the loop.
    void run() {
        for (;;) {
            Item item = m_queue.take();
            switch (item.command) {
            case Command::audio:
                hear(std::move(item.samples));
                break;
            case Command::startRound:
                m_partialInterval = item.partialInterval;
                begin(item.round, item.model);
                break;
            case Command::endAudio:
                endOfAudio();
                break;
            case Command::cancel:
                abandon();
                break;
            case Command::quit:
                return;
            }
        }
    }

private:
    void post(SpeechResult result) {
        // The owner outlives this thread (its destructor joins it); a result still queued when
        // the owner goes is dropped with it.
        PocketSphinxRecognizer *owner = m_owner;
        QMetaObject::invokeMethod(
            owner, [owner, result] { emit owner->resultReady(result); }, Qt::QueuedConnection);
    }

    bool load(const SpeechModel &model) {
        // The three paths joined by newlines; a round with the same key keeps the loaded decoder
        // instead of reloading it.
        const QString key = model.acousticModel + u'\n' + model.languageModel + u'\n' + model.dictionary;
        if (m_decoder && key == m_modelKey)
            return true;
        // Unloading before the failure check means a known-bad model leaves no decoder loaded at
        // all.
        unload();
        // A model that failed once is not tried again for the life of this decoder; each round
        // that asks for it fails at once.
        if (m_failedModels.contains(key))
            return false;
        const QByteArray hmm = model.acousticModel.toLocal8Bit();
        const QByteArray lm = model.languageModel.toLocal8Bit();
        const QByteArray dict = model.dictionary.toLocal8Bit();
        m_config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                               dict.constData(), nullptr);
        if (m_config)
            m_decoder = ps_init(m_config);
        // Either the configuration or the decoder failed; unload() frees whichever part was made.
        if (!m_decoder) {
            qCCritical(lcDictationModule, "Speech model didn't load: %s", qUtf8Printable(model.acousticModel));
            unload();
            m_failedModels.insert(key);
            return false;
        }
        m_modelKey = key;
        return true;
    }

    // Also called by the destructor; it clears m_inUtterance without ps_end_utt, because the
    // decoder it belonged to is freed.
    void unload() {
        if (m_decoder)
            ps_free(m_decoder);
        if (m_config)
            cmd_ln_free_r(m_config);
        m_decoder = nullptr;
        m_config = nullptr;
        m_modelKey.clear();
        m_inUtterance = false;
    }

    // Any utterance left open by an earlier round is closed without posting anything for it.
    void begin(qint64 round, const SpeechModel &model) {
        closeUtterance();
        m_round = round;
        m_hasRound = true;
        if (!load(model)) {
            m_hasRound = false;
            // The same result every failure in this file posts: no text, with the last flag set.
            post({round, false, {}, true, true});
            return;
        }
        if (ps_start_utt(m_decoder) < 0) {
            m_hasRound = false;
            post({round, false, {}, true, true});
            return;
        }
        m_inUtterance = true;
        m_heardSpeech = false;
        m_lastHypothesis.clear();
        m_partialHeld = false;
        // Swapping first empties m_pending, so hear() can refill it with what follows if the
        // utterance ends inside these held samples.
        std::vector<qint16> pending;
        pending.swap(m_pending);
        hear(std::move(pending));
    }

    void hear(std::vector<qint16> samples) {
        if (samples.empty())
            return;
        if (!m_inUtterance) {
            // Between two rounds: keep the samples for the next one.
            m_pending.insert(m_pending.end(), samples.begin(), samples.end());
            // Keeps the newest 960,000 samples; 2,048 samples over the cap erase the oldest 2,048.
            if (m_pending.size() > maxPendingSamples)
                m_pending.erase(m_pending.begin(), m_pending.end() - qsizetype(maxPendingSamples));
            return;
        }
        const qsizetype total = qsizetype(samples.size());
        // A 5,000-sample buffer goes in as 2,048, 2,048 and 904.
        for (qsizetype at = 0; at < total; at += chunkSamples) {
            const qsizetype count = std::min(chunkSamples, total - at);
            if (ps_process_raw(m_decoder, samples.data() + at, size_t(count), FALSE, FALSE) < 0) {
                closeUtterance();
                m_hasRound = false;
                post({m_round, false, {}, true, true});
                return;
            }
            if (ps_get_in_speech(m_decoder)) {
                m_heardSpeech = true;
            } else if (m_heardSpeech) {
                // Speech turned into silence: the utterance is complete.
                finishUtterance();
                // The samples after the chunk in which silence was detected go to the next round;
                // with 5,000 samples and silence found in the chunk starting at 2,048, samples
                // 4,096 to 4,999 are kept.
                m_pending.assign(samples.begin() + at + count, samples.end());
                return;
            }
        }
        const char *hypothesis = ps_get_hyp(m_decoder, nullptr);
        const QString text = hypothesis ? QString::fromUtf8(hypothesis) : QString();
        if (text != m_lastHypothesis) {
            m_lastHypothesis = text;
            m_partialHeld = true;
        }
        // Partial results go out at most once per interval, each the newest; one held back goes
        // with the next samples, or gives way to the final result.
        const auto now = std::chrono::steady_clock::now();
        // With no earlier partial, the first change goes out at once, and a zero interval posts
        // every change. With 200 ms, changes at 0, 50 and 120 ms post at 0; the one from 120 ms,
        // then held as the newest, posts with the first samples heard at 200 ms or later.
        if (m_partialHeld && (!m_lastPartialAt || now - *m_lastPartialAt >= m_partialInterval)) {
            m_partialHeld = false;
            m_lastPartialAt = now;
            post({m_round, true, m_lastHypothesis, false, false});
        }
    }

    // Clearing m_hasRound means a later endAudio posts nothing more for this round.
    void finishUtterance() {
        ps_end_utt(m_decoder);
        m_inUtterance = false;
        m_hasRound = false;
        m_partialHeld = false;
        const char *hypothesis = ps_get_hyp(m_decoder, nullptr);
        post({m_round, true, hypothesis ? QString::fromUtf8(hypothesis) : QString(), true, false});
    }

    // An open utterance ends with its hypothesis; otherwise, if a round is still open, it gets a
    // final result with no text. Held samples are dropped so they do not leak into the next round.
    void endOfAudio() {
        if (m_inUtterance)
            finishUtterance();
        else if (m_hasRound)
            post({m_round, false, {}, true, false});
        m_hasRound = false;
        m_pending.clear();
    }

    // Ends the decoder's utterance without posting a result.
    void closeUtterance() {
        if (m_inUtterance)
            ps_end_utt(m_decoder);
        m_inUtterance = false;
        m_partialHeld = false;
    }

    // Handles cancel: the round ends with nothing posted and held samples dropped.
    void abandon() {
        closeUtterance();
        m_hasRound = false;
        m_pending.clear();
    }

    PocketSphinxRecognizer::Queue &m_queue;
    PocketSphinxRecognizer *m_owner;
    cmd_ln_t *m_config = nullptr;
    ps_decoder_t *m_decoder = nullptr;
    QString m_modelKey;
    QSet<QString> m_failedModels;
    qint64 m_round = 0;
    bool m_hasRound = false;
    bool m_inUtterance = false;
    bool m_heardSpeech = false;
    QString m_lastHypothesis;
    bool m_partialHeld = false; // m_lastHypothesis is newer than the last partial result posted
    std::chrono::nanoseconds m_partialInterval{0};
    // Not reset between rounds, so the first partial of a new round still waits out the interval
    // since the last one posted.
    std::optional<std::chrono::steady_clock::time_point> m_lastPartialAt;
    std::vector<qint16> m_pending;
};

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(QObject *parent)
    : SpeechRecognizer(parent), m_queue(std::make_shared<Queue>()) {
    // The log target is global to pocketsphinx, so it is set once per process however many
    // recognizers are made.
    static std::once_flag quiet;
    // pocketsphinx writes pages of diagnostics to stderr by default.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
}

// With no worker started there is nothing to join; otherwise joining waits for the step in
// progress, which may be a model load.
PocketSphinxRecognizer::~PocketSphinxRecognizer() {
    if (!m_worker.joinable())
        return;
    // Whatever is still queued is dropped; the worker ends after its current step.
    {
        const std::lock_guard lock(m_queue->mutex);
        m_queue->items.clear();
    }
    Item quit;
    quit.command = Command::quit;
    m_queue->push(std::move(quit));
    m_worker.join();
}

// The worker starts with the first round and holds its own reference to the queue.
void PocketSphinxRecognizer::ensureWorker() {
    if (m_worker.joinable())
        return;
    m_worker = std::thread([queue = m_queue, owner = this] {
        Decoder decoder(*queue, owner);
        decoder.run();
    });
}

void PocketSphinxRecognizer::startRound(qint64 round, const SpeechModel &model) {
    ensureWorker();
    Item item;
    item.command = Command::startRound;
    item.round = round;
    item.model = model;
    item.partialInterval = partialInterval();
    m_queue->push(std::move(item));
}

// Before any round there is no worker, so endAudio and cancel do nothing.
void PocketSphinxRecognizer::endAudio() {
    if (!m_worker.joinable())
        return;
    Item item;
    item.command = Command::endAudio;
    m_queue->push(std::move(item));
}

void PocketSphinxRecognizer::cancel() {
    if (!m_worker.joinable())
        return;
    Item item;
    item.command = Command::cancel;
    m_queue->push(std::move(item));
}

// Samples given before the first round wait in the queue ahead of its start command, land in
// m_pending and are fed to that round.
std::shared_ptr<AudioConsumer> PocketSphinxRecognizer::audioConsumer() {
    return m_queue;
}
