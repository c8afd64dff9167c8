// netlog-queue.json: the streamed decoder agrees with the record decoder and survives its own encoding.
#include "core/netlog/netlog.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  const auto records = NetRecord::decodeList(input);
  if (!records) return 0;
  const auto again = NetRecord::decodeList(NetRecord::encodeList(*records));
  fuzz::check(again && *again == *records, "queue round trip");
  const auto plain = json::decode<std::vector<NetRecord>>(input);
  fuzz::check(plain && *plain == *records, "queue decoders differ");
  return 0;
}
