// The profile's "servers" list on its own (the gateway and the stored profile carry it).
#include "core/tunnel/vpnprofile.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto list = json::decode<std::vector<VPNServer>>(fuzz::bytes(data, size))) {
    fuzz::roundTrip(*list, "servers round trip");
    (void)endpointHostOf(QString::fromUtf8(fuzz::bytes(data, size)));
  }
  return 0;
}
