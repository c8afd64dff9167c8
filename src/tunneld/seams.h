#pragma once
// The tunnel service's seams to the kernel and to the engine child: the routes, the leak guard and the
// data plane. The service core (tunnel.h) drives them; each has a kernel backend and a recording fake
// for the core's tests. Plain C++20, no Qt. All calls come from the service's one loop thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tessel::tunneld {

// A failure: empty `text` is success. `text` is English, for the log, and never holds a key.
struct Failure {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// An IPv4 prefix, network address in host byte order with the host bits zero.
struct Prefix4 {
  std::uint32_t address = 0;
  std::uint8_t length = 32;
  bool operator==(const Prefix4 &) const = default;
  auto operator<=>(const Prefix4 &) const = default;
};
// Strict: "a.b.c.d/n" (0 <= n <= 32) or "a.b.c.d" (/32); decimal octets without leading zeros or signs,
// nothing around; anything else is nullopt. Host bits below the prefix are cleared (a list's
// "192.0.2.7/24" routes 192.0.2.0/24, as the kernel would refuse the route as written).
std::optional<Prefix4> parsePrefix4(std::string_view text);
// "a.b.c.d" only.
std::optional<std::uint32_t> parseAddress4(std::string_view text);
std::string toString(const Prefix4 &p);

// What the routing needs: the tunnel device and where its routes and rules go.
struct RouteSettings {
  std::string interface;              // the tun device's name
  std::uint32_t table = 51820;        // the service's own routing table
  std::uint32_t rulePriority = 10800; // "lookup table" rule; the mark's bypass rule is one lower
  std::uint32_t mark = 0x7e55;        // the engine's (and forwarder's) packets: main table, never the tunnel
};

// The tunnel device's address and routes (rtnetlink). apply() is idempotent and installs exactly the
// given set (added and removed by difference; overlapping prefixes are fine); clear() removes the
// routes and both rules. A route table survives the service's restart; a device's routes vanish with
// the device.
class Routes {
public:
  virtual ~Routes() = default;
  // Address (a host address and its prefix, e.g. 10.97.0.2/32), MTU, link up.
  virtual Failure configureDevice(int ifindex, std::uint32_t address, int prefixLength, int mtu) = 0;
  virtual Failure apply(int ifindex, std::span<const Prefix4> prefixes) = 0;
  virtual Failure clear() = 0;
};

// The leak guard's whole content: the union of every user's part.
struct GuardSets {
  std::string tunnelInterface; // traffic leaving by it is never dropped
  // The engine's mark: only its packets pass to an entrance outside the tunnel, so that an entrance
  // one user names never opens another user's guarded address to everyone's traffic.
  std::uint32_t engineMark = 0x7e55;
  std::vector<std::uint32_t> entrances; // host order; the engine's packets to them pass by any interface
  std::vector<Prefix4> guarded;         // dropped unless leaving by the tunnel interface
  bool operator==(const GuardSets &) const = default;
};

// One nftables table of the service's own (family inet). load() replaces it atomically (one
// transaction) and reads it back to verify; remove() deletes it (absent is fine); intact() tells
// whether the kernel's table still is the one last loaded (it notices a flush, a deletion or an edit).
// changedFd(): readable when the ruleset may have changed (a netlink monitor); the core then calls
// intact() and reloads. adopt() takes over a table left by an earlier run (true when one was there).
class Guard {
public:
  virtual ~Guard() = default;
  virtual Failure load(const GuardSets &sets) = 0;
  virtual Failure remove() = 0;
  virtual bool intact() = 0;
  virtual bool adopt() = 0;
  virtual int changedFd() const = 0; // -1: none; the core checks intact() on its own timer then
  virtual void drainChanged() = 0;
};

// Changes of the default route (an rtnetlink monitor of IPv4 routes in the main table): fd() is
// readable when routes changed; readChanged() drains it and tells whether the default route (gateway
// or interface) is now another than before.
class NetworkWatch {
public:
  virtual ~NetworkWatch() = default;
  virtual int fd() const = 0;
  virtual bool readChanged() = 0;
};

// One entry to try: an "awg" server or the profile's endpoint.
struct Entry {
  std::string id;         // the server's id, or "endpoint"
  std::uint32_t host = 0; // IPv4, host order (names are not resolved as root)
  std::uint16_t port = 0;
  std::string peerPublicKey; // base64, checked
  // The nine obfuscation values; absent ones are neutral.
  std::optional<std::uint32_t> jc, jmin, jmax, s1, s2, h1, h2, h3, h4;
};

// What the engine child is given once: the interface's key and settings. The private key is base64,
// checked; it is wiped after hand-over.
struct EngineSetup {
  std::string privateKey;
  int keepalive = 25; // seconds, 0 none
  std::uint32_t mark = 0x7e55;
  uid_t user = 65534;
  gid_t group = 65534;
};

struct EngineCounters {
  std::uint64_t rx = 0, tx = 0;
  std::int64_t lastHandshake = 0; // Unix seconds, 0 none
};

// The data plane: an engine child process, unprivileged, with the tun descriptor and its UDP socket
// (marked) handed over by the service. Events arrive through eventFd() (readable: call
// readEvents()).
class Dataplane {
public:
  struct Event {
    enum class Kind { Handshake, SessionLost, Exited } kind;
    int exitStatus = 0; // Exited
  };
  virtual ~Dataplane() = default;
  // Starts the child with `entry` as its one peer (allowed 0.0.0.0/0); it starts a handshake at once.
  virtual Failure start(const EngineSetup &setup, int tunFd, const Entry &entry) = 0;
  // Replaces the peer by another entry and starts a handshake at once.
  virtual Failure switchEntry(const Entry &entry) = 0;
  // A new handshake now, with the current entry (a network change).
  virtual Failure rehandshake() = 0;
  // The exact counters, from the child (bounded wait).
  virtual std::optional<EngineCounters> counters() = 0;
  virtual void stop() = 0; // ends the child (SIGTERM, then SIGKILL), reaps it
  virtual bool running() const = 0;
  virtual pid_t pid() const = 0;
  virtual int eventFd() const = 0;
  virtual std::vector<Event> readEvents() = 0;
};

// The real backends. Each acts in the network namespace of the calling thread at its creation.
// routes_netlink.cpp: rtnetlink through libmnl.
std::unique_ptr<Routes> makeNetlinkRoutes(const RouteSettings &settings, Failure &failure);
// guard_nft.cpp: nf_tables over nfnetlink (libmnl); `table` is the inet table's name ("tesselvpn" in the service).
std::unique_ptr<Guard> makeNftGuard(const std::string &table, Failure &failure);
// netwatch.cpp.
std::unique_ptr<NetworkWatch> makeRouteWatch(Failure &failure);
// enginechild.cpp: `program` is tessel-tunneld's own file; the child is `program --engine-child FD`.
std::unique_ptr<Dataplane> makeEngineDataplane(const std::string &program);
// The child's side (enginechild_main.cpp), called by tessel-tunneld's main() for `--engine-child FD`:
// receives its descriptors and setup on FD, drops its privileges, runs the engine; its exit code.
int runEngineChild(int controlFd);

} // namespace tessel::tunneld
