#include "device.h"

#include "packet.h"
#include "pool.h"
#include "transport.h"

#include <algorithm>
#include <cstring>

namespace tessel::engine {

namespace {

constexpr std::size_t kMaxDatagram = 65535;
constexpr Instant kLoadWindow = std::chrono::seconds(1);
constexpr std::uint32_t kNoSource = 0xffffffff; // a seal job's tag: no source slot

} // namespace

Device::Device(const Identity &id, const Obfuscation &o, RandomSource &source, DeviceSink &out,
               const DeviceOptions &opts)
    : self(id), obfuscation(o), random(source), sink(out), options(opts), checker(self),
      recentHandshakes(opts.underLoadAfter, Instant::min()), sealBuffer(kMaxDatagram + 128), openBuffer(kMaxDatagram),
      handshakeBuffer(std::max<std::size_t>({o.initiationSize(), o.responseSize(), kCookieReplySize, o.jmax})) {}

Device::~Device() = default;

std::unique_ptr<Device> Device::create(const Config &config, RandomSource &random, DeviceSink &sink,
                                       const DeviceOptions &options, std::string &error) {
  const auto id = Identity::fromPrivate(config.interface.privateKey);
  if (!id) {
    error = "the private key gives no public key";
    return nullptr;
  }
  DeviceOptions opts = options;
  if (config.interface.mtu && *config.interface.mtu > 0) opts.mtu = static_cast<std::size_t>(*config.interface.mtu);
  std::unique_ptr<Device> d(new Device(*id, config.interface.obfuscation, random, sink, opts));
  for (const PeerConfig &pc : config.peers) {
    const std::string where = "the peer on line " + std::to_string(pc.line);
    if (equal(pc.publicKey, d->self.publicKey)) {
      error = where + " has this interface's own public key";
      return nullptr;
    }
    if (d->byKey.count(pc.publicKey)) {
      error = where + " repeats an earlier peer's public key";
      return nullptr;
    }
    const auto keys = PeerKeys::make(d->self, pc.publicKey, pc.presharedKey);
    if (!keys) {
      error = where + " has a public key that gives no shared secret";
      return nullptr;
    }
    TimerSettings t = opts.timers;
    t.persistentKeepalive = std::chrono::seconds(pc.persistentKeepalive);
    const auto pid = static_cast<PeerId>(d->peers.size());
    auto peer = std::make_unique<Peer>(pid, *keys, t.scaled(opts.timerDivisor));
    if (pc.endpoint) peer->endpoint = NetEndpoint::fromConfig(*pc.endpoint);
    peer->stats.setEndpoint(peer->endpoint);
    for (const Prefix &p : pc.allowedIps) d->allowed.insert(p, pid);
    d->byKey.emplace(pc.publicKey, pid);
    d->peers.push_back(std::move(peer));
  }
  return d;
}

std::optional<PeerId> Device::peerOf(const PublicKey &key) const {
  const auto it = byKey.find(key);
  if (it == byKey.end()) return std::nullopt;
  return it->second;
}

void Device::setEndpoint(PeerId peer, const NetEndpoint &endpoint) {
  if (peer < peers.size()) roam(*peers[peer], endpoint);
}

void Device::initiateHandshake(PeerId peer, Instant now) {
  if (peer >= peers.size()) return;
  Peer &p = *peers[peer];
  p.timers.newAttempt();
  sendInitiation(p, now);
  flush(p, now);
}

DeviceCounters Device::deviceCounters() const {
  DeviceCounters c;
  c.datagramsDropped = datagramsDropped.load(std::memory_order_relaxed);
  c.packetsDropped = packetsDropped.load(std::memory_order_relaxed);
  c.innerSourceRefused = innerSourceRefused.load(std::memory_order_relaxed);
  c.cookieRepliesSent = cookieRepliesSent.load(std::memory_order_relaxed);
  return c;
}

// ---- randomness, indices, time ----

std::uint32_t Device::random32() {
  std::array<std::uint8_t, 4> b{};
  random.fill(b);
  return readLe32(b, 0);
}

bool Device::ephemeral(Secret &out) {
  if (!random.fill(out.span())) return false;
  // Clamped as RFC 7748 decodes a private key.
  out.data()[0] &= 248;
  out.data()[31] &= 127;
  out.data()[31] |= 64;
  return true;
}

Timestamp Device::timestamp(Instant now) const {
  const auto wall = std::max<std::int64_t>(0, (now + options.wallOffset).count());
  return Timestamp::fromUnix(wall / 1000000000, static_cast<std::uint32_t>(wall % 1000000000));
}

std::uint32_t Device::newIndex(Peer &peer) {
  std::uint32_t index = random32();
  for (int tries = 0; indexTable.count(index); ++tries) index = tries < 64 ? random32() : index + 1;
  indexTable.emplace(index, peer.id);
  peer.indices.push_back(index);
  return index;
}

void Device::syncIndices(Peer &peer) {
  // An index lives as long as what it names: our initiation in flight, or one of the three sessions.
  const auto held = [&](std::uint32_t index) {
    if (peer.pendingActive && peer.pending.localIndex == index) return true;
    for (const auto *k : {&peer.sessions.current(), &peer.sessions.previous(), &peer.sessions.next()})
      if (*k && (*k)->keys.localIndex == index) return true;
    return false;
  };
  std::erase_if(peer.indices, [&](std::uint32_t index) {
    if (held(index)) return false;
    indexTable.erase(index);
    return true;
  });
}

bool Device::underLoad(Instant now) const {
  if (recentHandshakes.empty()) return true;
  // The ring holds the last underLoadAfter arrivals; the slot to be written next holds the oldest.
  const Instant oldest = recentHandshakes[recentNext];
  return oldest != Instant::min() && now - oldest < kLoadWindow;
}

bool Device::noteHandshakeMessage(Instant now) {
  if (recentHandshakes.empty()) return true;
  const bool loaded = underLoad(now);
  recentHandshakes[recentNext] = now;
  recentNext = (recentNext + 1) % recentHandshakes.size();
  return loaded;
}

// ---- receiving ----

void Device::onDatagram(const NetEndpoint &from, std::span<const std::uint8_t> bytes, Instant now) {
  if (bytes.size() > kMaxDatagram) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const Classified c = classify(obfuscation, bytes);
  switch (c.kind) {
  case Kind::Initiation:
  case Kind::Response: handshakeMessage(from, c.kind, c.message, bytes.size(), now); return;
  case Kind::CookieReply: cookieReplyIn(c.message, now); return;
  case Kind::Data: dataIn(from, c.message, now); return;
  case Kind::Junk: break;
  }
  datagramsDropped.fetch_add(1, std::memory_order_relaxed);
}

void Device::handshakeMessage(const NetEndpoint &from, Kind kind, std::span<const std::uint8_t> msg,
                              std::size_t datagramSize, Instant now) {
  std::array<std::uint8_t, 18> subject{};
  const auto source = std::span<const std::uint8_t>(subject).first(from.subject(subject));
  const auto verdict = checker.check(msg, source, now);
  if (verdict == CookieChecker::Verdict::Refused) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only messages with a valid mac1 count towards the load: the rest cost one keyed hash to drop.
  if (noteHandshakeMessage(now) && verdict != CookieChecker::Verdict::CookieValid) {
    std::array<std::uint8_t, kXNonceSize> nonce{};
    std::array<std::uint8_t, kCookieReplySize> reply{};
    if (random.fill(nonce) && checker.makeReply(msg, source, now, nonce, obfuscation.headers.cookie, reply)) {
      sink.sendDatagram(from, reply);
      cookieRepliesSent.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (kind == Kind::Initiation) initiationIn(from, msg, datagramSize, now);
  else responseIn(from, msg, datagramSize, now);
}

void Device::initiationIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, std::size_t datagramSize,
                          Instant now) {
  HandshakeState state;
  HandshakePeer *matched = nullptr;
  const PeerLookup lookup = [this](const PublicKey &key) -> HandshakePeer * {
    const auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &peers[it->second]->handshake;
  };
  if (!consumeInitiation(self, msg.first<kInitiationSize>(), now, lookup, state, &matched) || !matched) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Peer &peer = *peers[byKey.at(matched->keys.publicKey)];
  peer.stats.received(datagramSize);
  roam(peer, from);

  const auto datagram = std::span<std::uint8_t>(handshakeBuffer).first(obfuscation.responseSize());
  const auto body = handshakeBody(obfuscation, Kind::Response, datagram);
  Secret eph;
  SessionKeys keys;
  const std::uint32_t index = newIndex(peer);
  if (body.empty() || !ephemeral(eph) ||
      !createResponse(state, peer.handshake.keys, index, eph, obfuscation.headers.response, body.first<kResponseSize>(),
                      keys) ||
      !peer.jar.stamp(body, peer.handshake.keys.mac1Key, now)) {
    state.wipe();
    syncIndices(peer);
    return;
  }
  sendTo(peer, datagram);
  peer.sessions.derived(keys, now);
  syncIndices(peer);
  peer.timers.sessionDerived(now, false);
  peer.timers.packetReceived(now, false);
  sessionMade(peer, now);
  service(peer, now);
}

void Device::responseIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, std::size_t datagramSize,
                        Instant now) {
  const std::uint32_t receiver = readLe32(msg, response::kReceiver);
  const auto it = indexTable.find(receiver);
  Peer *peer = it == indexTable.end() ? nullptr : peers[it->second].get();
  SessionKeys keys;
  if (!peer || !peer->pendingActive || peer->pending.localIndex != receiver ||
      !consumeResponse(peer->pending, self, peer->handshake.keys, msg.first<kResponseSize>(), keys)) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  peer->pendingActive = false;
  peer->stats.received(datagramSize);
  roam(*peer, from);
  peer->sessions.derived(keys, now);
  syncIndices(*peer);
  peer->timers.sessionDerived(now, true);
  peer->timers.packetReceived(now, false);
  sessionMade(*peer, now);
  // The initiator confirms the session at once: with what waits, or an empty packet.
  if (peer->queue.empty()) sendOrQueue(*peer, {}, now);
  else flush(*peer, now);
  service(*peer, now);
}

void Device::cookieReplyIn(std::span<const std::uint8_t> msg, Instant now) {
  const auto it = indexTable.find(readLe32(msg, cookiereply::kReceiver));
  Peer *peer = it == indexTable.end() ? nullptr : peers[it->second].get();
  if (!peer || !peer->jar.consumeReply(msg.first<kCookieReplySize>(), peer->handshake.keys.cookieKey, now)) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The cookie goes on the next initiation, sent when the retransmission timer says.
  peer->stats.received(msg.size());
}

void Device::dataIn(const NetEndpoint &from, std::span<const std::uint8_t> msg, Instant now) {
  const auto drop = [&] { datagramsDropped.fetch_add(1, std::memory_order_relaxed); };
  const auto h = peekData(msg);
  if (!h) return drop();
  const auto it = indexTable.find(h->receiverIndex);
  if (it == indexTable.end()) return drop();
  Peer &peer = *peers[it->second];
  const auto keypair = peer.sessions.forIndex(h->receiverIndex);
  if (!keypair || now - keypair->created >= peer.timers.settings().rejectAfterTime ||
      !keypair->replay.wouldAccept(h->counter))
    return drop();
  if (pool) return openOnPool(peer, keypair, from, msg, h->counter);
  const auto n = openData(keypair->keys.receiving, msg, openBuffer, &aead);
  if (!n || !keypair->replay.accept(h->counter)) return drop();
  opened(peer, keypair, from, std::span<const std::uint8_t>(openBuffer).first(*n), msg.size(), now);
}

void Device::opened(Peer &peer, const std::shared_ptr<Keypair> &keypair, const NetEndpoint &from,
                    std::span<const std::uint8_t> packet, std::size_t messageSize, Instant now) {
  peer.stats.received(messageSize);
  roam(peer, from);
  if (peer.sessions.received(keypair)) syncIndices(peer);
  peer.timers.packetReceived(now, !packet.empty());
  if (!packet.empty()) {
    const auto inner = parseInnerPacket(packet);
    if (!inner) {
      datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    } else if (allowed.lookup(inner->source) != peer.id) {
      innerSourceRefused.fetch_add(1, std::memory_order_relaxed);
    } else {
      sink.deliverPacket(inner->bytes);
    }
  }
  flush(peer, now);
  service(peer, now);
}

// ---- the worker pool ----

void Device::attachPool(CryptoPool *p) {
  pool = p;
  jobsOutstanding = 0;
  const std::size_t n = p ? p->slotCount() : 0;
  jobFrom.assign(n, NetEndpoint{});
  freeFrom.resize(n);
  for (std::size_t i = 0; i < n; ++i) freeFrom[i] = static_cast<std::uint32_t>(n - 1 - i);
}

bool Device::sealOnPool(Peer &peer, const std::shared_ptr<Keypair> &keypair, std::span<const std::uint8_t> packet,
                        Instant now) {
  CryptoJob *job = nullptr;
  // No slot free (the loop keeps room, so this is an overload): the packet is dropped, never queued,
  // so that the peer's order holds and no handshake is asked for.
  if (pool->acquire({&job, 1}) != 1) {
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (packet.size() > job->packetCapacity()) {
    pool->release({&job, 1});
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const auto counter = keypair->takeCounter();
  if (!counter) {
    pool->release({&job, 1});
    return false;
  }
  job->op = CryptoOp::Seal;
  job->flow = std::uint64_t(peer.id) * 2;
  job->keypair = keypair;
  job->receiverIndex = keypair->keys.remoteIndex;
  job->header = obfuscation.headers.data;
  job->counter = *counter;
  job->mtu = options.mtu;
  job->size = packet.size();
  job->tag = (std::uint64_t(peer.id) << 32) | kNoSource;
  if (!packet.empty()) std::memcpy(job->packet(), packet.data(), packet.size());
  if (pool->submit({&job, 1}) != 1) {
    pool->release({&job, 1});
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  ++jobsOutstanding;
  peer.timers.packetSent(now, !packet.empty(), *counter);
  return true;
}

void Device::openOnPool(Peer &peer, const std::shared_ptr<Keypair> &keypair, const NetEndpoint &from,
                        std::span<const std::uint8_t> msg, std::uint64_t counter) {
  CryptoJob *job = nullptr;
  if (freeFrom.empty() || pool->acquire({&job, 1}) != 1) {
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (msg.size() > job->capacity()) {
    pool->release({&job, 1});
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t source = freeFrom.back();
  job->op = CryptoOp::Open;
  job->flow = std::uint64_t(peer.id) * 2 + 1;
  job->keypair = keypair;
  job->counter = counter;
  job->size = msg.size();
  job->tag = (std::uint64_t(peer.id) << 32) | source;
  std::memcpy(job->buffer(), msg.data(), msg.size());
  if (pool->submit({&job, 1}) != 1) {
    pool->release({&job, 1});
    datagramsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  freeFrom.pop_back();
  jobFrom[source] = from;
  ++jobsOutstanding;
}

void Device::completeJobs(std::span<CryptoJob *const> jobs, Instant now) {
  for (CryptoJob *job : jobs) {
    const auto pid = static_cast<PeerId>(job->tag >> 32);
    const auto source = static_cast<std::uint32_t>(job->tag & 0xffffffff);
    const bool done = job->status() == JobStatus::Done;
    if (pid < peers.size()) {
      Peer &peer = *peers[pid];
      if (job->op == CryptoOp::Seal) {
        if (done) sendTo(peer, {job->buffer(), job->size});
        else packetsDropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        const NetEndpoint from = jobFrom[source];
        freeFrom.push_back(source);
        // The window moves here, in the peer's order: a replay that raced its original is refused now.
        if (!done || !job->keypair->replay.accept(job->counter)) {
          datagramsDropped.fetch_add(1, std::memory_order_relaxed);
        } else {
          // Held across the completion: the keypair may be rotated out meanwhile.
          const std::shared_ptr<Keypair> keypair = job->keypair;
          opened(peer, keypair, from, {job->packet(), job->size}, job->size + kDataMinSize, now);
        }
      }
    }
    // Given back one at a time, so that what a completion seals finds room.
    pool->release({&job, 1});
    --jobsOutstanding;
  }
}

// ---- sending ----

void Device::onPacket(std::span<const std::uint8_t> packet, Instant now) {
  const auto inner = parseInnerPacket(packet);
  const auto pid = inner ? allowed.lookup(inner->destination) : std::nullopt;
  if (!pid || !peers[*pid]->endpoint || inner->bytes.size() > kMaxDatagram - kDataMinSize - 16) {
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Peer &peer = *peers[*pid];
  sendOrQueue(peer, inner->bytes, now);
  service(peer, now);
}

void Device::sendOrQueue(Peer &peer, std::span<const std::uint8_t> packet, Instant now) {
  if (!peer.endpoint) {
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto keypair = peer.sessions.sending(now, peer.timers.settings().rejectAfterTime);
  // Behind packets already waiting, so that the peer's order holds.
  if (peer.queue.empty() && keypair && seal(peer, keypair, packet, now)) return;
  if (peer.queue.size() >= options.queueLimit) {
    peer.queue.pop_front();
    packetsDropped.fetch_add(1, std::memory_order_relaxed);
  }
  peer.queue.emplace_back(packet.begin(), packet.end());
  // No session to send on (none, too old, at its limit, or a responder's still unconfirmed): a
  // handshake is wanted, as the counter past the limit tells the timers.
  peer.timers.packetQueued(now, keypair ? keypair->sendCounter.load(std::memory_order_relaxed)
                                        : peer.timers.settings().rejectAfterMessages);
}

bool Device::seal(Peer &peer, const std::shared_ptr<Keypair> &kp, std::span<const std::uint8_t> packet, Instant now) {
  if (pool) return sealOnPool(peer, kp, packet, now);
  Keypair &keypair = *kp;
  const auto counter = keypair.takeCounter();
  if (!counter) return false;
  const std::size_t n = sealData(keypair.keys.sending, keypair.keys.remoteIndex, *counter, obfuscation.headers.data,
                                 packet, options.mtu, sealBuffer, &aead);
  if (n == 0) return false;
  sendTo(peer, std::span<const std::uint8_t>(sealBuffer).first(n));
  peer.timers.packetSent(now, !packet.empty(), *counter);
  return true;
}

void Device::flush(Peer &peer, Instant now) {
  while (!peer.queue.empty()) {
    const auto keypair = peer.sessions.sending(now, peer.timers.settings().rejectAfterTime);
    if (!keypair || !seal(peer, keypair, peer.queue.front(), now)) return;
    peer.queue.pop_front();
  }
}

void Device::sendTo(Peer &peer, std::span<const std::uint8_t> bytes) {
  if (!peer.endpoint) return;
  sink.sendDatagram(*peer.endpoint, bytes);
  peer.stats.sent(bytes.size());
}

void Device::sendInitiation(Peer &peer, Instant now) {
  std::array<std::uint8_t, 4> jitter{};
  random.fill(jitter);
  // Reported as sent even when there is nowhere to send it: the timers then repeat and give up as for
  // an initiation lost on the way, rather than asking again at once.
  peer.timers.initiationSent(now, Instant(std::int64_t(readLe32(jitter, 0) % (kMaxRekeyJitter.count() + 1))));
  if (!peer.endpoint) return;
  if (peer.pendingActive) {
    peer.pending.wipe();
    peer.pendingActive = false;
  }
  for (std::uint32_t i = 0; i < obfuscation.jc; ++i) {
    const auto junk = std::span<std::uint8_t>(handshakeBuffer).first(junkSize(obfuscation, random32()));
    random.fill(junk);
    sendTo(peer, junk);
  }
  const auto datagram = std::span<std::uint8_t>(handshakeBuffer).first(obfuscation.initiationSize());
  const auto body = handshakeBody(obfuscation, Kind::Initiation, datagram);
  Secret eph;
  const std::uint32_t index = newIndex(peer);
  if (!body.empty() && ephemeral(eph) &&
      createInitiation(self, peer.handshake.keys, index, eph, timestamp(now), obfuscation.headers.initiation,
                       body.first<kInitiationSize>(), peer.pending) &&
      peer.jar.stamp(body, peer.handshake.keys.mac1Key, now)) {
    peer.pendingActive = true;
    sendTo(peer, datagram);
  } else {
    peer.pending.wipe();
  }
  syncIndices(peer);
}

// ---- timers and state ----

void Device::onTimer(Instant now) {
  for (auto &peer : peers) service(*peer, now);
}

std::optional<Instant> Device::nextDeadline() const {
  std::optional<Instant> next;
  for (const auto &peer : peers)
    if (const auto t = peer->timers.nextDeadline(); t && (!next || *t < *next)) next = t;
  return next;
}

void Device::service(Peer &peer, Instant now) {
  // A keepalive without a session queues itself and asks for a handshake: a second round sends it.
  for (int round = 0; round < 3; ++round) {
    const auto a = peer.timers.poll(now);
    if (a.wipeKeys) wipePeer(peer);
    if (a.giveUp) {
      packetsDropped.fetch_add(peer.queue.size(), std::memory_order_relaxed);
      peer.queue.clear();
      peer.pending.wipe();
      peer.pendingActive = false;
      syncIndices(peer);
      if (options.onPeerEvent) options.onPeerEvent(peer.id, PeerEvent::AttemptGivenUp);
    }
    if (a.sendInitiation) sendInitiation(peer, now);
    if (a.sendKeepalive) sendOrQueue(peer, {}, now);
    if (!a.wipeKeys && !a.giveUp && !a.sendInitiation && !a.sendKeepalive) break;
  }
  flush(peer, now);
}

void Device::roam(Peer &peer, const NetEndpoint &from) {
  if (peer.endpoint && *peer.endpoint == from) return;
  peer.endpoint = from;
  peer.stats.setEndpoint(from);
}

void Device::sessionMade(Peer &peer, Instant now) {
  peer.stats.handshake(std::chrono::duration_cast<std::chrono::seconds>(now + options.wallOffset).count());
  if (options.onPeerEvent) options.onPeerEvent(peer.id, PeerEvent::SessionMade);
}

void Device::wipePeer(Peer &peer) {
  peer.sessions.wipe();
  peer.pending.wipe();
  peer.pendingActive = false;
  peer.jar.clear();
  aead.clear(); // the last key's schedule may be this peer's
  syncIndices(peer);
}

} // namespace tessel::engine
