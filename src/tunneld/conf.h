#pragma once
// tunneld.conf: one `key = value` a line, `#` starting a comment line. An unknown key or a bad value is
// told to `note` and skipped, so that setting keeps the value it had (docs/tunnel-service.md has the
// keys). Re-read on SIGHUP; the routing keys (route-table, rule-priority, fwmark) take effect at the
// service's next start, since its routes backend and rules were made with the old ones.
#include "tunneld/seams.h"
#include "tunneld/service.h"

#include <functional>
#include <string>
#include <string_view>

namespace tessel::tunneld {

struct TunneldConf {
  Millis handshakeWait{5000};
  uid_t engineUser = 65534;
  std::uint32_t routeTable = 51820;
  std::uint32_t rulePriority = 10800;
  std::uint32_t fwmark = 0x7e55;
};

// `base` holds the values lines leave alone.
TunneldConf parseTunneldConf(std::string_view text, TunneldConf base,
                             const std::function<void(const std::string &)> &note);
// The file at `path` (absent: `base` as it is; at most 64 KiB read).
TunneldConf readTunneldConf(const std::string &path, TunneldConf base,
                            const std::function<void(const std::string &)> &note);

} // namespace tessel::tunneld
