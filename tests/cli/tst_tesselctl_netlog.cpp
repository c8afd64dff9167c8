// `tesselctl netlog` as a user runs it, against the development service with a scripted status.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run {
  int code = -1;
  QByteArray out, err;
};

class DevService {
public:
  DevService(const QString &dir, int netlogStatus) {
    caFile = dir + "/dev-ca.pem";
    requestLog = dir + "/requests.log";
    process.start(TESSEL_DEVSERVICE_EXE, {"--port", "0", "--ca-out", caFile, "--request-log", requestLog,
                                          "--netlog-status", QString::number(netlogStatus)});
    if (process.waitForReadyRead(10000)) origin = QString::fromUtf8(process.readLine()).trimmed();
  }
  ~DevService() {
    process.kill();
    process.waitForFinished();
  }
  int netlogPosts() const {
    QFile f(requestLog);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return int(f.readAll().count("POST /api/netlog\n"));
  }
  QProcess process;
  QString caFile, requestLog, origin;
};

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
  QByteArray twoRecords() const {
    const QString hour = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd'T'HH");
    return "[" + record("a", hour) + "," + record("b", hour) + "]";
  }
  std::unique_ptr<QTemporaryDir> root_;
};

void TestTesselctlNetlog::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QDir().mkpath(root_->path() + "/Users/Shared");
  QFile::setPermissions(root_->path() + "/Users/Shared", QFileDevice::Permissions(0x7777));
}

Run TestTesselctlNetlog::ctl(const QStringList &args, const DevService *service) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TESSEL_ROOT", root_->path());
  env.insert("TESSEL_SERVICE_ORIGIN", service ? service->origin : QStringLiteral("https://127.0.0.1:9"));
  if (service) env.insert("TESSEL_CA_FILE", service->caFile);
  else env.remove("TESSEL_CA_FILE");
  p.setProcessEnvironment(env);
  p.start(TESSELCTL_EXE, args);
  p.waitForFinished(60000);
  return Run{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
             p.readAllStandardError()};
}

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
  QCOMPARE(ctl({"netlog"}, nullptr).out, QByteArray("[]\n"));
}

QTEST_GUILESS_MAIN(TestTesselctlNetlog)
#include "tst_tesselctl_netlog.moc"
