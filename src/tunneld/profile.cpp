#include "tunneld/profile.h"

#include "tunneld/protocol.h"

#include "engine/crypto.h"
#include "engine/keys.h"
#include "engine/obfuscation.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace tessel::tunneld {

using nlohmann::json;

namespace {

bool fail(ProfileError &error, std::string c, std::string detail) {
  error.code = std::move(c);
  error.detail = std::move(detail);
  return false;
}

bool isText(const json &j, const char *key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string();
}
bool isInteger(const json &j, const char *key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_number_integer();
}
// Optional keys: absent, or of their type.
bool optionalText(const json &j, const char *key) { return !j.contains(key) || isText(j, key); }
bool optionalInteger(const json &j, const char *key) { return !j.contains(key) || isInteger(j, key); }

std::optional<std::uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return std::nullopt;
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The interface address: "a.b.c.d" or "a.b.c.d/n", the host address kept as written.
bool parseInterfaceAddress(std::string_view text, std::uint32_t &address, int &length) {
  const auto slash = text.find('/');
  const auto a = parseAddress4(text.substr(0, slash));
  const auto p = parsePrefix4(text);
  if (!a || !p) return false;
  address = *a;
  length = p->length;
  return true;
}

bool checkKey(std::string_view text) { return engine::parsePublicKey(text).has_value(); }

} // namespace

TunnelProfile::~TunnelProfile() { engine::wipe(privateKey.data(), privateKey.size()); }

std::optional<TunnelProfile> decodeProfile(std::string_view bytes, ProfileError &error,
                                           const std::function<void(const std::string &)> &note) {
  if (!withinDepth(bytes)) {
    fail(error, code::badProfile, "the profile is nested too deeply");
    return std::nullopt;
  }
  const json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    fail(error, code::badProfile, "the profile is not a JSON object");
    return std::nullopt;
  }
  for (const char *key :
       {"name", "privateKey", "address", "peerPublicKey", "endpoint", "listURL", "listToken", "listCertSHA256"})
    if (!isText(j, key)) {
      fail(error, code::badProfile, std::string("the profile's ") + key + " is missing or not a text");
      return std::nullopt;
    }
  for (const char *key : {"version", "mtu", "keepalive"})
    if (!isInteger(j, key)) {
      fail(error, code::badProfile, std::string("the profile's ") + key + " is missing or not an integer");
      return std::nullopt;
    }
  for (const char *key : {"ipv6Address", "apiURL", "apiCertSHA256"})
    if (!optionalText(j, key)) {
      fail(error, code::badProfile, std::string("the profile's ") + key + " is not a text");
      return std::nullopt;
    }
  const auto dns = j.find("dns");
  if (dns == j.end() || !dns->is_array()) {
    fail(error, code::badProfile, "the profile's dns is missing or not a list");
    return std::nullopt;
  }
  for (const auto &d : *dns)
    if (!d.is_string()) {
      fail(error, code::badProfile, "the profile's dns holds a value that is not a text");
      return std::nullopt;
    }

  TunnelProfile profile;
  profile.privateKey = j["privateKey"].get<std::string>();
  if (!engine::parseSecretKey(profile.privateKey)) {
    fail(error, code::badProfile, "the profile's privateKey is not a key (32 bytes in base64)");
    return std::nullopt;
  }
  if (!parseInterfaceAddress(j["address"].get_ref<const std::string &>(), profile.address, profile.prefixLength)) {
    fail(error, code::badProfile, "the profile's address is not an IPv4 address");
    return std::nullopt;
  }
  const auto mtu = j["mtu"].get<std::int64_t>();
  if (mtu < kMinMtu || mtu > 65535) {
    fail(error, code::badProfile, "the profile's mtu " + std::to_string(mtu) + " is out of range");
    return std::nullopt;
  }
  profile.mtu = static_cast<int>(mtu);
  const auto keepalive = j["keepalive"].get<std::int64_t>();
  if (keepalive < 0 || keepalive > 65535) {
    fail(error, code::badProfile, "the profile's keepalive " + std::to_string(keepalive) + " is out of range");
    return std::nullopt;
  }
  profile.keepalive = static_cast<int>(keepalive);

  if (const auto it = j.find("ranges"); it != j.end()) {
    if (!it->is_array()) {
      fail(error, code::badProfile, "the profile's ranges is not a list");
      return std::nullopt;
    }
    if (it->size() > kMaxPrefixes) {
      fail(error, code::tooLarge, "the profile has more than " + std::to_string(kMaxPrefixes) + " ranges");
      return std::nullopt;
    }
    std::vector<Prefix4> ranges;
    ranges.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json &r = (*it)[i];
      const auto p = r.is_string() ? parsePrefix4(r.get_ref<const std::string &>()) : std::nullopt;
      if (!p) {
        fail(error, code::badProfile, "the profile's range " + std::to_string(i) + " is not an IPv4 prefix");
        return std::nullopt;
      }
      ranges.push_back(*p);
    }
    profile.ranges = std::move(ranges);
  }

  const auto usable = [&](Entry &e) {
    engine::Obfuscation o;
    o.jc = e.jc.value_or(0);
    o.jmin = e.jmin.value_or(0);
    o.jmax = e.jmax.value_or(0);
    o.s1 = e.s1.value_or(0);
    o.s2 = e.s2.value_or(0);
    o.headers = {e.h1.value_or(1), e.h2.value_or(2), e.h3.value_or(3), e.h4.value_or(4)};
    if (const auto why = engine::validate(o, engine::Underlay::IPv4, std::size_t(profile.mtu))) {
      if (note) note("entry " + e.id + " left out: " + *why);
      return false;
    }
    return true;
  };

  if (const auto it = j.find("servers"); it != j.end()) {
    if (!it->is_array()) {
      fail(error, code::badProfile, "the profile's servers is not a list");
      return std::nullopt;
    }
    if (it->size() > kMaxServers) {
      fail(error, code::tooLarge, "the profile has more than " + std::to_string(kMaxServers) + " servers");
      return std::nullopt;
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      const json &s = (*it)[i];
      const std::string at = "the profile's server " + std::to_string(i);
      if (!s.is_object() || !isText(s, "id") || !isText(s, "transport") || !isText(s, "host") ||
          !isInteger(s, "port")) {
        fail(error, code::badProfile, at + " lacks id, transport, host or port of their types");
        return std::nullopt;
      }
      for (const char *key : {"publicKey", "uuid", "shortId", "sni", "flow"})
        if (!optionalText(s, key)) {
          fail(error, code::badProfile, at + ": " + key + " is not a text");
          return std::nullopt;
        }
      for (const char *key : {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"})
        if (!optionalInteger(s, key)) {
          fail(error, code::badProfile, at + ": " + key + " is not an integer");
          return std::nullopt;
        }
      Entry e;
      e.id = s["id"].get<std::string>();
      if (e.id.size() > 64) e.id = "server-" + std::to_string(i); // a name for the log, kept short
      if (s["transport"].get_ref<const std::string &>() != "awg") {
        if (note) note("entry " + e.id + " left out: transport is not awg");
        continue;
      }
      const auto host = parseAddress4(s["host"].get_ref<const std::string &>());
      if (!host) {
        if (note) note("entry " + e.id + " left out: its host is not an IPv4 address");
        continue;
      }
      const auto port = s["port"].get<std::int64_t>();
      if (port < 1 || port > 65535) {
        if (note) note("entry " + e.id + " left out: port " + std::to_string(port) + " is out of range");
        continue;
      }
      e.host = *host;
      e.port = static_cast<std::uint16_t>(port);
      // A server without a key of its own is the primary entry's.
      e.peerPublicKey =
          s.contains("publicKey") ? s["publicKey"].get<std::string>() : j["peerPublicKey"].get<std::string>();
      if (!checkKey(e.peerPublicKey)) {
        if (note) note("entry " + e.id + " left out: its public key is not a key");
        continue;
      }
      bool inRange = true;
      std::optional<std::uint32_t> *fields[] = {&e.jc, &e.jmin, &e.jmax, &e.s1, &e.s2, &e.h1, &e.h2, &e.h3, &e.h4};
      const char *names[] = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};
      for (int k = 0; k < 9; ++k) {
        if (!s.contains(names[k])) continue;
        const auto v = s[names[k]].get<std::int64_t>();
        if (v < 0 || v > std::int64_t(std::numeric_limits<std::uint32_t>::max())) inRange = false;
        else *fields[k] = static_cast<std::uint32_t>(v);
      }
      if (!inRange) {
        if (note) note("entry " + e.id + " left out: an obfuscation value is out of range");
        continue;
      }
      if (!usable(e)) continue;
      profile.entries.push_back(std::move(e));
    }
  }

  // The primary entry, last: host, colon, port; the host an IPv4 literal (names are not resolved).
  {
    const std::string &endpoint = j["endpoint"].get_ref<const std::string &>();
    const auto colon = endpoint.rfind(':');
    const auto host =
        colon == std::string::npos ? std::nullopt : parseAddress4(std::string_view(endpoint).substr(0, colon));
    const auto port =
        colon == std::string::npos ? std::nullopt : parsePort(std::string_view(endpoint).substr(colon + 1));
    Entry e;
    e.id = "endpoint";
    e.peerPublicKey = j["peerPublicKey"].get<std::string>();
    if (!host || !port) {
      if (note) note("entry endpoint left out: not an IPv4 address and port");
    } else if (!checkKey(e.peerPublicKey)) {
      if (note) note("entry endpoint left out: peerPublicKey is not a key");
    } else {
      e.host = *host;
      e.port = *port;
      if (usable(e)) profile.entries.push_back(std::move(e));
    }
  }
  if (profile.entries.empty()) {
    fail(error, code::badProfile, "the profile has no usable entry");
    return std::nullopt;
  }
  for (const auto &e : profile.entries) profile.entrances.push_back(e.host);
  return profile;
}

std::optional<Prefix4> parseExclusionCidr(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) pieces.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  const auto address = parseAddress4(pieces[0]);
  const std::string_view l = pieces[1];
  unsigned length = 0;
  if (!address || l.size() > 3) return std::nullopt;
  const auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), length);
  if (ec != std::errc() || end != l.data() + l.size() || length > 32) return std::nullopt;
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return Prefix4{*address & mask, static_cast<std::uint8_t>(length)};
}

namespace {

std::optional<std::vector<Prefix4>> overridesFrom(const json &j, ProfileError &error,
                                                  const std::function<void(const std::string &)> &note) {
  if (!j.is_object()) {
    fail(error, code::badProfile, "the overrides are not a JSON object");
    return std::nullopt;
  }
  std::vector<Prefix4> out;
  const auto mine = j.find("mine");
  if (mine == j.end()) return out;
  if (!mine->is_array()) {
    fail(error, code::badProfile, "the overrides' mine is not a list");
    return std::nullopt;
  }
  if (mine->size() > kMaxExclusions) {
    fail(error, code::tooLarge, "more than " + std::to_string(kMaxExclusions) + " user exclusions");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < mine->size(); ++i) {
    const json &e = (*mine)[i];
    const auto enabled = e.is_object() ? e.find("enabled") : e.end();
    if (!e.is_object() || !isText(e, "id") || !isText(e, "kind") || !isText(e, "value") || !isText(e, "note") ||
        enabled == e.end() || !enabled->is_boolean()) {
      fail(error, code::badProfile, "user exclusion " + std::to_string(i) + " lacks a field of its type");
      return std::nullopt;
    }
    if (e["kind"].get_ref<const std::string &>() != "cidr" || !enabled->get<bool>()) continue;
    const auto p = parseExclusionCidr(e["value"].get_ref<const std::string &>());
    if (!p) {
      if (note) note("user exclusion " + std::to_string(i) + " left out: not an IPv4 prefix");
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

} // namespace

std::optional<std::vector<Prefix4>> decodeOverrides(std::string_view bytes, ProfileError &error,
                                                    const std::function<void(const std::string &)> &note) {
  if (!withinDepth(bytes)) {
    fail(error, code::badProfile, "the overrides are nested too deeply");
    return std::nullopt;
  }
  const json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded()) {
    fail(error, code::badProfile, "the overrides are not JSON");
    return std::nullopt;
  }
  return overridesFrom(j, error, note);
}

std::optional<TunnelMessage> decodeTunnelMessage(std::string_view bytes, ProfileError &error) {
  if (!withinDepth(bytes)) return std::nullopt;
  const json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto o = j.find("overrides");
  const auto a = j.find("applyRoutes");
  if (o == j.end() || a == j.end() || !a->is_boolean()) return std::nullopt;
  auto exclusions = overridesFrom(*o, error, {});
  if (!exclusions) return std::nullopt;
  return TunnelMessage{std::move(*exclusions), a->get<bool>()};
}

} // namespace tessel::tunneld
