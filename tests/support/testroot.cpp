#include "testroot.h"

#include "core/log/vpnlog.h"
#include "core/util/strings.h"
#include "core/util/winddown.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

namespace tessel::test {

QString sourceDir() {
  const QString env = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TESSEL_SOURCE_DIR"));
  return env.isEmpty() ? QStringLiteral(TESSEL_SOURCE_DIR_DEFAULT) : env;
}

// Tests never reach a real service host: unless a test points the client at its own server (its
// platform's settings), service requests go to a closed port on this machine and fail at once (no name
// lookups leave the machine).
constexpr char kClosedOrigin[] = "https://127.0.0.1:9";

TestRoot::TestRoot(bool withResources) {
  // A text shown as its id, or a string table that does not load, fails the running test.
  QTest::failOnWarning(
      QRegularExpression(u'^' + QRegularExpression::escape(QString::fromLatin1(Strings::kWarningPrefix))));
  Strings::install();
  platform_ = makeSimPlatform(dir_.path(), &h_, withResources ? sourceDir() + QStringLiteral("/resources") : QString());
  platform_->settings.serviceOrigin = QString::fromLatin1(kClosedOrigin);
  Platform::install(platform_.get());
}

TestRoot::~TestRoot() {
  // Tasks of the test's controller (already destroyed) end before the platform goes.
  windDown();
  Platform::install(nullptr);
}

void TestRoot::writeFile(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

QMap<QString, QByteArray> TestRoot::asideCopies(const QString &folder, const QString &name) {
  QMap<QString, QByteArray> out;
  const QStringList names =
      QDir(folder).entryList({name + QStringLiteral(".undecodable-*")}, QDir::Files | QDir::Hidden);
  for (const QString &n : names) out.insert(n, readFile(folder + '/' + n));
  return out;
}

QByteArray TestRoot::readFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void TestRoot::drainEvents() {
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QStringList TestRoot::events() {
  QStringList out;
  const QDir dir(VPNLog::folders().value(0));
  for (const QString &f : dir.entryList({"vpn-*.log"}, QDir::Files, QDir::Name))
    for (const QString &line : QString::fromUtf8(readFile(dir.filePath(f))).split('\n', Qt::SkipEmptyParts))
      out.append(line.section(' ', 1));
  return out;
}

FilterState TestRoot::switchedOnFilter() {
  FilterState s;
  s.enabled = true;
  s.localizedDescription = QStringLiteral("ВармоVPN");
  s.configuration.present = true;
  s.configuration.filterSockets = true;
  return s;
}

} // namespace tessel::test
