#include "UpdateCheck.h"

#include "BoundedTransfer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QCoroNetworkReply>

#include <limits>
#include <memory>

namespace {

// A version's numbers, or none when any piece is not a whole number. Pieces are read by hand:
// QString::toLongLong would accept blanks around a number.
std::optional<QList<qint64>> readVersion(const QString &text)
{
    QList<qint64> parts;
    for (const QString &piece : text.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        qsizetype i = 0;
        bool negative = false;
        if (piece[0] == QLatin1Char('+') || piece[0] == QLatin1Char('-')) {
            negative = piece[0] == QLatin1Char('-');
            i = 1;
        }
        if (i == piece.size())
            return std::nullopt;
        // Accumulated as a negative number, so that the most negative value fits as well.
        qint64 value = 0;
        for (; i < piece.size(); ++i) {
            const char16_t c = piece[i].unicode();
            if (c < u'0' || c > u'9')
                return std::nullopt;
            const int digit = c - u'0';
            if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
                return std::nullopt;
            value = value * 10 - digit;
        }
        if (!negative) {
            if (value == std::numeric_limits<qint64>::min())
                return std::nullopt;
            value = -value;
        }
        parts.append(value);
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts;
}

} // namespace

namespace UpdateCheck {

bool isNewer(const QString &a, const QString &b)
{
    const auto left = readVersion(a);
    const auto right = readVersion(b);
    if (!left || !right)
        return false;
    const qsizetype count = std::max(left->size(), right->size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < left->size() ? left->at(i) : 0;
        const qint64 y = i < right->size() ? right->at(i) : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

QUrl checkUrl(const QUrl &server)
{
    QUrl url = server;
    QString path = server.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("v1/apps/mac"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

std::optional<QUrl> downloadUrl(const QUrl &server, const QString &text)
{
    const QUrl reference(text, QUrl::StrictMode);
    if (!reference.isValid())
        return std::nullopt;
    const QUrl resolved = server.resolved(reference);
    if (!resolved.isValid() || resolved.host().isEmpty())
        return std::nullopt;
    // The desktop's opener starts whatever handles a scheme (a local file, a custom handler);
    // only a web page is offered, and plain http only when the service itself is plain http.
    const QString scheme = resolved.scheme().toLower();
    const bool safe = scheme == QLatin1String("https") ||
                      (scheme == QLatin1String("http") && server.scheme().toLower() == QLatin1String("http"));
    if (!safe)
        return std::nullopt;
    return resolved.adjusted(QUrl::NormalizePathSegments);
}

QCoro::Task<std::optional<MacUpdate>> newer(QString running, QUrl server, std::chrono::milliseconds transferTimeout,
                                            std::chrono::milliseconds ceiling, QPointer<Stopper> stopper)
{
    if (!server.isValid() || !readVersion(running) || (stopper && stopper->isStopped()))
        co_return std::optional<MacUpdate>{};
    // Both go on the event loop's next turn (see NetworkDeleter): an abort ends this coroutine.
    const std::unique_ptr<QNetworkAccessManager, NetworkDeleter> manager(new QNetworkAccessManager);
    QNetworkRequest request(checkUrl(server));
    request.setTransferTimeout(int(transferTimeout.count()));
    prepareBoundedRequest(request);
    const std::unique_ptr<QNetworkReply, NetworkDeleter> reply(manager->get(request));
    // Ending at the ceiling or at the size aborts the reply, as a stop does.
    watchTransfer(reply.get(), ceilingBounds(ceiling, maxAnswerBytes), 0);
    // Aborting finishes the reply at once, which ends the wait below.
    if (stopper)
        QObject::connect(stopper.data(), &Stopper::stopped, reply.get(), &QNetworkReply::abort);
    co_await reply.get();
    if ((stopper && stopper->isStopped()) || reply->error() != QNetworkReply::NoError ||
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return std::optional<MacUpdate>{};
    const DecodedBody body = readAnswerBody(reply.get(), maxAnswerBytes);
    if (body.status != DecodedBody::Status::ok)
        co_return std::optional<MacUpdate>{};
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body.bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        co_return std::optional<MacUpdate>{};
    const QJsonObject release = document.object();
    const QJsonValue version = release.value(QStringLiteral("version"));
    const QJsonValue url = release.value(QStringLiteral("url"));
    if (!version.isString() || !url.isString())
        co_return std::optional<MacUpdate>{};
    const std::optional<QUrl> download = downloadUrl(server, url.toString());
    if (!download || !isNewer(version.toString(), running))
        co_return std::optional<MacUpdate>{};
    co_return std::optional<MacUpdate>(MacUpdate{version.toString(), *download});
}

} // namespace UpdateCheck
