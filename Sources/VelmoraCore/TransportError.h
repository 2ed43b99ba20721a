// A request that got no HTTP answer at all: no connection, a time-out, a cancellation.
// Thrown as it is by the network clients; an answer with an HTTP status is never one of these.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <exception>

class TransportError : public std::exception {
public:
    TransportError(QNetworkReply::NetworkError code, QString description)
        : m_code(code), m_description(std::move(description)), m_what(m_description.toUtf8()) {}

    [[nodiscard]] QNetworkReply::NetworkError code() const { return m_code; }
    [[nodiscard]] const QString &description() const { return m_description; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    QByteArray m_what;
};

// Aborts the requests still running among `network`'s own replies. An aborted reply tells its
// waiting caller at once, and the caller may run on: the list is taken first, and a reply that
// has gone meanwhile is skipped.
inline void abortRunningReplies(QObject *network) {
    QList<QPointer<QNetworkReply>> running;
    for (QNetworkReply *reply : network->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
        running.append(reply);
    for (const QPointer<QNetworkReply> &reply : running) {
        if (reply && reply->isRunning())
            reply->abort();
    }
}
