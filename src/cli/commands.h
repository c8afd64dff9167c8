#pragma once
#include <QStringList>

namespace tessel::cli {

// Runs one command ("state", "log", …) with the process arguments; returns the exit code.
int run(const QStringList &arguments);

} // namespace tessel::cli
