/*
 * Copies the Qt strings to bytes, describes the child's descriptors, signals and session to
 * posix_spawn, and leaves a detached thread to collect the exit status, so the caller learns
 * whether the start worked but not how the program ended.
 */
#include "detachedspawn.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace tessel::detached {

int spawn(const QString &exe, const QStringList &arguments, qint64 *pidOut) {
  std::vector<QByteArray> bytes;
  bytes.push_back(QFile::encodeName(exe));
  for (const QString &a : arguments) bytes.push_back(a.toUtf8());
  // These pointers lead into bytes, so bytes must be complete before the loop below and stay
  // untouched until posix_spawn returns.
  std::vector<char *> argv;
  argv.reserve(bytes.size() + 1);
  for (QByteArray &b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added: descriptor 2 copies the /dev/null just opened on 1, and
  // only then is everything from 3 up closed.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Default signal handling and an empty mask: nothing of ours (a blocked signal) carries over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bytes.front().constData(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return rc;
  if (pidOut) *pidOut = pid;
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error &) {
    // No thread to spare: the child still runs; it is reaped when this process ends.
  }
  return 0;
}

} // namespace tessel::detached
