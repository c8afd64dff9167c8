// `tesselctl netlog` as a user runs it, against the development service with a scripted status.
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using tessel::test::Run;

// The development service answering the network log with `netlogStatus`.
class DevService : public tessel::test::DevService {
public:
  DevService(const QString &dir, int netlogStatus)
      : tessel::test::DevService(dir, dir + "/requests.log", {"--netlog-status", QString::number(netlogStatus)}) {}
  // The newline in the search string ends the match at the path, so a request to a longer path
  // under /api/netlog is not counted.
  int netlogPosts() const { return int(requests().count("POST /api/netlog\n")); }
};

// Key order and spacing matter here. listPrintsTheQueue compares output byte for byte, and these
// keys are not in the sorted order QJsonObject would give them. The two-argument arg() fills %1
// and %2 in one pass, so text inserted for one is never searched for the other.
QByteArray record(const char *net, const QString &hour) {
  return QStringLiteral(R"({"v":1,"hour":"%1","net":"%2","verdict":"open","allowed":true,"control":false,)"
                        R"("entry":true,"platform":"linux","build":7,"ip":"192.0.2.1"})")
      .arg(hour, QString::fromLatin1(net))
      .toUtf8();
}

} // namespace

class TestTesselctlNetlog : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void listPrintsTheQueue();
  void flushPrintsWhatIsLeft_data();
  void flushPrintsWhatIsLeft();
  void otherCommandsWaitForTheStartUpFlush();

private:
  // A null `service` leaves the development service out of the command's environment.
  Run ctl(const QStringList &args, const DevService *service);
  QString queuePath() const {
    return root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn/netlog-queue.json";
  }
  void writeQueue(const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(queuePath()).path());
    QFile f(queuePath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Both records carry the current UTC hour with minutes dropped: 09:41 gives a string ending in
  // T09.
  QByteArray twoRecords() const {
    const QString hour = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd'T'HH");
    return "[" + record("a", hour) + "," + record("b", hour) + "]";
  }
  // Held by pointer so init() can replace it; dropping the old QTemporaryDir deletes its tree.
  std::unique_ptr<QTemporaryDir> root_;
};

// Qt Test calls this before each test function and each data row, so no queue or request log
// carries over from one row to the next.
void TestTesselctlNetlog::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QDir().mkpath(root_->path() + "/Users/Shared");
  // Each hex digit is one class in Qt's flags (owner, user, group, other), so 0x7777 grants read,
  // write and execute to everyone.
  QFile::setPermissions(root_->path() + "/Users/Shared", QFileDevice::Permissions(0x7777));
}

Run TestTesselctlNetlog::ctl(const QStringList &args, const DevService *service) {
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
  if (service) service->addTo(env);
  return tessel::test::runProcess(TESSELCTL_EXE, args, env);
}

// A queue file that does not exist yet lists as an empty array with exit code 0, while an unknown
// subcommand exits with 2.
void TestTesselctlNetlog::listPrintsTheQueue() {
  const Run empty = ctl({"netlog"}, nullptr);
  QCOMPARE(empty.code, 0);
  QCOMPARE(empty.out, QByteArray("[]\n"));
  writeQueue(twoRecords());
  const Run two = ctl({"netlog"}, nullptr);
  QCOMPARE(two.code, 0);
  QCOMPARE(two.out, twoRecords() + '\n');
  QCOMPARE(ctl({"netlog", "send"}, nullptr).code, 2);
}

// Each row starts with two queued records. Statuses 200 and 413 both remove a record once it is
// posted, giving two posts and none left. With 503 the flush stops after the first post and keeps
// both records.
void TestTesselctlNetlog::flushPrintsWhatIsLeft_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<int>("posts");
  QTest::addColumn<int>("left");
  QTest::newRow("taken") << 200 << 2 << 0;
  QTest::newRow("refused for good") << 413 << 2 << 0;
  QTest::newRow("service failing") << 503 << 1 << 2;
}

void TestTesselctlNetlog::flushPrintsWhatIsLeft() {
  QFETCH(int, status);
  QFETCH(int, posts);
  QFETCH(int, left);
  DevService service(root_->path(), status);
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  writeQueue(twoRecords());
  const Run run = ctl({"netlog", "flush"}, &service);
  // The exit code is 0 even in the 503 row; only the printed queue shows that records remain.
  QCOMPARE(run.code, 0);
  QCOMPARE(QJsonDocument::fromJson(run.out).array().size(), left);
  QCOMPARE(service.netlogPosts(), posts);
}

void TestTesselctlNetlog::otherCommandsWaitForTheStartUpFlush() {
  DevService service(root_->path(), 200);
  writeQueue(twoRecords());
  const Run run = ctl({"state"}, &service);
  QCOMPARE(run.code, 0);
  // The command exited only once the start-up flush had sent and removed both records.
  QCOMPARE(service.netlogPosts(), 2);
  // This listing runs without the service, so the empty queue is the result of the `state` run
  // above.
  QCOMPARE(ctl({"netlog"}, nullptr).out, QByteArray("[]\n"));
}

QTEST_GUILESS_MAIN(TestTesselctlNetlog)
#include "tst_tesselctl_netlog.moc"
