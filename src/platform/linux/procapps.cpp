#include "procapps.h"

#include "bundlefiles.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessel {

namespace {

QString procPath(qint64 pid, const char *entry) {
  return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// The path a process was started from when its executable file has since been unlinked (an update
// writes a new file in its place): the kernel names it "<path> (deleted)", which resolves to nothing.
// Taken only when the file the link reaches has no name left, and when the folder of that path is
// still the very folder (no link on the way); empty otherwise.
QString replacedExecutable(qint64 pid) {
  static constexpr QLatin1String kDeleted(" (deleted)");
  const QByteArray link = QFile::encodeName(procPath(pid, "exe"));
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  QString path = QFile::decodeName(QByteArray(buf, n));
  if (!path.endsWith(kDeleted) || !path.startsWith(u'/')) return {};
  struct stat st {};
  if (::stat(link.constData(), &st) != 0 || st.st_nlink != 0) return {};
  path.chop(kDeleted.size());
  const qsizetype slash = path.lastIndexOf(u'/');
  const QString folder = path.left(slash);
  if (slash <= 0 || bundlefiles::canonical(folder) != folder) return {};
  return path;
}

} // namespace

ProcApps::ProcApps(const QString &root) {
  if (root.isEmpty()) return;
  root_ = bundlefiles::canonical(root);
  // A root that does not resolve admits nothing rather than everything.
  if (root_.isEmpty()) root_ = QDir::cleanPath(QDir(root).absolutePath());
}

qint64 ProcApps::currentPid() const { return ::getpid(); }

bool ProcApps::readStat(qint64 pid, Stat *out) {
  QFile f(procPath(pid, "stat"));
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = f.read(4096);
  // "pid (comm) state ppid …": comm may hold spaces and parentheses, so fields start after the last ')'.
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return false;
  const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
  // fields[0] is field 3 (state); field 22 (starttime) is fields[19].
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  bool ok = false;
  out->state = fields[0][0];
  out->startTime = fields[19].toULongLong(&ok);
  return ok;
}

std::optional<QString> ProcApps::copyBundle(qint64 pid, const QString &identifier) const {
  struct stat st {};
  if (::stat(QFile::encodeName(procPath(pid, "")).constData(), &st) != 0 || st.st_uid != ::getuid())
    return std::nullopt;
  QString exe = bundlefiles::canonical(procPath(pid, "exe"));
  if (exe.isEmpty()) exe = replacedExecutable(pid);
  if (exe.isEmpty()) return std::nullopt;
  if (!root_.isEmpty() && !exe.startsWith(root_ + u'/')) return std::nullopt;
  // <X>.app/Contents/MacOS/<name>
  const QStringList parts = exe.split(u'/');
  if (parts.size() < 5) return std::nullopt;
  const qsizetype n = parts.size();
  if (parts[n - 2] != QLatin1String("MacOS") || parts[n - 3] != QLatin1String("Contents") ||
      !parts[n - 4].endsWith(QLatin1String(".app")) || parts[n - 4] == QLatin1String(".app"))
    return std::nullopt;
  const QString bundle = parts.mid(0, n - 3).join(u'/');
  QVariantMap info;
  if (!bundlefiles::readInfo(bundle, &info)) return std::nullopt;
  const QVariant id = info.value(QStringLiteral("CFBundleIdentifier"));
  const QVariant name = info.value(QStringLiteral("CFBundleExecutable"));
  if (id.typeId() != QMetaType::QString || id.toString() != identifier) return std::nullopt;
  if (name.typeId() != QMetaType::QString || name.toString() != parts[n - 1]) return std::nullopt;
  return bundle;
}

std::vector<RunningApp> ProcApps::running(const QString &bundleIdentifier) const {
  std::vector<qint64> pids;
  for (const QString &e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid = e.toLongLong(&ok);
    if (ok && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<RunningApp> out;
  std::map<qint64, Listed> found;
  for (const qint64 pid : pids) {
    Stat before;
    if (!readStat(pid, &before)) continue;
    const auto bundle = copyBundle(pid, bundleIdentifier);
    if (!bundle) continue;
    // The same process all along: a pid reused while we looked is not taken for the copy.
    Stat after;
    if (!readStat(pid, &after) || after.startTime != before.startTime) continue;
    const bool ended = after.state == 'Z' || after.state == 'X';
    out.push_back(RunningApp{pid, *bundle, ended});
    found[pid] = Listed{bundleIdentifier, after.startTime};
  }
  // The latest listing of an identifier replaces its earlier one: what is signalled is what was seen last.
  std::lock_guard<std::mutex> g(lock_);
  std::erase_if(listed_, [&](const auto &e) { return e.second.identifier == bundleIdentifier; });
  listed_.merge(found);
  return out;
}

int ProcApps::signal(qint64 pid, int sig) {
  if (pid < 1 || pid > INT_MAX) return ESRCH;
  Listed listed;
  {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = listed_.find(pid);
    if (it == listed_.end()) return ESRCH;
    listed = it->second;
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH ? ESRCH : errno;
  // From here on the pidfd pins the process: what /proc shows under pid is either it, or (reused after
  // it ended) another process, which fails the checks below or is not the one the pidfd reaches.
  int result = ESRCH;
  Stat now;
  if (readStat(pid, &now) && now.startTime == listed.startTime && now.state != 'Z' && now.state != 'X' &&
      copyBundle(pid, listed.identifier)) {
    result = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : errno;
  }
  ::close(fd);
  if (result == ESRCH) {
    std::lock_guard<std::mutex> g(lock_);
    listed_.erase(pid);
  }
  return result;
}

} // namespace tessel
