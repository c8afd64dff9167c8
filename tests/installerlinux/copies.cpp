/*
 * Helpers that edit files of a bundle copy and run child processes with controlled descriptors and
 * environment. Failures come back as values (false, empty, -1, no status), so the calling test has
 * to check them. A child from spawnWith belongs to the caller, who reaps it with waitExit.
 */
#include "copies.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessel::test {

QString builtBundle() { return QStringLiteral(TESSEL_TEST_BUNDLE); }

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool setInfo(const QString &bundle, const QString &key, const QString &value) {
  const QString path = bundle + QStringLiteral("/Contents/Info.plist");
  QString plist = QString::fromUtf8(readAll(path));
  const QRegularExpression re(
      QStringLiteral("(<key>%1</key>\\s*<string>)[^<]*(</string>)").arg(QRegularExpression::escape(key)));
  if (!re.match(plist).hasMatch()) return false;
  // The value is escaped to keep the plist valid XML. With only two groups in the pattern, Qt
  // reads \1 followed by a build such as 7 as group 1 and then a literal 7, not as group 17.
  plist.replace(re, QStringLiteral("\\1") + value.toHtmlEscaped() + QStringLiteral("\\2"));
  return writeFile(path, plist.toUtf8());
}

QString canonical(const QString &path) {
  char buf[PATH_MAX];
  return ::realpath(QFile::encodeName(path).constData(), buf) ? QFile::decodeName(buf) : QString();
}

pid_t spawnWith(const QStringList &argv, const QStringList &env, int fd3) {
  std::vector<QByteArray> a, e;
  for (const QString &s : argv) a.push_back(QFile::encodeName(s));
  for (const QString &s : env) e.push_back(s.toUtf8());
  std::vector<char *> av, ev;
  // These pointers lead into a and e, which must stay unchanged until posix_spawn returns.
  for (auto &b : a) av.push_back(b.data());
  for (auto &b : e) ev.push_back(b.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  // The child's fd 3 comes from a descriptor that is surely not 3 itself.
  int from = -1;
  if (fd3 >= 0) from = ::fcntl(fd3, F_DUPFD_CLOEXEC, 10);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (from >= 0) posix_spawn_file_actions_adddup2(&fa, from, 3);
  // Actions run in the order added: fd 3 must be in place before the rest is closed, its source at
  // 10 or above included.
  posix_spawn_file_actions_addclosefrom_np(&fa, from >= 0 ? 4 : 3);
  pid_t pid = -1;
  // No PATH search is done, so argv needs at least one entry, a path to the executable.
  const int rc = posix_spawn(&pid, a.front().constData(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (from >= 0) ::close(from);
  return rc == 0 ? pid : -1;
}

std::optional<int> waitExit(pid_t pid, int ms) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Also reached when pid is not a child or was already reaped.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (t.elapsed() > ms) return std::nullopt;
    ::usleep(5000);
  }
}

char procState(pid_t pid) {
  const QByteArray line = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
  // The name in parentheses may contain ')' itself. In "12 (a)b) S" the last one is at index 7, so
  // the state is at 9.
  const qsizetype close = line.lastIndexOf(')');
  return close < 0 || close + 2 >= line.size() ? 0 : line[close + 2];
}

QStringList rootedEnv(const QString &root, const QStringList &extra) {
  QStringList out;
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Inherited TESSEL_ variables are dropped first, so the root set below has no second value
  // beside it.
  for (const QString &k : env.keys())
    if (!k.startsWith(QLatin1String("TESSEL_"))) out << k + u'=' + env.value(k);
  out << QStringLiteral("TESSEL_ROOT=") + root;
  out << extra;
  return out;
}

} // namespace tessel::test
