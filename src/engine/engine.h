#pragma once
// tessel_engine: the tunnel engine's protocol core, userspace WireGuard with the optional obfuscation.
// Plain C++20 over OpenSSL libcrypto 3; no Qt, no I/O and no clock of its own: the caller hands in the
// time, the random ephemeral keys and the datagrams, so that every step runs alike in a test.
//
// One header per concern, each with its contract:
//   crypto.h       the primitives (X25519, ChaCha20-Poly1305, XChaCha20-Poly1305, BLAKE2s, MAC, HMAC,
//                  KDF1/2/3), Secret (wiped when it goes) and constant-time comparison
//   keys.h         keys in wg's base64 form
//   config.h       the configuration file (the standard form and the obfuscation keys)
//   allowedips.h   the crypto routing table (longest-prefix match of the allowed addresses)
//   timers.h       the per-peer timers (rekey, retransmission, keepalives, key wiping) on the caller's clock
//   timestamp.h    Instant (the monotonic clock's reading) and the initiation's TAI64N Timestamp
//   messages.h     the four messages' layouts and their wire headers
//   noise.h        the IKpsk2 handshake: identities, peers, initiation, response, transport keys
//   cookie.h       mac1/mac2 over the message as sent, the cookie reply, the responder's cookie checks
//   transport.h    data messages: padding, sealing and opening
//   replay.h       the receive counter window
//   session.h      one peer's sessions (current, previous, next) and their keypairs
//   packet.h       the tunnelled IP packet's addresses and true length
//   obfuscation.h  the junk, prefixes and headers, their validation, and the datagram classifier
//   peer.h         a peer's state in the device, its counters, endpoints and the random source
//   pool.h         the worker pool that seals and opens data messages, each peer's order kept
//   device.h       the device: peers joined into a tunnel, fed datagrams, packets and the time
#include "engine/allowedips.h"
#include "engine/config.h"
#include "engine/cookie.h"
#include "engine/crypto.h"
#include "engine/device.h"
#include "engine/keys.h"
#include "engine/messages.h"
#include "engine/noise.h"
#include "engine/obfuscation.h"
#include "engine/packet.h"
#include "engine/peer.h"
#include "engine/pool.h"
#include "engine/replay.h"
#include "engine/session.h"
#include "engine/timers.h"
#include "engine/timestamp.h"
#include "engine/transport.h"
