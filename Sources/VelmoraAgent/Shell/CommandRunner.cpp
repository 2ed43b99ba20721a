/*
 * Builds the default CommandRunner: each call starts its own QProcess with the given program and
 * arguments, throws away its output, passes its error output through to ours and reports the
 * result through done exactly once, when the process exits or fails to start.
 */
#include "CommandRunner.h"

#include <QCoreApplication>
#include <QProcess>

#include <memory>

CommandRunner defaultCommandRunner()
{
    return [](const QString &program, const QStringList &arguments, std::function<void(bool)> done) {
        auto *process = new QProcess(QCoreApplication::instance());
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        // Both signal handlers share this flag, so done runs once even if more than one of the
        // signals arrives.
        auto answered = std::make_shared<bool>(false);
        auto answer = [process, done, answered](bool ok) {
            if (*answered)
                return;
            *answered = true;
            process->deleteLater();
            if (done)
                done(ok);
        };
        QObject::connect(process, &QProcess::finished, process,
                         [answer](int code, QProcess::ExitStatus status) {
                             answer(status == QProcess::NormalExit && code == 0);
                         });
        QObject::connect(process, &QProcess::errorOccurred, process, [answer](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                answer(false);
        });
        process->start();
    };
}
