#pragma once
// The service's socket protocol (docs/tunnel-service.md): the caps, the error codes, the records a
// client sends (tunnel configuration, filter state, lists) and the one decoder of a request line.
// Everything here is outside input for root: decodeRequest is pure and strict, bounded in what it
// allocates by the line's size, and never quotes a binary value in an error's detail.
#include "tunneld/seams.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::tunneld {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::size_t kMaxLine = std::size_t{32} << 20;
inline constexpr std::size_t kMaxConfiguration = std::size_t{16} << 20;
inline constexpr std::size_t kMaxServers = 64;
inline constexpr std::size_t kMaxPrefixes = 262144; // ranges + addresses + user prefixes
inline constexpr std::size_t kMaxExclusions = 10000;
inline constexpr int kMaxDepth = 32; // JSON nesting a request may have

namespace code {
inline constexpr const char *badRequest = "bad-request";
inline constexpr const char *lineTooLong = "line-too-long";
inline constexpr const char *tooLarge = "too-large";
inline constexpr const char *noConfiguration = "no-configuration";
inline constexpr const char *badProfile = "bad-profile";
inline constexpr const char *busy = "busy";
inline constexpr const char *notOwner = "not-owner";
inline constexpr const char *noGuard = "no-guard";
inline constexpr const char *guardFailed = "guard-failed";
inline constexpr const char *noEntry = "no-entry";
inline constexpr const char *engineFailed = "engine-failed";
inline constexpr const char *internal = "internal";
} // namespace code

// A caller's tunnel configuration, as the client's TunnelManagers port holds it. Provider
// configuration values are bytes (base64 on the wire and in the state folder).
struct TunnelConfiguration {
  struct Protocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    std::optional<std::map<std::string, std::string>> providerConfiguration;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;
    bool operator==(const Protocol &) const = default;
  };
  std::optional<Protocol> protocol;
  std::string description;
  bool enabled = false;
  bool operator==(const TunnelConfiguration &) const = default;
};
nlohmann::json toJson(const TunnelConfiguration &c);
// Strict: every field present with its type, values valid base64; `why` says what is wrong.
std::optional<TunnelConfiguration> configurationFromJson(const nlohmann::json &j, std::string &why);

// The content filter's state of one user (the client's ContentFilter port).
struct FilterState {
  bool enabled = false;
  std::string description;
  bool present = false; // a provider configuration is set
  bool filterSockets = false;
  bool filterPackets = false;
  nlohmann::json vendorConfiguration; // null or an object
  // Read from the vendor configuration, checked when decoded: IPv4 entrances (other hosts, such as
  // names, cannot be let through by address and are left out) and the guarded ranges.
  std::vector<std::uint32_t> entrances;
  std::vector<Prefix4> ranges;
};
nlohmann::json toJson(const FilterState &s);
std::optional<FilterState> filterStateFromJson(const nlohmann::json &j, std::string &why);

// The client's list files, parsed: one IPv4 address or prefix a line, other lines skipped.
struct Lists {
  std::vector<Prefix4> ranges;
  std::vector<Prefix4> addresses;
  bool operator==(const Lists &) const = default;
};
// The prefixes of a list file's bytes, at most `cap` (nullopt past it).
std::optional<std::vector<Prefix4>> parseListText(std::string_view text, std::size_t cap);
std::string listText(const std::vector<Prefix4> &prefixes);

enum class Op { Properties, Load, Save, Start, Stop, Lists, Message, FilterLoad, FilterSave };

struct Request {
  std::uint64_t id = 0;
  Op op = Op::Properties;
  TunnelConfiguration configuration; // save
  std::optional<Lists> lists;        // start, lists (required), filter-save (optional)
  std::string data;                  // message: the provider message's bytes
  FilterState state;                 // filter-save
};

struct RequestError {
  std::optional<std::uint64_t> id; // when the line had a usable one
  std::string code;
  std::string detail;
};

std::variant<Request, RequestError> decodeRequest(std::string_view line);
// Whether JSON text nests at most `maxDepth` arrays and objects (strings skipped), looked at before it
// is parsed: deep nesting costs a parse far more memory than its bytes (tens of bytes a level), and a
// client's message or saved profile can carry megabytes of it.
bool withinDepth(std::string_view text, int maxDepth = kMaxDepth);

// Reply and event lines (with the trailing newline).
std::string okLine(std::uint64_t id, const nlohmann::json &fields = nlohmann::json::object());
std::string errorLine(std::optional<std::uint64_t> id, std::string_view code, std::string_view detail);
std::string statusEventLine(int status, std::string_view error = {});

} // namespace tessel::tunneld
