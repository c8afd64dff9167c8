#pragma once
// The device secret, kept in one small file in a folder that every local user of the machine shares
// (Paths::usersShared() + "/VarmoVPN"). A file is written once and never replaced: writers publish
// through an exclusive temporary file and a hard link, so when several processes race, the first one
// wins. Folder and file are trusted only when no other ordinary user can have planted or changed them;
// the folder is opened once per operation and everything inside it is reached through that descriptor.
#include <QString>
#include <functional>
#include <optional>

namespace tessel {
struct Platform;
}

namespace tessel::SharedDeviceSecret {

inline constexpr char kFolderName[] = "VarmoVPN";
inline constexpr char kDeviceKey[] = "device.key";

QString folder(const Platform &platform);

// The file's trimmed text; "" when there is no such file or no folder; none when the folder or the
// file is not trusted or cannot be read.
std::optional<QString> read(const Platform &platform, const QString &name);

// Stores `value` with surrounding white space trimmed (what read() gives back) and returns whether the
// file now holds exactly that text. A value that is empty after trimming or longer than 256 bytes is
// refused before anything is written. An existing non-empty file is never replaced.
bool save(const Platform &platform, const QString &value, const QString &name);

// Saves, re-saves and contests a probe file, reads it and "device.key", records and prints the line
// "secret.check saved=… again=… other=… read=… device=none|untrusted|present", removes the probe (only
// from a trusted folder) and returns the line.
QString selfCheck(const Platform &platform);

namespace testing {
// Runs between writing the temporary file and linking it into place (a rival writer's window).
void setBeforeLink(std::function<void()> hook);
} // namespace testing

} // namespace tessel::SharedDeviceSecret
