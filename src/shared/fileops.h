#pragma once
// File operations that never follow a symbolic link: a link is copied as a link and removed as a link,
// never its target (QDir::removeRecursively and QFile::copy follow them). Devices, fifos and sockets are
// refused; set-uid, set-gid and sticky bits are never carried into a copy. Failures come back as the
// printed POSIX error of the call that failed (none: success). Used by the installer service (the
// applications folder) and the update download (its caches folder).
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
// Copies the tree at from to to, which must not exist yet. A partial copy is left for the caller to
// remove.
Result copyTree(const QString &from, const QString &to);
// rename(2): within one file system, replacing nothing (an existing to fails with EEXIST unless it is an
// empty folder, as rename does).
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

// Test seam: called before each operation above (with its name "copy", "move" or "remove" and the
// path it acts on: the source of a copy or move); a non-zero return fails that operation with that
// errno before anything is touched. Process-wide; tests set it and clear it.
using FaultHook = std::function<int(const char *operation, const QString &path)>;
void setFaultHook(FaultHook hook);

} // namespace tessel::files
