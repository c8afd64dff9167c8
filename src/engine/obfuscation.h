#pragma once
// The interface's obfuscation: junk datagrams before each initiation, random prefixes on the two
// handshake messages, and the 32-bit type headers replaced, so that no datagram starts like the plain
// protocol's. Both ends must hold the same parameters.
//
//   jc, jmin, jmax  jc junk datagrams of random length in [jmin, jmax] precede each initiation
//   s1, s2          random bytes in front of the initiation (148 + s1) and the response (92 + s2)
//   h1..h4          the type field of initiation, response, cookie reply and data messages
//
// The neutral set (jc = s1 = s2 = 0, h1..h4 = 1..4), also what absent values mean, is plain WireGuard. A
// receiver tells the kinds apart by length and header alone (classify()); what matches no kind is
// dropped silently, as junk is.
#include "messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessel::engine {

// The largest UDP payload that leaves without fragmenting on a 1500-byte underlay.
constexpr std::size_t kMaxDatagramIpv4 = 1472;
constexpr std::size_t kMaxDatagramIpv6 = 1452;

enum class Underlay { IPv4, IPv6 };

struct Obfuscation {
  std::uint32_t jc = 0;
  std::uint32_t jmin = 0;
  std::uint32_t jmax = 0;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  Headers headers;

  bool isNeutral() const;
  std::size_t initiationSize() const { return kInitiationSize + s1; }
  std::size_t responseSize() const { return kResponseSize + s2; }
  bool operator==(const Obfuscation &) const = default;
};

// Why a set cannot be used, or nullopt: headers not distinct, jmin > jmax, or a datagram (junk, either
// handshake message, or a data message of a full tunnel MTU when mtu is not 0) past the underlay's limit.
std::optional<std::string> validate(const Obfuscation &o, Underlay underlay, std::size_t mtu = 0);

enum class Kind { Junk, Initiation, Response, CookieReply, Data };

struct Classified {
  Kind kind = Kind::Junk;
  std::span<const std::uint8_t> message; // the protocol message, its prefix cut off; empty for junk
};

// The length of one junk datagram from a uniformly random 32-bit value: in [jmin, jmax].
std::size_t junkSize(const Obfuscation &o, std::uint32_t random);

// The datagram of an outgoing initiation or response (its size initiationSize() or responseSize()): the
// prefix filled with random bytes, and the span the handshake writes its message into (with the header
// o.headers gives that kind). Empty when the datagram has the wrong size or no random bytes came.
std::span<std::uint8_t> handshakeBody(const Obfuscation &o, Kind kind, std::span<std::uint8_t> datagram);

// By length and the header at the expected offset: 148 + s1 with h1 at s1, 92 + s2 with h2 at s2, 64 with
// h3, at least 32 with h4. The exact sizes are tried first, so a data message that happens to have a
// handshake's size is taken for one only if its header matches that kind's too.
Classified classify(const Obfuscation &o, std::span<const std::uint8_t> datagram);

} // namespace tessel::engine
