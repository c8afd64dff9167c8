#pragma once
// The Noise IKpsk2 handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, with the protocol's identifier as
// prologue): the initiator's 148-byte initiation, the responder's 92-byte response, and the transport
// keys both derive from it. The functions write and read the message bodies only: mac1 and mac2 are the
// cookie layer's (cookie.h), stamped after the body and checked before it is read.
//
// The caller chooses the indices and hands in the ephemeral private key (generatePrivateKey in the
// engine, fixed keys in tests), the initiation's timestamp and the arrival time, so every function here
// is deterministic. A failed step leaves its out-parameters unusable and its state wiped (but for
// consumeResponse, whose state still awaits the genuine response); a message is refused as a whole
// (false), never in part.
#include "crypto.h"
#include "messages.h"
#include "timestamp.h"

#include <functional>
#include <optional>

namespace tessel::engine {

// This interface's static key pair and the keys derived from its public half.
struct Identity {
  Secret privateKey;
  PublicKey publicKey{};
  Hash mac1Key{};   // HASH("mac1----" || publicKey): checks mac1 of messages sent to us
  Secret cookieKey; // HASH("cookie--" || publicKey): seals the cookie replies we send

  static std::optional<Identity> fromPrivate(const Secret &privateKey);
};

// One configured peer as the handshake needs it.
struct PeerKeys {
  PublicKey publicKey{};
  Secret presharedKey; // zero when none is configured
  Secret staticShared; // DH(our private, their public), computed once
  Hash mac1Key{};      // HASH("mac1----" || publicKey): stamps mac1 of messages sent to the peer
  Secret cookieKey;    // HASH("cookie--" || publicKey): opens the peer's cookie replies

  // Refused (nullopt) when the peer's public key gives an all-zero shared secret.
  static std::optional<PeerKeys> make(const Identity &self, const PublicKey &peer,
                                      const std::optional<Secret> &presharedKey = std::nullopt);
};

// The fewest time between two initiations accepted from one peer: a faster stream is a flood (even of
// genuine messages with rising timestamps replayed by someone who held them back), not a peer.
constexpr Instant kInitiationInterval = std::chrono::milliseconds(20);

// A peer with its handshake record: the greatest initiation timestamp accepted from it, and when.
struct HandshakePeer {
  PeerKeys keys;
  Timestamp latestTimestamp;
  std::optional<Instant> latestAccepted;
};

// The running transcript of one handshake.
struct HandshakeState {
  Secret chainingKey;
  Hash hash{};
  Secret ephemeralPrivate;     // ours
  PublicKey remoteEphemeral{}; // theirs, once known
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void wipe();
};

// The outcome of a handshake: one key per direction and the indices that address them. The responder
// holds its keys unconfirmed until the initiator's first data message arrives (the session layer's rule).
struct SessionKeys {
  Secret sending;
  Secret receiving;
  std::uint32_t localIndex = 0;  // the receiver index of data sent to us
  std::uint32_t remoteIndex = 0; // the receiver index we put on data we send
  bool initiator = false;
};

// HASH(CONSTRUCTION) and HASH(HASH(CONSTRUCTION) || IDENTIFIER): the transcript's start, the same for
// every handshake.
const Secret &initialChainingKey();
const Hash &initialHash();

// Initiator: the initiation's body (everything up to mac1; the mac fields are zeroed) into out, and the
// state that awaits the response.
bool createInitiation(const Identity &self, const PeerKeys &peer, std::uint32_t localIndex,
                      const Secret &ephemeralPrivate, const Timestamp &now, std::uint32_t header,
                      std::span<std::uint8_t, kInitiationSize> out, HandshakeState &state);

// Responder: reads an initiation whose mac1 has been checked, arriving at `now`. lookup finds the peer of
// the decrypted static key (null: not ours). Refused: a key or field that does not decrypt, an unknown
// peer, a timestamp not later than the peer's latest accepted one, or an initiation sooner than
// kInitiationInterval after the peer's latest accepted one. On success the peer's record is updated
// and *matched points at it.
using PeerLookup = std::function<HandshakePeer *(const PublicKey &)>;
bool consumeInitiation(const Identity &self, std::span<const std::uint8_t, kInitiationSize> msg, Instant now,
                       const PeerLookup &lookup, HandshakeState &state, HandshakePeer **matched);

// Responder: the response's body into out, and the transport keys. The state is wiped after.
bool createResponse(HandshakeState &state, const PeerKeys &peer, std::uint32_t localIndex,
                    const Secret &ephemeralPrivate, std::uint32_t header, std::span<std::uint8_t, kResponseSize> out,
                    SessionKeys &keys);

// Initiator: reads a response (mac1 checked, its receiver index matched to state.localIndex by the
// caller) and derives the transport keys. The state is wiped after, on success.
bool consumeResponse(HandshakeState &state, const Identity &self, const PeerKeys &peer,
                     std::span<const std::uint8_t, kResponseSize> msg, SessionKeys &keys);

} // namespace tessel::engine
