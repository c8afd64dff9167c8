#pragma once
// The state folders and the one write rule and one read rule through which every state file goes.
// Folders: the app-group container first (shared with the tunnel extension), the app's private
// application-support folder second; recomputed on every use.
//
// State files hold keys, so they are only ever the user's own: a state folder created here is mode
// 0700 and every state file written here is mode 0600 (an existing file is tightened when written),
// whatever the umask. Folders that already exist keep their mode.
//
// Every write replaces the file whole (files::writeAtomic: a temporary ".<name>.tmp-XXXXXX" in the same
// folder, flushed, renamed over the old file, the folder flushed), so a kill or a full disk leaves the
// old file or the new one, never a part. Readers never look at the temporaries; those a killed writer
// left are removed at the next start (removeLeftovers).
//
// Files are opened without following links (O_NOFOLLOW): a state file that is a link, a FIFO, a device
// or a folder is neither read nor written. A file over its kind's size cap (capFor) reads as undecodable.
#include "core/util/error.h"
#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace tessel {

namespace AppGroup {
// The group container folder, when the system gives one.
std::optional<QString> container();
} // namespace AppGroup

namespace AppFiles {

QStringList folders();
// "Library/Application Support/TesselVPN" in the real home (the event log's folder).
QString support();
// "Library/Application Support/VPN": the folder of earlier versions.
QString legacy();

// Write rule: the first folder that accepts the bytes gets them (whole-file replacement); throws the
// last folder's error, or the generic write error when there are no folders. A folder whose entry of
// that name is not a regular file (a link, a FIFO, a folder) refuses the write.
void writeData(const QByteArray &bytes, const QString &name);
template <class R> void write(const R &record, const QString &name) {
  writeData(json::encode(json::toJson(record)), name);
}

// The largest file of a name that is read (bytes); anything larger counts as undecodable. Records of a
// few hundred bytes, the user's lists, the queue and the service's lists each have their own cap.
qint64 capFor(const QString &name);

// One folder's file of a name: its bytes when it is a regular file (not followed when a link) that reads
// whole and is within capFor(name); none otherwise.
std::optional<QByteArray> readBytesIn(const QString &folder, const QString &name);

// Read rule: the record from the first folder whose file reads and decodes; none otherwise.
template <class R> std::optional<R> read(const QString &name) {
  for (const QString &f : folders()) {
    auto bytes = readBytesIn(f, name);
    if (!bytes) continue;
    if (auto r = json::decode<R>(*bytes)) return r;
  }
  return std::nullopt;
}

// One folder's file as found: absent (nothing there, not a regular file, or unreadable), or present
// with its bytes, or present but over its cap. `dev`/`ino` name the file that was read.
struct Found {
  enum Kind { Absent, Bytes, TooLarge } kind = Absent;
  QByteArray bytes;
  quint64 dev = 0, ino = 0;
};
Found findIn(const QString &folder, const QString &name);

// Moves a file that was found undecodable aside, in its folder: "<name>.undecodable-<UTC time>"
// (yyyyMMddTHHmmssZ, "-2", "-3", ... added when taken), only when it is still the file that was read.
// Logs "state.aside" with "name=" + name + " as=" + the new name. Its bytes are never lost.
void moveAside(const QString &folder, const QString &name, const Found &found);

// The read of a read-modify-write (hold Exclusive): the read rule's record, but a copy that is there and
// does not decode (or is over its cap) is moved aside first, so that the write that follows can replace
// it and nothing of it is lost. None when no folder holds a copy that decodes: the caller goes on from
// its empty value.
template <class R, class Decode> std::optional<R> readForRewrite(const QString &name, Decode &&decode) {
  for (const QString &f : folders()) {
    const Found found = findIn(f, name);
    if (found.kind == Found::Absent) continue;
    if (found.kind == Found::Bytes)
      if (std::optional<R> r = decode(found.bytes)) return r;
    moveAside(f, name, found);
  }
  return std::nullopt;
}
template <class R> std::optional<R> readForRewrite(const QString &name) {
  return readForRewrite<R>(name, [](const QByteArray &b) { return json::decode<R>(b); });
}

// Removes the temporaries that killed writes left in the state folders; run at start, before the first
// reads. Never fails.
void removeLeftovers();

// One-time carry-over from legacy() into support(); never overwrites, never fails. Regular files are
// copied with their modification times, symbolic links as links with the same target text; FIFOs,
// sockets and devices are skipped.
void migrate();
// Seeds the container's "blocked.txt" from the private copy or the bundled resource; never fails.
void shareBlockList();

// The generic write failure (no folder accepted the write).
Error genericWriteError(const QString &name);
// The write failure for a system error number: NSCocoaErrorDomain code and Russian text from the
// cause. `creatingFolder` picks the folder wording for a refused folder creation.
Error writeErrorFor(int err, const QString &name, bool creatingFolder);

// Creates a missing state folder (missing parents with the default mode, the folder itself 0700).
// An existing folder is left as it is. Returns 0, or the errno of the failure.
int ensureStateFolder(const QString &folder);

// Exclusive access to the state files for one read-modify-write, against other threads of this
// process and against other processes of the same user (tesselctl runs its own controller beside the
// window). While held, this thread owns an in-process mutex and an advisory flock(2) on the file
// ".state.lock" inside every state folder that exists or can be created, taken in folder order.
//
// Contract:
// - Hold it only around a synchronous read-modify-write of state files: read, change, write, release.
//   Never across a network, extension or timer wait (never across co_await): other processes and
//   threads block until it is released.
// - Reentrant on one thread: a nested guard or exclusive() inside one is a no-op.
// - Readers and single writes do not need it; the write and read rules are unchanged by it.
// - A folder whose lock file cannot be opened is not locked (nothing can be written there either);
//   taking the lock never fails and never throws.
class Exclusive {
public:
  Exclusive();
  ~Exclusive();
  Exclusive(const Exclusive &) = delete;
  Exclusive &operator=(const Exclusive &) = delete;

private:
  bool outer_ = false;
  std::vector<int> fds_;
};

// Runs fn() under Exclusive and returns its result; exceptions pass through, the lock is released.
template <class F> decltype(auto) exclusive(F &&fn) {
  Exclusive held;
  return std::forward<F>(fn)();
}

// The lock file's name inside each state folder.
inline constexpr char kLockFileName[] = ".state.lock";

} // namespace AppFiles

} // namespace tessel
