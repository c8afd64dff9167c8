// tesselctl as a user runs it: separate processes on a re-rooted sim platform, against the development
// service for the commands that reach the network.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run {
  int code = -1;
  QByteArray out, err;
  QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

class DevService {
public:
  explicit DevService(const QString &dir) {
    caFile = dir + "/dev-ca.pem";
    process.start(TESSEL_DEVSERVICE_EXE, {"--port", "0", "--ca-out", caFile});
    if (process.waitForReadyRead(10000)) origin = QString::fromUtf8(process.readLine()).trimmed();
  }
  ~DevService() {
    process.kill();
    process.waitForFinished();
  }
  QProcess process;
  QString caFile, origin;
};

} // namespace

class TestTesselctl : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void stateOnEmptyRoot();
  void prepareAgainstDevService();
  void exclusions_data();
  void exclusions();
  void secretCheckOnHealthyRoot();
  void usageComesFromTheTable_data();
  void usageComesFromTheTable();
  void localCommandsStartNoNetworkWork_data();
  void localCommandsStartNoNetworkWork();
  void timeOutStillPrintsTheState();
  void unsavedExclusionExitsOne();
  void stateHidesThePrivateKey();
  void concurrentAddsAreAllKept();
  void simKnobsAndRecords_data();
  void simKnobsAndRecords();
  void simShowHidesProviderTexts();

private:
  Run ctl(const QStringList &args, const QProcessEnvironment &extra = {});
  std::unique_ptr<QTemporaryDir> root_;
};

void TestTesselctl::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QDir().mkpath(root_->path() + "/Users/Shared");
  QFile::setPermissions(root_->path() + "/Users/Shared", QFileDevice::Permissions(0x7777));
}

Run TestTesselctl::ctl(const QStringList &args, const QProcessEnvironment &extra) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("TESSEL_SERVICE_ORIGIN");
  env.remove("TESSEL_CA_FILE");
  env.insert("TESSEL_ROOT", root_->path());
  // No name lookups of the built-in host: without a test server, requests go to a closed local port.
  env.insert("TESSEL_SERVICE_ORIGIN", "https://127.0.0.1:9");
  for (const QString &k : extra.keys()) env.insert(k, extra.value(k));
  p.setProcessEnvironment(env);
  p.start(TESSELCTL_EXE, args);
  p.waitForFinished(60000);
  Run run{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
          p.readAllStandardError()};
  // A crash (a sanitizer report among them) is shown whole: the exit code alone does not tell why.
  if (run.code < 0) qWarning("tesselctl %s crashed:\n%s", qPrintable(args.join(' ')), run.err.constData());
  return run;
}

void TestTesselctl::stateOnEmptyRoot() {
  const Run r = ctl({"state"});
  QCOMPARE(r.code, 0);
  const QJsonObject s = r.json();
  const QStringList keys{"status",      "profile",  "accessKey", "overrides",       "sharedNames", "lastError",
                         "preparing",   "intent",   "account",   "updateRequired",  "reports",     "reportSlots",
                         "reportError", "received", "sent",      "whitelistActive", "hasKey",      "build"};
  for (const QString &k : keys) QVERIFY2(s.contains(k), qPrintable(k));
  QCOMPARE(s.size(), keys.size());
  QCOMPARE(s["accessKey"].toString(), QString(""));
  QVERIFY(s["profile"].isNull() && s["account"].isNull() && s["intent"].isNull());
  QCOMPARE(s["hasKey"].toBool(), false);
  QCOMPARE(QJsonDocument(s["overrides"].toObject()).toJson(QJsonDocument::Compact), QByteArray(R"({"mine":[]})"));
  QCOMPARE(s["updateRequired"].toBool(), false);
  QCOMPARE(s["reports"].toArray().size(), 0);
  QVERIFY(s["build"].toInteger() > 0);
  const QString container = root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  QFile bundled(QFileInfo(TESSELCTL_EXE).absolutePath() + "/../Resources/blocked.txt");
  QVERIFY(bundled.open(QIODevice::ReadOnly));
  QFile shared(container + "/blocked.txt");
  QVERIFY(shared.open(QIODevice::ReadOnly));
  QCOMPARE(shared.readAll(), bundled.readAll());
  // The start-up list refresh logged its outcome in a day file of every log folder.
  static const QRegularExpression line("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ [a-z]+(\\.[a-z]+)+( .+)?$");
  for (const QString &dir : {root_->path() + "/home/.local/share/TesselVPN/log", container + "/log",
                             root_->path() + "/home/.cache/app.tesselvpn"}) {
    const QStringList files = QDir(dir).entryList({"vpn-*.log"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY(QRegularExpression("^vpn-\\d{4}-\\d\\d-\\d\\d\\.log$").match(files.first()).hasMatch());
    QFile f(dir + "/" + files.first());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    for (const QString &l : lines) QVERIFY2(line.match(l).hasMatch(), qPrintable(l));
  }
  // The log command exports them: support folder, then container.
  const Run log = ctl({"log"});
  QCOMPARE(log.code, 0);
  QVERIFY(log.out.contains(" list.fail "));
}

void TestTesselctl::prepareAgainstDevService() {
  DevService service(root_->path());
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  QProcessEnvironment env;
  env.insert("TESSEL_SERVICE_ORIGIN", service.origin);
  env.insert("TESSEL_CA_FILE", service.caFile);
  const Run first = ctl({"prepare"}, env);
  QCOMPARE(first.code, 0);
  const QString container = root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  for (const char *name : {"account.json", "session.json", "profile.json", "blocked.txt", "ranges.txt"})
    QVERIFY2(QFile::exists(container + "/" + name), name);
  const QJsonObject s = first.json();
  QVERIFY(s["lastError"].isNull());
  QCOMPARE(s["hasKey"].toBool(), true);
  QCOMPARE(s["profile"].toObject()["servers"].toArray().at(0).toObject()["id"].toString(), QString("entry-0-443"));
  const QString installId = s["account"].toObject()["installId"].toString();
  QVERIFY(!installId.isEmpty());
  const Run second = ctl({"prepare"}, env);
  QCOMPARE(second.code, 0);
  QCOMPARE(second.json()["account"].toObject()["installId"].toString(), installId);
  // Without the service preparation fails, says why, and exits 1.
  QProcessEnvironment down;
  down.insert("TESSEL_SERVICE_ORIGIN", "https://127.0.0.1:1");
  const Run failed = ctl({"prepare"}, down);
  QCOMPARE(failed.code, 1);
  QVERIFY(!failed.json()["lastError"].toString().isEmpty());
  QCOMPARE(failed.json()["hasKey"].toBool(), true);
}

void TestTesselctl::exclusions_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("stored"); // expected value after, empty: nothing stored
  QTest::newRow("valid domain, cleaned") << QStringList{"add", "domain", "  Example.COM "} << 0 << "example.com";
  QTest::newRow("valid range") << QStringList{"add", "cidr", "10.0.0.0/8"} << 0 << "10.0.0.0/8";
  QTest::newRow("domain without a dot") << QStringList{"add", "domain", "localhost"} << 2 << "";
  QTest::newRow("prefix too long") << QStringList{"add", "cidr", "10.0.0.0/33"} << 2 << "";
  QTest::newRow("unknown kind") << QStringList{"add", "host", "a.b"} << 2 << "";
}

void TestTesselctl::exclusions() {
  QFETCH(QStringList, args);
  QFETCH(int, code);
  QFETCH(QString, stored);
  const Run r = ctl(QStringList{"exclusions"} + args);
  QCOMPARE(r.code, code);
  if (code != 0) QVERIFY(!r.err.trimmed().isEmpty());
  const QJsonArray mine = ctl({"exclusions"}).json()["mine"].toArray();
  QCOMPARE(mine.size(), stored.isEmpty() ? 0 : 1);
  if (!stored.isEmpty()) QCOMPARE(mine.at(0).toObject()["value"].toString(), stored);
}

void TestTesselctl::secretCheckOnHealthyRoot() {
  const Run r = ctl({"secret-check"});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.out, QByteArray("secret.check saved=true again=true other=false read=true device=none\n"));
  const QString folder = root_->path() + "/Users/Shared/VarmoVPN";
  QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void TestTesselctl::usageComesFromTheTable_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("no command") << QStringList{};
  QTest::newRow("unknown command") << QStringList{"connect-now"};
  QTest::newRow("time-out without a value") << QStringList{"--timeout"};
  QTest::newRow("time-out not a number") << QStringList{"--timeout", "soon", "state"};
  QTest::newRow("time-out zero") << QStringList{"--timeout", "0", "state"};
  QTest::newRow("time-out without a command") << QStringList{"--timeout", "5"};
}

void TestTesselctl::usageComesFromTheTable() {
  QFETCH(QStringList, args);
  const Run r = ctl(args);
  QCOMPARE(r.code, 2);
  QVERIFY(r.out.isEmpty());
  for (const char *name : {"state", "log", "prepare", "refresh-lists", "exclusions", "secret-check", "--timeout"})
    QVERIFY2(r.err.contains(name), r.err.constData());
}

void TestTesselctl::localCommandsStartNoNetworkWork_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("log") << QStringList{"log"};
  QTest::newRow("exclusions") << QStringList{"exclusions"};
  QTest::newRow("exclusions add") << QStringList{"exclusions", "add", "domain", "a.example"};
  QTest::newRow("secret-check") << QStringList{"secret-check"};
}

void TestTesselctl::localCommandsStartNoNetworkWork() {
  QFETCH(QStringList, args);
  // Anything that reached for the service would connect here.
  QTcpServer listener;
  QVERIFY(listener.listen(QHostAddress::LocalHost));
  QProcessEnvironment env;
  env.insert("TESSEL_SERVICE_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(listener.serverPort()));
  const Run r = ctl(args, env);
  QCOMPARE(r.code, 0);
  QVERIFY(!listener.waitForNewConnection(0));
  const QByteArray log = ctl({"log"}).out;
  for (const char *event : {" list.", " addr.", " sub.", " tun."}) QVERIFY2(!log.contains(event), log.constData());
}

void TestTesselctl::timeOutStillPrintsTheState() {
  // A service that takes the connection and never answers keeps the start-up list refresh waiting.
  QTcpServer silent;
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  QProcessEnvironment env;
  env.insert("TESSEL_SERVICE_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
  QElapsedTimer took;
  took.start();
  const Run r = ctl({"--timeout", "0.5", "state"}, env);
  QCOMPARE(r.code, 3);
  QVERIFY(took.elapsed() < 10000);
  QVERIFY(r.json().contains("status"));
  QCOMPARE(r.json()["hasKey"].toBool(), false);
}

void TestTesselctl::unsavedExclusionExitsOne() {
  // Files where both state folders belong: no folder can take "overrides.json".
  const QString share = root_->path() + "/home/.local/share";
  QVERIFY(QDir().mkpath(share));
  for (const char *name : {"/R4T8WQ2MZN.group.app.tesselvpn", "/app.tesselvpn"}) {
    QFile f(share + name);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  const Run r = ctl({"exclusions", "add", "domain", "a.example"});
  QCOMPARE(r.code, 1);
  QVERIFY(r.out.isEmpty());
  QVERIFY2(r.err.contains("not saved"), r.err.constData());
}

void TestTesselctl::stateHidesThePrivateKey() {
  const QString container = root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  QVERIFY(QDir().mkpath(container));
  const QByteArray profile =
      R"({"version":1,"name":"p","privateKey":"c2VjcmV0LWtleQ==","address":"10.97.1.2/32","dns":["10.97.0.53"],)"
      R"("mtu":1280,"peerPublicKey":"peer","endpoint":"203.0.113.7:443","keepalive":25,"listURL":"https://h/api/domains",)"
      R"("listToken":"u","listCertSHA256":""})";
  QFile f(container + "/profile.json");
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(profile);
  f.close();
  const Run r = ctl({"state"});
  QCOMPARE(r.code, 0);
  QVERIFY(!r.out.contains("c2VjcmV0LWtleQ=="));
  QCOMPARE(r.json()["profile"].toObject()["privateKey"].toString(), QString("…"));
  QCOMPARE(r.json()["hasKey"].toBool(), true);
  QVERIFY(!ctl({"log"}).out.contains("c2VjcmV0LWtleQ=="));
}

void TestTesselctl::concurrentAddsAreAllKept() {
  // Twenty separate processes change "overrides.json" at once; none of their entries may be lost.
  constexpr int kRuns = 20;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TESSEL_ROOT", root_->path());
  env.insert("TESSEL_SERVICE_ORIGIN", "https://127.0.0.1:9");
  std::vector<std::unique_ptr<QProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->start(TESSELCTL_EXE, {"exclusions", "add", "domain", QStringLiteral("d%1.example").arg(i)});
    runs.push_back(std::move(p));
  }
  for (auto &p : runs) {
    QVERIFY(p->waitForFinished(60000));
    QCOMPARE(p->exitCode(), 0);
  }
  const QJsonArray mine = ctl({"exclusions"}).json()["mine"].toArray();
  QSet<QString> values;
  for (const auto &e : mine) values.insert(e.toObject()["value"].toString());
  QCOMPARE(mine.size(), kRuns);
  QCOMPARE(values.size(), kRuns);
}

void TestTesselctl::simKnobsAndRecords_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("code");
  QTest::newRow("a flag") << QStringList{"set", "filter.hang", "true"} << 0;
  QTest::newRow("a text") << QStringList{"set", "extensions.activation", "\"approval:500\""} << 0;
  QTest::newRow("null") << QStringList{"set", "tunnel.failStart", "null"} << 0;
  QTest::newRow("a nested knob") << QStringList{"set", "tunnel.script.startPath", "[2,1]"} << 0;
  QTest::newRow("an empty member") << QStringList{"set", "tunnel.script..x", "1"} << 2;
  QTest::newRow("unknown file") << QStringList{"set", "keychain.items", "{}"} << 2;
  QTest::newRow("no key") << QStringList{"set", "filter", "true"} << 2;
  QTest::newRow("not JSON") << QStringList{"set", "filter.hang", "yes please"} << 2;
  QTest::newRow("two values") << QStringList{"set", "filter.hang", "1, 2"} << 2;
  QTest::newRow("unknown verb") << QStringList{"reset"} << 2;
}

void TestTesselctl::simKnobsAndRecords() {
  QFETCH(QStringList, args);
  QFETCH(int, code);
  const Run r = ctl(QStringList{"sim"} + args);
  QCOMPARE(r.code, code);
  const QJsonObject shown = ctl({"sim", "show"}).json();
  for (const char *file : {"tunnel", "filter", "extensions", "launch", "workspace", "guide"})
    QVERIFY2(shown.contains(file), file);
  QVERIFY(!shown.contains("keychain"));
  if (code != 0) return;
  const QStringList knob = args.at(1).split('.');
  const QJsonValue value = QJsonDocument::fromJson("[" + args.at(2).toUtf8() + "]").array().at(0);
  QJsonValue at = shown;
  for (const QString &member : knob) at = at.toObject()[member];
  QCOMPARE(at, value);
}

void TestTesselctl::simShowHidesProviderTexts() {
  const QByteArray secret = R"({"privateKey":"c2VjcmV0LWtleQ=="})";
  QVERIFY(
      ctl({"sim", "set", "tunnel.configuration",
           QString::fromUtf8(
               R"({"providerConfiguration":{"profile":)" +
               QJsonDocument(QJsonArray{QString::fromUtf8(secret)}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
               "}}")})
          .code == 0);
  const Run r = ctl({"sim", "show"});
  QCOMPARE(r.code, 0);
  QVERIFY(!r.out.contains("c2VjcmV0LWtleQ=="));
  const QJsonObject profile = r.json()["tunnel"]
                                  .toObject()["configuration"]
                                  .toObject()["providerConfiguration"]
                                  .toObject()["profile"]
                                  .toObject();
  QCOMPARE(profile["bytes"].toInt(), secret.size());
  QCOMPARE(profile["sha256"].toString(),
           QString::fromLatin1(QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex()));
}

QTEST_GUILESS_MAIN(TestTesselctl)
#include "tst_tesselctl.moc"
