#pragma once
// Recording fakes of the tunnel service's seams, a settable clock, and a rig that runs a Service on
// them over a state folder of its own, so that tests drive the core by request lines on virtual time.
#include "tunneld/base64.h"
#include "tunneld/service.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace tessel::tunneld::test {

using nlohmann::json;

class FakeClock final : public ServiceClock {
public:
  // Two fields, so a test can move boottime alone, as a suspend does to Linux's two clocks.
  Millis mono{1000000}, boot{1000000};
  Millis monotonic() const override { return mono; }
  Millis boottime() const override { return boot; }
};

class FakeRoutes final : public Routes {
public:
  std::vector<std::string> calls;
  std::vector<Prefix4> installed;
  bool failApply = false;
  Failure configureDevice(int ifindex, std::uint32_t address, int prefixLength, int mtu) override {
    calls.push_back("configure " + std::to_string(ifindex) + " " + toString(Prefix4{address, std::uint8_t(32)}) + "/" +
                    std::to_string(prefixLength) + " mtu " + std::to_string(mtu));
    return {};
  }
  Failure apply(int, std::span<const Prefix4> prefixes) override {
    calls.push_back("apply " + std::to_string(prefixes.size()));
    // The call is already recorded, but a refusal leaves `installed` as it was. On success the new
    // set replaces the old one whole.
    if (failApply) return {"refused"};
    installed.assign(prefixes.begin(), prefixes.end());
    return {};
  }
  Failure clear() override {
    calls.push_back("clear");
    installed.clear();
    return {};
  }
};

// The kernel's table as a value; `tamper()` is someone else's flush.
class FakeGuard final : public Guard {
public:
  // Empty means no table is loaded, which differs from a loaded table with empty sets.
  std::optional<GuardSets> table;
  std::vector<GuardSets> history; // every table loaded, in order
  int loads = 0, removes = 0;
  bool failLoad = false;
  bool changedSeen = false;
  int eventFd = -1;
  // A real descriptor, so it can be polled. Non-blocking, because drainChanged() with nothing
  // written would otherwise hang the test.
  FakeGuard() { eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~FakeGuard() override { ::close(eventFd); }
  Failure load(const GuardSets &sets) override {
    // A refused load is not counted and keeps the earlier table, so `loads` and `history` tell of
    // successes.
    if (failLoad) return {"the kernel refused the table"};
    ++loads;
    table = sets;
    history.push_back(sets);
    intactNow = true;
    return {};
  }
  Failure remove() override {
    ++removes;
    table.reset();
    // The service's own removal is no tampering, so the table still counts as intact though it is
    // gone.
    intactNow = true;
    return {};
  }
  bool intact() override { return intactNow; }
  // The guard lives in Rig and not in the Service, so after restarted() a table loaded before is
  // still there to adopt.
  bool adopt() override { return table.has_value(); }
  int changedFd() const override { return withMonitor ? eventFd : -1; }
  void drainChanged() override {
    std::uint64_t v;
    // Reading an eventfd returns its counter and resets it, so several tamper() calls are drained
    // by one read.
    [[maybe_unused]] auto n = ::read(eventFd, &v, sizeof v);
    changedSeen = true;
  }
  void tamper() {
    table.reset();
    intactNow = false;
    // An eventfd takes an eight-byte number and adds it to its counter; anything above zero makes
    // it readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
  }
  bool intactNow = true;
  bool withMonitor = true; // false: a backend without a change descriptor
};

class FakeWatch final : public NetworkWatch {
public:
  bool changed = false;
  int fd() const override { return 1000; } // never polled: tests call readable() themselves
  // One change is reported once: the flag is cleared as it is read.
  bool readChanged() override { return std::exchange(changed, false); }
};

// What the engine child was told, in order ("start ID", "switch ID", "rehandshake", "stop").
struct DataplaneLog {
  std::vector<std::string> calls;
  // Events wait here until readEvents() takes them.
  std::deque<Dataplane::Event> pending;
  EngineCounters counters;
  EngineSetup setup;
  // Stays -2 until a start succeeds, which is neither FakeTun's 77 nor the usual -1.
  int tunFd = -2;
  bool failStart = false;
};

class FakeDataplane final : public Dataplane {
public:
  // The log is held by reference and must outlive this object; successive dataplanes of one Rig
  // share it.
  explicit FakeDataplane(DataplaneLog &l) : log(l) {}
  Failure start(const EngineSetup &setup, int tunFd, const Entry &entry) override {
    log.calls.push_back("start " + entry.id);
    // A failed start shows in `calls`, but setup, tunFd and `up` keep their values, so no "stop"
    // follows from it.
    if (log.failStart) return {"no child"};
    log.setup = setup;
    log.tunFd = tunFd;
    up = true;
    return {};
  }
  Failure switchEntry(const Entry &entry) override {
    log.calls.push_back("switch " + entry.id);
    return {};
  }
  Failure rehandshake() override {
    log.calls.push_back("rehandshake");
    return {};
  }
  std::optional<EngineCounters> counters() override { return log.counters; }
  void stop() override {
    // Stopping twice, or without a successful start, adds no line.
    if (up) log.calls.push_back("stop");
    up = false;
  }
  bool running() const override { return up; }
  pid_t pid() const override { return 4242; }
  int eventFd() const override { return 1001; }
  std::vector<Event> readEvents() override {
    // Copied out and then cleared, so an event is delivered once.
    std::vector<Event> out(log.pending.begin(), log.pending.end());
    log.pending.clear();
    return out;
  }

private:
  DataplaneLog &log;
  bool up = false;
};

class FakeTun final : public TunHandle {
public:
  // Counts itself in the caller's counter and out again on destruction, so a count back at 0 shows
  // that the devices were closed.
  explicit FakeTun(int &opened) : count(opened) { ++count; }
  ~FakeTun() override { --count; }
  int fd() const override { return 77; }
  int index() const override { return 9; }

private:
  int &count;
};

// A public key and a private key in wg's form (any 32 bytes are a valid text).
inline std::string key(char fill) { return toBase64(std::string(32, fill)); }

// A profile as the client writes it, with `servers` and `ranges` given as JSON.
inline json profileJson(json servers = nullptr, json ranges = json::array({"198.51.100.0/24"})) {
  json p = {{"version", 1},
            {"name", "ВармоVPN"},
            {"privateKey", key('\x11')},
            {"address", "10.97.0.2/32"},
            {"dns", {"10.97.0.53"}},
            {"mtu", 1280},
            {"peerPublicKey", key('\x22')},
            {"endpoint", "203.0.113.7:51820"},
            {"keepalive", 25},
            {"listURL", "https://api.tesselvpn.invalid/api/domains"},
            {"listToken", "user-1"},
            {"listCertSHA256", ""}};
  // A null argument leaves the key out, which is not the same as an empty list.
  if (!servers.is_null()) p["servers"] = servers;
  if (!ranges.is_null()) p["ranges"] = ranges;
  return p;
}

// Valid as it stands; tests break one field at a time. Its key is filled with 0x33 and the
// profile's peer key with 0x22, so a test can tell which of them an entry got.
inline json awgServer(const std::string &id, const std::string &host, int port = 51820) {
  return {{"id", id},  {"transport", "awg"}, {"host", host}, {"port", port}, {"publicKey", key('\x33')},
          {"jc", 3},   {"jmin", 10},         {"jmax", 50},   {"s1", 20},     {"s2", 30},
          {"h1", 101}, {"h2", 102},          {"h3", 103},    {"h4", 104}};
}

inline json overridesJson(const std::vector<std::string> &cidrs) {
  // Made an array from the start, because a default json is null and no cidrs must still give
  // "mine": [].
  json mine = json::array();
  for (const auto &c : cidrs)
    mine.push_back({{"id", "ID-" + c}, {"kind", "cidr"}, {"value", c}, {"note", ""}, {"enabled", true}});
  return {{"mine", mine}};
}

// Profile and overrides travel as base64 of their JSON text, so they are opaque strings inside the
// configuration.
inline json configurationJson(const json &profile, const json &overrides = overridesJson({})) {
  return {
      {"protocol",
       {{"providerBundleIdentifier", "app.tesselvpn.tunnel"},
        {"serverAddress", "203.0.113.7"},
        {"providerConfiguration", {{"profile", toBase64(profile.dump())}, {"overrides", toBase64(overrides.dump())}}},
        {"disconnectOnSleep", false},
        {"includeAllNetworks", false},
        {"excludeLocalNetworks", true},
        {"enforceRoutes", false}}},
      {"description", "ВармоVPN"},
      {"enabled", true}};
}

inline json filterStateJson(bool on, const std::vector<std::string> &entrances,
                            const std::vector<std::string> &ranges) {
  return {{"enabled", on},
          {"description", "ВармоVPN"},
          {"configuration",
           {{"present", true},
            {"filterSockets", true},
            {"filterPackets", false},
            {"vendorConfiguration", {{"entrances", entrances}, {"ranges", ranges}}}}}};
}

inline json listsJson(const std::string &ranges, const std::string &addresses) {
  return {{"ranges", toBase64(ranges)}, {"addresses", toBase64(addresses)}};
}

// A Service on the fakes, with one state folder that outlives it (restarted() makes the next one).
class Rig {
public:
  // The caller's directory must outlive the Rig. make() runs in the body, when the fields declared
  // below are already built.
  explicit Rig(QTemporaryDir &dir) : folder(dir.path().toStdString() + "/state") { make(); }

  void make() {
    // The old service goes first, since it was given the store that is replaced next.
    service.reset();
    Failure failure;
    store = std::make_unique<StateStore>(folder, failure);
    ServiceSettings s;
    s.handshakeWait = Millis(500);
    s.bundleVersion = "321";
    s.shortVersion = "3.2";
    ServicePorts ports{routes,
                       guard,
                       &watch,
                       [this] { return std::make_unique<FakeDataplane>(engine); },
                       [this](const std::string &name, Failure &) {
                         tunNames.push_back(name);
                         return std::make_unique<FakeTun>(tunsOpen);
                       },
                       clock,
                       *store,
                       [this](const std::string &line) { log.push_back(line); }};
    service = std::make_unique<Service>(ports, s);
    // What the service sends must be JSON: parse() throws on anything else.
    service->send = [this](ClientId c, const std::string &line) { lines[c].push_back(json::parse(line)); };
  }
  // The service gone without a word (a crash) and started again on the same folder and kernel.
  void restarted() {
    // Cleared before make(), so whatever the old service does while being destroyed lands in the
    // new record. Clock, guard and routes keep their state.
    engine.calls.clear();
    lines.clear();
    make();
    service->restore();
  }

  ClientId client(uid_t uid) {
    const auto id = service->connect(uid);
    // A refused connection comes back as 0.
    return id ? *id : 0;
  }
  // Sends one request and returns its reply (the last line with its id).
  json request(ClientId c, json r) {
    // One counter serves the clients together, so ids do not repeat between them; the first is 1.
    r["id"] = ++nextId;
    service->handleLine(c, r.dump());
    // Searched right after handleLine(), so the reply must have been sent by then; otherwise the
    // result is null.
    for (auto it = lines[c].rbegin(); it != lines[c].rend(); ++it)
      if (it->contains("id") && (*it)["id"] == nextId) return *it;
    return nullptr;
  }
  // The status numbers of the events the client got so far (taken).
  std::vector<int> statuses(ClientId c) {
    std::vector<int> out;
    auto &l = lines[c];
    for (auto it = l.begin(); it != l.end();)
      if (it->contains("event")) {
        out.push_back((*it)["status"].get<int>());
        if (it->contains("error")) lastEventError = (*it)["error"].get<std::string>();
        // Events are removed and replies stay, so a second call returns newer events. erase()
        // gives the next position, hence no ++it here.
        it = l.erase(it);
      } else {
        ++it;
      }
    return out;
  }
  void event(Dataplane::Event::Kind kind) {
    engine.pending.push_back({kind, 0});
    // 1001 is what FakeDataplane::eventFd() returns; the service is expected to fetch the queued
    // event through it.
    service->readable(1001);
  }
  // Virtual time: each deadline on the way is met at its moment.
  void advance(Millis d) {
    const Millis target = clock.mono + d;
    while (service->nextDeadline() <= target) {
      // A deadline already past gives a step of 0, so time never runs backwards. With mono at
      // 1000000, a deadline at 1000500 and advance(2000), the first step is 500 and the rest after
      // the loop 1500. tick() must move the deadline on, or the loop does not end.
      const Millis step = std::max(service->nextDeadline(), clock.mono) - clock.mono;
      clock.mono += step;
      clock.boot += step;
      service->tick();
    }
    // Boottime first: once mono equals the target, the difference would be 0. Adding it keeps a
    // lead that boottime had.
    clock.boot += target - clock.mono;
    clock.mono = target;
  }

  // A user with a configuration saved and the filter on.
  void prepare(ClientId c, const json &configuration = configurationJson(profileJson()),
               const std::vector<std::string> &ranges = {"198.51.100.0/24"}) {
    // Both replies are dropped; a test that cares about them sends the requests itself.
    request(c, {{"op", "save"}, {"configuration", configuration}});
    request(c, {{"op", "filter-save"}, {"state", filterStateJson(true, {"203.0.113.7"}, ranges)}});
  }
  json start(ClientId c, const std::string &ranges = "", const std::string &addresses = "") {
    return request(c, {{"op", "start"}, {"lists", listsJson(ranges, addresses)}});
  }

  std::string folder;
  FakeClock clock;
  FakeRoutes routes;
  FakeGuard guard;
  FakeWatch watch;
  DataplaneLog engine;
  int tunsOpen = 0;
  std::vector<std::string> tunNames;
  std::vector<std::string> log;
  std::unique_ptr<StateStore> store;
  // Declared below the store and the fakes it was given, so it is destroyed before them.
  std::unique_ptr<Service> service;
  std::map<ClientId, std::vector<json>> lines;
  // Written by statuses(); an event without an error does not clear it.
  std::string lastEventError;
  std::uint64_t nextId = 0;
};

} // namespace tessel::tunneld::test
