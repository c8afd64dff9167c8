// The installer service's reply, as the app reads it, for each of the three calls.
#include "fuzzsupport.h"
#include "shared/installerprotocol.h"

using namespace tessel::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = tessel::fuzz::bytes(data, size);
  for (const Call call : {Call::Install, Call::OpenInstalled, Call::CloseOthers}) {
    if (const auto reply = decodeReply(call, input)) {
      const auto again = decodeReply(call, encodeReply(call, *reply));
      tessel::fuzz::check(again && *again == *reply, "reply round trip");
    }
  }
  return 0;
}
