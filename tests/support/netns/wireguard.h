#pragma once
// A wireguard-go peer inside a namespace, the reference end for interop tests: `wireguard-go -f NAME`
// (a child of the namespace), then `wg setconf NAME FILE` with the configuration written 0600 into the
// namespace's private work folder and removed at once, then the address and the link up.
// wireguard-go's control sockets (/var/run/wireguard/NAME.sock) are machine-wide: the device name is
// one of the run's unique names, and the socket is removed with the namespace.
#include "netns/netns.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::netns {

// Base64 keys as `wg` prints them. The private key is a secret: never print or log it.
struct WgKeyPair {
  std::string privateKey, publicKey;
};
// `wg genkey`, `wg pubkey` (by argv, the key passed on standard input).
WgKeyPair wgGenerateKeys();
std::string wgPublicKey(const std::string &privateKey);
std::string wgGeneratePresharedKey();

struct WgPeer {
  std::string publicKey;
  std::string presharedKey;            // empty: none
  std::string endpoint;                // "198.51.100.1:51820" (a test address or loopback); empty: none
  std::vector<std::string> allowedIps; // test prefixes, e.g. "10.97.0.2/32"
  int persistentKeepalive = 0;
};

struct WgInterface {
  std::string privateKey;
  int listenPort = 0;  // 0: any
  std::string address; // "10.97.0.1/24"; empty: none
  int mtu = 0;         // 0: wireguard-go's default
  std::vector<WgPeer> peers;
};

// The configuration file text for `wg setconf` (checked: keys are base64 keys, addresses test ones;
// throws std::invalid_argument otherwise).
std::string wgConfigText(const WgInterface &config);

class WireGuardGo {
public:
  // Starts and configures it; throws with wireguard-go's output when it does not come up. Holds a
  // reference to `ns`: destroy it first.
  WireGuardGo(Namespace &ns, const WgInterface &config);
  ~WireGuardGo(); // stops wireguard-go (SIGTERM), which removes its device and socket
  WireGuardGo(const WireGuardGo &) = delete;
  WireGuardGo &operator=(const WireGuardGo &) = delete;

  const std::string &interface() const { return name_; }
  Process &process() { return *process_; }
  std::string controlSocket() const;

  // `wg setconf` again (replaces the whole configuration; the address and MTU stay).
  void setconf(const WgInterface &config);
  // Unix seconds of the last handshake with that peer, 0 for none.
  int64_t latestHandshake(const std::string &peerPublicKey) const;
  bool waitForHandshake(const std::string &peerPublicKey, Millis timeout) const;
  struct Transfer {
    uint64_t rx = 0, tx = 0;
  };
  Transfer transfer(const std::string &peerPublicKey) const;

private:
  // The value of `wg show NAME WHAT` for that peer (the second column on its line; "" when absent).
  std::string show(const std::string &what, const std::string &peerPublicKey) const;
  Namespace &ns_;
  std::string name_;
  Process *process_ = nullptr;
};

} // namespace tessel::netns
