#include "applock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::applock {

namespace {

constexpr char kFolderName[] = "app.tesselvpn";

bool absolute(const std::string &p) { return !p.empty() && p.front() == '/'; }

// mkdir -p with 0700 for what it makes; the last folder must then be a real folder of ours.
bool makeFolder(const std::string &folder, int *error) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return false;
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    *error = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    *error = EPERM;
    return false;
  }
  return true;
}

std::string parentOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string folderFor(const std::string &root, const std::string &runtimeDir, const std::string &stateHome,
                      const std::string &home) {
  if (!root.empty()) return root + "/home/.local/state/" + kFolderName;
  if (absolute(runtimeDir)) return runtimeDir + '/' + kFolderName;
  if (absolute(stateHome)) return stateHome + '/' + kFolderName;
  return home + "/.local/state/" + kFolderName;
}

Lock::~Lock() {
  release();
  if (fd_ >= 0) ::close(fd_);
}

Lock::Take Lock::tryTake(long pid) {
  if (held_) return Take::Taken;
  if (!absolute(path_)) {
    error_ = EINVAL;
    return Take::Failed;
  }
  if (fd_ < 0) {
    if (!makeFolder(parentOf(path_), &error_)) return Take::Failed;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = errno;
      return Take::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
      error_ = EPERM;
      ::close(fd);
      return Take::Failed;
    }
    fd_ = fd;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Take::Held;
    error_ = errno;
    return Take::Failed;
  }
  held_ = true;
  // Written over the old text, then cut to length: a reader sees a whole number up to the line's end.
  const std::string text = std::to_string(pid) + '\n';
  if (::pwrite(fd_, text.data(), text.size(), 0) != ssize_t(text.size()) || ::ftruncate(fd_, off_t(text.size())) != 0)
    error_ = errno;
  return Take::Taken;
}

void Lock::release() {
  if (!held_) return;
  // Emptied first, so the file never names a holder that has let go.
  (void)::ftruncate(fd_, 0);
  (void)::flock(fd_, LOCK_UN);
  held_ = false;
}

long Lock::named() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  long pid = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') return pid;
    if (buf[i] < '0' || buf[i] > '9' || pid > 99999999) return 0;
    pid = pid * 10 + (buf[i] - '0');
  }
  return 0;
}

} // namespace tessel::applock
