#pragma once
// Traffic counters: the running tunnel's received and sent byte counts, asked from the tunnel provider
// with a message. Every failure reads as zero counters; nothing is logged.
#include <QByteArray>
#include <QtGlobal>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QObject;

namespace tessel {

class Clock;
class TunnelManager;

class TrafficCounters {
public:
  struct Counts {
    quint64 received = 0;
    quint64 sent = 0;
    bool operator==(const Counts &) const = default;
  };

  // The provider's reply {"rx": n, "tx": n}: both keys required, both unsigned 64-bit JSON integers
  // (negatives, fractions, values above 2^64-1 and texts are refused); other keys are ignored.
  static std::optional<Counts> decode(const QByteArray &reply);

  // One request ({"stats":true}) to a connected (3) tunnel-provider session, and its decoded reply.
  // Zeros, without sending, when the status is not connected or there is no provider session; zeros
  // when the message is refused, the reply is absent or does not decode, or no reply has come within
  // kProviderReplyWait (providerreply.h) on `clock` (the late reply is dropped). When `context` (a
  // main-thread object, the caller) is destroyed before the reply, the task ends with zeros on a later
  // main-loop turn and the late reply is dropped; a caller that outlives nothing checks its own
  // QPointer after the co_await.
  static QCoro::Task<Counts> read(std::shared_ptr<TunnelManager> manager, int status, Clock &clock, QObject *context);
};

} // namespace tessel
