// SIGTERM, SIGINT and SIGHUP end the program the normal way (the event loop returns, the
// controller stops and writes what is pending) instead of killing it mid-write. The handler
// only writes a byte into a pipe; the event loop reads it.
#pragma once

#include <QObject>

class QSocketNotifier;

class UnixSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; a caught signal emits `received`.
    explicit UnixSignals(QObject *parent = nullptr);
    ~UnixSignals() override;

signals:
    void received(int signal);

private:
    QSocketNotifier *m_notifier = nullptr;
};
