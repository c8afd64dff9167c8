// The tunnel service's decoders of what a client sends (root reads it): a request line (decodeRequest),
// and the same bytes as a saved profile (decodeProfile), a tunnel message and a list file. An error has
// a known code and a detail; a decoded configuration and filter state survive their own encoding; a
// decoded profile has 1 to 65 entries whose keys parse and whose parameters the engine takes, and no
// note quotes the private key; list prefixes carry no host bits.
#include "engine/keys.h"
#include "engine/obfuscation.h"
#include "enginefuzz.h"
#include "tunneld/profile.h"
#include "tunneld/protocol.h"

#include <set>
#include <string>

using namespace tessel;
using namespace tessel::tunneld;

namespace {

bool hostBitsClear(const Prefix4 &p) {
  const std::uint32_t mask = p.length == 0 ? 0 : ~std::uint32_t{0} << (32 - p.length);
  return p.length <= 32 && (p.address & ~mask) == 0;
}

void checkPrefixes(const std::vector<Prefix4> &v) {
  for (const auto &p : v) {
    fuzz::check(hostBitsClear(p), "a prefix without host bits");
    const auto again = parsePrefix4(toString(p));
    fuzz::check(again && *again == p, "a prefix prints and parses back");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  const auto r = decodeRequest(text);
  if (const auto *e = std::get_if<RequestError>(&r)) {
    static const std::set<std::string> codes = {code::badRequest, code::lineTooLong, code::tooLarge};
    fuzz::check(codes.count(e->code) == 1, "a decoder's error has one of its codes");
    fuzz::check(!e->detail.empty(), "an error says what is wrong");
  } else {
    const Request &q = std::get<Request>(r);
    if (q.op == Op::Save) {
      std::string why;
      const auto again = configurationFromJson(toJson(q.configuration), why);
      fuzz::check(again && *again == q.configuration, "a configuration survives its encoding");
    }
    if (q.op == Op::FilterSave) {
      std::string why;
      const auto again = filterStateFromJson(toJson(q.state), why);
      fuzz::check(again && again->entrances == q.state.entrances && again->ranges == q.state.ranges &&
                      again->enabled == q.state.enabled && again->vendorConfiguration == q.state.vendorConfiguration,
                  "a filter state survives its encoding");
      checkPrefixes(q.state.ranges);
    }
    if (q.lists) {
      fuzz::check(q.lists->ranges.size() + q.lists->addresses.size() <= kMaxPrefixes, "the lists within their cap");
      checkPrefixes(q.lists->ranges);
      checkPrefixes(q.lists->addresses);
    }
  }

  ProfileError error;
  std::vector<std::string> notes;
  const auto profile = decodeProfile(text, error, [&](const std::string &n) { notes.push_back(n); });
  if (!profile) {
    fuzz::check(error.code == code::badProfile || error.code == code::tooLarge, "a profile's error has its code");
    fuzz::check(!error.detail.empty(), "a profile's error says what is wrong");
  } else {
    fuzz::check(!profile->entries.empty() && profile->entries.size() <= kMaxServers + 1, "1 to 65 entries");
    fuzz::check(engine::parseSecretKey(profile->privateKey).has_value(), "the private key parses");
    for (const auto &n : notes) fuzz::check(n.find(profile->privateKey) == std::string::npos, "a note quotes the key");
    for (const auto &e : profile->entries) {
      fuzz::check(engine::parsePublicKey(e.peerPublicKey).has_value(), "an entry's key parses");
      fuzz::check(e.port != 0, "an entry has a port");
      engine::Obfuscation o;
      o.jc = e.jc.value_or(0);
      o.jmin = e.jmin.value_or(0);
      o.jmax = e.jmax.value_or(0);
      o.s1 = e.s1.value_or(0);
      o.s2 = e.s2.value_or(0);
      o.headers = {e.h1.value_or(1), e.h2.value_or(2), e.h3.value_or(3), e.h4.value_or(4)};
      fuzz::check(!engine::validate(o, engine::Underlay::IPv4, std::size_t(profile->mtu)), "the engine takes the set");
    }
    if (profile->ranges) checkPrefixes(*profile->ranges);
  }

  if (const auto m = decodeTunnelMessage(text, error)) {
    fuzz::check(m->exclusions.size() <= kMaxExclusions, "the exclusions within their cap");
    checkPrefixes(m->exclusions);
  }
  if (const auto l = parseListText(text, kMaxPrefixes)) checkPrefixes(*l);
  return 0;
}
