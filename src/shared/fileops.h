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
// Whether a folder entry is a temporary of writeAtomic; of the file `name` only when name is given.
bool isTemporaryName(const QString &entry, const QString &name = {});
// Removes the temporaries that writers killed mid-write left in folder (regular files with a temporary
// name that no live writer holds; of the file `name` only when given). Never fails.
void removeLeftovers(const QString &folder, const QString &name = {});
// Flushes a folder's entries to disk (fsync of the folder): a rename or a new name in it then lasts.
Result syncFolder(const QString &folder);

// Test seam: called before each operation above (with its name "copy", "move" or "remove" and the
// path it acts on: the source of a copy or move); a non-zero return fails that operation with that
// errno before anything is touched. Process-wide; tests set it and clear it.
using FaultHook = std::function<int(const char *operation, const QString &path)>;
void setFaultHook(FaultHook hook);

} // namespace tessel::files
