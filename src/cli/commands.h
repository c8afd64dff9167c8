#pragma once
#include <QStringList>

namespace tessel::cli {

// Runs one command line ("tesselctl [--timeout S] <command> …"); returns the exit code: 0 success,
// 1 failure, 2 usage or invalid input, 3 time-out (the command still prints what it has).
int run(const QStringList &arguments);

// The usage text, generated from the command table.
QString usageText();

} // namespace tessel::cli
