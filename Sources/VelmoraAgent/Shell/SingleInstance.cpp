/*
 * Decides whether this start becomes the program's single listener or hands its arguments to the
 * instance already listening. start() takes a lock file and tries to connect. If a listener
 * answers, it sends the encoded message through handOver() and waits for "OK\n"; otherwise it
 * clears any leftover socket and listens. On the listening side, accept() gives each incoming
 * socket a deadline, and read() assembles its length-prefixed JSON, keeping partial data on the
 * socket's own properties, before it answers and emits received().
 */
#include "SingleInstance.h"

#include "Screens/GoogleSignIn.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <unistd.h>

namespace {
// handOver() compares the reply byte for byte, so any other reply, even one with extra bytes,
// counts as no answer.
const QByteArray answerOk = QByteArrayLiteral("OK\n");
}

SingleInstance::SingleInstance(QString socketPath, Timings timings, QObject *parent)
    : QObject(parent), m_path(std::move(socketPath)), m_timings(timings)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

QString SingleInstance::defaultSocketPath()
{
    // Qt makes sure the runtime folder exists and belongs to the user alone (0700).
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(runtime).filePath(QStringLiteral("verbly-%1.socket").arg(::getuid()));
}

QByteArray SingleInstance::encode(const QStringList &arguments)
{
    // For ["a"] the body is the five bytes ["a"], so the message is 00 00 00 05 followed by those
    // bytes.
    const QByteArray body = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
    QByteArray message(4, '\0');
    qToBigEndian(quint32(body.size()), message.data());
    return message + body;
}

SingleInstance::Outcome SingleInstance::start(const QStringList &arguments)
{
    // The lock is held until start() returns, so connecting and listening form one step against a
    // second start doing the same.
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(int(m_timings.instanceReplyTimeout.count()) * 2)) {
        m_error = QStringLiteral("another start of the program holds %1").arg(lock.fileName());
        return Outcome::failed;
    }

    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (socket.waitForConnected(int(m_timings.instanceReplyTimeout.count()))) {
        // The size check uses the full encoded form, prefix included, against the same limit the
        // reader enforces.
        if (encode(arguments).size() <= maximumMessage + 4)
            return handOver(socket, arguments);
        // The running program would refuse the whole message. Of all the arguments it only acts
        // on the sign-in's redirect; without one (or when that alone is too long) a plain start
        // still brings its window forward.
        QStringList kept;
        for (const QString &argument : arguments) {
            if (GoogleSignIn::hasRedirectScheme(argument))
                kept.append(argument);
        }
        // The redirects alone may still be too long; in that case nothing is sent and the running
        // program just gets a plain start.
        if (encode(kept).size() > maximumMessage + 4)
            kept.clear();
        const Outcome outcome = handOver(socket, kept);
        if (outcome != Outcome::handedOver)
            return outcome;
        m_error = kept.isEmpty()
                      ? QStringLiteral("the arguments were too long to hand over; the running program was "
                                       "asked to bring its window forward")
                      : QStringLiteral("the arguments were too long to hand over; the running program was "
                                       "given the sign-in address alone");
        return Outcome::tooLong;
    }

    // Nobody listens: a crashed run may have left its socket behind.
    QLocalServer::removeServer(m_path);
    if (!m_server.listen(m_path)) {
        m_error = m_server.errorString();
        return Outcome::failed;
    }
    return Outcome::primary;
}

SingleInstance::Outcome SingleInstance::handOver(QLocalSocket &socket, const QStringList &arguments)
{
    const int wait = int(m_timings.instanceReplyTimeout.count());
    socket.write(encode(arguments));
    if (!socket.waitForBytesWritten(wait)) {
        m_error = QStringLiteral("the running program did not take the message");
        return Outcome::noAnswer;
    }
    QByteArray answer;
    // Reads until a newline arrives, but stops once more than 16 bytes have come, so an endless
    // reply without a newline can't keep the loop running.
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(wait)) {
            m_error = QStringLiteral("the running program did not answer");
            return Outcome::noAnswer;
        }
        answer += socket.readAll();
        if (answer.size() > 16)
            break;
    }
    if (answer != answerOk) {
        m_error = QStringLiteral("the running program gave an unexpected answer");
        return Outcome::noAnswer;
    }
    return Outcome::handedOver;
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // Limits how much Qt buffers for one caller; a full message is the 4-byte prefix plus at
        // most maximumMessage bytes.
        socket->setReadBufferSize(maximumMessage + 8);
        // A caller that stays silent is dropped after a while; nothing here ever waits for it.
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        QPointer<QLocalSocket> guard(socket);
        connect(deadline, &QTimer::timeout, socket, [guard] {
            if (guard)
                guard->abort();
        });
        deadline->start(m_timings.instanceReplyTimeout);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard] {
            if (guard)
                read(guard);
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Data that arrived before the readyRead connection was made would raise no signal, so it
        // is read at once.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void SingleInstance::read(QLocalSocket *socket)
{
    // Set once a message has been taken or dropped; later readyRead signals from the same socket
    // are then ignored.
    if (socket->property("verblyDone").toBool())
        return;
    QByteArray buffer = socket->property("verblyBuffer").toByteArray() + socket->readAll();
    auto drop = [socket] {
        socket->setProperty("verblyDone", true);
        socket->abort();
        socket->deleteLater();
    };
    if (buffer.size() < 4) {
        socket->setProperty("verblyBuffer", buffer);
        return;
    }
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    // For an announced length of 10, 12 bytes wait for more, 14 bytes are complete, and 15 bytes
    // mean the caller sent more than it announced, which drops the connection.
    if (length > quint32(maximumMessage) || buffer.size() > qsizetype(length) + 4) {
        drop();
        return;
    }
    if (buffer.size() < qsizetype(length) + 4) {
        socket->setProperty("verblyBuffer", buffer);
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(buffer.mid(4), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        drop();
        return;
    }
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        // A single non-string element rejects the whole message; nothing is emitted and the caller
        // gets no answer.
        if (!value.isString()) {
            drop();
            return;
        }
        arguments.append(value.toString());
    }
    socket->setProperty("verblyDone", true);
    socket->write(answerOk);
    socket->flush();
    socket->disconnectFromServer();
    // Emitted only after the answer has been flushed, so slow work in a handler does not hold up
    // the reply.
    emit received(arguments);
}
