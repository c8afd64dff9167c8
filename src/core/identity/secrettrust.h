#pragma once
// Trust rules for the shared device-secret folder and its files. A folder or file that another local
// user could have planted or changed is never read from or written to.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace tessel::SecretTrust {

// An open folder descriptor (O_DIRECTORY | O_NOFOLLOW); closed when the handle goes. Everything done
// inside the folder is done relative to it (openat, linkat, unlinkat, fstatat), so a folder that is
// swapped for a symbolic link after the check is never followed.
class FolderHandle {
public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  ~FolderHandle();
  FolderHandle(FolderHandle &&other) noexcept : fd_(other.release()) {}
  FolderHandle &operator=(FolderHandle &&other) noexcept;
  FolderHandle(const FolderHandle &) = delete;
  FolderHandle &operator=(const FolderHandle &) = delete;

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_ = -1;
};

struct FolderCheck {
  std::optional<uid_t> owner; // the folder owner's user id when the folder is trusted
  int openErrno = 0;          // errno of the first open when it failed (ENOENT: no folder at all)
  FolderHandle folder;        // open exactly when trusted
};

// The folder itself (a symbolic link in its place is never followed): a directory, not
// group/other-writable, owned by the current user, root or an administrator (`adminSetting`, see
// adminGroup). With `create`, a missing folder is made with mode 0755.
FolderCheck trustedFolder(const QByteArray &path, bool create, const QString &adminSetting);

// Whether an open folder's status still passes the folder rules; its owner when it does.
std::optional<uid_t> trustedFolderStatus(const struct stat &st, const QString &adminSetting);

// An open file's status: a regular file owned by the folder's owner or root, not group/other-writable,
// at most kMaxBytes long.
bool trustedFile(const struct stat &st, uid_t folderOwner);

inline constexpr qint64 kMaxBytes = 256;

// The administrators group: `setting` names a group or gives its numeric id; an empty setting means the
// build's default (TESSEL_ADMIN_GROUP). None when it names no group on this system.
std::optional<gid_t> adminGroup(const QString &setting);
bool isAdministrator(uid_t uid, const QString &adminSetting);

// An account of the user database (getpwuid_r, its buffer grown while the entry does not fit).
struct Account {
  QByteArray name;
  gid_t primaryGroup = 0;
};
// None when there is no such account. `firstBufferSize`: the size tried first (0: the system's hint).
std::optional<Account> account(uid_t uid, std::size_t firstBufferSize = 0);

// getuid(), unless a test stands in another user.
uid_t currentUid();

namespace testing {
void setCurrentUid(std::optional<uid_t> uid);
} // namespace testing

} // namespace tessel::SecretTrust
