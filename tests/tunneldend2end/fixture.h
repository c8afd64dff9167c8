#pragma once
// The end-to-end fixture: a real tunnel from a "client" namespace to responders in a "server" namespace,
// on the namespace harness (tests/support/netns; as root). Used by tst_tunneldend2end and, through the
// program tessel-e2efixture, by scripts/run-dev.sh.
//
//   client namespace                                  server namespace
//   veth 198.51.100.2/24, default via .1  <-------->  veth 198.51.100.1/24 and .3/24
//   tessel-tunneld (--socket in a shared folder,      tessel-wg responder  :51820 on .1, 10.97.0.1/32,
//     --state-dir and --config in its work folder)      non-neutral obfuscation
//   tessel-devservice --fixture on its loopback       wireguard-go responder :51821 on .3, 10.97.0.3/32
//   its own resolv.conf                               on its loopback: 203.0.113.10 (listed range
//                                                       203.0.113.0/24), 198.18.0.10 (listed address),
//                                                       192.0.2.10 (unlisted), 192.0.2.20 (unlisted, the
//                                                       exclusion a test adds)
//
// The development service hands out the fixture's device key and address (10.97.0.2/32), the entries
// in the order asked for, the listed range and address and a reserved name: nothing outside the test
// ranges is ever routed. Both responders hold the one client address; replies go back through the
// responder a connection came in by (its connection mark selects a routing table of its own), so
// either can serve as the entry.
//
// Everything is named by the harness (unique per run, swept when a run died) and goes with the
// fixture, also when a test fails: the service, the development service and the responders are
// children of the namespaces (parent-death signal), the shared folder is removed, the namespaces with
// their devices, routes and tables are deleted. Errors throw std::runtime_error. No Qt.
#include "netns/netns.h"
#include "netns/wireguard.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessel::e2e {

struct Programs {
  std::string tesselWg;   // the engine's program (keys and the obfuscated responder)
  std::string devService; // tessel-devservice
  std::string tunneld;    // tessel-tunneld; empty: the fixture runs no tunnel service
};

// The directory's entries.
enum class EntryKind {
  tesselWg,    // the obfuscated responder, 198.51.100.1:51820
  wireguardGo, // the neutral one, 198.51.100.3:51821
  dead,        // nobody answers: 198.51.100.1:51999, with the tessel-wg responder's key and parameters
};

struct FixtureOptions {
  std::vector<EntryKind> entries{EntryKind::tesselWg, EntryKind::wireguardGo};
  // tunneld.conf's handshake-wait: seconds an entry has before the next is tried.
  double handshakeWait = 2;
  bool startService = true; // start tessel-tunneld at once (when Programs::tunneld is set)
};

// The fixture's addresses (all test ranges).
inline constexpr const char *kClientAddress = "198.51.100.2"; // the client's underlying link
inline constexpr const char *kGateway = "198.51.100.1";       // its default route's gateway
inline constexpr const char *kOtherGateway = "198.51.100.3";  // another gateway on the same link
inline constexpr const char *kTunnelAddress = "10.97.0.2";    // the device's address in the tunnel
inline constexpr const char *kListedRange = "203.0.113.0/24"; // the session's range
inline constexpr const char *kListed = "203.0.113.10";        // inside it, behind the responders
inline constexpr const char *kListedAddress = "198.18.0.10";  // the address list's one address
inline constexpr const char *kUnlisted = "192.0.2.10";        // neither: goes directly
inline constexpr const char *kExclusionTarget = "192.0.2.20"; // unlisted until a test adds it
inline constexpr const char *kName = "fixture.test";          // the domain list's one name
inline constexpr const char *kTesselWgTunnelAddress = "10.97.0.1";
inline constexpr const char *kWireGuardGoTunnelAddress = "10.97.0.3";
inline constexpr int kTesselWgPort = 51820, kWireGuardGoPort = 51821, kDeadPort = 51999;

// `n` uids with no account on this machine (for the engine's user and for "other users" of a test:
// nothing is added to the system). The same for the same `n` within a run.
std::vector<uid_t> spareUids(int n);

class Fixture {
public:
  Fixture(const Programs &programs, const FixtureOptions &options = {});
  ~Fixture();
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  netns::Namespace &client() { return *client_; }
  netns::Namespace &server() { return *server_; }
  const netns::Veth &link() const { return veth_; } // a: the client's end, b: the server's

  // Where a client reaches the development service (in the client namespace) and the CA it trusts
  // (a file others may read).
  const std::string &origin() const { return origin_; }
  const std::string &caFile() const { return caFile_; }
  // The tunnel service's socket, state folder, configuration file and tun device's name.
  const std::string &socket() const { return socket_; }
  const std::string &stateDir() const { return stateDir_; }
  const std::string &configFile() const { return configFile_; }
  const std::string &interface() const { return interface_; }
  // A folder every user may enter (0755; the socket and the CA are in it), removed with the fixture.
  const std::string &sharedDir() const { return sharedDir_; }
  uid_t engineUser() const { return engineUser_; }

  // The tunnel service: started (waits until its socket answers), stopped (its exit code), running.
  void startService();
  int stopService(int sig = SIGTERM);
  netns::Process *service() { return service_; }

  // The engine child's processes (those of the client namespace running as engineUser()).
  std::vector<pid_t> engineProcesses() const;

  // Unix seconds of each responder's last handshake with the device, 0 for none.
  std::int64_t tesselWgHandshake() const;
  std::int64_t wireGuardGoHandshake() const;
  const std::string &devicePublicKey() const { return devicePublic_; }
  // The endpoint ("198.51.100.1:51820") of an entry kind.
  static std::string endpointOf(EntryKind kind);

  // "KEY=VALUE" lines describing the fixture (names, paths and addresses; never a key).
  std::string describe() const;

private:
  void startResponders();
  void startDevService();
  void writeConfig();

  Programs programs_;
  FixtureOptions options_;
  std::unique_ptr<netns::Namespace> client_, server_;
  netns::Veth veth_;
  std::string devicePrivate_, devicePublic_, tesselPrivate_, tesselPublic_;
  netns::WgKeyPair goKeys_;
  std::string tesselName_, tesselControl_;
  std::unique_ptr<netns::WireGuardGo> go_;
  std::string sharedDir_, origin_, caFile_, socket_, stateDir_, configFile_, interface_;
  uid_t engineUser_ = 0;
  netns::Process *service_ = nullptr;
};

} // namespace tessel::e2e
