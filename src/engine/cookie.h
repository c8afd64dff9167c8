#pragma once
// mac1, mac2 and the cookie reply: the layer that lets a responder under load answer an initiation with
// a cookie instead of the expensive handshake, and makes the initiator prove it can receive at its
// address before it is served.
//
//   mac1 = MAC(HASH("mac1----" || receiver's static public), message up to mac1)
//   mac2 = MAC(cookie, message up to mac2), or zeros when no fresh cookie is held
//   cookie = MAC(a secret replaced every 2 minutes, the sender's address)
//   reply = type | receiver index | nonce 24 | XAEAD(HASH("cookie--" || replier's static public), nonce,
//           cookie, mac1 of the message it answers)
//
// The macs cover the message as sent: its type field already holds the wire header (the obfuscation's
// h1/h2 or plain 1/2), and a junk prefix in front of it is not covered. macCoverage() is the one place
// that decides this. CookieJar and CookieChecker are not thread-safe: their owner serialises the calls.
#include "crypto.h"
#include "messages.h"
#include "timestamp.h"

#include <chrono>
#include <optional>

namespace tessel::engine {

struct Identity;

constexpr Instant kCookieLifetime = std::chrono::seconds(120);

// The bytes mac1 (mac2) covers of a handshake message of its kind's size (148 or 92 bytes): everything
// before the mac1 (mac2) field.
std::span<const std::uint8_t> macCoverage(std::span<const std::uint8_t> msg, bool second);

// Per peer, for the messages we send it: stamps mac1 and (with a fresh cookie) mac2, and keeps the cookie
// its cookie replies bring.
class CookieJar {
public:
  // Fills the mac fields of a 148- or 92-byte message bound for the peer; remembers mac1 (a cookie reply
  // answers it).
  bool stamp(std::span<std::uint8_t> msg, const Hash &peerMac1Key, Instant now);
  // Takes the cookie of a 64-byte reply from the peer (its receiver index matched by the caller). False
  // when it does not open against the last mac1 sent, or no message has been sent.
  bool consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply, const Secret &peerCookieKey, Instant now);
  bool hasFreshCookie(Instant now) const;
  void clear();

private:
  std::optional<Mac16> lastMac1;
  Mac16 cookie{};
  std::optional<Instant> cookieTime;
};

// Per interface, for the messages we receive: checks the macs, and makes cookies and cookie replies.
class CookieChecker {
public:
  enum class Verdict {
    Refused,    // mac1 wrong (or the message is of no handshake size): drop
    Mac1Valid,  // mac1 right, no valid mac2: serve unless under load, then answer with a cookie reply
    CookieValid // mac1 and mac2 right: the sender proved its address, serve it even under load
  };

  explicit CookieChecker(const Identity &self);
  // source: the sender's address as bytes (its IP address then its port), the cookie's subject.
  Verdict check(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source, Instant now);
  // The cookie reply to msg (a 148- or 92-byte message already checked), with the given nonce (random in
  // the engine; fixed in tests) and wire header.
  bool makeReply(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source, Instant now,
                 std::span<const std::uint8_t, kXNonceSize> nonce, std::uint32_t header,
                 std::span<std::uint8_t, kCookieReplySize> out);
  // Test hook: the secret and when it was made, instead of a random one.
  void setSecret(const Secret &secret, Instant made);

private:
  bool cookieFor(std::span<const std::uint8_t> source, Instant now, Mac16 &out);

  Hash mac1Key;
  Secret cookieKey;
  Secret secret;
  std::optional<Instant> secretTime;
};

} // namespace tessel::engine
