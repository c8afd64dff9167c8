// session.json and account.json.
#include "core/account/accountfiles.h"
#include "fuzzsupport.h"

using namespace tessel;

// Tries the same bytes as both records in turn, so an input that fails as an account can still
// test the session.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  if (const auto account = json::decode<AccountFile>(input)) fuzz::roundTrip(*account, "account round trip");
  if (const auto session = json::decode<SessionFile>(input)) {
    const auto again = json::decode<SessionFile>(json::encode(session->toJson()));
    // Compares accessKey alone; a failed second decode stops the run too.
    fuzz::check(again && again->accessKey == session->accessKey, "session round trip");
  }
  return 0;
}
