// Event log: line format, daily files split at 00:00 UTC, folders, pruning once per run, export.
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace {
QDateTime utc(const QString &iso) { return QDateTime::fromString(iso, Qt::ISODate).toUTC(); }
QString supportLog() { return AppFiles::support() + "/log"; }
void setMtime(const QString &path, const QDateTime &t) {
  const time_t secs = time_t(t.toSecsSinceEpoch());
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  utimensat(AT_FDCWD, QFile::encodeName(path).constData(), ts, AT_SYMLINK_NOFOLLOW);
}
} // namespace

class TestVPNLog : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void lineFormat_data();
  void lineFormat();
  void daySplitsAtUtcMidnight();
  void writesEveryFolderAndCopiesToSystemLog_data();
  void writesEveryFolderAndCopiesToSystemLog();
  void filesOnlyTheUserReads_data();
  void filesOnlyTheUserReads();
  void prunesOncePerRun();
  void exportOrderAndFilters();
  void exportWithNothingIsEmpty();
  void concurrentEventsKeepWholeLines();
};

void TestVPNLog::lineFormat_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("detail");
  QTest::addColumn<QByteArray>("file");
  QTest::newRow("no detail, no trailing space") << "sysext.approval"
                                                << "" << QByteArray("2024-05-01T09:30:05Z sysext.approval\n");
  QTest::newRow("with detail") << "tun.stop"
                               << "by=user" << QByteArray("2024-05-01T09:30:05Z tun.stop by=user\n");
  QTest::newRow("utf-8 detail") << "sub.down"
                                << "err=Сервер" << QByteArray("2024-05-01T09:30:05Z sub.down err=Сервер\n");
  // Outside text never splits an event: control characters are escaped, everything else stays.
  QTest::newRow("line feed") << "sub.down"
                             << "err=a\nb" << QByteArray("2024-05-01T09:30:05Z sub.down err=a\\nb\n");
  QTest::newRow("carriage return and line feed")
      << "tun.fail"
      << "err=x\r\n2024-05-01T00:00:00Z tun.start by=login"
      << QByteArray("2024-05-01T09:30:05Z tun.fail err=x\\r\\n2024-05-01T00:00:00Z tun.start by=login\n");
  QTest::newRow("tab") << "list.fail"
                       << "err=a\tb" << QByteArray("2024-05-01T09:30:05Z list.fail err=a\\tb\n");
  QTest::newRow("escape, NUL, unit separator and DEL")
      << "update.hash" << QString("want=\x1b[31m") + QChar(0) + "\x1f\x7f"
      << QByteArray("2024-05-01T09:30:05Z update.hash want=\\x1b[31m\\x00\\x1f\\x7f\n");
  QTest::newRow("control characters in the key") << "bad\nkey\r"
                                                 << "" << QByteArray("2024-05-01T09:30:05Z bad\\nkey\\r\n");
  QTest::newRow("backslash, non-ASCII and C1 text unchanged")
      << "tun.start" << QString("endpoint=a\\nb ü\u2028\u0085")
      << QString("2024-05-01T09:30:05Z tun.start endpoint=a\\nb ü\u2028\u0085\n").toUtf8();
}

void TestVPNLog::lineFormat() {
  QFETCH(QString, key);
  QFETCH(QString, detail);
  QFETCH(QByteArray, file);
  TestRoot r;
  r.clock().setNow(utc("2024-05-01T09:30:05.700Z"));
  VPNLog::event(key, detail);
  QCOMPARE(TestRoot::readFile(supportLog() + "/vpn-2024-05-01.log"), file);
  // The system log gets the same single line.
  QCOMPARE(r.systemLog().lines(), QStringList{QString::fromUtf8(file.chopped(1))});
}

void TestVPNLog::daySplitsAtUtcMidnight() {
  // A zone far from UTC must not move the file boundary.
  const QByteArray oldTz = qgetenv("TZ");
  qputenv("TZ", "Asia/Tokyo");
  tzset();
  TestRoot r;
  r.clock().setNow(utc("2024-04-30T23:59:59Z"));
  VPNLog::event("a.one");
  r.clock().advance(std::chrono::seconds(1));
  VPNLog::event("a.two");
  QCOMPARE(TestRoot::readFile(supportLog() + "/vpn-2024-04-30.log"), QByteArray("2024-04-30T23:59:59Z a.one\n"));
  QCOMPARE(TestRoot::readFile(supportLog() + "/vpn-2024-05-01.log"), QByteArray("2024-05-01T00:00:00Z a.two\n"));
  if (oldTz.isNull()) qunsetenv("TZ");
  else qputenv("TZ", oldTz);
  tzset();
}

void TestVPNLog::writesEveryFolderAndCopiesToSystemLog_data() {
  QTest::addColumn<bool>("container");
  QTest::newRow("with container") << true;
  QTest::newRow("without container") << false;
}

void TestVPNLog::writesEveryFolderAndCopiesToSystemLog() {
  QFETCH(bool, container);
  TestRoot r;
  const QString containerLog = r.container() + "/log/vpn-2024-05-01.log";
  if (!container) r.paths().groupContainer.reset();
  r.clock().setNow(utc("2024-05-01T10:00:00Z"));
  VPNLog::event("list.ok", "bytes=12");
  const QByteArray line = "2024-05-01T10:00:00Z list.ok bytes=12\n";
  QCOMPARE(TestRoot::readFile(supportLog() + "/vpn-2024-05-01.log"), line);
  QCOMPARE(TestRoot::readFile(*r.paths().caches + "/vpn-2024-05-01.log"), line);
  QCOMPARE(QFile::exists(containerLog), container);
  if (container) QCOMPARE(TestRoot::readFile(containerLog), line);
  QCOMPARE(r.systemLog().lines(), QStringList{"2024-05-01T10:00:00Z list.ok bytes=12"});
  // Export: support folder first, container last; caches never read back.
  QCOMPARE(VPNLog::exportText(), QString::fromUtf8(container ? line + line : line));
}

void TestVPNLog::filesOnlyTheUserReads_data() {
  QTest::addColumn<int>("mask");
  QTest::addColumn<int>("before"); // the mode of a file already there; -1: none
  QTest::newRow("new file, umask 022") << 022 << -1;
  QTest::newRow("new file, umask 000") << 0 << -1;
  QTest::newRow("file of an earlier version, 0644") << 022 << 0644;
  QTest::newRow("file of an earlier version, 0666") << 0 << 0666;
}

// The files hold report texts: mode 0600 whatever the umask, and one left readable by others is
// tightened by the next line, which is appended to what it held.
void TestVPNLog::filesOnlyTheUserReads() {
  QFETCH(int, mask);
  QFETCH(int, before);
  TestRoot r;
  r.clock().setNow(utc("2024-05-01T10:00:00Z"));
  const QStringList files{supportLog() + "/vpn-2024-05-01.log", r.container() + "/log/vpn-2024-05-01.log",
                          *r.paths().caches + "/vpn-2024-05-01.log"};
  QByteArray old;
  if (before >= 0) {
    old = "2024-05-01T09:00:00Z tun.start by=user\n";
    for (const QString &f : files) {
      TestRoot::writeFile(f, old);
      QVERIFY(::chmod(QFile::encodeName(f).constData(), mode_t(before)) == 0);
    }
  }
  const mode_t saved = ::umask(mode_t(mask));
  VPNLog::event("report.send", "text=x");
  ::umask(saved);
  for (const QString &f : files) {
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(f).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QCOMPARE(TestRoot::readFile(f), old + "2024-05-01T10:00:00Z report.send text=x\n");
  }
}

void TestVPNLog::prunesOncePerRun() {
  TestRoot r;
  const QDateTime now = utc("2024-05-10T12:00:00Z");
  r.clock().setNow(now);
  const QString dir = supportLog();
  TestRoot::writeFile(dir + "/vpn-2024-05-02.log", "old\n");
  setMtime(dir + "/vpn-2024-05-02.log", now.addDays(-8));
  TestRoot::writeFile(dir + "/vpn-2024-05-04.log", "recent\n");
  setMtime(dir + "/vpn-2024-05-04.log", now.addDays(-6));
  TestRoot::writeFile(dir + "/old-folder/inner.txt", "x");
  setMtime(dir + "/old-folder", now.addDays(-9));
  QVERIFY(QFile::link(dir + "/missing-target", dir + "/dangling")); // no readable date: removed
  setMtime(dir + "/dangling", now);

  VPNLog::event("first.event");
  QVERIFY(!QFile::exists(dir + "/vpn-2024-05-02.log"));
  QVERIFY(QFile::exists(dir + "/vpn-2024-05-04.log"));
  QVERIFY(!QFileInfo::exists(dir + "/old-folder"));
  QVERIFY(!QFileInfo(dir + "/dangling").isSymLink());

  // A second event in the same run does not prune again.
  TestRoot::writeFile(dir + "/vpn-2024-05-01.log", "older\n");
  setMtime(dir + "/vpn-2024-05-01.log", now.addDays(-10));
  VPNLog::event("second.event");
  QVERIFY(QFile::exists(dir + "/vpn-2024-05-01.log"));
  // The next run (a fresh platform over the same folders) prunes at its first event.
  SimPlatformHandles h;
  auto next = makeSimPlatform(r.root(), &h);
  h.clock->setNow(now);
  Platform::install(next.get());
  VPNLog::event("next.run");
  const bool prunedByNextRun = !QFile::exists(dir + "/vpn-2024-05-01.log");
  Platform::install(&r.platform());
  QVERIFY(prunedByNextRun);
  QVERIFY(r.platform().caches.prunedLogFolders.contains(dir));
}

void TestVPNLog::exportOrderAndFilters() {
  TestRoot r;
  const QString s = supportLog(), l = AppFiles::legacy() + "/log", c = r.container() + "/log";
  TestRoot::writeFile(s + "/vpn-2024-05-01.log", "s2\n");
  TestRoot::writeFile(s + "/vpn-2024-04-30.log", "s1\n");
  TestRoot::writeFile(s + "/vpn-2024-05-02.log", "");      // empty: skipped
  TestRoot::writeFile(s + "/other.log", "not exported\n"); // wrong prefix
  TestRoot::writeFile(l + "/vpn-2023-01-01.log", "legacy\n");
  TestRoot::writeFile(c + "/vpn-2024-05-01.log", "s2\n"); // same line in the container: twice
  QCOMPARE(VPNLog::exportText(), QString("s1\ns2\nlegacy\ns2\n"));
}

void TestVPNLog::exportWithNothingIsEmpty() {
  TestRoot r;
  r.paths().groupContainer.reset();
  QCOMPARE(VPNLog::exportText(), QString());
}

void TestVPNLog::concurrentEventsKeepWholeLines() {
  TestRoot r;
  r.paths().groupContainer.reset();
  r.clock().setNow(utc("2024-05-01T10:00:00Z"));
  constexpr int kThreads = 4, kEach = 150;
  QList<QThread *> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads << QThread::create([t] {
      for (int i = 0; i < kEach; ++i)
        VPNLog::event(QString("t%1.event").arg(t), QString("n=%1 pad=%2").arg(i).arg(QString(40, 'x')));
    });
    threads.last()->start();
  }
  for (auto *th : threads) {
    th->wait();
    delete th;
  }
  const QStringList lines =
      QString::fromUtf8(TestRoot::readFile(supportLog() + "/vpn-2024-05-01.log")).split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.size(), kThreads * kEach);
  static const QRegularExpression shape("^2024-05-01T10:00:00Z t[0-3]\\.event n=\\d+ pad=x{40}$");
  for (const QString &line : lines) QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestVPNLog)
#include "tst_vpnlog.moc"
