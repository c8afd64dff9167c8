// The installer service's request, as the service reads it off its socket.
#include "fuzzsupport.h"
#include "shared/installerprotocol.h"

using namespace tessel::installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (const auto request = decodeRequest(tessel::fuzz::bytes(data, size))) {
    const auto again = decodeRequest(encodeRequest(*request));
    tessel::fuzz::check(again && *again == *request, "request round trip");
  }
  return 0;
}
