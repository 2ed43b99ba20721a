// The client of the public web translation service: word and phrase lookups with a few
// dictionary alternatives, batch translation of a message's words, and language codes.
//
// Requests carry no account, key or cookie; nothing is cached. A request fails with a
// TransportError when it gets no HTTP answer (no connection, no data for the inactivity
// time-out), and with a FreeTranslatorException otherwise. Use an instance from the thread
// that made it.
#pragma once

#include "Models.h"
#include "Timings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>

#include <QCoroTask>

class QNetworkAccessManager;
class QNetworkRequest;

enum class FreeTranslatorError {
    unavailable,   // the answer was not an HTTP response with a status from 200 to 299
    unreadable,    // a batch answer that is not what is expected
    noTranslation, // a lookup without a usable translation
};

class FreeTranslatorException : public std::exception {
public:
    explicit FreeTranslatorException(FreeTranslatorError error) : m_error(error) {}
    [[nodiscard]] FreeTranslatorError error() const { return m_error; }
    [[nodiscard]] const char *what() const noexcept override;

private:
    FreeTranslatorError m_error;
};

class FreeTranslator {
public:
    // Base addresses (scheme, host, optional port) of the two endpoints.
    struct Hosts {
        QUrl lookup;
        QUrl batch;
        // The addresses fixed when the program is built.
        static Hosts builtIn();
    };

    explicit FreeTranslator(Hosts hosts = Hosts::builtIn(), Timings timings = {});
    ~FreeTranslator();
    FreeTranslator(const FreeTranslator &) = delete;
    FreeTranslator &operator=(const FreeTranslator &) = delete;

    // For the program's way out: the requests under way end at once (their callers go on before
    // this returns and meet a TransportError), and every later request fails the same way
    // without being sent.
    void stop();
    [[nodiscard]] bool isStopped() const { return m_stopped; }

    // The service's code of a language name ("zh-CN" for Chinese, "iw" for Hebrew); a two-letter
    // name passes through in lower case; none for anything else.
    static std::optional<QString> languageCode(QStringView language);

    // The translation of a word or phrase with up to three alternatives.
    // Throws noTranslation when the answer has no usable translation.
    QCoro::Task<Meaning> lookup(QString text, QString source, QString target);

    // One translation per word, in word order (an empty one where the service gave none).
    // Throws unreadable when the answer is not a list of that length.
    QCoro::Task<QStringList> translateMany(QStringList words, QString source, QString target);

    // The pieces of the requests and answers.
    static QUrl lookupUrl(const QUrl &host, QStringView text, QStringView sourceCode, QStringView targetCode);
    static QUrl batchUrl(const QUrl &host, QStringView sourceCode, QStringView targetCode);
    static QByteArray formBody(const QStringList &words);
    static std::optional<Meaning> parseLookup(QByteArrayView body, QStringView text);
    static std::optional<QStringList> parseMany(QByteArrayView body, qsizetype expectedCount);

    // The largest answer read: a lookup with its dictionary entries, or the words of one message,
    // is a few KB; anything larger is refused as unreadable as soon as it shows.
    static constexpr qint64 maxAnswerBytes = 1024 * 1024;

private:
    QCoro::Task<QByteArray> fetch(QNetworkRequest request, QByteArray postBody, bool post);
    QNetworkAccessManager &network();

    Hosts m_hosts;
    Timings m_timings;
    std::unique_ptr<QNetworkAccessManager> m_network;
    bool m_stopped = false;
};
