// The gateway's session answer.
#include "core/gate/gaterecords.h"
#include "fuzzsupport.h"

using namespace tessel;

// Input that does not decode is simply passed over; a decoded session must equal its re-decoded
// encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto session = json::decode<GateSession>(fuzz::bytes(data, size)))
    fuzz::roundTrip(*session, "session answer round trip");
  return 0;
}
