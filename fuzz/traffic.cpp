// The tunnel provider's traffic counter reply.
#include "core/traffic/trafficcounters.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  (void)TrafficCounters::decode(fuzz::bytes(data, size));
  return 0;
}
