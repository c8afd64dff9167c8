/*
 * Decides what each client's request may do to the single tunnel and to the leak guard, judging by
 * the uid of the connection. handleLine() decodes a line and passes it to a handler; changes from
 * outside arrive through readable() and tick(). The lists and the tunnel's exclusions feed both
 * applyRoutes() and guardUnion(), so a change to them has to reach the routes and the guard
 * separately. There is no locking: calls are expected from one thread. restore() fills this state
 * from the store and belongs before the first request, while shutdown() takes the tunnel down but
 * leaves its record for the next restore().
 */
#include "tunneld/service.h"

#include "engine/crypto.h"
#include "engine/io_tun.h"
#include "tunneld/base64.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace tessel::tunneld {

using nlohmann::json;

namespace {

Millis readClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Seconds are widened to 64 bits before the multiplication, and the rest is cut to whole
  // milliseconds: 12 s and 345678901 ns give 12345.
  return Millis(std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

class RealTun final : public TunHandle {
public:
  explicit RealTun(std::unique_ptr<engine::TunDevice> d) : device(std::move(d)) {}
  int fd() const override { return device->fd(); }
  int index() const override { return device->index(); }

private:
  std::unique_ptr<engine::TunDevice> device;
};

// unique only removes equal neighbours, hence the sort. The result also makes two sets with the
// same content compare equal, whatever order they were gathered in.
void sortUnique(std::vector<Prefix4> &v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

} // namespace

Millis SystemClock::monotonic() const { return readClock(CLOCK_MONOTONIC); }
// On Linux this clock also counts time spent suspended, which the monotonic one does not; tick()
// finds a resume by their difference.
Millis SystemClock::boottime() const { return readClock(CLOCK_BOOTTIME); }

// On failure the result is null and `failure` says why.
std::unique_ptr<TunHandle> openTunDevice(const std::string &name, Failure &failure) {
  engine::IoError error;
  engine::TunOptions options;
  options.name = name;
  auto device = engine::TunDevice::open(options, error);
  if (!device) {
    failure = {"cannot open the tun device " + name + ": " + error.message()};
    return nullptr;
  }
  return std::make_unique<RealTun>(std::move(device));
}

// The state of the one tunnel. It becomes the service's `tunnel` only once the device is open and
// configured, and teardown() frees it, so copy what is needed, such as the owner, before that
// call.
struct Service::Tunnel {
  uid_t owner = 0;
  int status = status::connecting;
  std::unique_ptr<TunHandle> tun;
  std::unique_ptr<Dataplane> dataplane;
  // Must not be empty: startTunnel() takes the first entry and handshakeTimedOut() divides by the
  // size.
  std::vector<Entry> entries;
  // When set, these replace the ranges of the user's lists in applyRoutes(); the lists' addresses
  // are still added.
  std::optional<std::vector<Prefix4>> profileRanges;
  std::vector<std::uint32_t> entrances;
  std::vector<Prefix4> exclusions;
  bool exclusionsFromMessage = false;
  // Index into `entries` of the one in use; it moves on when a handshake does not come in time.
  std::size_t entry = 0;
  std::optional<Millis> deadline; // the current entry's handshake is due by then
};

Service::Service(ServicePorts p, ServiceSettings s) : ports(std::move(p)), config(std::move(s)) {
  nextCheck = ports.clock.monotonic() + config.checkInterval;
  nextGuardCheck = ports.clock.monotonic() + guardLookEvery();
  // The starting difference between the clocks, so that the first check does not take earlier
  // suspends for a new one.
  lastOffset = ports.clock.boottime() - ports.clock.monotonic();
}

Service::~Service() = default;

void Service::note(const std::string &line) const {
  if (ports.log) ports.log(line);
}

void Service::updateSettings(const ServiceSettings &s) {
  // The device's name is the command line's. The mark stays the one the routes backend was made with:
  // its bypass rule matches only that mark, and an engine socket marked otherwise would send the
  // engine's own datagrams into the tunnel.
  const std::string interface = config.interface;
  const std::uint32_t mark = config.mark;
  // Deadlines already set keep their time; the new intervals count from the next time each is set.
  config = s;
  config.interface = interface;
  config.mark = mark;
}

// ---- clients ----

std::optional<ClientId> Service::connect(uid_t uid) {
  if (clients.size() >= config.maxClients) return std::nullopt;
  const auto mine = std::count_if(clients.begin(), clients.end(), [&](const auto &c) { return c.second.uid == uid; });
  // The limit per user comes on top of the total, so that one uid cannot take every place. With a
  // limit of 4, the fifth connection of a uid is refused.
  if (std::size_t(mine) >= config.maxClientsPerUid) return std::nullopt;
  // Ids count up and a freed one is not given out again, so an id kept past its disconnect does
  // not name a newer client.
  const ClientId id = nextClient++;
  clients.emplace(id, Client{uid});
  const json greeting = {{"service", "tessel-tunneld"},
                         {"protocol", kProtocolVersion},
                         {"bundleVersion", config.bundleVersion},
                         {"shortVersion", config.shortVersion}};
  if (send) send(id, greeting.dump() + '\n');
  return id;
}

// Only the client goes: its user's tunnel, lists and filter stay as they are, so a tunnel outlives
// the program that started it.
void Service::disconnect(ClientId client) { clients.erase(client); }

void Service::reply(ClientId c, std::uint64_t id, json fields) {
  if (send) send(c, okLine(id, std::move(fields)));
}

void Service::replyError(ClientId c, std::uint64_t id, std::string_view code, std::string_view detail) {
  if (send) send(c, errorLine(id, code, detail));
}

// Tells every connection of that user, not only the one whose request caused the change.
void Service::emitStatus(uid_t to, int s, std::string_view error) {
  if (!send) return;
  const std::string line = statusEventLine(s, error);
  // A send that fails disconnects that client at once, from inside the call: the ids are taken first.
  std::vector<ClientId> ids;
  for (const auto &[id, c] : clients)
    if (c.uid == to) ids.push_back(id);
  for (const ClientId id : ids) send(id, line);
}

void Service::endTunnel(std::string_view error) {
  if (!tunnel) return;
  const uid_t owner = tunnel->owner;
  // The record goes before the tunnel does: if the process dies in between, restore() will not
  // bring back a tunnel that was meant to end.
  if (auto f = ports.store.clearRunning()) note(f.text);
  teardown();
  note("tunnel status 1" + (error.empty() ? std::string() : " (" + std::string(error) + ")"));
  // Sent after the teardown, when statusOf() already gives the same answer. The guard is reloaded
  // last, because exclusionsOf() turns to the stored configuration only once `tunnel` is gone.
  emitStatus(owner, status::disconnected, error);
  // The guard's part of the owner goes back to the configuration's exclusions.
  if (guardLoaded(owner))
    if (auto f = loadGuard(filters)) note("guard: " + f.text);
}

void Service::setStatus(int s, std::string_view error) {
  if (!tunnel) return;
  // The same status without an error is not repeated to clients; with an error it is.
  if (tunnel->status == s && error.empty()) return;
  tunnel->status = s;
  note("tunnel status " + std::to_string(s) + (error.empty() ? "" : " (" + std::string(error) + ")"));
  emitStatus(tunnel->owner, s, error);
}

void Service::handleLine(ClientId client, std::string_view line) {
  const auto it = clients.find(client);
  if (it == clients.end()) return;
  // The uid comes from the connection and not from the request's content, so a client can only
  // speak for its own user.
  const uid_t uid = it->second.uid;
  auto decoded = decodeRequest(line);
  if (auto *e = std::get_if<RequestError>(&decoded)) {
    note("uid " + std::to_string(uid) + ": refused request: " + e->code + ": " + e->detail);
    if (send) send(client, errorLine(e->id, e->code, e->detail));
    return;
  }
  const Request &r = std::get<Request>(decoded);
  switch (r.op) {
  case Op::Properties:
    reply(client, r.id, {{"bundleVersion", config.bundleVersion}, {"shortVersion", config.shortVersion}});
    break;
  case Op::Load: onLoad(client, uid, r.id); break;
  case Op::Save: onSave(client, uid, r); break;
  case Op::Start: onStart(client, uid, r); break;
  case Op::Stop: onStop(client, uid, r.id); break;
  case Op::Lists: onLists(client, uid, r); break;
  case Op::Message: onMessage(client, uid, r); break;
  case Op::FilterLoad: onFilterLoad(client, uid, r.id); break;
  case Op::FilterSave: onFilterSave(client, uid, r); break;
  }
}

int Service::statusOf(uid_t uid) const {
  // Another user's tunnel is reported as disconnected, not as up.
  return tunnel && tunnel->owner == uid ? tunnel->status : status::disconnected;
}

std::optional<uid_t> Service::owner() const {
  if (!tunnel) return std::nullopt;
  return tunnel->owner;
}

bool Service::guardLoaded(uid_t uid) const {
  const auto it = filters.find(uid);
  // Both are needed: the user's own filter is on, and the table as a whole is held to be loaded.
  // One failed reload in checkGuard() thus turns this false for every user.
  return guardOk && it != filters.end() && it->second.enabled;
}

// ---- requests ----

void Service::onLoad(ClientId c, uid_t uid, std::uint64_t id) {
  const auto configuration = ports.store.loadConfiguration(uid);
  reply(c, id, {{"configuration", configuration ? toJson(*configuration) : json(nullptr)}, {"status", statusOf(uid)}});
}

void Service::onSave(ClientId c, uid_t uid, const Request &r) {
  if (auto f = ports.store.saveConfiguration(uid, r.configuration)) {
    note("uid " + std::to_string(uid) + ": " + f.text);
    return replyError(c, r.id, code::internal, f.text);
  }
  reply(c, r.id);
}

void Service::onStart(ClientId c, uid_t uid, const Request &r) {
  if (tunnel && tunnel->owner != uid) {
    note("uid " + std::to_string(uid) + ": start refused, uid " + std::to_string(tunnel->owner) + "'s tunnel is up");
    return replyError(c, r.id, code::busy, "another user's tunnel is up");
  }
  if (!guardLoaded(uid)) {
    // A user whose switch-on failed is told why, not only that the guard is off.
    const auto it = filters.find(uid);
    // Reached with the filter enabled only when `guardOk` is false, which means that a reload
    // failed after the switch-on had worked.
    if (guardFailedFor.contains(uid) || (it != filters.end() && it->second.enabled))
      return replyError(c, r.id, code::guardFailed, "the leak guard of this user could not be loaded");
    return replyError(c, r.id, code::noGuard, "the leak guard of this user is not loaded");
  }
  // `lists` is used without a check here and in onLists(), so decodeRequest() must have filled it
  // for both operations; for a filter-save it may be absent.
  lists[uid] = *r.lists;
  if (auto f = ports.store.saveLists(uid, *r.lists)) note("uid " + std::to_string(uid) + ": " + f.text);
  if (tunnel) {
    // Already up for this user: the lists are taken, the status told again.
    if (auto f = applyRoutes()) note(f.text);
    // Failures on a tunnel that is already up are only noted: the request still succeeds and the
    // tunnel stays.
    if (auto f = loadGuard(filters)) note("guard: " + f.text);
    reply(c, r.id);
    emitStatus(uid, tunnel->status);
    return;
  }
  const Start s = startTunnel(uid, std::nullopt);
  // An empty code means success, and `tunnel` is then set.
  if (!s.code.empty()) {
    note("uid " + std::to_string(uid) + ": start failed: " + s.detail);
    return replyError(c, r.id, s.code, s.detail);
  }
  reply(c, r.id);
  emitStatus(uid, tunnel->status);
}

// Brings the tunnel up in steps: profile, exclusions, device, routes, engine, then the record and
// the guard. A failure before `tunnel` is assigned only drops the local `t`; one after it must go
// through teardown(), or the routes and the device would stay behind. The caller makes sure that
// no tunnel is up and tells the clients.
Service::Start Service::startTunnel(uid_t uid, std::optional<std::vector<Prefix4>> exclusions) {
  const auto configuration = ports.store.loadConfiguration(uid);
  const auto *provider = configuration && configuration->protocol && configuration->protocol->providerConfiguration
                             ? &*configuration->protocol->providerConfiguration
                             : nullptr;
  if (!provider || !provider->contains("profile"))
    return {code::noConfiguration, "no saved configuration with a profile"};
  const auto profileBytes = provider->find("profile");
  ProfileError error;
  const auto noteEntry = [&](const std::string &line) { note("uid " + std::to_string(uid) + ": " + line); };
  auto profile = decodeProfile(profileBytes->second, error, noteEntry);
  if (!profile) return {error.code, error.detail};
  // Taken before `exclusions` is filled below, since afterwards it has a value either way. An
  // empty list that was passed in still counts as given and keeps the configuration's overrides
  // out.
  const bool givenExclusions = exclusions.has_value();
  if (!exclusions) {
    exclusions.emplace();
    if (const auto o = provider->find("overrides"); o != provider->end()) {
      auto decoded = decodeOverrides(o->second, error, noteEntry);
      if (!decoded) return {error.code, error.detail};
      exclusions = std::move(decoded);
    }
  }

  auto t = std::make_unique<Tunnel>();
  t->owner = uid;
  t->entries = profile->entries;
  t->profileRanges = profile->ranges;
  t->entrances = profile->entrances;
  t->exclusions = std::move(*exclusions);
  // applyRoutes() reads the lists with [], which would quietly make an empty entry for a user
  // whose saved lists had not been loaded.
  if (!lists.contains(uid)) lists[uid] = ports.store.loadLists(uid);

  Failure failure;
  t->tun = ports.openTun(config.interface, failure);
  if (!t->tun) return {code::engineFailed, failure ? failure.text : "cannot open the tun device"};
  if (auto f = ports.routes.configureDevice(t->tun->index(), profile->address, profile->prefixLength, profile->mtu))
    return {code::engineFailed, f.text};
  // applyRoutes() works on the member, so the tunnel has to be in place before the call.
  tunnel = std::move(t);
  if (auto f = applyRoutes()) {
    // The code is chosen by the wording of applyRoutes()'s own failure: changing "more than" there
    // would turn too-large into internal.
    const bool tooLarge = f.text.find("more than") != std::string::npos;
    teardown();
    return {tooLarge ? code::tooLarge : code::internal, f.text};
  }
  tunnel->dataplane = ports.makeDataplane ? ports.makeDataplane() : nullptr;
  EngineSetup setup;
  setup.privateKey = profile->privateKey;
  setup.keepalive = profile->keepalive;
  setup.mark = config.mark;
  setup.user = config.engineUser;
  setup.group = static_cast<gid_t>(config.engineUser);
  Failure started = tunnel->dataplane ? tunnel->dataplane->start(setup, tunnel->tun->fd(), tunnel->entries.front())
                                      : Failure{"no engine"};
  // Wiped before the result is looked at, so that a failed start clears this copy of the key too.
  engine::wipe(setup.privateKey.data(), setup.privateKey.size());
  if (started) {
    teardown();
    return {code::engineFailed, started.text};
  }
  // The new engine's event descriptor may have a number that was watched before; the count tells
  // the two apart where the number cannot.
  ++generation;
  tunnel->status = status::connecting;
  tunnel->entry = 0;
  // If the first entry gives no handshake by then, tick() calls handshakeTimedOut(), which tries
  // the next.
  tunnel->deadline = ports.clock.monotonic() + config.handshakeWait;
  note("uid " + std::to_string(uid) + ": tunnel starting, entry " + tunnel->entries.front().id);
  // Exclusions given here are a tunnel message's (a restore): the record keeps them in the same write,
  // so that a kill right after it cannot bring the tunnel back with the configuration's instead.
  tunnel->exclusionsFromMessage = givenExclusions;
  RunningRecord record{uid, givenExclusions ? std::optional(tunnel->exclusions) : std::nullopt};
  if (auto f = ports.store.saveRunning(record)) note(f.text);
  // The guard's part of this user holds its exclusions as the tunnel now has them.
  if (guardLoaded(uid))
    if (auto f = loadGuard(filters)) note("guard: " + f.text);
  return {};
}

// The order matters: the engine works on the device's descriptor, so it stops before the device is
// released, and the routes are cleared in between. Clients are not told and the running record is
// not touched; endTunnel() does both where the end is meant to last.
void Service::teardown() {
  if (!tunnel) return;
  ++generation;
  if (tunnel->dataplane) tunnel->dataplane->stop();
  tunnel->dataplane.reset();
  if (auto f = ports.routes.clear()) note("routes: " + f.text);
  tunnel->tun.reset();
  tunnel.reset();
}

// Sends the whole set each time rather than a difference. It consists of the profile's ranges or
// else the lists' ranges, plus the lists' addresses and the exclusions. Without a tunnel there is
// nothing to do and that is a success.
Failure Service::applyRoutes() {
  if (!tunnel || !tunnel->tun) return {};
  const Lists &l = lists[tunnel->owner];
  std::vector<Prefix4> set = tunnel->profileRanges ? *tunnel->profileRanges : l.ranges;
  set.insert(set.end(), l.addresses.begin(), l.addresses.end());
  set.insert(set.end(), tunnel->exclusions.begin(), tunnel->exclusions.end());
  sortUnique(set);
  // Counted after duplicates are gone: a prefix found both in the lists and in the exclusions
  // takes one place.
  if (set.size() > kMaxPrefixes) return {"the routes hold more than " + std::to_string(kMaxPrefixes) + " prefixes"};
  return ports.routes.apply(tunnel->tun->index(), set);
}

void Service::onStop(ClientId c, uid_t uid, std::uint64_t id) {
  if (!tunnel) return reply(c, id);
  // Only the owner or root may stop a tunnel. With none up the stop above has already succeeded,
  // so repeating it does no harm.
  if (tunnel->owner != uid && uid != 0) return replyError(c, id, code::notOwner, "the tunnel is another user's");
  reply(c, id);
  note("uid " + std::to_string(uid) + ": tunnel of uid " + std::to_string(tunnel->owner) + " stopping");
  // The client gets its reply first, then the disconnecting status, then the disconnected one from
  // endTunnel().
  setStatus(status::disconnecting);
  endTunnel({});
}

void Service::onLists(ClientId c, uid_t uid, const Request &r) {
  // The lists are kept and saved before they are applied, so an error reply does not mean they
  // were refused: the next start or reload uses them. A failure of the routes also returns before
  // the guard is reloaded.
  lists[uid] = *r.lists;
  if (auto f = ports.store.saveLists(uid, *r.lists)) note("uid " + std::to_string(uid) + ": " + f.text);
  if (tunnel && tunnel->owner == uid)
    if (auto f = applyRoutes()) return replyError(c, r.id, code::internal, f.text);
  if (guardLoaded(uid))
    if (auto f = loadGuard(filters)) return replyError(c, r.id, code::guardFailed, f.text);
  reply(c, r.id);
}

void Service::onMessage(ClientId c, uid_t uid, const Request &r) {
  // Someone who does not own the tunnel gets the same null reply as for an unknown message, not an
  // error.
  const bool mine = tunnel && tunnel->owner == uid;
  // Nesting past a request's is no message this service knows, and is never parsed.
  const json j = mine && withinDepth(r.data) ? json::parse(r.data, nullptr, false) : json(json::value_t::discarded);
  if (!mine || j.is_discarded() || !j.is_object()) return reply(c, r.id, {{"reply", nullptr}});
  if (const auto it = j.find("stats"); it != j.end() && *it == true) {
    // Without an engine or without counters the reply is null, so a client can tell "not known"
    // from zero bytes.
    const auto counters = tunnel->dataplane ? tunnel->dataplane->counters() : std::nullopt;
    if (!counters) return reply(c, r.id, {{"reply", nullptr}});
    const json stats = {{"rx", counters->rx}, {"tx", counters->tx}};
    return reply(c, r.id, {{"reply", toBase64(stats.dump())}});
  }
  if (const auto it = j.find("whitelist"); it != j.end() && *it == true) {
    const json w = {{"active", false}, {"shown", false}};
    return reply(c, r.id, {{"reply", toBase64(w.dump())}});
  }
  ProfileError error;
  // Only a message that is too large is answered with an error; any other that does not decode
  // gets the null reply.
  auto message = decodeTunnelMessage(r.data, error);
  if (!message) {
    if (error.code == code::tooLarge) return replyError(c, r.id, error.code, error.detail);
    return reply(c, r.id, {{"reply", nullptr}});
  }
  // The message's exclusions replace the earlier ones, they are not added to them. They are saved
  // at once, so that restore() brings the tunnel back with these and not with the configuration's.
  tunnel->exclusions = std::move(message->exclusions);
  tunnel->exclusionsFromMessage = true;
  if (auto f = ports.store.saveRunning({uid, tunnel->exclusions})) note(f.text);
  note("uid " + std::to_string(uid) + ": " + std::to_string(tunnel->exclusions.size()) + " user exclusions");
  if (guardLoaded(uid))
    if (auto f = loadGuard(filters)) note("guard: " + f.text);
  // Without this flag the record and the guard have the new exclusions, while the routes keep the
  // old set until something else applies them.
  if (message->applyRoutes)
    if (auto f = applyRoutes()) note("routes: " + f.text);
  reply(c, r.id, {{"reply", nullptr}});
}

void Service::onFilterLoad(ClientId c, uid_t uid, std::uint64_t id) {
  const auto it = filters.find(uid);
  // A user who has never saved a filter gets a default state rather than an error.
  reply(c, id, {{"state", toJson(it != filters.end() ? it->second : FilterState{})}});
}

void Service::onFilterSave(ClientId c, uid_t uid, const Request &r) {
  if (r.lists) {
    lists[uid] = *r.lists;
    if (auto f = ports.store.saveLists(uid, *r.lists)) note("uid " + std::to_string(uid) + ": " + f.text);
  } else if (!lists.contains(uid)) {
    // guardUnion() leaves out the addresses of a user whose lists are not in memory, so they are
    // loaded before the guard is built.
    lists[uid] = ports.store.loadLists(uid);
  }
  // The change is tried on a copy: if the kernel refuses the table, `filters` still holds the
  // state that was in force. The lists taken above stay even then.
  auto next = filters;
  next[uid] = r.state;
  if (auto f = loadGuard(next)) {
    note("uid " + std::to_string(uid) + ": guard: " + f.text);
    // Remembered so that onStart() can answer guard-failed instead of no-guard; the next
    // filter-save that loads clears it.
    if (r.state.enabled) guardFailedFor.insert(uid);
    return replyError(c, r.id, code::guardFailed, f.text);
  }
  guardFailedFor.erase(uid);
  filters = std::move(next);
  if (auto f = ports.store.saveFilter(uid, r.state)) note("uid " + std::to_string(uid) + ": " + f.text);
  note("uid " + std::to_string(uid) + ": filter " + (r.state.enabled ? "on" : "off"));
  reply(c, r.id);
}

// ---- the guard ----

std::vector<Prefix4> Service::exclusionsOf(uid_t uid) const {
  // The live tunnel's exclusions come first, then those of the record being restored, and the
  // stored configuration's only when neither has any to give. This is why the guard is reloaded
  // whenever a tunnel starts or ends.
  if (tunnel && tunnel->owner == uid) return tunnel->exclusions;
  if (restoring && restoring->uid == uid && restoring->exclusions) return *restoring->exclusions;
  const auto configuration = ports.store.loadConfiguration(uid);
  if (!configuration || !configuration->protocol || !configuration->protocol->providerConfiguration) return {};
  const auto &provider = *configuration->protocol->providerConfiguration;
  const auto o = provider.find("overrides");
  if (o == provider.end()) return {};
  ProfileError error;
  auto decoded = decodeOverrides(o->second, error);
  // Overrides that do not decode count as no exclusions; nothing is noted here.
  return decoded ? std::move(*decoded) : std::vector<Prefix4>{};
}

// One table serves all users, so this merges the parts of everyone whose filter is on. With uid
// 1000 on and uid 1001 off, only the first one's entrances, ranges, addresses and exclusions go
// in. Ranges come from the filter's state, and only addresses from the lists.
GuardSets Service::guardUnion(const std::map<uid_t, FilterState> &states) const {
  GuardSets sets;
  sets.tunnelInterface = config.interface;
  sets.engineMark = config.mark;
  for (const auto &[uid, s] : states) {
    if (!s.enabled) continue;
    sets.entrances.insert(sets.entrances.end(), s.entrances.begin(), s.entrances.end());
    sets.guarded.insert(sets.guarded.end(), s.ranges.begin(), s.ranges.end());
    if (const auto l = lists.find(uid); l != lists.end())
      sets.guarded.insert(sets.guarded.end(), l->second.addresses.begin(), l->second.addresses.end());
    const auto ex = exclusionsOf(uid);
    sets.guarded.insert(sets.guarded.end(), ex.begin(), ex.end());
  }
  std::sort(sets.entrances.begin(), sets.entrances.end());
  sets.entrances.erase(std::unique(sets.entrances.begin(), sets.entrances.end()), sets.entrances.end());
  sortUnique(sets.guarded);
  return sets;
}

// Makes the kernel's table match `states`, which may be a candidate that is not yet in `filters`.
// The members change only after the guard port has accepted the change; on a failure only
// `guardBehind` is set.
Failure Service::loadGuard(const std::map<uid_t, FilterState> &states) {
  const bool any = std::any_of(states.begin(), states.end(), [](const auto &s) { return s.second.enabled; });
  if (!any) {
    // Nobody has the filter on: the table goes.
    if (auto f = ports.guard.remove()) {
      guardBehind = true;
      return f;
    }
    guardBehind = false;
    loadedSets.reset();
    guardInKernel = false;
    guardOk = false;
    return {};
  }
  GuardSets sets = guardUnion(states);
  // The same content again (a client's filter-save at each connect, a start) costs no reload.
  if (guardInKernel && guardOk && loadedSets && *loadedSets == sets) {
    guardBehind = false;
    return {};
  }
  if (auto f = ports.guard.load(sets)) {
    // The sets loaded before still count, and users under them remain guarded; checkGuard() sees
    // the flag and tries again.
    guardBehind = true;
    return f;
  }
  guardBehind = false;
  loadedSets = std::move(sets);
  guardInKernel = true;
  guardOk = true;
  return {};
}

// Runs on a change notice and on the timer. A table that is intact and up to date is left alone.
void Service::checkGuard() {
  if (!guardInKernel) return;
  if (guardBehind) note("guard: loading again what a refused load left out");
  else if (ports.guard.intact()) return;
  else note("guard: the table was changed from outside; loading it again");
  // Without this reset, loadGuard() would find the same content noted as loaded and skip the
  // reload.
  loadedSets.reset();
  if (auto f = loadGuard(filters)) {
    // New starts are now refused with guard-failed until a load works. The failed load has left
    // `guardBehind` set, so each later check tries again.
    guardOk = false;
    note("guard: " + f.text);
  }
}

// ---- the tunnel's life ----

void Service::networkChanged(const char *why) {
  if (!tunnel || !tunnel->dataplane) return;
  note(std::string("network change: ") + why);
  // A tunnel still connecting keeps that status, and with it the rule that its entries are tried
  // only once.
  if (tunnel->status == status::connected) setStatus(status::reasserting);
  if (auto f = tunnel->dataplane->rehandshake()) note("engine: " + f.text);
  tunnel->deadline = ports.clock.monotonic() + config.handshakeWait;
}

void Service::handshakeTimedOut() {
  if (!tunnel || !tunnel->dataplane) return;
  const std::size_t n = tunnel->entries.size();
  note("entry " + tunnel->entries[tunnel->entry].id + " gave no handshake");
  // With three entries, connecting tries 0, 1 and 2, and a timeout on 2 ends the tunnel. When
  // reasserting, the same timeout gives (2 + 1) % 3 = 0 and the round goes on.
  if (tunnel->status == status::connecting && tunnel->entry + 1 >= n) {
    endTunnel(code::noEntry);
    return;
  }
  // Connecting goes through the entries once; reasserting goes round them until one answers.
  tunnel->entry = (tunnel->entry + 1) % n;
  if (auto f = tunnel->dataplane->switchEntry(tunnel->entries[tunnel->entry])) note("engine: " + f.text);
  tunnel->deadline = ports.clock.monotonic() + config.handshakeWait;
}

void Service::onDataplaneEvents() {
  if (!tunnel || !tunnel->dataplane) return;
  for (const auto &e : tunnel->dataplane->readEvents()) {
    if (!tunnel) return;
    switch (e.kind) {
    case Dataplane::Event::Kind::Handshake:
      // A handshake while already connected changes nothing.
      if (tunnel->status == status::connecting || tunnel->status == status::reasserting) {
        note("entry " + tunnel->entries[tunnel->entry].id + " answered");
        // Otherwise tick() would later take the entry that has just answered for a silent one.
        tunnel->deadline.reset();
        setStatus(status::connected);
      }
      break;
    case Dataplane::Event::Kind::SessionLost: networkChanged("the session was lost"); break;
    case Dataplane::Event::Kind::Exited:
      note("engine: the child ended (status " + std::to_string(e.exitStatus) + ")");
      endTunnel(code::engineFailed);
      // endTunnel() has freed the engine, so any events left in this batch have no tunnel to act
      // on.
      return;
    }
  }
}

// A negative descriptor means that the source has none and is left out. The list changes with the
// tunnel, so the caller has to ask again before each wait.
std::vector<int> Service::watchedFds() const {
  std::vector<int> fds;
  if (ports.guard.changedFd() >= 0) fds.push_back(ports.guard.changedFd());
  if (ports.watch && ports.watch->fd() >= 0) fds.push_back(ports.watch->fd());
  if (tunnel && tunnel->dataplane && tunnel->dataplane->eventFd() >= 0) fds.push_back(tunnel->dataplane->eventFd());
  return fds;
}

void Service::readable(int fd) {
  // Handling these events may end the tunnel, so nothing below relies on it still being there.
  if (tunnel && tunnel->dataplane && fd == tunnel->dataplane->eventFd()) onDataplaneEvents();
  if (fd == ports.guard.changedFd()) {
    // Drained before the look, so that a change arriving during checkGuard() makes the descriptor
    // readable again instead of being lost.
    ports.guard.drainChanged();
    checkGuard();
  }
  if (ports.watch && fd == ports.watch->fd() && ports.watch->readChanged()) networkChanged("the default route changed");
}

Millis Service::guardLookEvery() const {
  // With a change monitor the look is only a backstop (a notification lost to a full socket buffer).
  return ports.guard.changedFd() >= 0 ? config.guardBackstop : config.checkInterval;
}

// The earliest of the regular check, the guard's look and, when one is set, the handshake's
// deadline. It may lie in the past, which means tick() is due now.
Millis Service::nextDeadline() const {
  Millis next = std::min(nextCheck, nextGuardCheck);
  if (tunnel && tunnel->deadline) next = std::min(next, *tunnel->deadline);
  return next;
}

void Service::tick() {
  const Millis now = ports.clock.monotonic();
  if (now >= nextCheck) {
    nextCheck = now + config.checkInterval;
    // Suspended time shows as growth of this difference: from 2000 ms to 62000 ms after a minute
    // asleep. A jump past `resumeJump` counts as a resume, and storing the new value makes each
    // suspend count once.
    const Millis offset = ports.clock.boottime() - now;
    const bool resumed = offset - lastOffset > config.resumeJump;
    lastOffset = offset;
    if (resumed) networkChanged("a resume from suspend");
  }
  if (now >= nextGuardCheck) {
    nextGuardCheck = now + guardLookEvery();
    checkGuard();
  }
  // A resume found above has already moved the deadline on, so the entry gets a fresh wait instead
  // of timing out in the same tick.
  if (tunnel && tunnel->deadline && now >= *tunnel->deadline) {
    // Cleared first because handshakeTimedOut() either sets a new deadline or ends the tunnel.
    tunnel->deadline.reset();
    handshakeTimedOut();
  }
}

// ---- start and end of the service ----

void Service::restore() {
  ports.store.removeTemporaries();
  for (const uid_t uid : ports.store.filterUids())
    if (auto s = ports.store.loadFilter(uid)) {
      filters[uid] = std::move(*s);
      lists[uid] = ports.store.loadLists(uid);
    }
  // A table from an earlier run is in the kernel but not yet confirmed as right: `guardOk` stays
  // false until loadGuard() below has replaced or removed it.
  const bool adopted = ports.guard.adopt();
  guardInKernel = adopted;
  const auto running = ports.store.loadRunning();
  // The owner may have no saved filter, in which case the loop above did not load the lists.
  if (running && !lists.contains(running->uid)) lists[running->uid] = ports.store.loadLists(running->uid);
  // The table taken over holds the exclusions a tunnel message gave the tunnel that comes back: the
  // first load keeps them, rather than those of the configuration until the tunnel is up again.
  restoring = running;
  const bool any = std::any_of(filters.begin(), filters.end(), [](const auto &s) { return s.second.enabled; });
  if (any || adopted) {
    if (auto f = loadGuard(filters)) note("guard: cannot take the table over: " + f.text);
    else note(any ? "guard: loaded" : "guard: the table left by an earlier run removed");
  }
  if (running) {
    note("bringing back uid " + std::to_string(running->uid) + "'s tunnel");
    // The record's exclusions are passed on as given ones, so startTunnel() writes them into the
    // new record as well.
    const Start s = startTunnel(running->uid, running->exclusions);
    // From here exclusionsOf() must no longer see the record: it should find the live tunnel or,
    // after a failure, the configuration.
    restoring.reset();
    if (!s.code.empty()) {
      note("cannot bring the tunnel back: " + s.detail);
      // With the record gone, the next start of the service does not try this tunnel again.
      if (auto f = ports.store.clearRunning()) note(f.text);
      // The owner's part goes back to the configuration's exclusions, as at any end of the tunnel.
      if (running->exclusions && guardLoaded(running->uid))
        if (auto f = loadGuard(filters)) note("guard: " + f.text);
    }
  }
}

// Unlike endTunnel(), this keeps the running record, which is what lets restore() bring the tunnel
// back, and sends clients no status.
void Service::shutdown() {
  if (!tunnel) return;
  note("service ending: the tunnel goes down and comes back at the next start");
  teardown();
}

} // namespace tessel::tunneld
