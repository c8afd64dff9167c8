#include "vpnlog.h"

#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::VPNLog {

namespace {
std::mutex &lock() {
  static std::mutex m;
  return m;
}
constexpr qint64 kKeepSeconds = 604800;

QString dayOf(const QDateTime &t) { return t.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd")); }

// The files hold report texts: only the user may read them, whatever the umask; one left readable by an
// earlier version is tightened when next written.
constexpr mode_t kLogFileMode = 0600;

void append(const QString &line, const QString &folder, const QDateTime &now) {
  QDir().mkpath(folder);
  const QByteArray path = QFile::encodeName(folder + QStringLiteral("/vpn-") + dayOf(now) + QStringLiteral(".log"));
  // Append mode creates a missing file; one open-write-close per line, nothing buffered. A link or a FIFO
  // named like the day's file is not written through.
  const int fd = ::open(path.constData(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ((st.st_mode & 07777) == kLogFileMode || ::fchmod(fd, kLogFileMode) == 0)) {
    const QByteArray bytes = line.toUtf8() + '\n';
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, size_t(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= n;
    }
  }
  ::close(fd);
}

void prune(const QString &folder, const QDateTime &now) {
  QDir dir(folder);
  if (!dir.exists()) return;
  const QDateTime cutoff = now.addSecs(-kKeepSeconds);
  const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo &e : entries) {
    const QDateTime m = e.lastModified().toUTC();
    if (m.isValid() && m >= cutoff) continue;
    if (e.isDir() && !e.isSymLink()) QDir(e.absoluteFilePath()).removeRecursively();
    else QFile::remove(e.absoluteFilePath());
  }
}
} // namespace

QString oneLine(const QString &text) {
  const auto isControl = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; };
  if (std::none_of(text.begin(), text.end(), isControl)) return text;
  QString out;
  out.reserve(text.size() + 8);
  for (const QChar c : text) {
    if (!isControl(c)) {
      out += c;
      continue;
    }
    switch (c.unicode()) {
    case '\n': out += QLatin1String("\\n"); break;
    case '\r': out += QLatin1String("\\r"); break;
    case '\t': out += QLatin1String("\\t"); break;
    default: out += QStringLiteral("\\x%1").arg(int(c.unicode()), 2, 16, QLatin1Char('0'));
    }
  }
  return out;
}

QString formatLine(const QDateTime &when, const QString &key, const QString &detail) {
  QString line =
      when.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")) + ' ' + oneLine(key);
  if (!detail.isEmpty()) line += ' ' + oneLine(detail);
  return line;
}

QStringList folders() {
  QStringList out{AppFiles::support() + QStringLiteral("/log")};
  if (auto c = AppGroup::container()) out.append(*c + QStringLiteral("/log"));
  if (auto caches = Platform::current().paths->caches()) out.append(*caches);
  return out;
}

void event(const QString &key, const QString &detail) {
  Platform &p = Platform::current();
  const QStringList list = folders();
  const auto container = AppGroup::container();
  const QString containerLog = container ? *container + QStringLiteral("/log") : QString();
  std::lock_guard<std::mutex> g(lock());
  const QDateTime now = p.clock->now();
  const QString line = formatLine(now, key, detail);
  p.systemLog->write(line);
  for (const QString &folder : list) {
    // The container is a state folder: when the log is first to need it, it is made private as
    // AppFiles would make it. The log folder inside keeps the default mode.
    if (folder == containerLog) AppFiles::ensureStateFolder(*container);
    append(line, folder, now);
    bool first;
    {
      std::lock_guard<std::mutex> c(p.caches.lock);
      first = !p.caches.prunedLogFolders.contains(folder);
      if (first) p.caches.prunedLogFolders.insert(folder);
    }
    if (first) prune(folder, now);
  }
}

QString exportText() {
  QStringList list{AppFiles::support() + QStringLiteral("/log"), AppFiles::legacy() + QStringLiteral("/log")};
  if (auto c = AppGroup::container()) list.append(*c + QStringLiteral("/log"));
  QString out;
  for (const QString &folder : list) {
    QDir dir(folder);
    if (!dir.exists()) continue;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString &n) { return !n.startsWith(QLatin1String("vpn-")); }),
                names.end());
    std::sort(names.begin(), names.end());
    for (const QString &n : names) {
      QFile f(folder + '/' + n);
      if (!f.open(QIODevice::ReadOnly)) continue;
      const QByteArray b = f.readAll();
      if (b.isEmpty()) continue;
      out += QString::fromUtf8(b);
    }
  }
  return out;
}

} // namespace tessel::VPNLog
