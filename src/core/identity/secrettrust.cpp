#include "secrettrust.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// The group whose members count as administrators of the machine: "sudo" on Debian-style systems,
// "wheel" elsewhere (on macOS it is "admin", id 80).
#ifndef TESSEL_ADMIN_GROUP
#define TESSEL_ADMIN_GROUP "sudo"
#endif

namespace tessel::SecretTrust {

namespace {
std::atomic<long long> g_fakeUid{-1};
constexpr int kMaxGroups = 64;
// The user database's entries are small; a buffer this large means the lookup is failing for good.
constexpr std::size_t kMaxLookupBuffer = std::size_t(1) << 20;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::size_t lookupHint(int name) {
  const long hint = sysconf(name);
  return hint > 0 ? std::size_t(hint) : 16384;
}
} // namespace

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) close(fd_);
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

uid_t currentUid() {
  const long long fake = g_fakeUid.load();
  return fake >= 0 ? uid_t(fake) : getuid();
}

void testing::setCurrentUid(std::optional<uid_t> uid) { g_fakeUid.store(uid ? static_cast<long long>(*uid) : -1); }

std::optional<gid_t> adminGroup(const QString &setting) {
  const QString value = setting.isEmpty() ? QStringLiteral(TESSEL_ADMIN_GROUP) : setting;
  bool numeric = false;
  const uint asNumber = value.toUInt(&numeric);
  if (numeric) return gid_t(asNumber);
  const QByteArray name = value.toLocal8Bit();
  group gr{};
  group *found = nullptr;
  std::vector<char> buf(lookupHint(_SC_GETGR_R_SIZE_MAX));
  int rc = 0;
  while ((rc = getgrnam_r(name.constData(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMaxLookupBuffer)
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

std::optional<Account> account(uid_t uid, std::size_t firstBufferSize) {
  std::vector<char> buf(firstBufferSize > 0 ? firstBufferSize : lookupHint(_SC_GETPW_R_SIZE_MAX));
  passwd pw{};
  passwd *found = nullptr;
  int rc = 0;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < kMaxLookupBuffer)
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found) return std::nullopt;
  return Account{QByteArray(found->pw_name), found->pw_gid};
}

bool isAdministrator(uid_t uid, const QString &adminSetting) {
  const std::optional<gid_t> admin = adminGroup(adminSetting);
  if (!admin) return false;
  const std::optional<Account> owner = account(uid);
  if (!owner) return false;
  gid_t groups[kMaxGroups];
  int count = kMaxGroups;
  // More groups than there is room for counts as not a member, like any other failure of the listing.
  if (getgrouplist(owner->name.constData(), owner->primaryGroup, groups, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (groups[i] == *admin) return true;
  return false;
}

std::optional<uid_t> trustedFolderStatus(const struct stat &st, const QString &adminSetting) {
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if ((st.st_mode & 0022) != 0) return std::nullopt;
  if (st.st_uid != currentUid() && st.st_uid != 0 && !isAdministrator(st.st_uid, adminSetting)) return std::nullopt;
  return st.st_uid;
}

FolderCheck trustedFolder(const QByteArray &path, bool create, const QString &adminSetting) {
  FolderCheck out;
  // O_NOFOLLOW refuses a symbolic link in the folder's place (ELOOP); O_DIRECTORY anything else that is
  // not a folder (ENOTDIR).
  int fd = open(path.constData(), kFolderFlags);
  if (fd < 0) {
    out.openErrno = errno;
    if (!create || out.openErrno != ENOENT) return out;
    const bool made = mkdir(path.constData(), 0755) == 0;
    if (!made && errno != EEXIST) return out;
    fd = open(path.constData(), kFolderFlags);
    if (fd < 0) return out;
    // The mode goes through the descriptor: the shared parent is open to every user, and a path-based
    // chmod could be steered onto another file between mkdir and chmod. A folder that another process
    // made in the meantime keeps its mode and is judged as it is.
    if (made && fchmod(fd, 0755) != 0) {
      close(fd);
      return out;
    }
  }
  FolderHandle handle(fd);
  struct stat st {};
  if (fstat(handle.fd(), &st) != 0) return out;
  out.owner = trustedFolderStatus(st, adminSetting);
  if (out.owner) out.folder = std::move(handle);
  return out;
}

bool trustedFile(const struct stat &st, uid_t folderOwner) {
  return S_ISREG(st.st_mode) && (st.st_uid == folderOwner || st.st_uid == 0) && (st.st_mode & 0022) == 0 &&
         st.st_size <= kMaxBytes;
}

} // namespace tessel::SecretTrust
