// The tunnel provider's whitelist reply.
#include "core/whitelist/whitelistdetector.h"
#include "fuzzsupport.h"

using namespace tessel;

// The result is dropped without a property check; decoding only has to survive arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  (void)WhitelistDetector::decode(fuzz::bytes(data, size));
  return 0;
}
