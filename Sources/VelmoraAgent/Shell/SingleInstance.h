// One running program per user. The first start listens on a user-only local socket in the
// runtime folder; a later start hands its arguments (none = bring the window forward) to it and
// ends. A lock file around connect-or-listen makes two simultaneous starts leave one instance.
#pragma once

#include "Timings.h"

#include <QLocalServer>
#include <QObject>
#include <QStringList>

class QLocalSocket;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        primary,    // this is the running instance now
        handedOver, // a running instance took the arguments
        tooLong,    // the arguments were too long to hand over; the running instance took the
                    // sign-in addresses among them, or a plain start when there are none
        noAnswer,   // a running instance accepted the connection but did not answer
        failed,     // neither listening nor handing over worked
    };

    // The largest message a second start may send (the length prefix not counted).
    static constexpr qsizetype maximumMessage = 64 * 1024;

    explicit SingleInstance(QString socketPath = defaultSocketPath(), Timings timings = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the running instance or hands the arguments over. A second start waits for the
    // running one's answer (a short, bounded wait); the running one never waits for anybody.
    // Arguments too long for one message are cut down to the ones the program acts on (the
    // sign-in's redirect addresses), or to none, which still brings the window forward.
    Outcome start(const QStringList &arguments);

    // "<runtime folder>/verbly-<user id>.socket".
    static QString defaultSocketPath();
    [[nodiscard]] QString socketPath() const { return m_path; }
    // A description of the last failure or of a shortened hand-over, for the message on stderr.
    [[nodiscard]] QString errorString() const { return m_error; }

    // The framing of one message: a 4-byte big-endian length and a JSON array of strings.
    static QByteArray encode(const QStringList &arguments);

signals:
    // A later start's arguments, empty for a plain start.
    void received(const QStringList &arguments);

private:
    Outcome handOver(QLocalSocket &socket, const QStringList &arguments);
    void accept();
    void read(QLocalSocket *socket);

    QString m_path;
    Timings m_timings;
    QLocalServer m_server;
    QString m_error;
};
