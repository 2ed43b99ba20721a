/*
 * Bounds one HTTP request in time and size, and decodes its answer. Call prepareBoundedRequest()
 * before sending and watchTransfer() right after; once the reply has finished, readAnswerBody()
 * and transferCut() report the outcome. The watch is a child of the reply. It keeps a deadline
 * that moves with the bytes sent and received, and when it aborts the reply it first marks the
 * reply with the reason. Decoding inflates gzip or deflate with zlib in bounded pieces, and
 * NetworkDeleter lets a reply and its manager go on a later turn.
 */
#include "BoundedTransfer.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>

#include <zlib.h>

#include <algorithm>

namespace {

// Set on a reply that its watch aborted, to the TransferCut that ended it.
constexpr char cutMark[] = "verblyTransferCut";

// Negative byte counts earn nothing, and the division truncates: 2048 bytes at 10 ms earn 20 ms,
// 1000 bytes earn 9 ms.
qint64 creditFor(qint64 bytes, std::chrono::milliseconds perKilobyte) {
    return std::max<qint64>(bytes, 0) * perKilobyte.count() / 1024;
}

// Lives as a child of its reply. Times are milliseconds since the request started.
class TransferWatch final : public QObject {
public:
    // The reply is the parent, so the watch is deleted along with it.
    TransferWatch(QNetworkReply *reply, const TransferBounds &bounds, qint64 uploadBytes)
        : QObject(reply), m_reply(reply), m_bounds(bounds), m_uploadBytes(std::max<qint64>(uploadBytes, 0)) {
        m_clock.start();
        m_timer.setSingleShot(true);
        // A coarse timer may fire 5 % late, minutes on a state transfer's ceiling.
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, &TransferWatch::check);
        QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            // An unknown total (0 or less) never ends the upload phase here; the answer's first
            // headers or data end it instead.
            if (total > 0 && sent >= total)
                beginAnswer();
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
            beginAnswer();
            bool known = false;
            // A declared length over the bound cuts the reply before its body arrives; a missing
            // or unparsable header is ignored.
            const qint64 declared = m_reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
            if (known && declared > m_bounds.maxAnswerBytes)
                cut(TransferCut::tooLarge);
        });
        // Nothing reads the reply before it ends, so what it holds is all that came of the body;
        // the content coding is left to the caller, so these are the bytes as they were sent.
        QObject::connect(reply, &QNetworkReply::readyRead, this, [this] {
            beginAnswer();
            // Nothing drains the reply, so bytesAvailable() is the running total and is assigned
            // rather than added.
            m_received = m_reply->bytesAvailable();
            if (m_received > m_bounds.maxAnswerBytes)
                cut(TransferCut::tooLarge);
        });
        // A request without a body goes straight to its answer phase.
        if (m_uploadBytes == 0)
            beginAnswer();
        schedule();
    }

private:
    qint64 allowed() const {
        const qint64 base = m_bounds.base.count();
        // With base 5000, perKilobyte 10 and a 10240-byte upload, sending may last until 5100 ms.
        // If the answer starts at 5100 and 20480 bytes have come, it may last until 5100 + 5000 +
        // 200 = 10300 ms, capped by the ceiling.
        const qint64 phaseEnd = m_answerFrom < 0
                                    ? base + creditFor(m_uploadBytes, m_bounds.perKilobyte)
                                    : m_answerFrom + base + creditFor(m_received, m_bounds.perKilobyte);
        return std::min(phaseEnd, qint64(m_bounds.ceiling.count()));
    }

    // The answer's own time starts once the request is sent, or when the answer begins early.
    void beginAnswer() {
        if (m_answerFrom >= 0)
            return;
        m_answerFrom = m_clock.elapsed();
        schedule();
    }

    // A deadline already passed gives 0, so check() runs on the next turn.
    void schedule() { m_timer.start(std::chrono::milliseconds(std::max<qint64>(allowed() - m_clock.elapsed(), 0))); }

    void check() {
        // Bytes that arrived meanwhile may have moved the deadline later, so it is computed again
        // rather than assumed.
        if (m_clock.elapsed() < allowed()) {
            schedule();
            return;
        }
        cut(TransferCut::deadline);
    }

    void cut(TransferCut why) {
        m_timer.stop();
        // A reply that already ended gets no mark, so transferCut() stays none.
        if (!m_reply->isRunning())
            return;
        // The mark is set before abort(), which finishes the reply inside the call, so whoever
        // handles the finish already sees the reason.
        m_reply->setProperty(cutMark, int(why));
        m_reply->abort();
    }

    QNetworkReply *m_reply;
    TransferBounds m_bounds;
    qint64 m_uploadBytes;
    qint64 m_received = 0;
    qint64 m_answerFrom = -1;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

} // namespace

void prepareBoundedRequest(QNetworkRequest &request) {
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
}

void watchTransfer(QNetworkReply *reply, const TransferBounds &bounds, qint64 uploadBytes) {
    // The reply owns the watch through its parent, so nothing else keeps the pointer.
    new TransferWatch(reply, bounds, uploadBytes);
}

TransferBounds ceilingBounds(std::chrono::milliseconds ceiling, qint64 maxAnswerBytes) {
    TransferBounds bounds;
    bounds.base = ceiling;
    bounds.ceiling = ceiling;
    bounds.maxAnswerBytes = maxAnswerBytes;
    return bounds;
}

TransferCut transferCut(const QNetworkReply *reply) {
    const QVariant mark = reply->property(cutMark);
    return mark.isValid() ? TransferCut(mark.toInt()) : TransferCut::none;
}

DecodedBody decodeAnswerBody(const QByteArray &raw, const QByteArray &contentEncoding, qint64 maxBytes) {
    using Status = DecodedBody::Status;
    const QByteArray coding = contentEncoding.trimmed().toLower();
    // Without a coding the raw size is the decoded size.
    if (coding.isEmpty() || coding == "identity") {
        if (raw.size() > maxBytes)
            return {Status::tooLarge, {}};
        return {Status::ok, raw};
    }
    const bool gzip = coding == "gzip" || coding == "x-gzip";
    if (!gzip && coding != "deflate")
        return {Status::unreadable, {}};
    // An empty coded body counts as an empty answer, not as a broken stream.
    if (raw.isEmpty())
        return {Status::ok, {}};

    // "deflate" is meant to be the zlib format, but some servers send the bare stream.
    auto inflateWith = [&](int windowBits) -> DecodedBody {
        z_stream stream{};
        if (inflateInit2(&stream, windowBits) != Z_OK)
            return {Status::unreadable, {}};
        QByteArray out;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.constData()));
        stream.avail_in = uInt(raw.size());
        constexpr qsizetype piece = 64 * 1024;
        DecodedBody result{Status::unreadable, {}};
        for (;;) {
            const qsizetype before = out.size();
            // The buffer grows by one piece per round and is checked after each, so it holds at
            // most one piece beyond maxBytes.
            out.resize(before + piece);
            stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
            stream.avail_out = uInt(piece);
            const int status = inflate(&stream, Z_NO_FLUSH);
            out.resize(before + piece - qsizetype(stream.avail_out));
            if (out.size() > maxBytes) {
                result = {Status::tooLarge, {}};
                break;
            }
            if (status == Z_STREAM_END) {
                // A gzip body may hold several members one after another.
                if (gzip && stream.avail_in > 0 && inflateReset(&stream) == Z_OK)
                    continue;
                // Bytes left over after the end of the stream make the body unreadable.
                if (stream.avail_in == 0)
                    result = {Status::ok, std::move(out)};
                break;
            }
            if (status != Z_OK && status != Z_BUF_ERROR)
                break;
            // Z_BUF_ERROR with input still left only means the piece was full, so the loop goes
            // on.
            if (status == Z_BUF_ERROR && stream.avail_in == 0)
                break; // the stream stops short
        }
        // Reached on every exit after a successful init, so zlib's state is always freed.
        inflateEnd(&stream);
        return result;
    };
    if (gzip)
        return inflateWith(16 + MAX_WBITS);
    // Only an unreadable result tries the bare stream; tooLarge and ok are returned as they are.
    DecodedBody wrapped = inflateWith(MAX_WBITS);
    if (wrapped.status != Status::unreadable)
        return wrapped;
    return inflateWith(-MAX_WBITS);
}

DecodedBody readAnswerBody(QNetworkReply *reply, qint64 maxBytes) {
    const QByteArray raw = reply->isOpen() ? reply->readAll() : QByteArray();
    return decodeAnswerBody(raw, reply->rawHeader("Content-Encoding"), maxBytes);
}

QString describedSize(qint64 bytes) {
    // 1048576 gives "1 MiB", 2048 gives "2 KiB", 1536 gives "1536 bytes".
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QString::number(bytes / 1024) + QStringLiteral(" KiB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}

void NetworkDeleter::operator()(QNetworkReply *reply) const {
    // Handlers of finished are dropped first, so the abort below resumes no waiting coroutine.
    QObject::disconnect(reply, &QNetworkReply::finished, nullptr, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void NetworkDeleter::operator()(QNetworkAccessManager *manager) const {
    manager->deleteLater();
}
