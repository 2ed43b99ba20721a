// The account payload of a state, as uploaded to the service, and its fingerprint.
#pragma once

#include "Models.h"
#include "Stopper.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <QCoroTask>

struct AccountPayload {
    // Compact JSON of forAccount(state), the keys of every object in ascending order.
    QByteArray bytes;
    // Base64 (padded, one line) of the SHA-256 of bytes: 44 characters.
    QString fingerprint;
};

// Encodes the account form of the state once and fingerprints exactly those bytes, so that the
// bytes sent are the bytes whose fingerprint is recorded. A state that already is in its
// account form (a downloaded one) encodes to the same bytes as the state it came from.
[[nodiscard]] AccountPayload accountPayload(const StoredState &state);

// The same work on a worker thread, for the GUI thread: encoding and hashing a long history
// takes far longer than a frame. The state is an implicitly shared value, so handing it over
// costs a few reference counts and later changes of the caller's state do not reach it.
// When the stopper stops first, WorkStopped is thrown at once and the result is dropped.
[[nodiscard]] QCoro::Task<AccountPayload> accountPayloadInBackground(StoredState state,
                                                                     QPointer<Stopper> stopper = nullptr);

// The fingerprint of payload bytes.
[[nodiscard]] QString payloadFingerprint(QByteArrayView bytes);
