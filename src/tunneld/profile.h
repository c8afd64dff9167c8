#pragma once
// What the service takes from a saved provider configuration: the tunnel profile ("profile", the
// client's profile.json bytes) and the user's exclusions ("overrides"), and the tunnel message that
// updates those exclusions in a running tunnel. The profile decodes by the client's own rules (every
// required key with its type, unknown keys ignored), and then is checked for what root does with it:
// the key, the address, the MTU, and each entry's host, port, key and obfuscation values.
#include "tunneld/seams.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::tunneld {

inline constexpr int kMinMtu = 576;

struct TunnelProfile {
  std::string privateKey; // checked base64 of 32 bytes; wiped with the profile
  std::uint32_t address = 0;
  int prefixLength = 32;
  int mtu = 1280;
  int keepalive = 25;
  std::vector<Entry> entries;                 // in the order they are tried
  std::optional<std::vector<Prefix4>> ranges; // the profile's `ranges` when present (even empty)
  std::vector<std::uint32_t> entrances;       // every entry's host
  ~TunnelProfile();
};

struct ProfileError {
  std::string code; // bad-profile or too-large
  std::string detail;
};

// `note` hears of each entry left out (another transport, a host name, a bad key or parameter set);
// the text never holds a key.
std::optional<TunnelProfile> decodeProfile(std::string_view bytes, ProfileError &error,
                                           const std::function<void(const std::string &)> &note = {});

// The enabled "cidr" exclusions of an Overrides JSON ({"mine":[...]}), each value as the client's add
// sheet accepts it ("a.b.c.d/n", empty pieces between slashes dropped). A value that does not read is
// left out (told to `note`); more than kMaxExclusions entries, or a record that does not decode, fail.
std::optional<std::vector<Prefix4>> decodeOverrides(std::string_view bytes, ProfileError &error,
                                                    const std::function<void(const std::string &)> &note = {});

// A tunnel message {"overrides":{...},"applyRoutes":b}; nullopt when the bytes are not one.
struct TunnelMessage {
  std::vector<Prefix4> exclusions;
  bool applyRoutes = false;
};
std::optional<TunnelMessage> decodeTunnelMessage(std::string_view bytes, ProfileError &error);

// The client's exclusion value form: "a.b.c.d/n" after dropping empty pieces between slashes.
std::optional<Prefix4> parseExclusionCidr(std::string_view value);

} // namespace tessel::tunneld
