// The engine's configuration parser (parseConfig): an error names a line of the file and never quotes a
// key; a parsed configuration has distinct peers, an obfuscation set validate() takes, prefixes that
// print and parse back to themselves, and builds a Device (or is refused with a reason).
#include "engine/device.h"
#include "enginefuzz.h"

#include <algorithm>
#include <cctype>
#include <set>

using namespace tessel;
using namespace tessel::engine;

namespace {

class NullSink final : public DeviceSink {
public:
  void sendDatagram(const NetEndpoint &, std::span<const std::uint8_t>) override {}
  void deliverPacket(std::span<const std::uint8_t>) override {}
};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  ConfigError error;
  const auto config = parseConfig(text, error);
  if (!config) {
    fuzz::check(!error.message.empty(), "an error says what is wrong");
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    fuzz::check(error.line >= 0 && error.line <= lines, "an error's line is in the file");
    // No key's value (one of a key's shape) appears in the message.
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string name = trim(line.substr(0, eq));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = trim(line.substr(eq + 1));
        if (const auto hash = value.find('#'); hash != std::string::npos) value = trim(value.substr(0, hash));
        const bool keyShaped = value.size() == 44 && std::all_of(value.begin(), value.end(), [](unsigned char c) {
                                 return std::isalnum(c) || c == '+' || c == '/' || c == '=';
                               });
        // A key's text pasted into any line is never quoted either.
        if (keyShaped) fuzz::check(error.message.find(value) == std::string::npos, "an error quotes a key");
      }
      start = end + 1;
    }
    return 0;
  }
  fuzz::check(!validate(config->interface.obfuscation, Underlay::IPv4), "a parsed set validates");
  std::set<PublicKey> keys;
  for (const auto &p : config->peers) {
    fuzz::check(keys.insert(p.publicKey).second, "peers distinct");
    for (const auto &prefix : p.allowedIps) {
      const auto again = Prefix::parse(prefix.toString());
      fuzz::check(again && *again == prefix, "prefix round trip");
    }
  }
  SystemRandom random;
  NullSink sink;
  std::string why;
  const auto device = Device::create(*config, random, sink, {}, why);
  fuzz::check(device ? device->peerCount() == config->peers.size() : !why.empty(), "a device or a reason");
  return 0;
}
