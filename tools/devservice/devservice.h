#pragma once
// The local stand-in for the VPN service: answers the client's requests as the service does, with
// realistic data, on top of the local HTTPS server. Everything it answers lives here, so new service
// requests are added in this one module.
//
// Thread-safe: the server calls answer() from one thread per connection.
#include "testhttpsmessage.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::standin {
class TestHttpsServer;
}

namespace tessel::devservice {

// When "/api/domains" carries "X-Tessel-Update".
enum class UpdateHeader {
  automatic, // "1" when the request's build is old (directory version >= build), else no header
  always,    // always the verdict, "1" or "0"
  never,
};

// The fixture mode (`--fixture FILE`): the keys, entries and lists of a namespace test or of the
// development run, in place of the built-in ones, so that a real tunnel can come up against responders
// the caller runs. Everything in it stays inside the test ranges (TEST-NET-1/2/3, 198.18.0.0/15, the
// profile's 10.97.0.0/16) and the reserved names, so that no real-looking public range is ever routed.
struct FixtureEntry {
  std::string name, ip;
  std::int64_t port = 0; // default: the first of `ports`
  std::vector<std::int64_t> ports;
  std::string publicKey;
  // The obfuscation values; absent ones are neutral (0, and 1-4 for h1-h4).
  std::int64_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0, h1 = 1, h2 = 2, h3 = 3, h4 = 4;
};

struct Fixture {
  std::string privateKey; // the device's, base64 of 32 bytes: a secret, never printed
  std::string address;    // the device's tunnel address with its prefix, inside 10.97.0.0/16
  std::vector<FixtureEntry> entries;
  std::vector<std::string> ranges, addresses, names;

  // The fixture file's JSON text; nullopt with `why` (which never holds a key) for anything out of
  // shape or out of the test ranges.
  static std::optional<Fixture> parse(const std::string &text, std::string &why);
  // The file at `path`, which holds a private key: refused unless only its owner can read it.
  static std::optional<Fixture> load(const std::string &path, std::string &why);
};

// Whether an IPv4 address or prefix lies inside the test ranges above ("203.0.113.0/24" yes,
// "104.16.0.0/13" no), and whether a name is under a reserved name (".test", ".example", ".invalid",
// "example.com"...).
bool isTestPrefix(const std::string &addressOrPrefix);
bool isReservedName(const std::string &name);

struct Options {
  std::int64_t version = 1; // the directory's "version"
  UpdateHeader updateHeader = UpdateHeader::automatic;
  std::vector<std::string> names; // the service's domain list
  int netlogStatus = 200;         // the status of every "/api/netlog" answer (settable on "/dev/netlog")
  // The update manifest's "build" (none: "/mac-update.json" answers 404) and the disk image it names
  // (empty: the manifest has no "mac" entry and "/TesselVPN.dmg" answers 404).
  std::optional<std::int64_t> updateBuild;
  std::string updateImage;
  // The fixture mode: its entries make the directory, its keys, address, ranges and names the session,
  // its addresses the address list and its names the domain list (`names` above is then unused).
  std::optional<Fixture> fixture;
};

class DevService {
public:
  explicit DevService(Options options);

  // The answer to one request (unknown paths: 404).
  standin::HttpResponse answer(const standin::HttpRequest &request);
  // Makes `server` answer every request through answer().
  void install(standin::TestHttpsServer &server);

  // The origin the manifest's image address starts with ("https://127.0.0.1:PORT"); set once the server
  // listens, before the first request.
  void setOrigin(std::string origin);

  std::int64_t version() const { return version_.load(); }
  void setVersion(std::int64_t v) { version_.store(v); }

  // The answers' bodies (also used by tests).
  std::string directory() const;
  std::string domains() const;
  std::string addresses() const;
  std::string updateManifest() const;
  // The service's limit of open problem reports per device.
  static constexpr std::size_t kReportSlots = 3;

  // Whether a request with this "X-Tessel-Build" value (absent or not a number: 0) is an old build.
  bool isOldBuild(const std::string &buildHeader) const;

  // The names of a list file: one per line, blank lines and "#" comments skipped.
  static std::vector<std::string> readNames(const std::string &path);
  static std::vector<std::string> ranges();

private:
  standin::HttpResponse session(const standin::HttpRequest &request) const;
  standin::HttpResponse domainsAnswer(const standin::HttpRequest &request) const;
  standin::HttpResponse versionAnswer(const standin::HttpRequest &request);
  standin::HttpResponse reportsAnswer(const standin::HttpRequest &request);
  standin::HttpResponse devReportsAnswer(const standin::HttpRequest &request);

  Options options_;
  std::atomic<std::int64_t> version_;
  mutable std::mutex originLock_;
  std::string origin_;

  // Problem reports: the open ones (each holds a slot until dismissed), answers waiting for their
  // ack, and what the client acknowledged and dismissed.
  struct OpenReport {
    std::string id, text;
  };
  std::mutex reportsLock_;
  std::vector<OpenReport> openReports_;
  std::vector<std::string> answers_; // JSON of each ReportReady not yet acknowledged
  std::vector<std::string> acks_, dismissals_;
  int nextReport_ = 1;
  standin::HttpResponse netlogAnswer(const standin::HttpRequest &request);
  standin::HttpResponse netlogControl(const standin::HttpRequest &request);

  // "/api/netlog": the scripted status and the bodies received, in arrival order.
  mutable std::mutex netlogLock_;
  int netlogStatus_;
  std::vector<std::string> netlogReceived_;
};

// Per-device values, derived from the device identifier so that they survive restarts.
std::string deviceUserId(const std::string &id);
std::string deviceSecret(const std::string &id);

} // namespace tessel::devservice
