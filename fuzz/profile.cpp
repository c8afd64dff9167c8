// profile.json: VPNProfile, its servers and ranges; what decodes survives its own encoding.
#include "core/tunnel/vpnprofile.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  if (const auto profile = json::decode<VPNProfile>(input)) {
    fuzz::roundTrip(*profile, "profile round trip");
    (void)endpointHostOf(profile->endpoint);
  }
  return 0;
}
