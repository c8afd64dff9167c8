#pragma once
// Trust rules for the shared device-secret folder and its files. A folder or file that another local
// user could have planted or changed is never read from or written to.
#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace tessel::SecretTrust {

struct FolderCheck {
  std::optional<uid_t> owner; // the folder owner's user id when the folder is trusted
  int lstatErrno = 0;         // errno of the first lstat when it failed (ENOENT: no folder at all)
};

// The folder entry itself (never followed): a directory, not group/other-writable, owned by the
// current user, root or an administrator. With `create`, a missing folder is made with mode 0755.
FolderCheck trustedFolder(const QByteArray &path, bool create);

// An open file's status: a regular file owned by the folder's owner or root, not group/other-writable,
// at most kMaxBytes long.
bool trustedFile(const struct stat &st, uid_t folderOwner);

inline constexpr qint64 kMaxBytes = 256;

// The administrators group: the setting TESSEL_ADMIN_GROUP (environment, else the build's default)
// names a group or gives its numeric id. None when it names no group on this system.
std::optional<gid_t> adminGroup();
bool isAdministrator(uid_t uid);

// getuid(), unless a test stands in another user.
uid_t currentUid();

namespace testing {
void setCurrentUid(std::optional<uid_t> uid);
} // namespace testing

} // namespace tessel::SecretTrust
