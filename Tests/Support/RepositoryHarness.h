// One ChatRepository wired to local stand-ins: its state file and session file in a temporary
// folder, the fake service, and a second local server playing the web translator.
//
//   RepositoryHarness h(state);                 // signed in as ana@example.com, timings scaled down
//   h.translator.setRoute("POST", RepositoryHarness::batchPath, ...);
//   h.repository->prefetchWords(id);
#pragma once

#include "ChatRepository.h"
#include "FakeService.h"
#include "FreeTranslator.h"
#include "MemoryCredentialStore.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "StateStore.h"
#include "TestHttpServer.h"
#include "VerblyAPI.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

struct RepositoryHarness {
    static inline const QString email = QStringLiteral("ana@example.com");
    static inline const QString batchPath = QStringLiteral("/translate_a/t");
    static inline const QString lookupPath = QStringLiteral("/translate_a/single");

    explicit RepositoryHarness(const StoredState &initial, bool signedIn = true, double scale = 0.01)
        : timings(Timings{}.scaled(scale)) {
        writeStateFile(statePath(), initial);
        store = std::make_unique<StateStore>(statePath());
        session = std::make_unique<SessionStore>(dir.filePath(QStringLiteral("session.json")), credentials);
        if (signedIn) {
            token = service.signIn(email, QStringLiteral("Ana"));
            session->signedIn(VerblySession{token, service.account(email)});
        }
        api = std::make_unique<VerblyAPI>(service.url(), timings);
        // The translator keeps its real inactivity time-out, so that delayed answers arrive.
        translatorService =
            std::make_shared<FreeTranslator>(FreeTranslator::Hosts{translator.url(), translator.url()});
        repository = std::make_unique<ChatRepository>(*store, *session, *api, translatorService, timings);
        QObject::connect(repository.get(), &ChatRepository::stateChanged, [this] { ++publications; });
    }

    QString statePath() const { return dir.filePath(QStringLiteral("state.json")); }

    // Removes the state file, so that a later flush() shows whether anything was saved since.
    void forgetStateFile() {
        repository->flush();
        QFile::remove(statePath());
    }
    bool stateFileWritten() {
        repository->flush();
        return QFile::exists(statePath());
    }

    // The words of a batch request to the web translator, in the order sent.
    static QStringList batchWords(const TestHttpServer::Request &request) {
        QStringList words;
        for (const QByteArray &pair : request.body.split('&')) {
            if (pair.startsWith("q="))
                words.append(QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(2))));
        }
        return words;
    }
    // The web translator's answer to a batch request: one translation per word.
    static TestHttpServer::Answer batchAnswer(const QStringList &translations) {
        QJsonArray array;
        for (const QString &translation : translations)
            array.append(translation);
        return TestHttpServer::Answer::json(200, QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    QTemporaryDir dir;
    FakeService service;
    // The session's token, when signed in.
    QString token;
    TestHttpServer translator;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    Timings timings;
    std::unique_ptr<StateStore> store;
    std::unique_ptr<SessionStore> session;
    std::unique_ptr<VerblyAPI> api;
    std::shared_ptr<FreeTranslator> translatorService;
    std::unique_ptr<ChatRepository> repository;
    // The number of publications of the state since construction.
    int publications = 0;

    // Starts the repository again with other timings, as the program's next start would, on the
    // same files, service, translator and keyring: a test that must find it inside one wait can
    // give that wait as long as the test needs.
    void restartWith(const Timings &other) {
        repository->stop();
        repository->flush();
        repository.reset();
        api.reset();
        session.reset();
        store.reset();
        timings = other;
        store = std::make_unique<StateStore>(statePath());
        session = std::make_unique<SessionStore>(dir.filePath(QStringLiteral("session.json")), credentials);
        api = std::make_unique<VerblyAPI>(service.url(), timings);
        repository = std::make_unique<ChatRepository>(*store, *session, *api, translatorService, timings);
        QObject::connect(repository.get(), &ChatRepository::stateChanged, [this] { ++publications; });
    }
};
