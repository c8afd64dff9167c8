#pragma once
// The event log: one time-stamped line per event, appended to a daily file ("vpn-YYYY-MM-DD.log",
// UTC) in every log folder that can be written, and copied to the system log. Callable from any
// thread; never fails towards the caller. Each folder is pruned of entries older than seven days once
// per process, at its first line; the set of pruned folders lives on the platform's process caches.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tessel::VPNLog {

void event(const QString &key, const QString &detail = {});
// Every exported log file's text: support "log", legacy "log", then container "log"; files by name.
QString exportText();

// Log folders in write order (support "log", container "log" when present, the caches folder).
QStringList folders();
// "2024-05-01T09:30:05Z key detail". Key and detail carry outside text (error descriptions, host
// names), so control characters are escaped and one event is always one line: LF as \n, CR as \r,
// tab as \t, any other C0 character or DEL as \xHH. Everything else, non-ASCII text included, stays.
QString formatLine(const QDateTime &when, const QString &key, const QString &detail);
// The text with its control characters escaped as formatLine writes them.
QString oneLine(const QString &text);

} // namespace tessel::VPNLog
