#pragma once
// Copies of the test bundle under a fresh root (support/cliprocess.h copyTree), and starting processes with a chosen
// fd 3, for the tests of the Linux installer service, running copies and launching.
#include "support/cliprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

namespace tessel::test {

// The test bundle: the built bundle with the placeholder as its CFBundleExecutable, signed like the built
// one (tests/installerlinux/CMakeLists.txt).
QString builtBundle();
QByteArray readAll(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);
// Replaces the string value of key in the Info.plist of bundle.
bool setInfo(const QString &bundle, const QString &key, const QString &value);
// realpath, empty when it does not resolve.
QString canonical(const QString &path);

// posix_spawn of argv with the environment env ("K=V"); fd3 >= 0 becomes the child's fd 3 (else it has
// none); stdin /dev/null, stdout and stderr kept. The pid, or -1.
pid_t spawnWith(const QStringList &argv, const QStringList &env, int fd3 = -1);
// The exit status of a child (waitpid), waiting up to ms; none when it has not ended by then.
std::optional<int> waitExit(pid_t pid, int ms = 30000);
// The state letter of /proc/<pid>/stat; 0 when there is no such process.
char procState(pid_t pid);
// The environment of this process without TESSEL_*, plus TESSEL_ROOT=root (and extra "K=V").
QStringList rootedEnv(const QString &root, const QStringList &extra = {});

} // namespace tessel::test
