// The gateway's directory answer (one entry or the object of entries).
#include "core/gate/gaterecords.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto directory = json::decode<GateObject>(fuzz::bytes(data, size))) {
    // The decoder itself must refuse an answer without entries, so an empty directory that decodes
    // stops the run.
    fuzz::check(!directory->entries.empty(), "directory without entries");
    fuzz::roundTrip(*directory, "directory round trip");
    // Ports 1 and 65535 pass; 0 or 65536 from any entry stops the run.
    for (const GateEntry &e : directory->entries)
      for (const qint64 port : e.listenPorts()) fuzz::check(port >= 1 && port <= 65535, "listen port out of range");
  }
  return 0;
}
