#pragma once
// The protocol's timers for one peer, as a state machine on the caller's clock: the peer reports what
// happened (a packet queued, an initiation or a packet sent, a session derived, data received) and asks
// poll() what is due now; nextDeadline() tells when to ask next. Nothing here sleeps or reads a clock,
// so tests run on virtual time. Not thread-safe: the peer serialises its events.
//
// The rules (the protocol's, with its constants in TimerSettings):
// - A handshake is started only when there is something to send and no usable session (none yet, older
//   than reject-after-time, or its counter at the reject limit), or by the rekey rules below.
// - An initiation unanswered for rekey-timeout (plus the caller's jitter) is sent again, with a fresh
//   ephemeral key, until rekey-attempt-time has passed since the first; then the attempt is given up
//   (queued packets dropped) until the next packet asks again. Initiations are never sent closer than
//   rekey-timeout apart.
// - Rekey: after sending data, when the session's counter reached rekey-after-messages, or when we
//   initiated the session and it is rekey-after-time old; after receiving data, when we initiated the
//   session and it is reject-after-time - keepalive-timeout - rekey-timeout old (once per session).
// - Passive keepalive: data received and nothing sent back for keepalive-timeout: an empty packet.
// - Data sent and nothing received for keepalive-timeout + rekey-timeout: a new handshake.
// - Persistent keepalive (when configured): an empty packet when nothing was sent for its interval, and
//   one at the first poll. Without a usable session the caller queues it, which asks for a handshake.
// - No new session for 3 x reject-after-time after the last one: every key of the peer is wiped.
#include "replay.h"
#include "timestamp.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessel::engine {

struct TimerSettings {
  Instant rekeyAfterTime = std::chrono::seconds(120);
  Instant rejectAfterTime = std::chrono::seconds(180);
  Instant rekeyAttemptTime = std::chrono::seconds(90);
  Instant rekeyTimeout = std::chrono::seconds(5);
  Instant keepaliveTimeout = std::chrono::seconds(10);
  Instant persistentKeepalive = Instant(0); // 0: off
  std::uint64_t rekeyAfterMessages = std::uint64_t(1) << 60;
  std::uint64_t rejectAfterMessages = kRejectAfterMessages;

  // Every time divided by `divisor` (the short-timers setting of tests against a separate peer); the
  // message limits stay.
  TimerSettings scaled(int divisor) const;
};

// The most jitter added to a retransmitted initiation's time-out; the caller draws it in [0, this].
constexpr Instant kMaxRekeyJitter = std::chrono::milliseconds(333);

class PeerTimers {
public:
  struct Actions {
    bool sendInitiation = false; // start or repeat a handshake (then report initiationSent)
    bool sendKeepalive = false;  // send an empty data packet (then report packetSent)
    bool giveUp = false;         // the handshake attempt failed: drop the packets waiting for it
    bool wipeKeys = false;       // wipe every session and handshake key of the peer
  };

  explicit PeerTimers(const TimerSettings &settings = {}) : s(settings) {}
  const TimerSettings &settings() const { return s; }

  // A packet waits to be sent (the counter it would use on the current session, if any).
  void packetQueued(Instant now, std::uint64_t nextCounter);
  // An initiation went out; jitter is the caller's random draw in [0, kMaxRekeyJitter].
  void initiationSent(Instant now, Instant jitter);
  // A session's keys were derived (the initiator on the response, the responder on its own response):
  // the attempt in flight ends.
  void sessionDerived(Instant now, bool weInitiated);
  // An authenticated packet went out: data (`isData`, with the counter it used) or an empty one.
  void packetSent(Instant now, bool isData, std::uint64_t counter = 0);
  // An authenticated packet came in: data (`isData`) or a keepalive or handshake message.
  void packetReceived(Instant now, bool isData);

  // What is due at `now`; each due thing is reported once.
  Actions poll(Instant now);
  // When poll() has something to do next (Instant::min(): at once), or nullopt: only after an event.
  std::optional<Instant> nextDeadline() const;

  // Whether the current session may still carry a packet with this counter. (A responder's session
  // waits for the initiator's first data before it carries ours: the session layer's rule.)
  bool sessionUsable(Instant now, std::uint64_t counter) const;
  bool handshakeInFlight() const { return attemptStart.has_value(); }
  // The next initiation starts an attempt of its own (its rekey-attempt-time counted from it).
  void newAttempt() { attemptStart.reset(); }

private:
  void wantHandshake() { initiationWanted = true; }

  TimerSettings s;
  std::optional<Instant> sessionStart;
  bool sessionInitiated = false;
  bool receiveRekeyDone = false;
  bool initiationWanted = false;
  std::optional<Instant> lastInitiation;
  std::optional<Instant> attemptStart;   // the first initiation of the attempt in flight
  std::optional<Instant> retransmitAt;   // the next initiation of that attempt
  std::optional<Instant> keepaliveAt;    // passive keepalive
  std::optional<Instant> newHandshakeAt; // data sent, nothing received since
  std::optional<Instant> persistentAt;
  std::optional<Instant> wipeAt;
};

} // namespace tessel::engine
