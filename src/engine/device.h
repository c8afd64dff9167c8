#pragma once
// The device: one interface's peers joined into a tunnel, as a pure event-driven core. It does no I/O,
// reads no clock and starts no thread: the caller feeds it what arrived and the time, and it answers
// through a sink it is given. So it runs alike on virtual time in tests and behind the I/O loop.
//
//   onDatagram(from, bytes, now)  a UDP payload from the underlay
//   onPacket(bytes, now)          an IP packet read from the tun, to be sealed for the peer that owns its
//                                 destination (AllowedIps, longest prefix); none: dropped
//   onTimer(now)                  the timers' work; call it again at nextDeadline()
//   sink.sendDatagram / sink.deliverPacket
//
// What it does on top of the parts: a handshake on the first packet for a peer (packets wait in a
// bounded queue meanwhile, the oldest dropped when it is full); the index table (random unique 32-bit
// receiver indices, removed with the handshake or session they named); a decrypted packet delivered
// only if its inner source is one of its peer's allowed addresses; the under-load decision (more
// handshake messages with a valid mac1 in the last second than the threshold: then only those with a
// valid mac2 are served, the rest get a cookie reply); the endpoint of a peer moved to the source of
// an authenticated datagram (data that opened, an initiation or response that verified), never of
// anything else; the per-peer counters (peer.h).
//
// With a worker pool attached (attachPool), data sealing and opening go to the pool: the device's thread
// prepares each job (the peer found, the keypair and its replay window checked, the send counter
// taken) and, when the loop hands the finished jobs back in the pool's order (completeJobs), completes
// it (a sealed message sent; an opened one's replay window moved, its inner source checked, the
// endpoint roamed, the counters counted, the packet delivered). Each peer's seals are one flow and its
// opens another, so its order holds. Handshakes, cookies and timers stay on the device's thread. A job
// the pool has no room for is dropped and counted. Without a pool everything is done inline.
//
// Not thread-safe: one thread calls on*, completeJobs, setEndpoint and nextDeadline. counters() and the PeerStats
// may be read from any thread while it runs. The sink is called only from inside those calls, must not
// call back into the device, and the bytes it is handed are valid for that call only.
#include "config.h"
#include "obfuscation.h"
#include "peer.h"

#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace tessel::engine {

class CryptoPool;
struct CryptoJob;

class DeviceSink {
public:
  virtual ~DeviceSink() = default;
  virtual void sendDatagram(const NetEndpoint &to, std::span<const std::uint8_t> bytes) = 0;
  virtual void deliverPacket(std::span<const std::uint8_t> packet) = 0;
};

// What the device tells its owner about a peer as it happens (DeviceOptions::onPeerEvent).
enum class PeerEvent {
  SessionMade,    // a handshake completed, either side initiating
  AttemptGivenUp, // a handshake (a first one or a rekey) went unanswered for rekey-attempt-time
};

struct DeviceOptions {
  TimerSettings timers;              // the protocol's times (each peer's persistent keepalive is its own)
  int timerDivisor = 1;              // the short-timers setting: every time divided by this
  std::size_t mtu = 1420;            // the tunnel MTU when the configuration gives none
  std::size_t queueLimit = 128;      // packets waiting for a handshake, per peer
  std::uint32_t underLoadAfter = 64; // handshake messages in one second past which mac2 is required (0: always)
  // Unix time = monotonic reading + this: for the initiations' timestamps and the counters' latest
  // handshake. The caller sets it from the wall clock (and again when the wall clock is set).
  Instant wallOffset{0};
  // Called on the device's thread, from inside on* and initiateHandshake; it must not call back into
  // the device. Empty: nobody is told.
  std::function<void(PeerId, PeerEvent)> onPeerEvent;
};

// Counts of what the device dropped or did as a whole, for tests and the program's view.
struct DeviceCounters {
  std::uint64_t datagramsDropped = 0; // junk, refused, unknown index, replayed, failed to open, ...
  std::uint64_t packetsDropped = 0;   // from the tun: no peer, no endpoint, malformed, queue full
  std::uint64_t innerSourceRefused = 0;
  std::uint64_t cookieRepliesSent = 0;
};

class Device {
public:
  // Nullptr and error set when the configuration's keys cannot be used (a private key whose public
  // key cannot be made, a peer key that gives an all-zero shared secret, or our own public key as a
  // peer). Endpoints given as names are left unset: the caller resolves them and calls setEndpoint.
  static std::unique_ptr<Device> create(const Config &config, RandomSource &random, DeviceSink &sink,
                                        const DeviceOptions &options, std::string &error);
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  void onDatagram(const NetEndpoint &from, std::span<const std::uint8_t> bytes, Instant now);
  void onPacket(std::span<const std::uint8_t> packet, Instant now);
  void onTimer(Instant now);
  // When onTimer has work next (Instant::min(): at once), or nullopt: only after an input.
  std::optional<Instant> nextDeadline() const;

  // Data crypto on `pool` from now on (nullptr: inline again; only with no job of the pool's out). The
  // pool must outlive the attachment, and only this device may use it.
  void attachPool(CryptoPool *pool);
  // Jobs collected from the attached pool, in the order collect() gave them: completed, then released.
  void completeJobs(std::span<CryptoJob *const> jobs, Instant now);
  // Jobs of the attached pool acquired and not yet released.
  std::size_t jobsOut() const { return jobsOutstanding; }

  const PublicKey &publicKey() const { return self.publicKey; }
  std::size_t peerCount() const { return peers.size(); }
  // The peer of a public key, in the configuration's order (PeerId is its position).
  std::optional<PeerId> peerOf(const PublicKey &key) const;
  const PublicKey &peerKey(PeerId peer) const { return peers[peer]->handshake.keys.publicKey; }
  void setEndpoint(PeerId peer, const NetEndpoint &endpoint);
  // A handshake with the peer now, as a new attempt (its own rekey-attempt-time), even within
  // rekey-timeout of the last initiation: for a change of the underlay the device cannot see.
  void initiateHandshake(PeerId peer, Instant now);
  void setWallOffset(Instant offset) { options.wallOffset = offset; }

  // Readable from any thread (the device and its peers must outlive the reader).
  const PeerStats &stats(PeerId peer) const { return peers[peer]->stats; }
  PeerCounters counters(PeerId peer) const { return peers[peer]->stats.read(); }
  DeviceCounters deviceCounters() const;
  bool underLoad(Instant now) const;
  // The device's index table's size (each live initiation and session has one entry).
  std::size_t indexCount() const { return indexTable.size(); }

private:
  Device(const Identity &id, const Obfuscation &o, RandomSource &random, DeviceSink &sink,
         const DeviceOptions &options);

  void handshakeMessage(const NetEndpoint &from, Kind kind, std::span<const std::uint8_t> msg, std::size_t datagramSize,
                        Instant now);
  void initiationIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, std::size_t datagramSize, Instant now);
  void responseIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, std::size_t datagramSize, Instant now);
  void cookieReplyIn(std::span<const std::uint8_t> msg, Instant now);
  void dataIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, Instant now);

  void service(Peer &peer, Instant now);
  void sendInitiation(Peer &peer, Instant now);
  void sendOrQueue(Peer &peer, std::span<const std::uint8_t> packet, Instant now);
  bool seal(Peer &peer, const std::shared_ptr<Keypair> &keypair, std::span<const std::uint8_t> packet, Instant now);
  bool sealOnPool(Peer &peer, const std::shared_ptr<Keypair> &keypair, std::span<const std::uint8_t> packet,
                  Instant now);
  void openOnPool(Peer &peer, const std::shared_ptr<Keypair> &keypair, const NetEndpoint &from,
                  std::span<const std::uint8_t> msg, std::uint64_t counter);
  void opened(Peer &peer, const std::shared_ptr<Keypair> &keypair, const NetEndpoint &from,
              std::span<const std::uint8_t> packet, std::size_t messageSize, Instant now);
  void flush(Peer &peer, Instant now);
  void sendTo(Peer &peer, std::span<const std::uint8_t> bytes);
  void roam(Peer &peer, const NetEndpoint &from);
  void sessionMade(Peer &peer, Instant now);
  void wipePeer(Peer &peer);

  std::uint32_t newIndex(Peer &peer);
  void syncIndices(Peer &peer);
  bool noteHandshakeMessage(Instant now); // true: under load
  std::uint32_t random32();
  bool ephemeral(Secret &out);
  Timestamp timestamp(Instant now) const;

  Identity self;
  Obfuscation obfuscation;
  RandomSource &random;
  DeviceSink &sink;
  DeviceOptions options;
  CookieChecker checker;
  AllowedIps allowed;
  std::vector<std::unique_ptr<Peer>> peers;
  std::map<PublicKey, PeerId> byKey;
  std::unordered_map<std::uint32_t, PeerId> indexTable;
  std::vector<Instant> recentHandshakes; // a ring of the last underLoadAfter arrivals
  std::size_t recentNext = 0;
  std::vector<std::uint8_t> sealBuffer, openBuffer, handshakeBuffer;
  AeadContext aead;
  CryptoPool *pool = nullptr;
  std::size_t jobsOutstanding = 0;
  std::vector<NetEndpoint> jobFrom;    // an open job's source, by its slot here
  std::vector<std::uint32_t> freeFrom; // the free slots of jobFrom
  std::atomic<std::uint64_t> datagramsDropped{0}, packetsDropped{0}, innerSourceRefused{0}, cookieRepliesSent{0};
};

} // namespace tessel::engine
