/*
 * Produces the bytes uploaded for an account and their SHA-256 fingerprint, either directly or on
 * Qt's global thread pool. accountPayloadInBackground checks the stopper, hands the moved state to
 * a pool task that fulfils a promise, and awaits its future through resultUnlessStopped.
 */
#include "StatePayload.h"

#include "ModelJson.h"
#include "Sync.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <memory>

AccountPayload accountPayload(const StoredState &state) {
    AccountPayload payload;
    payload.bytes = encodeStoredState(forAccount(state));
    payload.fingerprint = payloadFingerprint(payload.bytes);
    return payload;
}

QString payloadFingerprint(QByteArrayView bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64());
}

QCoro::Task<AccountPayload> accountPayloadInBackground(StoredState state, QPointer<Stopper> stopper) {
    if (stopper && stopper->isStopped())
        throw WorkStopped();
    // Shared ownership keeps the promise alive in both the pool task and the coroutine, whichever
    // ends last.
    auto promise = std::make_shared<QPromise<AccountPayload>>();
    QFuture<AccountPayload> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, state = std::move(state)] {
        promise->addResult(accountPayload(state));
        promise->finish();
    });
    AccountPayload payload = co_await resultUnlessStopped(future, stopper);
    co_return payload;
}
