// `tesselctl netlog flush` killed with SIGKILL between two records: the queue file still decodes, no
// record whose answer never came has left it, and at most the record answered last is sent again by
// the next run (its removal may have been under way at the kill).
#include "core/netlog/netlog.h"
#include "core/util/json.h"
#include "support/cliprocess.h"
#include "testcerts.h"
#include "testhttpsserver.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

using namespace tessel;
using namespace tessel::standin;

namespace {

constexpr int kRecords = 10;

NetRecord record(int i) {
  return NetRecord{.v = 1,
                   // The current hour: nothing is trimmed.
                   .hour = NetLog::hourStamp(QDateTime::currentDateTimeUtc()),
                   .net = QStringLiteral("wifi:%1").arg(i),
                   .verdict = QStringLiteral("open"),
                   .allowed = true,
                   .control = false,
                   .entry = true,
                   .platform = QStringLiteral("linux"),
                   .build = 4211,
                   .ip = QStringLiteral("192.0.2.7")};
}

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The nets of the queue file, or none when it does not decode; an absent file is an empty queue.
std::optional<QStringList> queuedNets(const QString &path) {
  if (!QFile::exists(path)) return QStringList{};
  const auto records = NetRecord::decodeList(readAll(path));
  if (!records) return std::nullopt;
  QStringList out;
  for (const NetRecord &r : *records) out << r.net;
  return out;
}

} // namespace

class TestNetLogKill : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void killBetweenRecords_data();
  void killBetweenRecords();
};

void TestNetLogKill::killBetweenRecords_data() {
  QTest::addColumn<int>("answered"); // records answered 200 before the next one's arrival kills the run
  QTest::newRow("before the first answer") << 0;
  QTest::newRow("after the first answer") << 1;
  QTest::newRow("after five answers") << 5;
  QTest::newRow("after nine answers") << 9;
}

void TestNetLogKill::killBetweenRecords() {
  QFETCH(int, answered);
  QTemporaryDir root;
  QVERIFY(root.isValid());
  TestCerts certs;
  TestHttpsServer server(certs.local());
  const QString caFile = root.filePath(QStringLiteral("ca.pem"));
  std::ofstream(caFile.toStdString()) << certs.ca().certPem;

  auto pid = std::make_shared<std::atomic<qint64>>(0);
  auto arrived = std::make_shared<std::atomic<int>>(0);
  // The first run: answers 200 to `answered` records, then kills the process as the next one arrives
  // (so the last answered record's removal may still be under way); later runs: 200 to everything.
  server.on("POST", "/api/netlog", [pid, arrived, answered](const HttpRequest &) {
    if (++*arrived == answered + 1) {
      // The process id is stored right after the start; wait for it should the request be quicker.
      for (int i = 0; i < 500 && pid->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (const qint64 p = pid->load(); p > 0) ::kill(pid_t(p), SIGKILL);
    }
    return HttpResponse::empty(200);
  });
  QVERIFY(server.start());

  QProcessEnvironment env = test::cliEnvironment(root.path(), QStringLiteral("sim"));
  env.insert(QStringLiteral("TESSEL_SERVICE_ORIGIN"), QString::fromStdString(server.url()));
  env.insert(QStringLiteral("TESSEL_CA_FILE"), caFile);
  const QString container = root.path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  const QString file = container + "/" + NetQueueFile::kName;
  QVERIFY(QDir().mkpath(container));
  std::vector<NetRecord> records;
  for (int i = 1; i <= kRecords; ++i) records.push_back(record(i));
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(NetRecord::encodeList(records));
  }

  QProcess run;
  run.setProcessEnvironment(env);
  run.start(QStringLiteral(TESSELCTL_EXE), {QStringLiteral("netlog"), QStringLiteral("flush")});
  QVERIFY(run.waitForStarted(10000));
  pid->store(run.processId());
  QVERIFY(run.waitForFinished(60000));
  QCOMPARE(run.exitStatus(), QProcess::CrashExit);
  QCOMPARE(arrived->load(), answered + 1);

  const auto left = queuedNets(file);
  QVERIFY2(left, "the queue does not decode after the kill");
  for (int i = 1; i <= kRecords; ++i) {
    const QString net = QStringLiteral("wifi:%1").arg(i);
    if (i > answered) QVERIFY2(left->contains(net), qPrintable(net + " was never answered but left the queue"));
    else if (i < answered) QVERIFY2(!left->contains(net), qPrintable(net + " was answered before the last one"));
  }

  // The next run sends what is left, and the queue ends empty; nothing was lost.
  const test::Run next = test::runProcess(QStringLiteral(TESSELCTL_EXE), {"netlog", "flush"}, env);
  QCOMPARE(next.code, 0);
  QCOMPARE(queuedNets(file), QStringList{});
  QStringList received;
  for (const HttpRequest &r : server.requests("POST", "/api/netlog"))
    if (const auto got = json::decode<NetRecord>(QByteArray::fromStdString(r.body))) received << got->net;
  for (int i = 1; i <= kRecords; ++i)
    QVERIFY2(received.contains(QStringLiteral("wifi:%1").arg(i)), qPrintable(QStringLiteral("record %1 lost").arg(i)));
  // Sent twice at most: the one whose answer the kill cut off, and the one answered last.
  for (int i = 1; i <= kRecords; ++i) {
    const QString net = QStringLiteral("wifi:%1").arg(i);
    if (i != answered && i != answered + 1)
      QVERIFY2(received.count(net) == 1, qPrintable(net + " sent again: " + received.join(' ')));
  }
  server.stop();
}

QTEST_GUILESS_MAIN(TestNetLogKill)
#include "tst_netlog_kill.moc"
