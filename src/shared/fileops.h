#pragma once
// File operations that never follow a symbolic link: a link is copied as a link and removed as a link,
// never its target (QDir::removeRecursively and QFile::copy follow them). Devices, fifos and sockets are
// refused; set-uid, set-gid and sticky bits are never carried into a copy. Failures come back as the
// printed POSIX error of the call that failed (none: success). Used by the installer service (the
// applications folder), the update download (its caches folder), and every file kept by the app (state
// files, settings, the autostart entry) through writeAtomic.
#include "shared/printederror.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tessel::files {

using Result = std::optional<PrintedError>;

// Whether something (of any type, a dangling link included) is at path.
bool exists(const QString &path);
// Copies the tree at from to to, which must not exist yet; every file and folder of the copy is on disk
// (fsync) when it returns. A partial copy is left for the caller to remove.
Result copyTree(const QString &from, const QString &to);
// rename(2): within one file system, replacing nothing (an existing to fails with EEXIST unless it is an
// empty folder, as rename does). The folder of to is flushed (fsync) after it, so the move lasts.
Result move(const QString &from, const QString &to);
// Removes path and, for a real folder, everything under it. Nothing there is success.
Result removeTree(const QString &path);
// The names in a folder, hidden ones included ("." and ".." not), sorted by their bytes; none when the
// folder cannot be listed.
std::optional<QStringList> list(const QString &folder);

// The bytes of a regular file of at most cap bytes; none when it cannot be opened, is of another type,
// is larger (also when it grew while being read) or a read fails. Opened without blocking, so a fifo
// planted in its place cannot stall the reader. For files anyone may have written (another copy's
// Info.plist, an autostart entry).
std::optional<QByteArray> readSmall(const QString &path, qint64 cap);

// Replaces the file at path with bytes so that neither a reader nor a crash ever sees a part of it:
// a new file "." + name + ".tmp-" + six random characters in the same folder, of mode `mode` exactly
// (whatever the umask), is written, flushed to disk (fsync), renamed over path, and the folder is
// flushed (fsync) so that the rename lasts too. Whatever is at path is replaced as a name: a link's
// target is never touched; a folder there fails (EISDIR). The temporary is held under flock(2) until
// it is renamed, so that removeLeftovers can tell a live write from a dead one; on any failure it is
// removed.
Result writeAtomic(const QString &path, const QByteArray &bytes, unsigned mode);
// Writes all of data to fd, going on after short writes and EINTR. 0, or the errno of the failure.
int writeAll(int fd, const char *data, qsizetype size);
// Whether a folder entry is a temporary of writeAtomic; of the file `name` only when name is given.
bool isTemporaryName(const QString &entry, const QString &name = {});
// Removes the temporaries that writers killed mid-write left in folder (regular files with a temporary
// name that no live writer holds; of the file `name` only when given). Never fails.
void removeLeftovers(const QString &folder, const QString &name = {});
// Flushes a folder's entries to disk (fsync of the folder): a rename or a new name in it then lasts.
Result syncFolder(const QString &folder);

// ---- Private staging and atomic replacement (the installer service) ----

// Which file a path or descriptor names: two names of one file (or folder) have the same identity.
struct Identity {
  quint64 dev = 0, ino = 0;
  bool operator==(const Identity &) const = default;
};
// Of whatever is at path, without following a final link; none when nothing is there.
std::optional<Identity> identityOf(const QString &path);
std::optional<Identity> identityOf(int fd);

// A folder made fresh for this process, that only its user can enter, held open by descriptor: its
// mode is 0700 and its owner the effective user, both checked on the descriptor after it was made. Work
// inside goes through at(), a path through the descriptor (/proc/self/fd/N/…), so renaming or
// replacing the folder's name in its parent changes nothing of what is read, checked or moved from it.
// Closing it (destruction) leaves the folder on disk; removing it is up to the holder.
class HeldFolder {
public:
  HeldFolder() = default;
  HeldFolder(HeldFolder &&other) noexcept;
  HeldFolder &operator=(HeldFolder &&other) noexcept;
  HeldFolder(const HeldFolder &) = delete;
  HeldFolder &operator=(const HeldFolder &) = delete;
  ~HeldFolder();

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path it was made at (for messages and removal; it may name something else by now).
  const QString &path() const { return path_; }
  // name inside the held folder, reached through its descriptor.
  QString at(const QString &name) const;
  // Whether the folder is still at path() (the same folder, not one put in its place).
  bool stillAtPath() const;

private:
  friend Result makePrivateFolder(const QString &path, HeldFolder *out);
  int fd_ = -1;
  QString path_;
};
// Makes the folder at path (which must not exist) and holds it. The hook sees "mkdir" and path.
Result makePrivateFolder(const QString &path, HeldFolder *out);

// Removes everything inside the held folder through its descriptor, then the folder's name while it still
// names that folder, and closes it. The hook sees "remove" and its path.
Result removeFolder(HeldFolder &folder);

// renameat2(RENAME_EXCHANGE): a and b, both existing, swap names in one step, so neither name is ever
// without an entry. The hook sees "exchange" and a.
Result exchange(const QString &a, const QString &b);
// Whether a failed exchange means the file system (or kernel) has no such operation, rather than that
// this exchange failed: the two renames are then the only way left.
bool exchangeUnsupported(const PrintedError &e);

// Test seam: called before each operation above (with its name "copy", "move", "remove", "mkdir" or
// "exchange" and the path it acts on: the source of a copy or move); a non-zero return fails that
// operation with that errno before anything is touched. Process-wide; tests set it and clear it.
using FaultHook = std::function<int(const char *operation, const QString &path)>;
void setFaultHook(FaultHook hook);

} // namespace tessel::files
