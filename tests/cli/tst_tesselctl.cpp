// tesselctl as a user runs it: separate processes on a re-rooted sim platform, against the development
// service for the commands that reach the network.
#include "support/cliprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using tessel::test::DevService;
using tessel::test::Run;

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
  void wordsACommandDoesNotTake_data();
  void wordsACommandDoesNotTake();
  void localCommandsStartNoNetworkWork_data();
  void localCommandsStartNoNetworkWork();
  void timeOutStillPrintsTheState();
  void unsavedExclusionExitsOne();
  void stateHidesThePrivateKey();
  void listKeyStaysHidden_data();
  void listKeyStaysHidden();
  void concurrentAddsAreAllKept();
  void simKnobsAndRecords_data();
  void simKnobsAndRecords();
  void simShowHidesProviderTexts();
  void simShortKnobs_data();
  void simShortKnobs();
  void simShowGathersTheSystem();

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
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
  tessel::test::insertAll(env, extra);
  return tessel::test::runProcess(TESSELCTL_EXE, args, env);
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
  const QProcessEnvironment env = service.env();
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

void TestTesselctl::wordsACommandDoesNotTake_data() {
  QTest::addColumn<QStringList>("args");
  const QList<QStringList> rows{
      {"state", "x"},
      {"log", "--help"},
      {"menu", "x"},
      {"lists", "all"},
      {"prepare", "--force"},
      {"refresh-lists", "now"},
      {"exclusions", "list"},
      {"exclusions", "add", "domain", "a.example", "b.example"},
      {"exclusions", "add", "host", "a.example"},
      {"reports", "refresh", "now"},
      {"reports", "close"},
      {"reports", "--help"},
      {"reports", "send", "--help"},
      {"connect", "--help"},
      {"connect", "x", "--timeout", "5"},
      {"disconnect", "now"},
      {"traffic", "x"},
      {"whitelist", "x"},
      {"quit", "--help"},
      {"quit", "--timeout", "5", "--help"},
      {"--timeout", "5", "quit", "now"},
      {"run", "--for", "1", "x"},
      {"run", "--help"},
      {"netlog", "flush", "now"},
      {"update", "--help"},
      {"secret-check", "x"},
      {"login-item", "on", "off"},
      {"start", "--help"},
      {"installer", "install", "x"},
      {"installer", "open"},
      {"installer", "close", "soon"},
      {"signature", "a", "b"},
      {"sim", "show", "x"},
      {"sim"},
  };
  for (const QStringList &args : rows) QTest::newRow(qPrintable(args.join(' '))) << args;
}

void TestTesselctl::wordsACommandDoesNotTake() {
  QFETCH(QStringList, args);
  // A switched-on filter, which a quit would switch off.
  QCOMPARE(ctl({"sim", "set", "filter.enabled", "true"}).code, 0);
  // Every file under the root, with its bytes.
  const auto files = [this] {
    QMap<QString, QByteArray> all;
    QDirIterator it(root_->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile f(path);
      all[path] = it.fileInfo().isFile() && f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(folder)");
    }
    return all;
  };
  const auto before = files();
  const Run r = ctl(args);
  QCOMPARE(r.code, 2);
  QVERIFY(r.out.isEmpty());
  const QString name = args.first() == "--timeout" ? args.at(2) : args.first();
  QVERIFY2(r.err.contains("usage: tesselctl " + name.toUtf8()), r.err.constData());
  // Nothing was done: not a file written, the filter still on.
  QCOMPARE(files().keys(), before.keys());
  QVERIFY(files() == before);
  QCOMPARE(ctl({"sim", "show"}).json()["filter"].toObject()["enabled"].toBool(), true);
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

void TestTesselctl::listKeyStaysHidden_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("printsState");
  QTest::newRow("state") << QStringList{"state"} << true;
  QTest::newRow("prepare again") << QStringList{"prepare"} << true;
  QTest::newRow("refresh-lists") << QStringList{"refresh-lists"} << true;
  QTest::newRow("exported log") << QStringList{"log"} << false;
}

void TestTesselctl::listKeyStaysHidden() {
  QFETCH(QStringList, args);
  QFETCH(bool, printsState);
  // The list key, which is also the account's user id, comes with a prepared account.
  DevService service(root_->path());
  const QProcessEnvironment env = service.env();
  const Run prepared = ctl({"prepare"}, env);
  QCOMPARE(prepared.code, 0);
  const QString container = root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  QFile profile(container + "/profile.json");
  QVERIFY(profile.open(QIODevice::ReadOnly));
  const QByteArray token = QJsonDocument::fromJson(profile.readAll())["listToken"].toString().toUtf8();
  QVERIFY(token.size() > 1);
  QFile account(container + "/account.json");
  QVERIFY(account.open(QIODevice::ReadOnly));
  QCOMPARE(QJsonDocument::fromJson(account.readAll())["userId"].toString().toUtf8(), token);
  QVERIFY(!prepared.out.contains(token) && !prepared.err.contains(token));

  const Run r = ctl(args, env);
  QCOMPARE(r.code, 0);
  QVERIFY2(!r.out.contains(token), r.out.constData());
  QVERIFY(!r.err.contains(token));
  if (printsState) {
    QCOMPARE(r.json()["profile"].toObject()["listToken"].toString(), QString("…"));
    QCOMPARE(r.json()["account"].toObject()["userId"].toString(), QString("…"));
  } else {
    QVERIFY(r.out.contains(" list.ok "));
  }
}

void TestTesselctl::concurrentAddsAreAllKept() {
  // Twenty separate processes change "overrides.json" at once; none of their entries may be lost.
  constexpr int kRuns = 20;
  const QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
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
  QTest::newRow("null") << QStringList{"set", "tunnel.script.failStart", "null"} << 0;
  QTest::newRow("a wrong shape, written as given") << QStringList{"set", "tunnel.script.startPath", "\"soon\""} << 0;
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
  // A provider configuration text written by hand, anywhere in a file, shows only as its digest.
  const QByteArray secret = R"({"privateKey":"c2VjcmV0LWtleQ=="})";
  QVERIFY(
      ctl({"sim", "set", "tunnel.handWritten",
           QString::fromUtf8(
               R"({"providerConfiguration":{"profile":)" +
               QJsonDocument(QJsonArray{QString::fromUtf8(secret)}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
               "}}")})
          .code == 0);
  const Run r = ctl({"sim", "show"});
  QCOMPARE(r.code, 0);
  QVERIFY(!r.out.contains("c2VjcmV0LWtleQ=="));
  const QJsonObject profile =
      r.json()["tunnel"].toObject()["handWritten"].toObject()["providerConfiguration"].toObject()["profile"].toObject();
  QCOMPARE(profile["bytes"].toInt(), secret.size());
  QCOMPARE(profile["sha256"].toString(),
           QString::fromLatin1(QCryptographicHash::hash(secret, QCryptographicHash::Sha256).toHex()));
}

void TestTesselctl::simShortKnobs_data() {
  QTest::addColumn<QString>("knob");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("key");   // the member of the file, dotted
  QTest::addColumn<QString>("after"); // its JSON afterwards; "absent": removed; empty: exit 2, file unchanged

  // Knob → file content after.
  QTest::newRow("status") << "tunnel.status"
                          << "3"
                          << "tunnel"
                          << "status"
                          << "3";
  QTest::newRow("status 0") << "tunnel.status"
                            << "0"
                            << "tunnel"
                            << "status"
                            << "0";
  QTest::newRow("failLoadAll") << "tunnel.failLoadAll"
                               << R"("no configurations")"
                               << "tunnel"
                               << "script.failLoadAll"
                               << R"("no configurations")";
  QTest::newRow("failSave") << "tunnel.failSave"
                            << R"("denied")"
                            << "tunnel"
                            << "script.failSave"
                            << R"("denied")";
  QTest::newRow("failReload") << "tunnel.failReload"
                              << R"("gone")"
                              << "tunnel"
                              << "script.failReload"
                              << R"("gone")";
  QTest::newRow("failStart") << "tunnel.failStart"
                             << R"("refused")"
                             << "tunnel"
                             << "script.failStart"
                             << R"("refused")";
  QTest::newRow("failStart null removes it") << "tunnel.failStart"
                                             << "null"
                                             << "tunnel"
                                             << "script.failStart"
                                             << "absent";
  QTest::newRow("path fails") << "tunnel.path"
                              << "[2,1]"
                              << "tunnel"
                              << "script.startPath"
                              << "[2,1]";
  QTest::newRow("path reasserts") << "tunnel.path"
                                  << "[4]"
                                  << "tunnel"
                                  << "script.startPath"
                                  << "[4]";
  QTest::newRow("path moves nothing") << "tunnel.path"
                                      << "[]"
                                      << "tunnel"
                                      << "script.startPath"
                                      << "[]";
  QTest::newRow("path null: default") << "tunnel.path"
                                      << "null"
                                      << "tunnel"
                                      << "script.startPath"
                                      << "absent";
  QTest::newRow("replies, short forms")
      << "tunnel.replies"
      << R"({"stats":"{\"rx\":1,\"tx\":2}","whitelist":"none","overrides":"refused"})"
      << "tunnel"
      << "script.replies"
      << R"({"stats":{"mode":"text","text":"{\"rx\":1,\"tx\":2}"},"whitelist":{"mode":"none"},)"
         R"("overrides":{"mode":"refused"}})";
  QTest::newRow("replies, rule objects (the text \"none\")")
      << "tunnel.replies"
      << R"({"stats":{"mode":"text","text":"none"},"whitelist":{"mode":"refused"}})"
      << "tunnel"
      << "script.replies"
      << R"({"stats":{"mode":"text","text":"none"},"whitelist":{"mode":"refused"}})";
  QTest::newRow("replies that never come") << "tunnel.replies"
                                           << R"({"stats":"silent","whitelist":{"mode":"silent"}})"
                                           << "tunnel"
                                           << "script.replies"
                                           << R"({"stats":{"mode":"silent"},"whitelist":{"mode":"silent"}})";
  QTest::newRow("replies null") << "tunnel.replies"
                                << "null"
                                << "tunnel"
                                << "script.replies"
                                << "absent";
  QTest::newRow("installed") << "extensions.installed"
                             << R"([{"version":"99","shortVersion":"0.9","enabled":true,"awaiting":false,)"
                                R"("uninstalling":false},{"version":"100","awaiting":true}])"
                             << "extensions"
                             << "installed"
                             << R"([{"version":"99","shortVersion":"0.9","enabled":true,"awaiting":false,)"
                                R"("uninstalling":false},{"version":"100","awaiting":true}])";
  QTest::newRow("installed none") << "extensions.installed"
                                  << "[]"
                                  << "extensions"
                                  << "installed"
                                  << "[]";
  QTest::newRow("properties late") << "extensions.properties"
                                   << R"("late:5000")"
                                   << "extensions"
                                   << "properties"
                                   << R"("late:5000")";
  QTest::newRow("properties fail, text with colons") << "extensions.properties"
                                                     << R"("fail:no: access")"
                                                     << "extensions"
                                                     << "properties"
                                                     << R"("fail:no: access")";
  QTest::newRow("properties finish") << "extensions.properties"
                                     << R"("finish")"
                                     << "extensions"
                                     << "properties"
                                     << R"("finish")";
  QTest::newRow("properties silent") << "extensions.properties"
                                     << R"("silent")"
                                     << "extensions"
                                     << "properties"
                                     << R"("silent")";
  QTest::newRow("activation approval") << "extensions.activation"
                                       << R"("approval:1500")"
                                       << "extensions"
                                       << "activation"
                                       << R"("approval:1500")";
  QTest::newRow("activation fail") << "extensions.activation"
                                   << R"("fail:not allowed")"
                                   << "extensions"
                                   << "activation"
                                   << R"("fail:not allowed")";
  QTest::newRow("activation ok") << "extensions.activation"
                                 << R"("ok")"
                                 << "extensions"
                                 << "activation"
                                 << R"("ok")";
  QTest::newRow("activation null: default") << "extensions.activation"
                                            << "null"
                                            << "extensions"
                                            << "activation"
                                            << "absent";
  QTest::newRow("filter save error") << "filter.failSave"
                                     << R"({"domain":"NEFilterErrorDomain","code":1,"text":"x"})"
                                     << "filter"
                                     << "failSave"
                                     << R"({"domain":"NEFilterErrorDomain","code":1,"text":"x"})";
  QTest::newRow("filter save error, default domain") << "filter.failSave"
                                                     << R"({"code":5,"text":"busy"})"
                                                     << "filter"
                                                     << "failSave"
                                                     << R"({"code":5,"text":"busy"})";
  QTest::newRow("filter save error null") << "filter.failSave"
                                          << "null"
                                          << "filter"
                                          << "failSave"
                                          << "null";
  QTest::newRow("filter hang") << "filter.hang"
                               << "true"
                               << "filter"
                               << "hang"
                               << "true";
  QTest::newRow("guide stays open") << "guide.mode"
                                    << R"("stayOpen")"
                                    << "guide"
                                    << "mode"
                                    << R"("stayOpen")";
  QTest::newRow("guide mode null: default") << "guide.mode"
                                            << "null"
                                            << "guide"
                                            << "mode"
                                            << "absent";
  QTest::newRow("opened at login") << "launch.openedAtLogin"
                                   << "true"
                                   << "launch"
                                   << "openedAtLogin"
                                   << "true";

  // Wrong shapes: exit 2, nothing written.
  const QString bad;
  QTest::newRow("status out of range") << "tunnel.status"
                                       << "6"
                                       << "tunnel"
                                       << "status" << bad;
  QTest::newRow("status as text") << "tunnel.status"
                                  << R"("3")"
                                  << "tunnel"
                                  << "status" << bad;
  QTest::newRow("status fraction") << "tunnel.status"
                                   << "2.5"
                                   << "tunnel"
                                   << "status" << bad;
  QTest::newRow("status null") << "tunnel.status"
                               << "null"
                               << "tunnel"
                               << "status" << bad;
  QTest::newRow("failStart number") << "tunnel.failStart"
                                    << "1"
                                    << "tunnel"
                                    << "script.failStart" << bad;
  QTest::newRow("failSave object") << "tunnel.failSave"
                                   << "{}"
                                   << "tunnel"
                                   << "script.failSave" << bad;
  QTest::newRow("path status 9") << "tunnel.path"
                                 << "[2,9]"
                                 << "tunnel"
                                 << "script.startPath" << bad;
  QTest::newRow("path with a text") << "tunnel.path"
                                    << R"([2,"3"])"
                                    << "tunnel"
                                    << "script.startPath" << bad;
  QTest::newRow("path as text") << "tunnel.path"
                                << R"("2,3")"
                                << "tunnel"
                                << "script.startPath" << bad;
  QTest::newRow("replies number") << "tunnel.replies"
                                  << R"({"stats":1})"
                                  << "tunnel"
                                  << "script.replies" << bad;
  QTest::newRow("replies unknown mode") << "tunnel.replies"
                                        << R"({"stats":{"mode":"loud"}})"
                                        << "tunnel"
                                        << "script.replies" << bad;
  QTest::newRow("replies text rule without text") << "tunnel.replies"
                                                  << R"({"stats":{"mode":"text"}})"
                                                  << "tunnel"
                                                  << "script.replies" << bad;
  QTest::newRow("replies rule with extra member") << "tunnel.replies"
                                                  << R"({"stats":{"mode":"none","text":"x"}})"
                                                  << "tunnel"
                                                  << "script.replies" << bad;
  QTest::newRow("replies not an object") << "tunnel.replies"
                                         << R"("none")"
                                         << "tunnel"
                                         << "script.replies" << bad;
  QTest::newRow("installed version number") << "extensions.installed"
                                            << R"([{"version":99}])"
                                            << "extensions"
                                            << "installed" << bad;
  QTest::newRow("installed misspelt flag") << "extensions.installed"
                                           << R"([{"version":"99","enable":true}])"
                                           << "extensions"
                                           << "installed" << bad;
  QTest::newRow("installed flag as text") << "extensions.installed"
                                          << R"([{"version":"99","enabled":"yes"}])"
                                          << "extensions"
                                          << "installed" << bad;
  QTest::newRow("installed without version") << "extensions.installed"
                                             << R"([{"enabled":true}])"
                                             << "extensions"
                                             << "installed" << bad;
  QTest::newRow("installed not a list") << "extensions.installed"
                                        << R"({"version":"99"})"
                                        << "extensions"
                                        << "installed" << bad;
  QTest::newRow("properties late, no number") << "extensions.properties"
                                              << R"("late:soon")"
                                              << "extensions"
                                              << "properties" << bad;
  QTest::newRow("properties unknown") << "extensions.properties"
                                      << R"("later")"
                                      << "extensions"
                                      << "properties" << bad;
  QTest::newRow("activation negative delay") << "extensions.activation"
                                             << R"("approval:-1")"
                                             << "extensions"
                                             << "activation" << bad;
  QTest::newRow("activation number") << "extensions.activation"
                                     << "5"
                                     << "extensions"
                                     << "activation" << bad;
  QTest::newRow("filter error code as text") << "filter.failSave"
                                             << R"({"code":"1","text":"x"})"
                                             << "filter"
                                             << "failSave" << bad;
  QTest::newRow("filter error without code") << "filter.failSave"
                                             << R"({"text":"x"})"
                                             << "filter"
                                             << "failSave" << bad;
  QTest::newRow("filter error extra member") << "filter.failSave"
                                             << R"({"code":1,"text":"x","why":1})"
                                             << "filter"
                                             << "failSave" << bad;
  QTest::newRow("filter error as text") << "filter.failSave"
                                        << R"("error")"
                                        << "filter"
                                        << "failSave" << bad;
  QTest::newRow("filter hang number") << "filter.hang"
                                      << "1"
                                      << "filter"
                                      << "hang" << bad;
  QTest::newRow("guide mode unknown") << "guide.mode"
                                      << R"("open")"
                                      << "guide"
                                      << "mode" << bad;
  QTest::newRow("opened at login text") << "launch.openedAtLogin"
                                        << R"("true")"
                                        << "launch"
                                        << "openedAtLogin" << bad;
}

void TestTesselctl::simShortKnobs() {
  QFETCH(QString, knob);
  QFETCH(QString, value);
  QFETCH(QString, file);
  QFETCH(QString, key);
  QFETCH(QString, after);
  // Every file starts with knobs and a field of its own, which a knob written beside must keep.
  const QString sim = root_->path() + "/sim";
  QVERIFY(QDir().mkpath(sim));
  const std::map<QString, QByteArray> seeds{
      {"tunnel",
       R"({"keep":1,"status":1,"script":{"failStart":"old","startPath":[2],"replies":{"stats":{"mode":"none"}}}})"},
      {"extensions", R"({"keep":1,"installed":[{"version":"1"}],"properties":"answer","activation":"ok"})"},
      {"filter", R"({"keep":1,"failSave":null,"hang":false})"},
      {"launch", R"({"keep":1,"openedAtLogin":false})"},
      {"guide", R"({"keep":1,"mode":"closeAtOnce","steps":["before"]})"}};
  for (const auto &[name, content] : seeds) {
    QFile f(sim + "/" + name + ".json");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  const QString path = sim + "/" + file + ".json";
  const auto read = [&path] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = read();

  const Run r = ctl({"sim", "set", knob, value});
  if (after.isEmpty()) {
    QCOMPARE(r.code, 2);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.contains(knob.toUtf8()), r.err.constData());
    QCOMPARE(read(), before);
    return;
  }
  QCOMPARE(r.code, 0);
  QVERIFY2(r.json().contains(file), r.out.constData());
  const QJsonObject content = QJsonDocument::fromJson(read()).object();
  QCOMPARE(content["keep"].toInt(), 1);
  QJsonValue at = content;
  const QStringList members = key.split('.');
  for (const QString &m : members) at = at.toObject().value(m);
  if (after == "absent") QVERIFY2(at.isUndefined(), qPrintable(key));
  else QCOMPARE(at, QJsonDocument::fromJson("[" + after.toUtf8() + "]").array().at(0));
  // The knobs beside it stay.
  if (file == "tunnel" && key != "script.failStart")
    QCOMPARE(content["script"].toObject()["failStart"].toString(), QString("old"));
}

void TestTesselctl::simShowGathersTheSystem() {
  // A fresh system: every record a test looks for is there, with what the sim would read.
  const Run fresh = ctl({"sim", "show"});
  QCOMPARE(fresh.code, 0);
  const QJsonObject empty = fresh.json();
  for (const char *file :
       {"tunnel", "filter", "extensions", "launch", "workspace", "guide", "notifications", "defaults"})
    QVERIFY2(empty[file].isObject(), file);
  QVERIFY(!empty.contains("keychain") && !empty.contains("hardware"));
  const QJsonObject t0 = empty["tunnel"].toObject(), f0 = empty["filter"].toObject();
  QCOMPARE(t0["status"].toInt(-1), 0);
  QVERIFY(t0["configuration"].isNull());
  QCOMPARE(t0["starts"].toInt(-1), 0);
  QCOMPARE(t0["stops"].toInt(-1), 0);
  QCOMPARE(t0["messages"].toArray(), QJsonArray());
  QCOMPARE(f0["enabled"], QJsonValue(false));
  QVERIFY(f0["vendorConfiguration"].isNull());
  QCOMPARE(f0["saves"].toInt(-1), 0);
  QVERIFY(empty["extensions"].toObject()["installed"].isArray());
  QVERIFY(empty["extensions"].toObject()["requests"].isArray());
  QVERIFY(empty["guide"].toObject()["steps"].isArray());
  QCOMPARE(empty["guide"].toObject()["mode"].toString(), QString("closeAtOnce"));
  QVERIFY(empty["guide"].toObject()["placements"].isArray());
  QVERIFY(empty["workspace"].toObject()["opened"].isArray());

  // A saved configuration as the sim writes it, without the digest record beside the raw entries: the
  // digests come from the raw bytes themselves, and nothing raw is printed.
  const QByteArray profile = R"({"privateKey":"c2VjcmV0LWtleQ==","endpoint":"203.0.113.7:443"})";
  const QByteArray overrides = R"({"mine":[]})";
  const QString sim = root_->path() + "/sim";
  QVERIFY(QDir().mkpath(sim));
  const auto write = [&sim](const char *name, const QJsonObject &o) {
    QFile f(sim + "/" + name + ".json");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
  };
  const QJsonObject protocol{{"provider", "app.tesselvpn.tunnel"},
                             {"server", "203.0.113.7"},
                             {"disconnectOnSleep", false},
                             {"includeAllNetworks", false},
                             {"excludeLocalNetworks", true},
                             {"enforceRoutes", false},
                             {"configuration", QJsonObject{{"profile", QString::fromLatin1(profile.toBase64())},
                                                           {"overrides", QString::fromLatin1(overrides.toBase64())}}}};
  write("tunnel", {{"saved", true},
                   {"description", QString::fromUtf8("ВармоVPN")},
                   {"enabled", true},
                   {"status", 3},
                   {"starts", 1},
                   {"messages", QJsonArray{R"({"stats":true})"}},
                   {"protocol", protocol}});
  const QJsonObject vendor{{"entrances", QJsonArray{"203.0.113.7"}}, {"ranges", QJsonArray{"10.0.0.0/8"}}};
  write("filter", {{"enabled", true},
                   {"saves", 1},
                   {"configuration",
                    QJsonObject{{"filterSockets", true}, {"filterPackets", false}, {"vendorConfiguration", vendor}}}});
  write("keychain", {{"item", QString::fromLatin1(QByteArray("keychain-secret").toBase64())}});
  write("defaults", {{"whitelistPosted", true}});
  write("notifications",
        {{"authorization", "authorized"},
         {"delivered", QJsonArray{QJsonObject{{"id", "tesselvpn.whitelist"}, {"title", "t"}, {"body", "b"}}}}});

  const Run r = ctl({"sim", "show"});
  QCOMPARE(r.code, 0);
  for (const QByteArray &raw : {QByteArray("c2VjcmV0LWtleQ"), profile.toBase64(), overrides.toBase64(),
                                QByteArray("keychain-secret").toBase64()})
    QVERIFY2(!r.out.contains(raw), raw.constData());
  const auto digest = [](const QByteArray &b) {
    return QJsonObject{{"sha256", QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex())},
                       {"bytes", b.size()}};
  };
  const QJsonObject provider{{"profile", digest(profile)}, {"overrides", digest(overrides)}};
  const QJsonObject tunnel = r.json()["tunnel"].toObject();
  QCOMPARE(tunnel["configuration"].toObject(), (QJsonObject{{"provider", "app.tesselvpn.tunnel"},
                                                            {"server", "203.0.113.7"},
                                                            {"disconnectOnSleep", false},
                                                            {"includeAllNetworks", false},
                                                            {"excludeLocalNetworks", true},
                                                            {"enforceRoutes", false},
                                                            {"description", QString::fromUtf8("ВармоVPN")},
                                                            {"enabled", true},
                                                            {"providerConfiguration", provider}}));
  QCOMPARE(tunnel["protocol"].toObject()["providerConfiguration"].toObject(), provider);
  QVERIFY(!tunnel["protocol"].toObject().contains("configuration"));
  QCOMPARE(tunnel["status"].toInt(), 3);
  QCOMPARE(tunnel["starts"].toInt(), 1);
  QCOMPARE(tunnel["stops"].toInt(-1), 0);
  QCOMPARE(tunnel["messages"].toArray(), (QJsonArray{R"({"stats":true})"}));
  const QJsonObject filter = r.json()["filter"].toObject();
  QCOMPARE(filter["vendorConfiguration"].toObject(), vendor);
  QCOMPARE(filter["enabled"], QJsonValue(true));
  QCOMPARE(filter["saves"].toInt(), 1);
  QCOMPARE(r.json()["defaults"].toObject()["whitelistPosted"], QJsonValue(true));
  QCOMPARE(r.json()["notifications"].toObject()["authorization"].toString(), QString("authorized"));
  // The view leaves the files as they were.
  QFile f(sim + "/tunnel.json");
  QVERIFY(f.open(QIODevice::ReadOnly));
  QCOMPARE(QJsonDocument::fromJson(f.readAll()).object()["protocol"].toObject(), protocol);
}

QTEST_GUILESS_MAIN(TestTesselctl)
#include "tst_tesselctl.moc"
