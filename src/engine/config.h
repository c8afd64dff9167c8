#pragma once
// The engine's configuration in the standard WireGuard form, as `tessel-wg up` reads it:
//
//   [Interface]  PrivateKey, ListenPort, FwMark, Address, MTU, Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4
//   [Peer]       PublicKey, PresharedKey, Endpoint, AllowedIPs, PersistentKeepalive
//
// Section and key names are case-insensitive, '#' starts a comment, blanks around names and values are
// ignored. Address and AllowedIPs take comma-separated lists and may repeat (the lists add up); any other
// key given twice keeps its last value, as wg does. Anything else (an unknown key, a key outside a
// section, a second [Interface], a bad value, a peer without PublicKey or given twice, an obfuscation
// set that validate() refuses) is an error with its line. Errors never quote a key's value.
#include "allowedips.h"
#include "crypto.h"
#include "obfuscation.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::engine {

constexpr std::size_t kMaxConfigSize = 1 << 20;

struct Endpoint {
  std::string host; // an IPv4 or IPv6 literal (without brackets) or a name, resolved by the caller
  std::uint16_t port = 0;
  enum class Kind { IPv4, IPv6, Name } kind = Kind::Name;
  bool operator==(const Endpoint &) const = default;
};

struct PeerConfig {
  PublicKey publicKey{};
  std::optional<Secret> presharedKey;
  std::optional<Endpoint> endpoint;
  std::vector<Prefix> allowedIps;
  std::uint16_t persistentKeepalive = 0; // seconds; 0: off
  int line = 0;                          // of its [Peer]
};

struct InterfaceConfig {
  Secret privateKey;
  std::uint16_t listenPort = 0; // 0: any
  std::optional<std::uint32_t> fwmark;
  std::vector<Prefix> addresses; // host bits kept
  std::optional<int> mtu;
  Obfuscation obfuscation;
};

struct Config {
  InterfaceConfig interface;
  std::vector<PeerConfig> peers;
};

struct ConfigError {
  int line = 0; // 0: the file as a whole
  std::string message;
};

// The underlay the obfuscation's junk and handshake sizes are checked against: IPv4 when every peer has
// an IPv4 literal endpoint, otherwise the stricter IPv6 limit (a name or a peer without endpoint may
// turn out to be IPv6). The MTU is not held against the limit here: a plain configuration with a large
// MTU fragments, as wg's does, and is not refused for it.
std::optional<Config> parseConfig(std::string_view text, ConfigError &error);

} // namespace tessel::engine
