#pragma once
// The command-line programs (tesselctl, tessel-codesign) run as separate processes, and the
// development service they reach, on 127.0.0.1 with a CA of its own.
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tessel::test {

// One finished run: the exit code (-1 when it crashed, could not start or ran out of time), what it
// printed, and how long it took.
struct Run {
  int code = -1;
  QByteArray out, err;
  qint64 ms = 0;
  QJsonObject json() const;
};

// The test's own environment without any TESSEL_* variable it inherited, rooted at `root`, on
// `platform` when one is given (the program's default otherwise). Requests go to a closed local port,
// so no run looks up the built-in host; a test service's `env()` replaces that.
QProcessEnvironment cliEnvironment(const QString &root, const QString &platform = {});
// Without the variables whose names start with `prefix`.
void removeStartingWith(QProcessEnvironment &env, const QString &prefix);
// Every variable of `from` set in `to`, over what it had.
void insertAll(QProcessEnvironment &to, const QProcessEnvironment &from);

// A recursive copy that keeps every mode as it was (the sticky shared folder, executables), whatever
// the umask, as `cp -a` does; links are copied as links. Makes the parent folders of `to`.
bool copyTree(const QString &from, const QString &to);

// Runs `exe` to its end. A crash (a sanitizer report among them) is shown whole, as the exit code alone
// does not tell why; a run still going after `timeoutMs` is killed.
// Flips one bit of the byte in the middle of a file (a tampered copy); false when that is not possible.
bool flipByte(const QString &path);
// The event log lines (without their time stamps) that a process under `root` wrote, oldest first, those
// starting with `prefix` (all when empty).
QStringList rootEvents(const QString &root, const QString &prefix = {});
Run runProcess(const QString &exe, const QStringList &args, const QProcessEnvironment &env, int timeoutMs = 60000);

// tessel-devservice on a free port of 127.0.0.1, with a fresh CA written to <dir>/dev-ca.pem; every
// request noted in `requestLog` when one is given (started afresh); `args` are further options.
class DevService {
public:
  explicit DevService(const QString &dir, const QString &requestLog = {}, const QStringList &args = {});
  ~DevService();
  DevService(const DevService &) = delete;
  DevService &operator=(const DevService &) = delete;

  // The variables that point a run at this service.
  QProcessEnvironment env() const;
  // Adds them to `to`.
  void addTo(QProcessEnvironment &to) const;
  // The request log so far.
  QString requests() const;

  QProcess process;
  QString caFile, requestLog, origin; // origin empty when the service did not come up
};

} // namespace tessel::test
