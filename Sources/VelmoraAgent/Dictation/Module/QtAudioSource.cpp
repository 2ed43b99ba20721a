/*
 * Captures the default microphone as 16 kHz mono 16-bit samples on a thread of its own.
 * QtAudioSource lives on the GUI thread and drives an AudioCapture, moved to that thread, only
 * through queued calls. start bumps a session number, makes a fresh level mailbox and queues
 * begin; stop bumps the session again and queues end. AudioCapture hands every whole sample
 * straight to the consumer, cuts the stream into 1024-sample blocks whose levels it offers to the
 * mailbox, and posts one takeLevel call back per read when an offer asks for it. The session
 * number and the mailbox's identity let the GUI side drop failures and levels from a session it
 * has already left.
 */
#include "Dictation/Module/QtAudioSource.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <utility>
#include <vector>

namespace {

// Requested in begin together with one channel and Int16.
constexpr int sampleRate = 16000;
// Samples per level block; at 16 kHz one block spans 64 ms.
constexpr qsizetype levelBlock = 1024;

} // namespace

// Runs on the audio thread.
class AudioCapture final : public QObject {
    Q_OBJECT
public:
    explicit AudioCapture(QtAudioSource *owner) : m_owner(owner) {}

    // Ends any earlier capture first, so at most one source is open. The session is copied into
    // the stateChanged lambda so the check there compares the signal's own session with the
    // current one.
    void begin(quint64 session, const QAudioDevice &device, std::shared_ptr<AudioConsumer> consumer,
               std::shared_ptr<LevelMailbox> mailbox) {
        end();
        m_session = session;
        m_consumer = std::move(consumer);
        m_mailbox = std::move(mailbox);
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        m_source = new QAudioSource(device, format, this);
        // end disconnects before it stops, so only a stop with an error that the device makes on
        // its own reaches fail here.
        connect(m_source, &QAudioSource::stateChanged, this, [this, session](QAudio::State state) {
            if (session == m_session && m_source && state == QAudio::StoppedState &&
                m_source->error() != QAudio::NoError)
                fail(QStringLiteral("the input stopped with error %1").arg(int(m_source->error())));
        });
        // Pull mode: the returned device signals readyRead as samples arrive.
        m_input = m_source->start();
        // Without a sound server the start fails at once and no signal follows.
        if (!m_input || m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            fail(QStringLiteral("the input did not open (error %1)").arg(int(m_source->error())));
            return;
        }
        // Connected only after a successful start, so read never runs for a source that did not
        // open.
        connect(m_input, &QIODevice::readyRead, this, &AudioCapture::read);
    }

    // Can be called again and again: with no source it only clears the buffers.
    void end() {
        // The session is let go of before its input is deleted: Qt's PulseAudio input runs this
        // thread's events while it closes, and a stop or a start queued meanwhile comes in then.
        QAudioSource *source = std::exchange(m_source, nullptr);
        QIODevice *input = std::exchange(m_input, nullptr);
        m_consumer.reset();
        m_mailbox.reset();
        // Clearing the odd byte and the partial block keeps a new session from starting with the
        // last session's leftovers.
        m_odd.clear();
        m_block.clear();
        if (source) {
            // Disconnected before stop, so the stop sends no stateChanged to fail and no further
            // readyRead reaches read.
            source->disconnect(this);
            if (input)
                input->disconnect(this);
            source->stop();
            delete source;
        }
    }

    ~AudioCapture() override { end(); }

signals:
    void failed(quint64 session, const QString &reason);

private:
    // The input is closed before the signal goes out; the session lets the owner ignore a failure
    // from a session it has already stopped or replaced.
    void fail(const QString &reason) {
        const quint64 session = m_session;
        end();
        emit failed(session, reason);
    }

    void read() {
        if (!m_input)
            return;
        // A read can end in the middle of a sample, so a trailing odd byte is kept in m_odd and
        // put in front of the next read. Example: 7 bytes give 3 samples and keep 1 byte; a
        // following 5 bytes make 6, that is 3 samples.
        QByteArray bytes = m_odd + m_input->readAll();
        m_odd.clear();
        if (bytes.size() % 2) {
            m_odd = bytes.right(1);
            bytes.chop(1);
        }
        const auto *samples = reinterpret_cast<const qint16 *>(bytes.constData());
        const qsizetype count = bytes.size() / 2;
        if (count == 0)
            return;
        if (m_consumer)
            m_consumer->consume(samples, count);
        // m_block gathers samples across reads until whole blocks are there; with 1500 buffered,
        // one block of 1024 is offered and 476 samples wait.
        m_block.insert(m_block.end(), samples, samples + count);
        qsizetype at = 0;
        const qsizetype total = qsizetype(m_block.size());
        bool post = false;
        const auto now = LevelMailbox::Clock::now();
        for (; at + levelBlock <= total; at += levelBlock)
            post = m_mailbox->offer(audioLevel(m_block.data() + at, levelBlock), now) || post;
        m_block.erase(m_block.begin(), m_block.begin() + at);
        // At most one queued call per read, however many blocks were offered. The copied mailbox
        // lets takeLevel tell whether the delivery belongs to the current session.
        if (post) {
            // The owner outlives this thread (its destructor ends it); a call still queued when
            // the owner goes is dropped with it.
            QMetaObject::invokeMethod(
                m_owner, [owner = m_owner, mailbox = m_mailbox] { owner->takeLevel(mailbox); },
                Qt::QueuedConnection);
        }
    }

    QtAudioSource *m_owner;
    std::shared_ptr<LevelMailbox> m_mailbox;
    quint64 m_session = 0;
    QAudioSource *m_source = nullptr;
    QIODevice *m_input = nullptr;
    std::shared_ptr<AudioConsumer> m_consumer;
    QByteArray m_odd;
    std::vector<qint16> m_block;
};

// AudioCapture gets no Qt parent, which moveToThread requires; the owner pointer is used only to
// post levels back.
QtAudioSource::QtAudioSource(QObject *parent) : AudioSource(parent), m_capture(new AudioCapture(this)) {
    m_thread.setObjectName(QStringLiteral("Microphone"));
    m_capture->moveToThread(&m_thread);
    // When the thread finishes, the capture is deleted on it, and its destructor runs end.
    connect(&m_thread, &QThread::finished, m_capture, &QObject::deleteLater);
    // Arrives queued from the capture thread; a failure of a stopped or superseded session is
    // dropped.
    connect(m_capture, &AudioCapture::failed, this, [this](quint64 session, const QString &reason) {
        if (!m_running || session != m_session)
            return;
        m_running = false;
        emit failed(reason);
    });
}

QtAudioSource::~QtAudioSource() {
    m_running = false;
    // A thread never started means start was never called; the capture then belongs to no running
    // thread and is deleted directly.
    if (m_thread.isRunning()) {
        // The capture object closes its input as it is deleted on its own thread.
        m_thread.quit();
        // Waits until the thread has finished, so the capture's input is closed before the members
        // go.
        m_thread.wait();
    } else {
        delete m_capture;
    }
}

bool QtAudioSource::hasInputDevice() const {
    return !QMediaDevices::defaultAudioInput().isNull();
}

// Fails at once only when there is no default input; a device that does not open is reported later
// through failed.
bool QtAudioSource::start(std::shared_ptr<AudioConsumer> consumer, QString *error) {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        if (error)
            *error = QStringLiteral("no audio input device");
        return false;
    }
    if (!m_thread.isRunning())
        m_thread.start();
    // Each start gets a new session number, so failures and levels of any older session no longer
    // match.
    const quint64 session = ++m_session;
    m_running = true;
    m_mailbox = std::make_shared<LevelMailbox>();
    m_mailbox->setInterval(levelInterval());
    // The consumer and the mailbox move into begin on the capture thread; start returns before the
    // device has opened.
    QMetaObject::invokeMethod(
        m_capture,
        [capture = m_capture, session, device, consumer = std::move(consumer), mailbox = m_mailbox]() mutable {
            capture->begin(session, device, std::move(consumer), std::move(mailbox));
        },
        Qt::QueuedConnection);
    return true;
}

// Stale deliveries are told apart by comparing mailbox pointers; take may also have nothing to
// give.
void QtAudioSource::takeLevel(const std::shared_ptr<LevelMailbox> &mailbox) {
    if (!m_running || mailbox != m_mailbox)
        return;
    if (const std::optional<float> level = mailbox->take())
        emit levelHeard(*level);
}

// Does nothing when not running. The mailbox is dropped and the session bumped before end is
// queued, so a failure or level still in flight from this session is ignored.
void QtAudioSource::stop() {
    if (!m_running)
        return;
    m_running = false;
    m_mailbox.reset();
    ++m_session;
    QMetaObject::invokeMethod(m_capture, [capture = m_capture] { capture->end(); }, Qt::QueuedConnection);
}

#include "QtAudioSource.moc"
