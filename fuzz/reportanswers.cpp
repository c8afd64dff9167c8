// The service's answers about problem reports: the list, one answered report, a new report's answer.
#include "core/reports/reportinbox.h"
#include "fuzzsupport.h"

using namespace tessel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
  (void)json::decode<ReportBox>(input);
  (void)json::decode<ReportReady>(input);
  (void)json::decode<ReportSubmit>(input);
  return 0;
}
