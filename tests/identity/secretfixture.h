#pragma once
// Helpers for the shared device-secret tests: the folder under the test root, files with a given mode
// and owner, and the events recorded since the test began.
#include "core/identity/shareddevicesecret.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::test {

inline QString secretDir(TestRoot &r) { return SharedDeviceSecret::folder(r.platform()); }
inline QString secretPath(TestRoot &r, const QString &name = QStringLiteral("device.key")) {
  return secretDir(r) + '/' + name;
}
inline QByteArray native(const QString &path) { return QFile::encodeName(path); }

// The shared parent as an installation provides it; the secret folder itself is left to the code.
inline void makeSharedParent(TestRoot &r) { QVERIFY(QDir().mkpath(r.platform().paths->usersShared())); }

inline void makeSecretDir(TestRoot &r, mode_t mode = 0755) {
  makeSharedParent(r);
  QVERIFY(mkdir(native(secretDir(r)).constData(), 0700) == 0 || errno == EEXIST);
  QCOMPARE(chmod(native(secretDir(r)).constData(), mode), 0);
}

inline void writeSecretFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644) {
  const int fd = open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  QVERIFY2(fd >= 0, qPrintable(path));
  QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
  QCOMPARE(fchmod(fd, mode), 0);
  close(fd);
}

inline mode_t modeOf(const QString &path) {
  struct stat st {};
  if (lstat(native(path).constData(), &st) != 0) return 0;
  return st.st_mode;
}

inline bool isRoot() { return geteuid() == 0; }

// Event keys and details recorded so far ("secret.read.fail errno=40"), without the time stamps.
inline QStringList events(TestRoot &r) {
  QStringList out;
  for (const QString &line : r.systemLog().lines()) out.append(line.section(' ', 1));
  return out;
}

// Every entry of the secret folder, hidden ones included (temporary files start with a dot).
inline QStringList secretEntries(TestRoot &r) {
  return QDir(secretDir(r))
      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace tessel::test
