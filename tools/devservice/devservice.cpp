/*
 * Answers a VPN client's HTTP requests from memory and derives each device's values by hashing its
 * identifier, so nothing about a device has to be stored. A request enters at answer(), which
 * picks a handler by path and method; the handlers build JSON or plain text from the built-in data
 * or from a Fixture that parse() has checked field by field. The "/dev/" paths read and change
 * what the client-facing paths work with: the directory version, the problem reports and the
 * netlog status. Reports, netlog and origin each have their own mutex and the version is atomic,
 * while the options are only read once the constructor is done.
 */
#include "devservice.h"

#include "testcerts.h"
#include "testhttpsserver.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

namespace tessel::devservice {

using standin::HttpRequest;
using standin::HttpResponse;
using Json = nlohmann::ordered_json;

namespace {

std::string digest(const std::string &text) { return standin::TestCerts::sha256Hex(text); }

// Takes two digits per byte, so "7f0a" gives the bytes 0x7f and 0x0a, and an odd last digit is
// dropped. std::stoi throws on a pair that does not start with a hex digit, so pass it digest
// output rather than outside text.
std::string bytesOfHex(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A 32-byte key in the base64 form tunnel keys are written in, derived from `seed`.
std::string key32(const std::string &seed) {
  const std::string raw = bytesOfHex(digest(seed));
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock also writes a closing NUL, so at least
  // 45 bytes are needed here. The returned length leaves the NUL out, which is why the text is
  // built from n.
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char *>(raw.data()), int(raw.size()));
  return std::string(reinterpret_cast<char *>(out), std::size_t(n));
}

// The last line gets its newline too, and an empty list gives an empty text.
std::string joinLines(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) out += l + "\n";
  return out;
}

HttpResponse jsonAnswer(int status, const Json &body) { return HttpResponse::json(status, body.dump()); }
HttpResponse failure(int status, const std::string &text) { return jsonAnswer(status, Json{{"error", text}}); }

// The public key is derived from the address alone, so an entry keeps its key across restarts and
// changes it when its ip changes.
Json entry(const std::string &name, const std::string &ip, std::int64_t port, std::vector<std::int64_t> ports,
           std::int64_t jc, std::int64_t jmin, std::int64_t jmax, std::int64_t s1, std::int64_t s2, std::int64_t h1,
           std::int64_t h2, std::int64_t h3, std::int64_t h4) {
  return Json{
      {"name", name}, {"ip", ip},     {"port", port}, {"ports", ports}, {"api", 1}, {"publicKey", key32("entry:" + ip)},
      {"jc", jc},     {"jmin", jmin}, {"jmax", jmax}, {"s1", s1},       {"s2", s2}, {"h1", h1},
      {"h2", h2},     {"h3", h3},     {"h4", h4}};
}

// Writes the same keys as entry(), so a key added to one belongs in the other. The public key is
// passed on as given instead of derived, because it has to match the private key of a responder
// that runs elsewhere.
Json fixtureEntry(const FixtureEntry &e) {
  return Json{{"name", e.name},   {"ip", e.ip},     {"port", e.port},
              {"ports", e.ports}, {"api", 1},       {"publicKey", e.publicKey},
              {"jc", e.jc},       {"jmin", e.jmin}, {"jmax", e.jmax},
              {"s1", e.s1},       {"s2", e.s2},     {"h1", e.h1},
              {"h2", e.h2},       {"h3", e.h3},     {"h4", e.h4}};
}

// "a.b.c.d" (decimal octets, no leading zeros) in host order.
std::optional<std::uint32_t> address4(std::string_view text) {
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    // The first three parts end at a dot and the fourth takes all that is left. In "1.2.3.4.5" the
    // fourth piece is "4.5", where from_chars stops at the dot, so the end check refuses it.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view piece = text.substr(0, dot);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars takes no sign for an unsigned value, and comparing its end with the piece's end
    // refuses trailing characters. "0" passes, but "010" is refused because some readers take a
    // leading zero as octal.
    if (piece.empty() || piece.size() > 3 || ec != std::errc() || end != piece.data() + piece.size() || v > 255 ||
        (piece.size() > 1 && piece[0] == '0'))
      return std::nullopt;
    out = out << 8 | v;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return out;
}

// The address may have bits set beyond the length, since insidePrefix() masks them away. The
// default length makes a plain address a prefix that holds just itself.
struct Prefix {
  std::uint32_t address = 0;
  int length = 32;
};

std::optional<Prefix> prefix4(std::string_view text) {
  Prefix p;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), p.length);
    // The length is a signed int, so from_chars would accept "-1", which also fits in two
    // characters; the check against 0 is what refuses it.
    if (len.empty() || len.size() > 2 || ec != std::errc() || end != len.data() + len.size() || p.length < 0 ||
        p.length > 32 || (len.size() > 1 && len[0] == '0'))
      return std::nullopt;
  }
  const auto a = address4(text.substr(0, slash));
  if (!a) return std::nullopt;
  p.address = *a;
  return p;
}

bool insidePrefix(const Prefix &p, const Prefix &outer) {
  if (p.length < outer.length) return false;
  // Shifting a 32-bit value by 32 is undefined in C++, so length 0 gets its empty mask separately.
  const std::uint32_t mask = outer.length == 0 ? 0 : ~std::uint32_t(0) << (32 - outer.length);
  return (p.address & mask) == (outer.address & mask);
}

bool insideProfileRange(const std::string &text) {
  const auto p = prefix4(text);
  return p && insidePrefix(*p, {0x0a610000, 16}); // 10.97.0.0/16
}

// A base64 text of exactly 32 bytes, as tunnel keys are written.
bool isKey(const std::string &text) {
  // 32 bytes are ten groups of three and two bytes over, which makes 40 characters, then three
  // more and a single "=". A second "=" at position 42 would mean 31 bytes.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    const char c = text[i];
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for non-ASCII input.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

} // namespace

bool isTestPrefix(const std::string &addressOrPrefix) {
  const auto p = prefix4(addressOrPrefix);
  if (!p) return false;
  static constexpr std::array<Prefix, 5> kTest{{{0xc0000200, 24},   // 192.0.2.0/24
                                                {0xc6336400, 24},   // 198.51.100.0/24
                                                {0xcb007100, 24},   // 203.0.113.0/24
                                                {0xc6120000, 15},   // 198.18.0.0/15
                                                {0x0a610000, 16}}}; // 10.97.0.0/16
  return std::any_of(kTest.begin(), kTest.end(), [&](const Prefix &t) { return insidePrefix(*p, t); });
}

bool isReservedName(const std::string &name) {
  // 253 characters is the longest a DNS name can be in text form. Upper case is refused below
  // rather than folded, so the suffix comparison can be exact.
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          c == '.'))
      return false;
  if (name.find("..") != std::string::npos) return false;
  const auto under = [&](const std::string &suffix) {
    // The added dot keeps the match on a label boundary: "a.example.com" is under "example.com",
    // but "notexample.com" is not.
    return name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix));
  };
  for (const char *reserved : {"test", "example", "invalid", "localhost", "example.com", "example.net", "example.org"})
    if (under(reserved)) return true;
  return false;
}

std::optional<Fixture> Fixture::parse(const std::string &text, std::string &why) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so both cases end in the same message.
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) {
    why = "the fixture is not a JSON object";
    return std::nullopt;
  }
  const auto fail = [&](std::string w) -> std::optional<Fixture> {
    why = std::move(w);
    return std::nullopt;
  };
  // contains() has to come first, because operator[] on a const JSON object must not be used with
  // an absent key. An absent key and a value of another type both give false.
  const auto textOf = [&](const Json &o, const char *key, std::string &out) {
    if (!o.contains(key) || !o[key].is_string()) return false;
    out = o[key].get<std::string>();
    return true;
  };
  // On a wrong element the output keeps the texts read before it; that does no harm because the
  // callers then return a failure and drop the whole fixture.
  const auto textsOf = [&](const char *key, std::vector<std::string> &out) {
    if (!j.contains(key) || !j[key].is_array()) return false;
    for (const auto &v : j[key]) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  Fixture f;
  // The messages about keys name the field only, while those about ranges, addresses and names
  // quote the value. Keep it so when adding a check on a key.
  if (!textOf(j, "privateKey", f.privateKey) || !isKey(f.privateKey))
    return fail("privateKey: not a base64 key of 32 bytes");
  // The slash is checked on its own because prefix4() also accepts a plain address, and this value
  // goes to the client as a prefix.
  if (!textOf(j, "address", f.address) || f.address.find('/') == std::string::npos || !insideProfileRange(f.address))
    return fail("address: not a prefix inside 10.97.0.0/16");
  if (!j.contains("entries") || !j["entries"].is_array() || j["entries"].empty())
    return fail("entries: not a non-empty array");
  for (const auto &e : j["entries"]) {
    // Each accepted entry is pushed before the next one is looked at and the first bad one ends
    // the parse, so the count so far is the index of the current element.
    const std::string at = "entries[" + std::to_string(f.entries.size()) + "]";
    if (!e.is_object()) return fail(at + ": not an object");
    FixtureEntry x;
    if (!textOf(e, "name", x.name) || x.name.empty()) return fail(at + ".name: not a text");
    if (!textOf(e, "ip", x.ip) || x.ip.find('/') != std::string::npos || !isTestPrefix(x.ip))
      return fail(at + ".ip: not an address of the test ranges");
    if (!textOf(e, "publicKey", x.publicKey) || !isKey(x.publicKey))
      return fail(at + ".publicKey: not a base64 key of 32 bytes");
    if (!e.contains("ports") || !e["ports"].is_array() || e["ports"].empty())
      return fail(at + ".ports: not a non-empty array");
    for (const auto &p : e["ports"]) {
      // A fraction such as 443.0 is not an integer for the JSON library and is refused. The range
      // is checked on the 64-bit value, so a large number cannot wrap into a valid port.
      if (!p.is_number_integer() || p.get<std::int64_t>() < 1 || p.get<std::int64_t>() > 65535)
        return fail(at + ".ports: not ports");
      x.ports.push_back(p.get<std::int64_t>());
    }
    // The first port stands unless "port" is given. A given one is checked for its range only and
    // is not looked up in the list.
    x.port = x.ports.front();
    if (e.contains("port")) {
      if (!e["port"].is_number_integer() || e["port"].get<std::int64_t>() < 1 || e["port"].get<std::int64_t>() > 65535)
        return fail(at + ".port: not a port");
      x.port = e["port"].get<std::int64_t>();
    }
    // The pointers lead into x, so the loop over them has to finish before x is moved into the
    // entries. A key that is absent leaves the field's default in place.
    const std::array<std::pair<const char *, std::int64_t *>, 9> params{{{"jc", &x.jc},
                                                                         {"jmin", &x.jmin},
                                                                         {"jmax", &x.jmax},
                                                                         {"s1", &x.s1},
                                                                         {"s2", &x.s2},
                                                                         {"h1", &x.h1},
                                                                         {"h2", &x.h2},
                                                                         {"h3", &x.h3},
                                                                         {"h4", &x.h4}}};
    for (const auto &[key, field] : params) {
      if (!e.contains(key)) continue;
      if (!e[key].is_number_integer() || e[key].get<std::int64_t>() < 0 || e[key].get<std::int64_t>() > 0xffffffffLL)
        return fail(at + "." + key + ": not a whole number of 0..4294967295");
      *field = e[key].get<std::int64_t>();
    }
    f.entries.push_back(std::move(x));
  }
  // "ranges" and "addresses" have to be present but may be empty arrays, while "names" needs at
  // least one element. Ranges must be written with a slash and addresses without one.
  if (!textsOf("ranges", f.ranges)) return fail("ranges: not an array of texts");
  for (const auto &r : f.ranges)
    if (r.find('/') == std::string::npos || !isTestPrefix(r))
      return fail("ranges: " + r + " is outside the test ranges");
  if (!textsOf("addresses", f.addresses)) return fail("addresses: not an array of texts");
  for (const auto &a : f.addresses)
    if (a.find('/') != std::string::npos || !isTestPrefix(a))
      return fail("addresses: " + a + " is not an address of the test ranges");
  if (!textsOf("names", f.names) || f.names.empty()) return fail("names: not a non-empty array of texts");
  for (const auto &n : f.names)
    if (!isReservedName(n)) return fail("names: " + n + " is not under a reserved name");
  return f;
}

std::optional<Fixture> Fixture::load(const std::string &path, std::string &why) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (!in || stat(path.c_str(), &st) != 0) {
    why = "cannot read " + path;
    return std::nullopt;
  }
  // The mask covers the read, write and execute bits of group and others, so 0600 and 0400 pass
  // and 0640 is refused. The test comes before the content is read.
  if (st.st_mode & 077) {
    why = path + " holds a private key and can be read by others (make it 0600)";
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto f = parse(text, why);
  if (!f) why = path + ": " + why;
  return f;
}

// The label in front of the identifier gives the user id and the secret separate digests, so the
// public user id is not a piece of the secret. Changing a label or a length changes the values of
// all devices, and clients that kept an old secret then get 403 from session().
std::string deviceUserId(const std::string &id) { return "u-" + digest("user:" + id).substr(0, 16); }
std::string deviceSecret(const std::string &id) { return digest("secret:" + id).substr(0, 48); }

// The later initializers read options_ and not the parameter, which has been moved from by then.
// This relies on options_ being declared before version_ and netlogStatus_ in the class.
DevService::DevService(Options options)
    : options_(std::move(options)), version_(options_.version), netlogStatus_(options_.netlogStatus) {}

void DevService::setOrigin(std::string origin) {
  std::lock_guard<std::mutex> g(originLock_);
  origin_ = std::move(origin);
}

std::string DevService::updateManifest() const {
  Json files = Json::object();
  std::lock_guard<std::mutex> g(originLock_);
  // Without an image "files" stays an empty object. With one, the hash and size are computed from
  // the same bytes that answer() serves, so they cannot drift apart.
  if (!options_.updateImage.empty())
    files["mac"] = Json{{"url", origin_ + "/TesselVPN.dmg"},
                        {"sha256", digest(options_.updateImage)},
                        {"size", std::int64_t(options_.updateImage.size())}};
  return Json{{"build", options_.updateBuild.value_or(0)}, {"files", files}}.dump();
}

// A file that cannot be opened gives an empty list, just like an empty file. "\r" counts as blank,
// so files with Windows line ends work. A "#" is a comment mark only as the first non-blank
// character; later in a line it stays part of the name.
std::vector<std::string> DevService::readNames(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const auto last = line.find_last_not_of(" \t\r");
    out.push_back(line.substr(first, last - first + 1));
  }
  return out;
}

std::vector<std::string> DevService::ranges() {
  return {"104.16.0.0/13",    "104.24.0.0/14",   "172.64.0.0/13",   "162.158.0.0/15",  "141.101.64.0/18",
          "108.162.192.0/18", "188.114.96.0/20", "173.245.48.0/20", "103.21.244.0/22", "160.79.104.0/23"};
}

// The version is read anew for each answer, so a change made through "/dev/version" shows in the
// next directory.
std::string DevService::directory() const {
  if (options_.fixture) {
    Json entries = Json::array();
    for (const auto &e : options_.fixture->entries) entries.push_back(fixtureEntry(e));
    return Json{{"version", version()}, {"entries", entries}}.dump();
  }
  const Json body{{"version", version()},
                  {"entries", Json::array({entry("Нидерланды, Амстердам", "203.0.113.24", 443, {443, 8443, 51820}, 4,
                                                 40, 70, 52, 111, 1793410232, 2051271483, 1462853047, 860117282),
                                           entry("Финляндия, Хельсинки", "198.51.100.7", 51820, {51820, 4500}, 5, 50,
                                                 1000, 15, 68, 1376529418, 612703591, 2110457355, 1043850146)})}};
  return body.dump();
}

std::string DevService::domains() const {
  return joinLines(options_.fixture ? options_.fixture->names : options_.names);
}

std::string DevService::addresses() const {
  if (options_.fixture) return joinLines(options_.fixture->addresses);
  return joinLines({"104.18.32.47", "104.18.33.47", "172.64.155.209", "160.79.104.10", "162.159.140.245",
                    "188.114.98.224", "141.101.90.96", "173.245.58.51"});
}

bool DevService::isOldBuild(const std::string &buildHeader) const {
  std::int64_t build = 0;
  const auto [end, ec] = std::from_chars(buildHeader.data(), buildHeader.data() + buildHeader.size(), build);
  // from_chars stops at the first non-digit, so "12a" would leave 12 behind; the reset makes it 0
  // like an absent header. With version 5, builds 0 to 5 are old and build 6 is not.
  if (ec != std::errc() || end != buildHeader.data() + buildHeader.size()) build = 0;
  // The client's own rule: the directory's version at or above the running build demands an update.
  return version() >= build;
}

HttpResponse DevService::session(const HttpRequest &request) const {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || body["id"].get<std::string>().empty())
    return failure(400, "Нет идентификатора устройства");
  const std::string id = body["id"].get<std::string>();
  // The secret is computed again from the identifier, so a returning device can be checked without
  // a stored record, even after a restart.
  const std::string secret = deviceSecret(id);
  // A device that already holds a secret must present this identifier's one.
  if (body.contains("secret")) {
    if (!body["secret"].is_string()) return failure(400, "Неверный секрет устройства");
    const std::string sent = body["secret"].get<std::string>();
    // An empty secret is treated like an absent one, as from a device that has not been given any
    // yet.
    if (!sent.empty() && sent != secret) return failure(403, "Это устройство уже привязано к другой учётке");
  }
  const std::string h = digest("address:" + id);
  const int a = 1 + std::stoi(h.substr(0, 2), nullptr, 16) % 250;
  const int b = 2 + std::stoi(h.substr(2, 2), nullptr, 16) % 250;
  // In fixture mode all devices share the fixture's key and address, as the responders expect that
  // one peer. The user id and the secret still come from the identifier.
  if (const auto &f = options_.fixture)
    return jsonAnswer(200, Json{{"userId", deviceUserId(id)},
                                {"privateKey", f->privateKey},
                                {"address", f->address},
                                {"message", "Добро пожаловать! Это локальный сервис для разработки."},
                                {"secret", secret},
                                {"names", f->names},
                                {"ranges", f->ranges}});
  const Json answer{{"userId", deviceUserId(id)},
                    {"privateKey", key32("device:" + id)},
                    {"address", "10.97." + std::to_string(a) + "." + std::to_string(b) + "/32"},
                    {"message", "Добро пожаловать! Это локальный сервис для разработки."},
                    {"secret", secret},
                    {"names", options_.names},
                    {"ranges", ranges()}};
  return jsonAnswer(200, answer);
}

HttpResponse DevService::domainsAnswer(const HttpRequest &request) const {
  HttpResponse answer = HttpResponse::text(200, domains());
  const bool old = isOldBuild(request.header("X-Tessel-Build"));
  // Only the header depends on the verdict, not the list. With version 3, build 3 gets "1" in both
  // the automatic and the always mode; build 4 gets no header in the first and "0" in the second.
  switch (options_.updateHeader) {
  case UpdateHeader::automatic:
    if (old) answer.headers.add("X-Tessel-Update", "1");
    break;
  case UpdateHeader::always: answer.headers.add("X-Tessel-Update", old ? "1" : "0"); break;
  case UpdateHeader::never: break;
  }
  return answer;
}

HttpResponse DevService::versionAnswer(const HttpRequest &request) {
  if (request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    std::int64_t v = 0;
    // Both a bare number and an object are accepted. Other input returns before setVersion(), so a
    // bad request leaves the version as it was.
    if (body.is_number_integer()) v = body.get<std::int64_t>();
    else if (body.is_object() && body.contains("version") && body["version"].is_number_integer())
      v = body["version"].get<std::int64_t>();
    else return failure(400, "expected {\"version\": N} or N");
    setVersion(v);
  } else if (request.method != "GET") {
    return HttpResponse::empty(405);
  }
  return jsonAnswer(200, Json{{"version", version()}});
}

HttpResponse DevService::reportsAnswer(const HttpRequest &request) {
  // Only the presence of a key is tested; its value is not compared with anything.
  if (request.header("X-Tessel-Key").empty()) return failure(401, "Нет ключа устройства");
  const Json body = Json::parse(request.body, nullptr, false);
  // A body that is not an object, an absent key and a value of another type all read as an empty
  // text, so each handler below needs just one check.
  const auto text = [&](const char *key) -> std::string {
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
  };
  // Held from the slot count to the push, so two simultaneous reports cannot both take the last
  // free slot.
  std::lock_guard<std::mutex> g(reportsLock_);
  if (request.path == "/api/reports" && request.method == "POST") {
    if (text("text").empty()) return failure(400, "Пустое обращение");
    if (openReports_.size() >= kReportSlots) return failure(429, "Слишком много открытых обращений");
    // The counter only grows, so an identifier is not reused within a run: after rep-1 to rep-3,
    // dismissing rep-1 frees a slot and the next report is rep-4.
    const std::string id = "rep-" + std::to_string(nextReport_++);
    openReports_.push_back({id, text("text")});
    return jsonAnswer(200, Json{{"id", id}, {"status", "queued"}, {"slots", openReports_.size()}});
  }
  if (request.path == "/api/reports" && request.method == "GET") {
    Json items = Json::array();
    for (const auto &a : answers_) items.push_back(Json::parse(a));
    return jsonAnswer(200, Json{{"slots", openReports_.size()}, {"items", items}});
  }
  const std::string id = text("id");
  // The list and create requests have returned by now, so what is left has to be a POST that names
  // a report. Another method on "/api/reports" also ends here with 400.
  if (id.empty() || request.method != "POST") return failure(400, "Нет идентификатора обращения");
  const auto sameId = [&](const std::string &a) { return Json::parse(a).value("id", "") == id; };
  if (request.path == "/api/reports/ack") {
    // The identifier is recorded even when it matches no waiting answer, so repeated
    // acknowledgements show up in "/dev/reports". Acknowledging removes the answers but leaves the
    // report open and its slot taken.
    acks_.push_back(id);
    answers_.erase(std::remove_if(answers_.begin(), answers_.end(), sameId), answers_.end());
    return jsonAnswer(200, Json::object());
  }
  if (request.path == "/api/reports/dismiss") {
    // Dismissing is the step that frees the slot. Answers already waiting for this report stay
    // listed until they are acknowledged.
    dismissals_.push_back(id);
    openReports_.erase(
        std::remove_if(openReports_.begin(), openReports_.end(), [&](const OpenReport &r) { return r.id == id; }),
        openReports_.end());
    return jsonAnswer(200, Json::object());
  }
  return failure(404, "not found");
}

// GET: what the service holds and saw. POST {"id"?, "text"?, "confirmed"?, "domains"?, "trace"?}: an
// answer for the given report (default: the oldest open one), returned by the next report lists until
// acknowledged.
HttpResponse DevService::devReportsAnswer(const HttpRequest &request) {
  std::lock_guard<std::mutex> g(reportsLock_);
  if (request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) return failure(400, "expected a JSON object");
    std::string id = body.value("id", "");
    // Reports are appended as they arrive, so the front one is the oldest. An identifier given in
    // the request is used as it is, without checking that such a report is open.
    if (id.empty() && !openReports_.empty()) id = openReports_.front().id;
    if (id.empty()) return failure(400, "no open report to answer");
    const Json ready{{"id", id},
                     {"text", body.value("text", "")},
                     {"confirmed", body.value("confirmed", true)},
                     {"domains", body.value("domains", std::vector<std::string>{})},
                     {"trace", body.value("trace", "")}};
    answers_.push_back(ready.dump());
  } else if (request.method != "GET") {
    return HttpResponse::empty(405);
  }
  // GET and POST both end here under the same lock, so a POST gets back the state that already
  // includes its new answer.
  Json open = Json::array(), answers = Json::array();
  for (const auto &r : openReports_) open.push_back(Json{{"id", r.id}, {"text", r.text}});
  for (const auto &a : answers_) answers.push_back(Json::parse(a));
  return jsonAnswer(200, Json{{"open", open}, {"answers", answers}, {"acks", acks_}, {"dismissals", dismissals_}});
}

HttpResponse DevService::netlogAnswer(const HttpRequest &request) {
  std::lock_guard<std::mutex> g(netlogLock_);
  // The body is stored whatever the scripted status is, so a test can make the client see errors
  // and still inspect what it sent.
  netlogReceived_.push_back(request.body);
  return HttpResponse::empty(netlogStatus_);
}

// GET: {"status": N, "received": [bodies as sent, parsed when they are JSON]}; POST {"status": N} (or
// N) scripts the status of the answers from now on; DELETE forgets what was received.
HttpResponse DevService::netlogControl(const HttpRequest &request) {
  std::lock_guard<std::mutex> g(netlogLock_);
  if (request.method == "POST") {
    const Json body = Json::parse(request.body, nullptr, false);
    // A body that is neither an object with "status" nor a number, malformed JSON included, fails
    // the integer check below and leaves the status unchanged.
    Json v = body.is_object() && body.contains("status") ? body["status"] : body;
    if (!v.is_number_integer() || v.get<std::int64_t>() < 100 || v.get<std::int64_t>() > 599)
      return failure(400, "expected {\"status\": 100..599} or a status");
    netlogStatus_ = int(v.get<std::int64_t>());
  } else if (request.method == "DELETE") {
    // Only the received bodies go; the scripted status stays in force.
    netlogReceived_.clear();
  } else if (request.method != "GET") {
    return HttpResponse::empty(405);
  }
  Json received = Json::array();
  for (const auto &b : netlogReceived_) {
    Json j = Json::parse(b, nullptr, false);
    // A body that is not JSON is shown as a plain string, so it still appears at its place in
    // arrival order.
    received.push_back(j.is_discarded() ? Json(b) : j);
  }
  return jsonAnswer(200, Json{{"status", netlogStatus_}, {"received", received}});
}

HttpResponse DevService::answer(const HttpRequest &request) {
  const std::string &path = request.path;
  // HEAD takes the same route as GET here. The "/dev/" handlers get the request whatever its
  // method and check it themselves, answering 405 to those they do not take, while a wrong method
  // on the other paths mostly falls through to 404.
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (path == "/config.json" && get) return HttpResponse::json(200, directory());
  if (path == "/api/session" && request.method == "POST") return session(request);
  if (path == "/api/domains" && get) return domainsAnswer(request);
  if (path == "/api/addresses" && get) return HttpResponse::text(200, addresses());
  if (path == "/api/netlog" && request.method == "POST") return netlogAnswer(request);
  if (path == "/mac-update.json" && get && options_.updateBuild) return HttpResponse::json(200, updateManifest());
  if (path == "/TesselVPN.dmg" && get && !options_.updateImage.empty())
    return HttpResponse::text(200, options_.updateImage, "application/octet-stream");
  if (path == "/dev/version") return versionAnswer(request);
  if (path == "/api/reports" || path == "/api/reports/ack" || path == "/api/reports/dismiss")
    return reportsAnswer(request);
  if (path == "/dev/reports") return devReportsAnswer(request);
  if (path == "/dev/netlog") return netlogControl(request);
  return failure(404, "not found");
}

void DevService::install(standin::TestHttpsServer &server) {
  // Routes set earlier are dropped first so that they cannot answer in place of the fallback. The
  // fallback keeps a plain pointer to this object, so the service has to outlive the server's use
  // of it.
  server.clearRoutes();
  server.setFallback([this](const HttpRequest &request) { return answer(request); });
}

} // namespace tessel::devservice
