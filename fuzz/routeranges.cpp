// The address ranges ("ranges.txt" lines and the profile's ranges).
#include "core/lists/routeranges.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString text = QString::fromUtf8(fuzz::bytes(data, size));
  for (const QString &line : text.split(u'\n')) {
    const auto range = RouteRanges::parse(line);
    if (!range) continue;
    fuzz::check(range->mask != 0 && (~range->mask & (~range->mask + 1)) == 0, "mask is not a prefix");
    fuzz::check((range->network & range->mask) == range->network, "network has host bits");
  }
  return 0;
}
