// notice.json.
#include "core/notice/noticestored.h"
#include "fuzzsupport.h"

using namespace tessel;

// A notice that decodes must come back equal after encoding; other input ends without a check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto notice = json::decode<NoticeStored>(fuzz::bytes(data, size)))
    fuzz::roundTrip(*notice, "notice round trip");
  return 0;
}
