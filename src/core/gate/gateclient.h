#pragma once
// The gateway client: fetches the directory of entry servers and opens the device session. Both
// requests go over the shared connection pool with ordinary certificate validation (no pin).
#include "gateerror.h"
#include "gaterecords.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {
struct Platform;
}

namespace tessel::GateClient {

inline constexpr std::chrono::seconds kTimeout{15};
// The most bytes of the gateway's answers: the directory, and the session, which carries the service's
// domain list and ranges. A longer answer ends its transfer as dataLengthExceedsMaximum.
inline constexpr qint64 kDirectoryCap = qint64{1} << 20;
inline constexpr qint64 kSessionCap = qint64{8} << 20;
// Shown when the service refuses without a text of its own (text id "gate.refused.fallback").
QString refusedFallback();

struct Opened {
  GateEntry entry;                // the entry whose attempt succeeded
  std::vector<GateEntry> entries; // the directory's entries, `entry` moved to the front
  GateSession session;
};

// GET TesselAPI::config() of the platform's run settings (build header of its bundle, reload ignoring
// cache). Throws the transport's error, GateError::down() for any status but 200, or the decode error
// for a body that is not a directory. `platform` must outlive the task.
QCoro::Task<GateObject> load(const Platform &platform);

// POST TesselAPI::base() + "session" with {"id", "secret"} ("device.key" of the platform's shared
// folder); the entry does not change the request. 200: the session. 403/429: GateError::refused with
// the body's "error" text (or refusedFallback()) and the event "session.refused http=<status>". Other
// status: GateError::down(). Transport and decode errors are thrown as they are.
QCoro::Task<GateSession> post(const Platform &platform, GateEntry entry, QString id);

// Tries post() once per entry in directory order; a refusal ends at once, any other failure moves on,
// the last entry's failure is thrown. No entries: GateError::down().
QCoro::Task<Opened> session(const Platform &platform, GateObject directory, QString id);

// The session request body: {"id": id} plus "secret" when one is given (also when it is empty).
QByteArray sessionBody(const QString &id, const std::optional<QString> &secret);

// Thrown for a body that does not decode as the expected record (text id "error.decode").
Error decodeError();

} // namespace tessel::GateClient
