/*
 * Runs programs as child processes for the tests, starts the development service they talk to, and
 * prepares or inspects the files they use. A typical path builds an environment with
 * cliEnvironment, lays the service's variables over it and hands the result to runProcess, which
 * returns exit code, output and duration in a Run. Both cliEnvironment and DevService set the
 * service origin, so the service's values must be added last to take effect.
 */
#include "cliprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <filesystem>

namespace tessel::test {

// Links are copied as links, and modes are set in a second pass. An existing file at the
// destination makes the copy fail, since no overwrite option is given.
bool copyTree(const QString &from, const QString &to) {
  namespace fs = std::filesystem;
  const fs::path src(QFile::encodeName(from).toStdString()), dst(QFile::encodeName(to).toStdString());
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return false;
  const auto keepMode = [&ec](const fs::path &a, const fs::path &b) {
    const fs::file_status st = fs::symlink_status(a, ec);
    // Links are skipped because setting permissions through one would change the file it points
    // to.
    if (!ec && !fs::is_symlink(st)) fs::permissions(b, st.permissions(), fs::perm_options::replace, ec);
    return !ec;
  };
  // The iterator below yields only what lies inside the source, so the top folder needs its own
  // call.
  if (!keepMode(src, dst)) return false;
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!keepMode(it->path(), dst / fs::relative(it->path(), src))) return false;
  return !ec;
}

// Output that is not valid JSON, or is not an object, gives an empty object.
QJsonObject Run::json() const { return QJsonDocument::fromJson(out).object(); }

QProcessEnvironment cliEnvironment(const QString &root, const QString &platform) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Settings inherited from the shell that runs the tests are dropped first, so only the values
  // inserted below apply.
  removeStartingWith(env, QStringLiteral("TESSEL_"));
  env.insert(QStringLiteral("TESSEL_ROOT"), root);
  if (!platform.isEmpty()) env.insert(QStringLiteral("TESSEL_PLATFORM"), platform);
  env.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"), QStringLiteral("https://127.0.0.1:9"));
  return env;
}

void removeStartingWith(QProcessEnvironment &env, const QString &prefix) {
  // keys() returns a separate list, so removing entries during the loop is fine.
  for (const QString &k : env.keys())
    if (k.startsWith(prefix)) env.remove(k);
}

void insertAll(QProcessEnvironment &to, const QProcessEnvironment &from) {
  // On equal names the inserted value wins; other entries stay.
  for (const QString &k : from.keys()) to.insert(k, from.value(k));
}

Run runProcess(const QString &exe, const QStringList &args, const QProcessEnvironment &env, int timeoutMs) {
  QProcess p;
  p.setProcessEnvironment(env);
  QElapsedTimer took;
  took.start();
  p.start(exe, args);
  const bool finished = p.waitForFinished(timeoutMs);
  // A program that failed to start also ends up unfinished, but there is nothing to kill then.
  if (!finished && p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
  }
  // The code is -1 for a timeout, a failed start and a crash alike. Output gathered up to that
  // point is kept in each case.
  Run r{finished && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
        p.readAllStandardError(), took.elapsed()};
  const QString name = QFileInfo(exe).fileName();
  if (!finished)
    qWarning("%s %s did not finish (%s):\n%s", qPrintable(name), qPrintable(args.join(' ')),
             qPrintable(p.errorString()), r.err.constData());
  else if (r.code < 0) qWarning("%s %s crashed:\n%s", qPrintable(name), qPrintable(args.join(' ')), r.err.constData());
  return r;
}

DevService::DevService(const QString &dir, const QString &log, const QStringList &args)
    : caFile(dir + QStringLiteral("/dev-ca.pem")), requestLog(log) {
  QStringList all{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ca-out"), caFile};
  if (!requestLog.isEmpty()) {
    // A log left by an earlier service would otherwise show up in requests().
    QFile::remove(requestLog);
    all << QStringLiteral("--request-log") << requestLog;
  }
  // If no output comes within ten seconds the origin stays empty, which the caller has to check.
  process.start(QStringLiteral(TESSEL_DEVSERVICE_EXE), all + args);
  // The service prints its origin once it listens.
  if (process.waitForReadyRead(10000)) origin = QString::fromUtf8(process.readLine()).trimmed();
}

DevService::~DevService() {
  process.kill();
  process.waitForFinished();
}

// Holds just the two service variables, so it is meant to be laid over a full environment.
QProcessEnvironment DevService::env() const {
  QProcessEnvironment e;
  addTo(e);
  return e;
}

void DevService::addTo(QProcessEnvironment &to) const {
  to.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"), origin);
  to.insert(QStringLiteral("TESSEL_CA_FILE"), caFile);
}

QString DevService::requests() const {
  QFile f(requestLog);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

bool flipByte(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadWrite) || f.size() == 0) return false;
  // A file of 3 bytes has its byte at index 1 changed. Flipping one bit always alters the byte and
  // keeps the size: 0x61 becomes 0x41, and a second call restores it.
  const qint64 at = f.size() / 2;
  char c = 0;
  // Reading moves the position on by one, hence the second seek before writing.
  if (!f.seek(at) || !f.getChar(&c) || !f.seek(at)) return false;
  return f.putChar(char(c ^ 0x20));
}

QStringList rootEvents(const QString &root, const QString &prefix) {
  const QDir dir(root + QStringLiteral("/home/.local/share/TesselVPN/log"));
  QStringList out;
  // Files are read in name order, and a missing folder gives an empty list. The first
  // space-separated field of each line is dropped before the prefix is compared, so "t1 up ok" is
  // matched and returned as "up ok".
  for (const QString &name : dir.entryList({QStringLiteral("vpn-*.log")}, QDir::Files, QDir::Name)) {
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts))
      if (line.section(' ', 1).startsWith(prefix)) out << line.section(' ', 1);
  }
  return out;
}

} // namespace tessel::test
