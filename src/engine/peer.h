#pragma once
// One configured peer inside the device: its handshake record, sessions, cookie jar and timers, the
// packets waiting for a session, its endpoint, and the counters others read while the data path runs.
// Also the endpoint type of the device layer (a literal address and port, no names) and the random
// source the device draws from.
//
// Peer is the device's own state, driven by Device alone on its one thread (device.h); only PeerStats is
// read from other threads.
#include "allowedips.h"
#include "config.h"
#include "cookie.h"
#include "noise.h"
#include "session.h"
#include "timers.h"

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tessel::engine {

// A peer's address on the underlay: an IPv4 or IPv6 literal and a port.
struct NetEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{}; // IPv4 in the first 4 bytes, the rest zero
  std::uint16_t port = 0;

  static NetEndpoint ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static NetEndpoint ipv6(const std::array<std::uint8_t, 16> &a, std::uint16_t port);
  // A configured endpoint given as a literal; nullopt for a name (the caller resolves it) or a bad one.
  static std::optional<NetEndpoint> fromConfig(const Endpoint &e);
  // "192.0.2.1:51820", "[2001:db8::1]:51820"
  std::string toString() const;
  // The address, then the port big-endian: the subject a cookie is made for. Returns the bytes used.
  std::size_t subject(std::array<std::uint8_t, 18> &out) const;
  bool operator==(const NetEndpoint &) const = default;
};

// Where the device's randomness comes from: the receiver indices, ephemeral keys, junk, retransmission
// jitter and cookie nonces. SystemRandom in the program; a seeded source in tests.
class RandomSource {
public:
  virtual ~RandomSource() = default;
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

class SystemRandom final : public RandomSource {
public:
  bool fill(std::span<std::uint8_t> out) override { return randomBytes(out); }
};

// A snapshot of one peer's counters.
struct PeerCounters {
  std::uint64_t rxBytes = 0, txBytes = 0, rxPackets = 0, txPackets = 0;
  std::int64_t latestHandshake = 0; // Unix seconds of the latest session made, 0: none yet
  std::optional<NetEndpoint> endpoint;
  bool operator==(const PeerCounters &) const = default;
};

// The counters of one peer, exact 64-bit values that any thread may read while the device's thread
// updates them. Received: every datagram from the peer that authenticated (data that opened and passed
// the replay window, an initiation or response that verified, a cookie reply that opened), at its
// datagram size. Sent: every datagram sent to the peer (junk, handshake messages with their prefixes,
// data and keepalives). The endpoint is kept under a sequence count, so a reader never sees half of one.
class PeerStats {
public:
  PeerCounters read() const;

  void received(std::size_t bytes);
  void sent(std::size_t bytes);
  void handshake(std::int64_t unixSeconds) { latestHandshake.store(unixSeconds, std::memory_order_relaxed); }
  void setEndpoint(const std::optional<NetEndpoint> &e);

private:
  std::atomic<std::uint64_t> rxBytes{0}, txBytes{0}, rxPackets{0}, txPackets{0};
  std::atomic<std::int64_t> latestHandshake{0};
  std::atomic<std::uint32_t> sequence{0}; // odd while the endpoint is being written
  std::atomic<std::uint64_t> endpointWords[2] = {0, 0};
  std::atomic<std::uint32_t> endpointPort{0}; // port | v6 << 16 | present << 17
};

struct Peer {
  PeerId id = 0;
  HandshakePeer handshake;
  CookieJar jar;
  Sessions sessions;
  PeerTimers timers;
  HandshakeState pending; // our initiation awaiting its response
  bool pendingActive = false;
  std::deque<std::vector<std::uint8_t>> queue; // packets waiting for a session, oldest first
  std::optional<NetEndpoint> endpoint;
  std::vector<std::uint32_t> indices; // the device's index table entries of this peer
  PeerStats stats;

  Peer(PeerId peerId, const PeerKeys &keys, const TimerSettings &settings)
      : id(peerId), handshake{keys, {}, {}}, timers(settings) {}
};

} // namespace tessel::engine
