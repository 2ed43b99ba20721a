#include "PortRelay.h"

#include <QTcpSocket>

namespace {

// One relayed connection: the client's socket and ours to the target. It goes when both are
// closed.
class Link : public QObject {
public:
    Link(QTcpSocket *incoming, quint16 targetPort, QObject *parent)
        : QObject(parent), m_in(incoming), m_out(new QTcpSocket(this)) {
        m_in->setParent(this);

        // Until the target answers, what the client sends waits in its socket's buffer.
        connect(m_out, &QTcpSocket::connected, this, [this] {
            m_outConnected = true;
            m_out->write(m_in->readAll());
            if (m_in->state() != QAbstractSocket::ConnectedState)
                m_out->disconnectFromHost();
        });
        connect(m_in, &QTcpSocket::readyRead, this, [this] {
            if (m_out->state() == QAbstractSocket::ConnectedState)
                m_out->write(m_in->readAll());
        });
        connect(m_out, &QTcpSocket::readyRead, this, [this] {
            if (m_in->state() == QAbstractSocket::ConnectedState)
                m_in->write(m_out->readAll());
        });
        // Either side closing passes on what it sent last and then closes the other side;
        // a socket closed this way still writes out what it holds before it disconnects.
        connect(m_in, &QTcpSocket::disconnected, this, [this] {
            if (m_out->state() == QAbstractSocket::ConnectedState) {
                m_out->write(m_in->readAll());
                m_out->disconnectFromHost();
            } else if (!m_outConnected) {
                m_out->abort();
            }
            finishIfDone();
        });
        connect(m_out, &QTcpSocket::disconnected, this, [this] {
            if (m_in->state() == QAbstractSocket::ConnectedState) {
                m_in->write(m_out->readAll());
                m_in->disconnectFromHost();
            }
            finishIfDone();
        });
        // The target could not be reached: the client's connection is dropped.
        connect(m_out, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (!m_outConnected) {
                m_in->abort();
                finishIfDone();
            }
        });

        m_out->connectToHost(QHostAddress::LocalHost, targetPort);
    }

    ~Link() override {
        // No handler may run while the sockets go.
        m_in->disconnect(this);
        m_out->disconnect(this);
    }

private:
    void finishIfDone() {
        if (m_in->state() == QAbstractSocket::UnconnectedState &&
            m_out->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    }

    QTcpSocket *m_in;
    QTcpSocket *m_out;
    bool m_outConnected = false;
};

} // namespace

PortRelay::PortRelay(quint16 targetPort, QObject *parent) : QObject(parent), m_targetPort(targetPort) {
    connect(&m_server, &QTcpServer::newConnection, this, &PortRelay::accept);
}

PortRelay::~PortRelay() {
    m_server.close();
}

bool PortRelay::listen(quint16 port) {
    return m_server.listen(QHostAddress::LocalHost, port);
}

void PortRelay::accept() {
    while (QTcpSocket *incoming = m_server.nextPendingConnection())
        new Link(incoming, m_targetPort, this);
}
