// overrides.json and the tunnel message that carries it.
#include "core/tunnel/overrides.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  // The bare record and the message are tried on the same bytes, independently of each other.
  if (const auto overrides = json::decode<Overrides>(input)) fuzz::roundTrip(*overrides, "overrides round trip");
  if (const auto message = json::decode<TunnelMessage>(input)) {
    // The message is encoded through its own toJson and compared field by field, with a failed
    // second decode checked first.
    const auto again = json::decode<TunnelMessage>(json::encode(message->toJson()));
    fuzz::check(again && again->overrides == message->overrides && again->applyRoutes == message->applyRoutes,
                "tunnel message round trip");
  }
  return 0;
}
