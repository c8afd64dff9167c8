#include "secrettrust.h"

#include <QProcessEnvironment>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// The group whose members count as administrators of the machine: "sudo" on Debian-style systems,
// "wheel" elsewhere; the original platform's admin group has id 80.
#ifndef TESSEL_ADMIN_GROUP
#define TESSEL_ADMIN_GROUP "sudo"
#endif

namespace tessel::SecretTrust {

namespace {
std::atomic<long long> g_fakeUid{-1};
constexpr int kMaxGroups = 64;

std::vector<char> pwBuffer() {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(hint > 0 ? size_t(hint) : 16384);
}
} // namespace

uid_t currentUid() {
  const long long fake = g_fakeUid.load();
  return fake >= 0 ? uid_t(fake) : getuid();
}

void testing::setCurrentUid(std::optional<uid_t> uid) { g_fakeUid.store(uid ? static_cast<long long>(*uid) : -1); }

std::optional<gid_t> adminGroup() {
  QString setting = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TESSEL_ADMIN_GROUP"));
  if (setting.isEmpty()) setting = QStringLiteral(TESSEL_ADMIN_GROUP);
  bool numeric = false;
  const uint asNumber = setting.toUInt(&numeric);
  if (numeric) return gid_t(asNumber);
  const QByteArray name = setting.toLocal8Bit();
  group gr{};
  group *found = nullptr;
  std::vector<char> buf(16384);
  while (getgrnam_r(name.constData(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  return found->gr_gid;
}

bool isAdministrator(uid_t uid) {
  const std::optional<gid_t> admin = adminGroup();
  if (!admin) return false;
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> buf = pwBuffer();
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid_t groups[kMaxGroups];
  int count = kMaxGroups;
  // More groups than there is room for counts as not a member, like any other failure of the listing.
  if (getgrouplist(found->pw_name, found->pw_gid, groups, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (groups[i] == *admin) return true;
  return false;
}

FolderCheck trustedFolder(const QByteArray &path, bool create) {
  FolderCheck out;
  struct stat st {};
  if (lstat(path.constData(), &st) != 0) {
    out.lstatErrno = errno;
    if (!create || out.lstatErrno != ENOENT) return out;
    if (mkdir(path.constData(), 0755) != 0 && errno != EEXIST) return out;
    // The mode is set through a descriptor that refuses a symbolic link: the shared parent is open to
    // every user, and a path-based chmod could be steered onto another file between mkdir and chmod.
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    const bool modeSet = fchmod(fd, 0755) == 0;
    close(fd);
    if (!modeSet || lstat(path.constData(), &st) != 0) return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  if ((st.st_mode & 0022) != 0) return out;
  if (st.st_uid != currentUid() && st.st_uid != 0 && !isAdministrator(st.st_uid)) return out;
  out.owner = st.st_uid;
  return out;
}

bool trustedFile(const struct stat &st, uid_t folderOwner) {
  return S_ISREG(st.st_mode) && (st.st_uid == folderOwner || st.st_uid == 0) && (st.st_mode & 0022) == 0 &&
         st.st_size <= kMaxBytes;
}

} // namespace tessel::SecretTrust
