// reports.json (the cards) and reports-closed.json (the closed ids).
#include "core/reports/reportcard.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  // The round trip runs on the list inside the wrapper, not on the wrapper itself.
  if (const auto cards = json::decode<ListOf<ReportCard>>(input)) {
    fuzz::roundTrip(cards->items, "cards round trip");
    // Decoding must already have settled each date: usableAt has to return it unchanged, or the
    // run stops.
    for (const ReportCard &c : cards->items) fuzz::check(ReportCard::usableAt(c.at) == c.at, "unusable date kept");
  }
  if (const auto closed = json::decode<QStringList>(input)) fuzz::roundTrip(*closed, "closed ids round trip");
  return 0;
}
