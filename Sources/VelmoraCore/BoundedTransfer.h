// The bounds of one HTTP request beside Qt's transfer time-out, which only notices silence: how
// long the request may take in all, however steadily data keeps coming, and how large its answer
// may grow. Shared by the service client, the web translator, the update check and the Google
// token exchange.
//
// Time is credited only for bytes on the wire: the request body gets time by its size while it
// is being sent; once it is sent (or the answer begins) the answer gets its own time, by the bytes
// of it that have arrived, so that a large upload buys nothing for a slow answer. No phase and no
// rate takes the request past its ceiling. The answer's content coding is decoded here rather
// than by Qt, whose decoder would report the decoded size as the bytes received.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

struct TransferBounds {
    // Each phase (sending the request, receiving the answer) gets this much time, plus
    // perKilobyte for every 1024 bytes it moves on the wire.
    std::chrono::milliseconds base{0};
    std::chrono::milliseconds perKilobyte{0};
    // The longest the whole request may take from its start.
    std::chrono::milliseconds ceiling{0};
    // The largest answer body accepted, as sent and once decoded.
    qint64 maxAnswerBytes = 0;
};

// One ceiling for the whole request, whatever its rate, and a largest answer: the bounds of a
// request whose answer is small.
[[nodiscard]] TransferBounds ceilingBounds(std::chrono::milliseconds ceiling, qint64 maxAnswerBytes);

// Why a watched reply was cut short.
enum class TransferCut { none, deadline, tooLarge };

// Asks for the content codings that decodeAnswerBody() reads; Qt then hands the body over as it
// came on the wire.
void prepareBoundedRequest(QNetworkRequest &request);

// Watches reply (from now on, so call it right after sending) and aborts it once it runs past its
// deadline or its answer outgrows the bound; transferCut() then tells which. uploadBytes is the
// size of the request's body.
void watchTransfer(QNetworkReply *reply, const TransferBounds &bounds, qint64 uploadBytes);
[[nodiscard]] TransferCut transferCut(const QNetworkReply *reply);

struct DecodedBody {
    enum class Status { ok, tooLarge, unreadable };
    Status status = Status::ok;
    QByteArray bytes;
};

// The body of an answer decoded from its Content-Encoding (none, identity, gzip, x-gzip or
// deflate); larger than maxBytes once decoded is tooLarge, any other coding or a broken stream
// unreadable.
[[nodiscard]] DecodedBody decodeAnswerBody(const QByteArray &raw, const QByteArray &contentEncoding,
                                           qint64 maxBytes);

// The body of a finished reply decoded as decodeAnswerBody() does; a reply that broke off has
// nothing left to read and gives an empty body.
[[nodiscard]] DecodedBody readAnswerBody(QNetworkReply *reply, qint64 maxBytes);

// "1 MiB", "64 KiB", "300 bytes": a size as the error texts give it.
[[nodiscard]] QString describedSize(qint64 bytes);

// Lets a request's objects go from the scope of the coroutine that awaits the reply: a reply still
// running is no longer waited for and is aborted; both go on the event loop's next turn, never at
// once, because an abort (at a ceiling, at a stop) finishes the reply inside Qt's own call, which
// resumes the awaiting coroutine to its end while abort() still works on the reply (a reply is
// also its manager's child).
struct NetworkDeleter {
    void operator()(QNetworkReply *reply) const;
    void operator()(QNetworkAccessManager *manager) const;
};
