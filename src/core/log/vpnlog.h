#pragma once
// The event log: one time-stamped line per event, appended to a daily file ("vpn-YYYY-MM-DD.log",
// UTC) in every log folder that can be written, and copied to the system log. Callable from any
// thread; never fails towards the caller.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tessel::VPNLog {

void event(const QString &key, const QString &detail = {});
// Every exported log file's text: support "log", legacy "log", then container "log"; files by name.
QString exportText();

// Log folders in write order (support "log", container "log" when present, the caches folder).
QStringList folders();
// "2024-05-01T09:30:05Z key detail"
QString formatLine(const QDateTime &when, const QString &key, const QString &detail);
// Forgets which folders were pruned, as a new run of the process would (tests).
void startNewRun();

} // namespace tessel::VPNLog
