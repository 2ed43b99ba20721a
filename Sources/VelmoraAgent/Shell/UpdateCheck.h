// Asks the program's service once per launch whether a newer release exists. Quiet: every
// failure simply means no update on offer; nothing is logged or shown.
#pragma once

#include "UiState/MacUpdate.h"
#include "Stopper.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QCoroTask>

#include <chrono>
#include <optional>

namespace UpdateCheck {

// The largest answer read: a version and an address take some hundred bytes.
inline constexpr qint64 maxAnswerBytes = 64 * 1024;

// GET <server>/v1/apps/mac without credentials; a 200 answer {"version": "...", "url": "..."}
// whose version is newer than `running` and whose download address is safe to open. The
// address may be relative to the server; it must be https (http only for an http server).
// The request fails after transferTimeout without data, and ends at the ceiling however
// steadily data keeps coming; a larger answer than maxAnswerBytes (as sent or once decoded)
// is no answer. The stopper's stop (the program quits) abandons the request and ends the check
// at once with nothing on offer; once stopped, no request is made.
QCoro::Task<std::optional<MacUpdate>> newer(QString running, QUrl server,
                                            std::chrono::milliseconds transferTimeout = std::chrono::seconds(60),
                                            std::chrono::milliseconds ceiling = std::chrono::seconds(75),
                                            QPointer<Stopper> stopper = {});

// True only when both versions are readable and a is strictly greater than b. A version is
// dot-separated whole numbers (empty pieces skipped, missing parts count as 0).
bool isNewer(const QString &a, const QString &b);

// The address of the check for a server base address: its path followed by "v1/apps/mac",
// with exactly one "/" between them.
QUrl checkUrl(const QUrl &server);
// The download address of an answer resolved against the server, or none when it is no valid
// address or one the program must not open.
std::optional<QUrl> downloadUrl(const QUrl &server, const QString &url);

} // namespace UpdateCheck
