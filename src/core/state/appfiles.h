#pragma once
// The state folders and the one write rule and one read rule through which every state file goes.
// Folders: the app-group container first (shared with the tunnel extension), the app's private
// application-support folder second; recomputed on every use.
#include "core/util/error.h"
#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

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

// Write rule: the first folder that accepts the bytes gets them (plain, non-atomic write); throws the
// last folder's error, or the generic write error when there are no folders.
void writeData(const QByteArray &bytes, const QString &name);
template <class R> void write(const R &record, const QString &name) { writeData(json::encode(json::toJson(record)), name); }

// Read rule: the record from the first folder whose file reads and decodes; none otherwise.
std::optional<QByteArray> readBytesIn(const QString &folder, const QString &name);
template <class R> std::optional<R> read(const QString &name) {
  for (const QString &f : folders()) {
    auto bytes = readBytesIn(f, name);
    if (!bytes) continue;
    if (auto r = json::decode<R>(*bytes)) return r;
  }
  return std::nullopt;
}

// One-time carry-over from legacy() into support(); never overwrites, never fails.
void migrate();
// Seeds the container's "blocked.txt" from the private copy or the bundled resource; never fails.
void shareBlockList();

// The generic write failure (no folder accepted the write).
Error genericWriteError(const QString &name);

} // namespace AppFiles


} // namespace tessel
