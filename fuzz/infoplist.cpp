// Info.plist reading (the bundle's own, and other copies' read by the takeover and the installer).
#include "fuzzsupport.h"
#include "platform/plistbundle.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  QVariantMap map;
  (void)readPlistData(fuzz::bytes(data, size), &map);
  return 0;
}
