#pragma once
// The user's problem reports as stored in "reports.json" (answers followed in "reports-closed.json").
// Every read and every read-modify-write of the two files by this process happens under one lock, so
// the report watcher and the report operations never see a half-written list.
#include "core/reports/reportcard.h"

#include <mutex>
#include <vector>

namespace tessel {

class ReportInbox {
public:
  static inline const QString kFile = QStringLiteral("reports.json");
  static inline const QString kClosedFile = QStringLiteral("reports-closed.json");

  // The process-wide lock around the two report files.
  static std::mutex &lock();

  // The stored cards (read rule), empty when none is read. Takes the lock.
  std::vector<ReportCard> read() const;
};

} // namespace tessel
