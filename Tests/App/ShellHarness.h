// An AppController on local stand-ins: its support folder in a temporary folder, the fake
// service, a local web translator, a memory credential store, scaled-down timings, and an
// injected tray, command runner and quit.
#pragma once

#include "ChatRepository.h"
#include "FakeService.h"
#include "FreeTranslator.h"
#include "MemoryCredentialStore.h"
#include "SessionStore.h"
#include "Shell/AppController.h"
#include "StateFile.h"
#include "TestHttpServer.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

struct ShellHarness {
    static inline const QString email = QStringLiteral("ana@example.com");

    struct Command {
        QString program;
        QStringList arguments;
        // What the state file held when the command was issued.
        QByteArray stateFileThen;
    };

    ShellHarness() {
        qputenv("VERBLY_SUPPORT_DIR", dir.path().toUtf8());
        options.credentials = credentials;
        options.translator =
            std::make_shared<FreeTranslator>(FreeTranslator::Hosts{translator.url(), translator.url()});
        options.timings = Timings{}.scaled(0.01);
        options.serviceURL = service.url();
        options.hotKey = false;
        options.trayAvailable = [this] { return trayAvailable; };
        options.quit = [this] { ++quits; };
        options.commandRunner = [this](const QString &program, const QStringList &arguments,
                                       std::function<void(bool)> done) {
            QFile file(statePath());
            file.open(QIODevice::ReadOnly);
            commands.append(Command{program, arguments, file.readAll()});
            if (done)
                done(commandSucceeds);
        };
    }
    ~ShellHarness() { qunsetenv("VERBLY_SUPPORT_DIR"); }

    QString statePath() const { return dir.filePath(QStringLiteral("state.json")); }

    // Writes the state file the controller will load.
    void writeState(const StoredState &state) { writeStateFile(statePath(), state); }

    // The controller, not started; signed in as `email` when asked.
    AppController &make(bool signedIn) {
        controller = std::make_unique<AppController>(options);
        if (signedIn) {
            const QString token = service.signIn(email, QStringLiteral("Ana"));
            controller->repository().session().signedIn(VerblySession{token, service.account(email)});
        }
        return *controller;
    }

    QTemporaryDir dir;
    FakeService service;
    TestHttpServer translator;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    AppController::Options options;
    bool trayAvailable = true;
    bool commandSucceeds = true;
    int quits = 0;
    QList<Command> commands;
    std::unique_ptr<AppController> controller;
};
