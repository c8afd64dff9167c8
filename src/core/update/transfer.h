#pragma once
// One GET of the self-update, streamed: the body goes into a file (the disk image) or into memory up to
// a cap (the manifest), read in bounded pieces so memory never grows with the body. Each transfer has
// a connection manager of its own (no cookies, cache or credentials shared), ordinary TLS validation
// plus the run settings' extra CA file, "Cache-Control: no-cache" and the client's build header.
// Redirects are followed only when `redirectAllowed` accepts the new address; otherwise the transfer
// ends with the redirect answer itself. Both time limits run on the platform's clock.
#include "platform/clock.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {
struct Platform;
}

namespace tessel::update {

struct TransferOptions {
  QUrl url;
  // Where the body is written (not owned, open for writing); none: the body is kept in memory.
  QIODevice *sink = nullptr;
  // The most bytes of the body taken, into memory or the sink (negative: no cap). A longer body
  // (announced, or as it arrives) ends the transfer as failed ("cap") as soon as that is known; the
  // sink then holds at most `cap` bytes.
  qint64 cap = -1;
  // The limit for the whole transfer, and for time without any progress.
  Clock::Duration whole = std::chrono::seconds(20);
  Clock::Duration idle = std::chrono::seconds(30);
  // Whether a redirect to this (absolute) address may be followed.
  std::function<bool(const QUrl &)> redirectAllowed;
};

struct TransferResult {
  // The transfer did not complete: a network or TLS failure, a time limit, the cap, a failed write.
  bool failed = true;
  std::optional<int> status;       // the final answer's HTTP status; none when the answer was not HTTP
  QUrl url;                        // the final address (the address before a refused redirect)
  QByteArray body;                 // memory bodies
  QString why;                     // what ended a failed transfer ("timeout", "idle", "cap", "write", Qt's text)
  qint64 received = 0;             // body bytes that arrived (past the cap: more than were taken)
  std::optional<qint64> announced; // the answer's Content-Length, when it gave one
};

// Runs on the main thread and resumes there; never throws.
QCoro::Task<TransferResult> get(Platform &platform, TransferOptions options);

// Ends every update transfer still in flight as failed (front ends on their way out); returns how many.
int abortAll();

} // namespace tessel::update
