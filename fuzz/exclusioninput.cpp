// The add sheet's cleaning of a typed exclusion: a cleaned value passes its own test and is stable.
#include "core/exclusions/exclusioninput.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString typed = QString::fromUtf8(fuzz::bytes(data, size));
  for (const QString &kind : {ExclusionInput::kDomain, ExclusionInput::kCidr}) {
    const auto value = ExclusionInput::clean(kind, typed);
    if (!value) continue;
    fuzz::check(ExclusionInput::clean(kind, *value) == value, "cleaning is not stable");
    fuzz::check(kind == ExclusionInput::kDomain ? ExclusionInput::isDomain(*value) : ExclusionInput::isCIDR(*value),
                "cleaned value fails its test");
  }
  return 0;
}
