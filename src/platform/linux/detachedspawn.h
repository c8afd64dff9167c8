#pragma once
// Starting a program that lives on by itself: a new session, stdin, stdout and stderr on /dev/null, no
// other descriptor of ours, our environment, argv given whole (no shell). A detached thread waits for
// it, so it never stays behind as a zombie: posix_spawn cannot double-fork, and a SIGCHLD handler would
// reap children that others (QProcess, the service call) wait for themselves.
#include <QString>
#include <QStringList>

namespace tessel::detached {

// Starts exe with the arguments (argv[0] is exe itself); 0 or the errno of the failed spawn.
int spawn(const QString &exe, const QStringList &arguments, qint64 *pid = nullptr);

} // namespace tessel::detached
