#pragma once
// One running application per user: the application (the window front end, and the test bundle's
// placeholder that stands in for it) holds an exclusive flock on "app.lock" for as long as it runs, and
// names its pid in the file. A starting copy holds "start.lock" while it decides what to do about the
// others, so two starts never close each other. A holder that dies frees its lock with its descriptor.
// tesselctl's ordinary commands take neither. Plain C++ and POSIX (no Qt): the placeholder links it.
#include <csignal>
#include <string>

namespace tessel::applock {

// Sent to the running holder to ask it to bring its main window forward (a start that hands over to it).
inline constexpr int kShowSignal = SIGUSR1;

inline constexpr char kAppLockName[] = "app.lock";
inline constexpr char kStartLockName[] = "start.lock";

// The per-user folder of both locks: <root>/home/.local/state/app.tesselvpn when re-rooted (TESSEL_ROOT);
// else <runtimeDir>/app.tesselvpn when runtimeDir ($XDG_RUNTIME_DIR) is absolute; else
// <stateHome>/app.tesselvpn when stateHome ($XDG_STATE_HOME) is absolute; else
// <home>/.local/state/app.tesselvpn.
std::string folderFor(const std::string &root, const std::string &runtimeDir, const std::string &stateHome,
                      const std::string &home);

class Lock {
public:
  enum class Take { Taken, Held, Failed };

  explicit Lock(std::string path) : path_(std::move(path)) {}
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  // flock(LOCK_EX | LOCK_NB) on the file. The folder is made (0700) when missing and must be a folder of
  // ours; the file is made 0600, opened without following a link, and must be a regular file of ours.
  // Taken: this object holds the lock and the file names `pid` (Taken again while held). Held: another
  // open file holds it. Failed: the file could not be had (error() tells).
  Take tryTake(long pid);
  bool held() const { return held_; }
  // Empties the file and lets the lock go (nothing when not held).
  void release();
  // The pid the file names: the holder's, once it has written it; 0 when none can be read.
  long named() const;
  const std::string &path() const { return path_; }
  int error() const { return error_; }

private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
  int error_ = 0;
};

} // namespace tessel::applock
