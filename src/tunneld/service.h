#pragma once
// The tunnel service's core: one event-driven object on one thread, with no I/O of its own beyond its
// ports. The socket server (server.h) feeds it each client's lines and the readable descriptors, calls
// tick() when nextDeadline() comes, and writes out what `send` gives it.
//
// What it holds: the clients and their uids (SO_PEERCRED), each uid's filter state and lists, the one
// running tunnel (its owner, status, profile, entries, device and engine child) and the leak guard,
// whose kernel table is the union of the parts of the uids with the filter on.
//
// Access: a request touches only the caller's own configuration, filter state and lists; one tunnel
// runs at a time on the machine; another uid's start while it is up is `busy`; only its owner or root
// stops it; a start needs the caller's guard loaded (`no-guard`). Status events go to the owner's
// clients only.
#include "tunneld/profile.h"
#include "tunneld/protocol.h"
#include "tunneld/seams.h"
#include "tunneld/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessel::tunneld {

using Millis = std::chrono::milliseconds;

// Tunnel status numbers, as the client's TunnelManagers port reports them.
namespace status {
inline constexpr int invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5;
}

// The two clocks the core reads: monotonic (stops in suspend) and boot time (runs on through it). Boot
// time running ahead of monotonic by more than ServiceSettings::resumeJump between two looks is a
// resume. Tests drive a settable one.
class ServiceClock {
public:
  virtual ~ServiceClock() = default;
  virtual Millis monotonic() const = 0;
  virtual Millis boottime() const = 0;
};
class SystemClock final : public ServiceClock {
public:
  Millis monotonic() const override;
  Millis boottime() const override;
};

// The tun device while the tunnel runs: its descriptor (handed to the engine child) and index. It is
// removed from the system when this goes.
class TunHandle {
public:
  virtual ~TunHandle() = default;
  virtual int fd() const = 0;
  virtual int index() const = 0;
};
using TunOpener = std::function<std::unique_ptr<TunHandle>(const std::string &name, Failure &failure)>;
// The real one: engine::TunDevice::open (needs CAP_NET_ADMIN).
std::unique_ptr<TunHandle> openTunDevice(const std::string &name, Failure &failure);

// Settings of the command line and tunneld.conf (docs/tunnel-service.md).
struct ServiceSettings {
  std::string interface = "tessel0";
  Millis handshakeWait{5000};
  uid_t engineUser = 65534;
  std::uint32_t mark = 0x7e55;
  Millis checkInterval{2000};  // the resume look, and the guard's look when it has no change descriptor
  Millis guardBackstop{30000}; // the guard's look when it has one
  Millis resumeJump{3000};
  std::string bundleVersion = "0";
  std::string shortVersion = "0";
  std::size_t maxClients = 64;
  std::size_t maxClientsPerUid = 16;
};

struct ServicePorts {
  Routes &routes;
  Guard &guard;
  NetworkWatch *watch = nullptr; // none: no default-route changes are seen
  std::function<std::unique_ptr<Dataplane>()> makeDataplane;
  TunOpener openTun;
  ServiceClock &clock;
  StateStore &store;
  std::function<void(const std::string &)> log; // English lines; never a key
};

using ClientId = std::uint64_t;

class Service {
public:
  Service(ServicePorts ports, ServiceSettings settings);
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Where reply and event lines go (set before the first client connects). A call may disconnect()
  // that client before it returns (a peer that can no longer be written to).
  std::function<void(ClientId, const std::string &line)> send;

  // After a start of the service: each uid's filter state and lists from the state folder, the guard
  // taken over (Guard::adopt) and loaded with their union, and the tunnel that was up brought back.
  void restore();
  // SIGTERM: the tunnel goes down (engine child, routes, device) but stays recorded as up, so that the
  // next start brings it back; the guard stays in the kernel.
  void shutdown();
  void updateSettings(const ServiceSettings &s);
  const ServiceSettings &settings() const { return config; }

  // A new client of `uid`: its id, the greeting already sent; nullopt past a connection cap.
  std::optional<ClientId> connect(uid_t uid);
  void disconnect(ClientId client);
  // One request line (without its newline) of a client.
  void handleLine(ClientId client, std::string_view line);

  // The descriptors to watch for reading (they change as the tunnel comes and goes), and the call for
  // one that became readable.
  std::vector<int> watchedFds() const;
  // Changes whenever a descriptor of watchedFds() may have been closed and its number reused.
  std::uint64_t fdGeneration() const { return generation; }
  void readable(int fd);
  // When tick() is next due, on the monotonic clock.
  Millis nextDeadline() const;
  Millis now() const { return ports.clock.monotonic(); }
  void tick();

  // For tests and the log: the status of `uid`'s tunnel (1 when another's or none runs).
  int statusOf(uid_t uid) const;
  std::optional<uid_t> owner() const;
  std::size_t clientCount() const { return clients.size(); }
  bool guardLoaded(uid_t uid) const;

private:
  struct Tunnel;
  struct Start {
    std::string code, detail; // empty code: started
  };
  void reply(ClientId c, std::uint64_t id, nlohmann::json fields = nlohmann::json::object());
  void replyError(ClientId c, std::uint64_t id, std::string_view code, std::string_view detail);
  void emitStatus(uid_t to, int s, std::string_view error = {});
  void endTunnel(std::string_view error); // down for good: status 1 (with the error) to the owner
  void setStatus(int s, std::string_view error = {});

  void onLoad(ClientId c, uid_t uid, std::uint64_t id);
  void onSave(ClientId c, uid_t uid, const Request &r);
  void onStart(ClientId c, uid_t uid, const Request &r);
  void onStop(ClientId c, uid_t uid, std::uint64_t id);
  void onLists(ClientId c, uid_t uid, const Request &r);
  void onMessage(ClientId c, uid_t uid, const Request &r);
  void onFilterLoad(ClientId c, uid_t uid, std::uint64_t id);
  void onFilterSave(ClientId c, uid_t uid, const Request &r);

  Start startTunnel(uid_t uid, std::optional<std::vector<Prefix4>> exclusions);
  void teardown();
  Failure applyRoutes();
  std::vector<Prefix4> exclusionsOf(uid_t uid) const;
  GuardSets guardUnion(const std::map<uid_t, FilterState> &states) const;
  Failure loadGuard(const std::map<uid_t, FilterState> &states);
  void checkGuard();
  void networkChanged(const char *why);
  void handshakeTimedOut();
  void onDataplaneEvents();
  void note(const std::string &line) const;

  ServicePorts ports;
  ServiceSettings config;
  struct Client {
    uid_t uid;
  };
  std::map<ClientId, Client> clients;
  ClientId nextClient = 1;
  std::map<uid_t, FilterState> filters;
  std::map<uid_t, Lists> lists;
  bool guardOk = false;           // the last load (or rebuild) of the table succeeded
  std::set<uid_t> guardFailedFor; // uids whose last switch-on failed to load the guard
  bool guardInKernel = false;
  bool guardBehind = false;            // the last load or removal was refused: the table is not what it should be
  std::optional<GuardSets> loadedSets; // what the kernel's table was last loaded with
  std::unique_ptr<Tunnel> tunnel;
  std::optional<RunningRecord> restoring; // during restore(): the record of the tunnel coming back
  Millis guardLookEvery() const;
  Millis nextCheck{0};
  Millis nextGuardCheck{0};
  Millis lastOffset{0}; // boot time minus monotonic at the last look
  std::uint64_t generation = 0;
};

} // namespace tessel::tunneld
