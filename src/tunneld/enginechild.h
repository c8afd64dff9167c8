#pragma once
// The engine child: the data plane as a process of its own that parses the underlay's datagrams with no
// privilege. The service (root) opens the tun and a marked UDP socket, spawns `program --engine-child
// FD`, and hands both descriptors over FD (a SOCK_SEQPACKET socket pair, io_fdpass.h) with the private
// key and the setup; the child drops to the unprivileged user with no capability before it reads a
// datagram, and runs the engine's Device and Loop on them. Requests and events are JSON objects, one
// per message (docs/tunnel-service.md, "The engine child").
//
// What the child sends is outside input for the service: a child that parsed a hostile datagram may
// be anyone's. Its messages are size-bounded, parsed strictly, and anything unexpected ends it.
//
// The child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG follows the forking
// thread): call start() from the service's loop thread, which lives as long as the service. The
// caller's own text of the private key (EngineSetup) is the caller's to wipe; the copies made here are
// wiped after the hand-over.
#include "tunneld/seams.h"

#include "engine/crypto.h"
#include "engine/obfuscation.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tessel::tunneld {

// The largest message either side sends; a larger one is a broken peer.
constexpr std::size_t kEngineMessageMax = 64 * 1024;
// The descriptor number the child is given its socket on.
constexpr int kEngineChildFd = 3;

struct EngineChildOptions {
  std::chrono::milliseconds readyWait{5000};   // spawn to "ready"
  std::chrono::milliseconds requestWait{2000}; // a request to its answer
  std::chrono::milliseconds stopWait{2000};    // SIGTERM to SIGKILL
  // Tests only: every protocol time divided by this (as tessel-wg's TESSEL_WG_SHORT_TIMERS).
  int timerDivisor = 1;
};

std::unique_ptr<Dataplane> makeEngineDataplane(const std::string &program, const EngineChildOptions &options);

// An entry's values as the engine takes them: an id of at most 256 bytes, the peer's key parsed, a
// usable host (unicast IPv4) and port, the obfuscation set complete (absent values neutral) and valid
// for an IPv4 underlay. nullopt with `error` (never quoting a key or the id) otherwise.
struct CheckedEntry {
  engine::PublicKey peerKey{};
  engine::Obfuscation obfuscation;
};
std::optional<CheckedEntry> checkEntry(const Entry &entry, std::string &error);

// The entry's wire form between service and child, and back (strict: unknown members, wrong types or
// out-of-range numbers are nullopt).
nlohmann::json entryToJson(const Entry &entry);
std::optional<Entry> entryFromJson(const nlohmann::json &json);

} // namespace tessel::tunneld
