#pragma once
// What every tesselctl command writes and how it exits: JSON on stdout, messages on stderr (each flushed
// at once, so a caller reading a pipe sees it before the process ends), and the exit codes.
#include <QByteArray>
#include <QString>

namespace tessel::cli {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
// Timed out, or not delivered (the installer service).
inline constexpr int kTimedOut = 3;

void out(const QByteArray &bytes);
void err(const QByteArray &bytes);
inline void err(const QString &text) { err(text.toUtf8()); }

} // namespace tessel::cli
