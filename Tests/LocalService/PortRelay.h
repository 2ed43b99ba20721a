// Passes every connection made to a port of 127.0.0.1 on to another port of 127.0.0.1, byte
// for byte in both directions, and closes each side when the other closes.
#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

class PortRelay : public QObject {
    Q_OBJECT
public:
    explicit PortRelay(quint16 targetPort, QObject *parent = nullptr);
    ~PortRelay() override;

    bool listen(quint16 port);
    [[nodiscard]] QString errorString() const { return m_server.errorString(); }

private:
    void accept();

    QTcpServer m_server;
    quint16 m_targetPort = 0;
};
