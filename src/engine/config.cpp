#include "config.h"

#include "keys.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tessel::engine {

namespace {

// A bad value is shown so the user sees what is wrong, unless it holds a run of base64 as long as a
// key: a key pasted into the wrong line must not reach a terminal or a log either.
std::string shown(std::string_view value) {
  std::size_t run = 0;
  for (const unsigned char c : value) {
    run = (std::isalnum(c) || c == '+' || c == '/' || c == '=') ? run + 1 : 0;
    if (run >= 40) return "(a value shaped like a key, not shown)";
  }
  return std::string(value);
}
std::string quoted(std::string_view value) {
  const std::string s = shown(value);
  return s != value ? s : "\"" + s + "\"";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal number in [0, max], no sign, no leading zeros; or with hex, "0x" and hexadecimal digits.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max, bool hex = false) {
  int base = 10;
  if (hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 20 || (base == 10 && s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::vector<std::string_view> list(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = s.find(',');
    out.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool isName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-') || ++label > 63) return false;
  }
  return label > 0 && host.front() != '-';
}

std::optional<Endpoint> endpoint(std::string_view s) {
  Endpoint e;
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), buffer) != 1) return std::nullopt;
    e.kind = Endpoint::Kind::IPv6;
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    std::uint8_t buffer[4];
    if (inet_pton(AF_INET, std::string(host).c_str(), buffer) == 1) e.kind = Endpoint::Kind::IPv4;
    else if (isName(host) && !std::all_of(host.begin(), host.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
             }))
      e.kind = Endpoint::Kind::Name;
    else return std::nullopt;
  }
  const auto p = number(port, 65535);
  if (!p || *p == 0) return std::nullopt;
  e.host = std::string(host);
  e.port = static_cast<std::uint16_t>(*p);
  return e;
}

class Parser {
public:
  Parser(ConfigError &e) : error(e) {}

  bool fail(int line, std::string message) {
    error = {line, std::move(message)};
    return false;
  }

  bool interfaceKey(int line, const std::string &key, std::string_view value) {
    auto &i = config.interface;
    auto &o = i.obfuscation;
    std::uint32_t *field = nullptr;
    if (key == "privatekey") {
      auto k = parseSecretKey(value);
      if (!k) return fail(line, "PrivateKey is not a key in base64");
      i.privateKey = *k;
      havePrivateKey = true;
    } else if (key == "listenport") {
      const auto v = number(value, 65535);
      if (!v) return fail(line, "ListenPort " + quoted(value) + " is not a port number (0-65535)");
      i.listenPort = static_cast<std::uint16_t>(*v);
    } else if (key == "fwmark") {
      if (lower(value) == "off") {
        i.fwmark.reset();
        return true;
      }
      const auto v = number(value, 0xffffffff, true);
      if (!v) return fail(line, "FwMark " + quoted(value) + " is not a 32-bit number or \"off\"");
      if (*v == 0) i.fwmark.reset();
      else i.fwmark = static_cast<std::uint32_t>(*v);
    } else if (key == "address") {
      for (auto item : list(value)) {
        const auto p = Prefix::parse(item, true);
        if (!p) return fail(line, "Address " + quoted(item) + " is not an address with a prefix length");
        i.addresses.push_back(*p);
      }
    } else if (key == "mtu") {
      const auto v = number(value, 65535);
      if (!v || *v < 68) return fail(line, "MTU " + quoted(value) + " is not a number in 68-65535");
      i.mtu = static_cast<int>(*v);
    } else if (key == "jc") field = &o.jc;
    else if (key == "jmin") field = &o.jmin;
    else if (key == "jmax") field = &o.jmax;
    else if (key == "s1") field = &o.s1;
    else if (key == "s2") field = &o.s2;
    else if (key == "h1") field = &o.headers.initiation;
    else if (key == "h2") field = &o.headers.response;
    else if (key == "h3") field = &o.headers.cookie;
    else if (key == "h4") field = &o.headers.data;
    else return fail(line, "unknown key " + quoted(key) + " in [Interface]");
    if (field) {
      const auto v = number(value, 0xffffffff);
      if (!v) return fail(line, key + " " + quoted(value) + " is not a number in 0-4294967295");
      *field = static_cast<std::uint32_t>(*v);
      obfuscationLine = line;
    }
    return true;
  }

  bool peerKey(int line, const std::string &key, std::string_view value) {
    auto &p = config.peers.back();
    if (key == "publickey") {
      const auto k = parsePublicKey(value);
      if (!k) return fail(line, "PublicKey is not a key in base64");
      p.publicKey = *k;
      peerHasKey = true;
    } else if (key == "presharedkey") {
      auto k = parseSecretKey(value);
      if (!k) return fail(line, "PresharedKey is not a key in base64");
      // An all-zero key is wg's way of writing none.
      if (k->isZero()) p.presharedKey.reset();
      else p.presharedKey = *k;
    } else if (key == "endpoint") {
      const auto e = endpoint(value);
      if (!e) return fail(line, "Endpoint " + quoted(value) + " is not HOST:PORT (an IPv6 address in brackets)");
      p.endpoint = *e;
    } else if (key == "allowedips") {
      for (auto item : list(value)) {
        const auto a = Prefix::parse(item);
        if (!a) return fail(line, "AllowedIPs " + quoted(item) + " is not an address prefix");
        p.allowedIps.push_back(*a);
      }
    } else if (key == "persistentkeepalive") {
      if (lower(value) == "off") {
        p.persistentKeepalive = 0;
        return true;
      }
      const auto v = number(value, 65535);
      if (!v) return fail(line, "PersistentKeepalive " + quoted(value) + " is not seconds (0-65535) or \"off\"");
      p.persistentKeepalive = static_cast<std::uint16_t>(*v);
    } else {
      return fail(line, "unknown key " + quoted(key) + " in [Peer]");
    }
    return true;
  }

  bool endPeer() {
    if (config.peers.empty()) return true;
    const auto &p = config.peers.back();
    if (!peerHasKey) return fail(p.line, "[Peer] has no PublicKey");
    for (std::size_t i = 0; i + 1 < config.peers.size(); ++i)
      if (equal(config.peers[i].publicKey, p.publicKey))
        return fail(p.line, "[Peer] has the same PublicKey as the one on line " + std::to_string(config.peers[i].line));
    return true;
  }

  bool run(std::string_view text) {
    if (text.size() > kMaxConfigSize) return fail(0, "the file is larger than 1 MiB");
    enum class Section { None, Interface, Peer } section = Section::None;
    int line = 0;
    while (!text.empty()) {
      ++line;
      const auto nl = text.find('\n');
      std::string_view raw = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (const auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
      const auto l = trim(raw);
      if (l.empty()) continue;
      if (l.front() == '[') {
        const std::string name = lower(l);
        if (!endPeer()) return false;
        if (name == "[interface]") {
          if (sawInterface) return fail(line, "a second [Interface]");
          sawInterface = true;
          section = Section::Interface;
        } else if (name == "[peer]") {
          section = Section::Peer;
          config.peers.emplace_back();
          config.peers.back().line = line;
          peerHasKey = false;
        } else {
          return fail(line, "unknown section " + shown(l));
        }
        continue;
      }
      const auto eq = l.find('=');
      if (eq == std::string_view::npos) return fail(line, "a line that is neither a section nor KEY = VALUE");
      const std::string key = lower(trim(l.substr(0, eq)));
      const auto value = trim(l.substr(eq + 1));
      if (key.empty()) return fail(line, "a value without a key");
      if (value.empty()) return fail(line, quoted(key) + " has no value");
      if (section == Section::None) return fail(line, quoted(key) + " before any section");
      if (!(section == Section::Interface ? interfaceKey(line, key, value) : peerKey(line, key, value))) return false;
    }
    if (!endPeer()) return false;
    if (!sawInterface) return fail(0, "no [Interface] section");
    if (!havePrivateKey) return fail(0, "[Interface] has no PrivateKey");
    const bool allIpv4 =
        !config.peers.empty() && std::all_of(config.peers.begin(), config.peers.end(), [](const PeerConfig &p) {
          return p.endpoint && p.endpoint->kind == Endpoint::Kind::IPv4;
        });
    if (const auto why = validate(config.interface.obfuscation, allIpv4 ? Underlay::IPv4 : Underlay::IPv6))
      // The set is refused as a whole; its last key given is where the user looks first.
      return fail(obfuscationLine, *why);
    return true;
  }

  Config config;

private:
  ConfigError &error;
  bool sawInterface = false;
  bool havePrivateKey = false;
  int obfuscationLine = 0; // the line of the last obfuscation key, 0 when none is given
  bool peerHasKey = false;
};

} // namespace

std::optional<Config> parseConfig(std::string_view text, ConfigError &error) {
  Parser parser(error);
  if (!parser.run(text)) return std::nullopt;
  error = {};
  return std::move(parser.config);
}

} // namespace tessel::engine
