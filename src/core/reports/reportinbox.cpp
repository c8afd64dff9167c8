#include "reportinbox.h"

#include "core/state/appfiles.h"

namespace tessel {

std::mutex &ReportInbox::lock() {
  static std::mutex m;
  return m;
}

std::vector<ReportCard> ReportInbox::read() const {
  std::lock_guard<std::mutex> g(lock());
  return AppFiles::read<ListOf<ReportCard>>(kFile).value_or(ListOf<ReportCard>{}).items;
}

} // namespace tessel
