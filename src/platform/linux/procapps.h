#pragma once
#include "../workspace.h"

#include <QString>
#include <map>
#include <mutex>

namespace tessel {

// RunningApps on Linux, from /proc: a running copy is a process of our user whose executable
// (realpath of /proc/<pid>/exe) is <X>.app/Contents/MacOS/<CFBundleExecutable> of a bundle <X>.app
// whose Info.plist carries the identifier asked for. Listed by pid. A copy whose executable file was
// replaced after it started (the kernel names it "<path> (deleted)") is judged by that path, with the
// same checks, as long as its folder is still that folder. Under a root (TESSEL_ROOT) only
// executables below it count, so a test never reaches a copy it did not start.
//
// signal only reaches a process that running() listed: a pidfd is opened first and the process is then
// checked again (same start time as when listed, still such a copy, not a zombie), so a pid reused in
// between is never signalled; the pidfd still names the old, ended process and the signal fails with
// ESRCH. A zombie counts as ended (ESRCH).
class ProcApps final : public RunningApps {
public:
  explicit ProcApps(const QString &root = {});

  std::vector<RunningApp> running(const QString &bundleIdentifier) const override;
  qint64 currentPid() const override;
  int signal(qint64 pid, int sig) override;

private:
  struct Stat {
    char state = 0;
    quint64 startTime = 0;
  };
  static bool readStat(qint64 pid, Stat *out);
  // The bundle of pid's executable when pid is a copy of identifier (owner and root checked).
  std::optional<QString> copyBundle(qint64 pid, const QString &identifier) const;

  QString root_; // canonical; empty: any place
  struct Listed {
    QString identifier;
    quint64 startTime = 0;
  };
  mutable std::mutex lock_;
  mutable std::map<qint64, Listed> listed_;
};

} // namespace tessel
