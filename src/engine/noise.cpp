#include "noise.h"

#include <cstring>
#include <string_view>

namespace tessel::engine {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// hash = HASH(hash || data)
bool mixHash(Hash &h, std::span<const std::uint8_t> data) {
  Hash next;
  if (!engine::hash(h, data, next)) return false;
  h = next;
  return true;
}

bool labelled(std::string_view label, const PublicKey &key, Hash &out) { return hash(bytesOf(label), key, out); }

struct Start {
  Secret chainingKey;
  Hash hash{};
  Start() {
    Hash c;
    if (engine::hash(bytesOf(kConstruction), {}, c)) {
      chainingKey = Secret(c);
      engine::hash(c, bytesOf(kIdentifier), hash);
    }
  }
};

const Start &start() {
  static const Start s;
  return s;
}

// The transcript's opening, shared by both ends: the responder's static key is the pre-message.
bool startTranscript(HandshakeState &state, const PublicKey &responderStatic) {
  state.chainingKey = start().chainingKey;
  state.hash = start().hash;
  return mixHash(state.hash, responderStatic);
}

// The last step of both ends: the two transport keys from the final chaining key.
bool split(const HandshakeState &state, bool initiator, SessionKeys &keys) {
  Secret first, second;
  if (!kdf2(state.chainingKey, {}, first, second)) return false;
  keys.sending = initiator ? first : second;
  keys.receiving = initiator ? second : first;
  keys.localIndex = state.localIndex;
  keys.remoteIndex = state.remoteIndex;
  keys.initiator = initiator;
  return true;
}

// The response's part of the transcript, the same computation on both ends: ee and se (here as the two
// shared secrets the caller computed), then the pre-shared key and the empty payload's key.
bool mixResponse(HandshakeState &state, const PublicKey &responderEphemeral, const Secret &ee, const Secret &se,
                 const Secret &psk, Secret &key) {
  if (!mixHash(state.hash, responderEphemeral)) return false;
  if (!kdf1(state.chainingKey, responderEphemeral, state.chainingKey)) return false;
  if (!kdf1(state.chainingKey, ee.view(), state.chainingKey)) return false;
  if (!kdf1(state.chainingKey, se.view(), state.chainingKey)) return false;
  Secret tau;
  if (!kdf3(state.chainingKey, psk.view(), state.chainingKey, tau, key)) return false;
  return mixHash(state.hash, tau.view());
}

} // namespace

void HandshakeState::wipe() {
  chainingKey.clear();
  ephemeralPrivate.clear();
  engine::wipe(hash.data(), hash.size());
  remoteEphemeral.fill(0);
  localIndex = remoteIndex = 0;
}

const Secret &initialChainingKey() { return start().chainingKey; }
const Hash &initialHash() { return start().hash; }

std::optional<Identity> Identity::fromPrivate(const Secret &privateKey) {
  Identity id;
  id.privateKey = privateKey;
  Hash cookie;
  if (privateKey.isZero() || !publicKeyOf(privateKey, id.publicKey) ||
      !labelled(kLabelMac1, id.publicKey, id.mac1Key) || !labelled(kLabelCookie, id.publicKey, cookie))
    return std::nullopt;
  id.cookieKey = Secret(cookie);
  return id;
}

std::optional<PeerKeys> PeerKeys::make(const Identity &self, const PublicKey &peer,
                                       const std::optional<Secret> &presharedKey) {
  PeerKeys keys;
  keys.publicKey = peer;
  if (presharedKey) keys.presharedKey = *presharedKey;
  Hash cookie;
  if (!dh(self.privateKey, peer, keys.staticShared) || !labelled(kLabelMac1, peer, keys.mac1Key) ||
      !labelled(kLabelCookie, peer, cookie))
    return std::nullopt;
  keys.cookieKey = Secret(cookie);
  return keys;
}

bool createInitiation(const Identity &self, const PeerKeys &peer, std::uint32_t localIndex,
                      const Secret &ephemeralPrivate, const Timestamp &now, std::uint32_t header,
                      std::span<std::uint8_t, kInitiationSize> out, HandshakeState &state) {
  using namespace initiation;
  std::memset(out.data(), 0, out.size());
  const bool started = startTranscript(state, peer.publicKey);
  state.ephemeralPrivate = ephemeralPrivate;
  state.localIndex = localIndex;
  state.remoteIndex = 0;
  PublicKey ephemeral;
  Secret es, key;
  const bool ok = [&] {
    if (!started || !publicKeyOf(ephemeralPrivate, ephemeral)) return false;
    writeLe32(out, 0, header);
    writeLe32(out, kSender, localIndex);
    std::memcpy(out.data() + kEphemeral, ephemeral.data(), ephemeral.size());
    if (!mixHash(state.hash, ephemeral)) return false;
    if (!kdf1(state.chainingKey, ephemeral, state.chainingKey)) return false;
    // es: our ephemeral with their static; the key seals our static public key.
    if (!dh(ephemeralPrivate, peer.publicKey, es)) return false;
    if (!kdf2(state.chainingKey, es.view(), state.chainingKey, key)) return false;
    auto sealedStatic = out.subspan(kStatic, kKeySize + kTagSize);
    if (!aeadSeal(key, 0, self.publicKey, state.hash, sealedStatic)) return false;
    if (!mixHash(state.hash, sealedStatic)) return false;
    // ss: the two static keys; the key seals the timestamp.
    if (!kdf2(state.chainingKey, peer.staticShared.view(), state.chainingKey, key)) return false;
    auto sealedTime = out.subspan(kTimestamp, kTimestampSize + kTagSize);
    if (!aeadSeal(key, 0, now.bytes, state.hash, sealedTime)) return false;
    return mixHash(state.hash, sealedTime);
  }();
  if (!ok) {
    state.wipe();
    std::memset(out.data(), 0, out.size());
  }
  return ok;
}

bool consumeInitiation(const Identity &self, std::span<const std::uint8_t, kInitiationSize> msg, Instant now,
                       const PeerLookup &lookup, HandshakeState &state, HandshakePeer **matched) {
  using namespace initiation;
  if (matched) *matched = nullptr;
  const bool started = startTranscript(state, self.publicKey);
  Secret es, key;
  PublicKey initiatorStatic;
  Timestamp stamp;
  HandshakePeer *peer = nullptr;
  const bool ok = [&] {
    if (!started) return false;
    std::memcpy(state.remoteEphemeral.data(), msg.data() + kEphemeral, kKeySize);
    if (!mixHash(state.hash, state.remoteEphemeral)) return false;
    if (!kdf1(state.chainingKey, state.remoteEphemeral, state.chainingKey)) return false;
    if (!dh(self.privateKey, state.remoteEphemeral, es)) return false;
    if (!kdf2(state.chainingKey, es.view(), state.chainingKey, key)) return false;
    auto sealedStatic = msg.subspan(kStatic, kKeySize + kTagSize);
    if (!aeadOpen(key, 0, sealedStatic, state.hash, initiatorStatic)) return false;
    if (!mixHash(state.hash, sealedStatic)) return false;
    peer = lookup ? lookup(initiatorStatic) : nullptr;
    if (!peer || !equal(peer->keys.publicKey, initiatorStatic)) return false;
    if (!kdf2(state.chainingKey, peer->keys.staticShared.view(), state.chainingKey, key)) return false;
    auto sealedTime = msg.subspan(kTimestamp, kTimestampSize + kTagSize);
    if (!aeadOpen(key, 0, sealedTime, state.hash, stamp.bytes)) return false;
    // A replayed (or older) initiation: its timestamp is not past the latest one accepted.
    if (!stamp.after(peer->latestTimestamp)) return false;
    if (peer->latestAccepted && now - *peer->latestAccepted < kInitiationInterval) return false;
    return mixHash(state.hash, sealedTime);
  }();
  if (!ok) {
    state.wipe();
    return false;
  }
  peer->latestTimestamp = stamp;
  peer->latestAccepted = now;
  state.remoteIndex = readLe32(msg, kSender);
  if (matched) *matched = peer;
  return true;
}

bool createResponse(HandshakeState &state, const PeerKeys &peer, std::uint32_t localIndex,
                    const Secret &ephemeralPrivate, std::uint32_t header, std::span<std::uint8_t, kResponseSize> out,
                    SessionKeys &keys) {
  using namespace response;
  std::memset(out.data(), 0, out.size());
  state.localIndex = localIndex;
  PublicKey ephemeral;
  Secret ee, se, key;
  const bool ok = [&] {
    if (!publicKeyOf(ephemeralPrivate, ephemeral)) return false;
    writeLe32(out, 0, header);
    writeLe32(out, kSender, localIndex);
    writeLe32(out, kReceiver, state.remoteIndex);
    std::memcpy(out.data() + kEphemeral, ephemeral.data(), ephemeral.size());
    if (!dh(ephemeralPrivate, state.remoteEphemeral, ee)) return false;
    if (!dh(ephemeralPrivate, peer.publicKey, se)) return false;
    if (!mixResponse(state, ephemeral, ee, se, peer.presharedKey, key)) return false;
    auto sealedEmpty = out.subspan(kEmpty, kTagSize);
    if (!aeadSeal(key, 0, {}, state.hash, sealedEmpty)) return false;
    if (!mixHash(state.hash, sealedEmpty)) return false;
    return split(state, false, keys);
  }();
  state.wipe();
  if (!ok) std::memset(out.data(), 0, out.size());
  return ok;
}

bool consumeResponse(HandshakeState &state, const Identity &self, const PeerKeys &peer,
                     std::span<const std::uint8_t, kResponseSize> msg, SessionKeys &keys) {
  using namespace response;
  // A spent (or never started) handshake has no ephemeral key left to answer.
  if (state.ephemeralPrivate.isZero() || readLe32(msg, kReceiver) != state.localIndex) return false;
  // Worked on a copy: a forged response must not spend the handshake the real one still completes.
  HandshakeState work = state;
  PublicKey ephemeral;
  Secret ee, se, key;
  const bool ok = [&] {
    std::memcpy(ephemeral.data(), msg.data() + kEphemeral, kKeySize);
    if (!dh(work.ephemeralPrivate, ephemeral, ee)) return false;
    if (!dh(self.privateKey, ephemeral, se)) return false;
    if (!mixResponse(work, ephemeral, ee, se, peer.presharedKey, key)) return false;
    auto sealedEmpty = msg.subspan(kEmpty, kTagSize);
    std::uint8_t nothing[1];
    if (!aeadOpen(key, 0, sealedEmpty, work.hash, std::span<std::uint8_t>(nothing, 0))) return false;
    if (!mixHash(work.hash, sealedEmpty)) return false;
    work.remoteIndex = readLe32(msg, kSender);
    return split(work, true, keys);
  }();
  work.wipe();
  if (ok) state.wipe();
  return ok;
}

} // namespace tessel::engine
