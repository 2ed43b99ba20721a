// Everything Qt logs while a test runs, kept so that the test can show what never reached a log.
#pragma once

#include <QStringList>
#include <QtGlobal>

namespace LoggedMessages {

inline QStringList &all()
{
    static QStringList messages;
    return messages;
}

inline QtMessageHandler &previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    all().append(message);
    if (previousHandler())
        previousHandler()(type, context, message);
}

// Starts keeping the messages; they still reach the handler that was installed before.
inline void start()
{
    previousHandler() = qInstallMessageHandler(record);
}

} // namespace LoggedMessages
