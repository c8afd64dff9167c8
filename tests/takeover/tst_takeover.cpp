// Taking over at start, in one process on the simulated system: a table of starts (where this copy
// runs, what is installed and running, the arguments, the user's answers, the service's replies) and
// what each leads to (events, service calls, alerts, whether the start ends, tookOver); the choice of
// the newest installed copy; the texts behind the keys.
#include "core/takeover/takeover.h"
#include "shared/applock.h"
#include "support/testroot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>
#include <sys/stat.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

QStringList takeoverEvents(TestRoot &root) {
  QStringList out;
  for (const QString &line : root.systemLog().lines()) {
    const QString rest = line.section(u' ', 1);
    if (rest.startsWith(QLatin1String("takeover."))) out << rest.trimmed();
  }
  return out;
}

QByteArray infoPlist(const QString &id, const QString &build) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         id.toUtf8() + "</string>\n\t<key>CFBundleVersion</key>\n\t<string>" + build.toUtf8() +
         "</string>\n</dict>\n</plist>\n";
}

// "Name.app=identifier:build" as a bundle in folder.
void writeApp(const QString &folder, const QString &entry) {
  const QString name = entry.section(u'=', 0, 0);
  const QString rest = entry.section(u'=', 1);
  TestRoot::writeFile(folder + u'/' + name + QStringLiteral("/Contents/Info.plist"),
                      infoPlist(rest.section(u':', 0, 0), rest.section(u':', 1)));
}

// Each call as "method arg…".
QStringList callsOf(const SimServiceConnection &services, const QString &apps) {
  QStringList out;
  for (const QJsonValue &v : services.calls()) {
    const QJsonObject c = v.toObject();
    QString line = c.value("method").toString();
    for (const QJsonValue &a : c.value("args").toArray())
      line +=
          u' ' + (a.isString() ? a.toString().replace(apps, QStringLiteral("$APPS")) : QString::number(a.toInteger()));
    out << line;
  }
  return out;
}

} // namespace tessel::test

using namespace tessel::test;

class TestTakeover : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void starts_data();
  void starts();
  void serviceAddressedByName();
  void newestInstalledCopy();
  void newestSkipsHugeAndSpecialFiles();
  void newestWithoutAFolder();
  void othersRunningCountsLiveCopiesOnly();
  void applicationLockAtStart_data();
  void applicationLockAtStart();
  void textsBehindTheKeys_data();
  void textsBehindTheKeys();
};

void TestTakeover::starts_data() {
  QTest::addColumn<bool>("installed");      // this copy runs from the applications folder
  QTest::addColumn<QStringList>("apps");    // "Name.app=identifier:build" in the applications folder
  QTest::addColumn<int>("others");          // other running copies
  QTest::addColumn<QStringList>("args");    // after the program's name
  QTest::addColumn<QList<int>>("answers");  // the user's answers to the alerts, in order
  QTest::addColumn<QStringList>("replies"); // "method=ok" | "method=text:T" | "method=undelivered:E"
  QTest::addColumn<QStringList>("events");
  QTest::addColumn<QStringList>("calls");  // "method arg", $APPS the applications folder
  QTest::addColumn<QStringList>("alerts"); // "title|text|button,button|chosen"
  QTest::addColumn<bool>("ended");
  QTest::addColumn<bool>("tookOver");

  const QString app = QStringLiteral("ВармоVPN.app=app.tesselvpn:");
  const QString update = QStringLiteral("install.title.update|install.text.update|home.update.action,install.cancel|");
  const QString first = QStringLiteral("install.title|install.text|install.action,install.cancel|");
  const QString failed = QStringLiteral("install.fail.title|install.fail.text|install.fail.ok|");
  const QStringList none;
  const QList<int> noAnswers;

  // From outside the applications folder (a disk image).
  QTest::newRow("outside: the same build installed opens it")
      << false << QStringList{app + "100"} << 0 << none << noAnswers << none << QStringList{"takeover.ready build=100"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << none << true << false;
  QTest::newRow("outside: a newer build installed opens it")
      << false << QStringList{app + "101"} << 1 << none << noAnswers << none << QStringList{"takeover.ready build=101"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << none << true << false;
  QTest::newRow("outside: the installed copy cannot be opened, the update is offered")
      << false << QStringList{app + "100"} << 0 << none << QList<int>{1}
      << QStringList{"openInstalled::=undelivered:Connection refused"} << QStringList{"takeover.ready build=100"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << QStringList{update + "1"} << true << false;
  QTest::newRow("outside: an older build installed, the update declined")
      << false << QStringList{app + "99"} << 0 << none << QList<int>{1} << none << none << none
      << QStringList{update + "1"} << true << false;
  QTest::newRow("outside: nothing installed but a copy running: the update alert")
      << false << none << 1 << none << QList<int>{1} << none << none << none << QStringList{update + "1"} << true
      << false;
  QTest::newRow("outside: an older build installed, the update accepted")
      << false << QStringList{app + "99"} << 0 << none << QList<int>{0} << none
      << QStringList{"takeover.install build=100 err=-"} << QStringList{"install:"} << QStringList{update + "0"} << true
      << false;
  QTest::newRow("outside: -no-install runs on") << false << QStringList{app + "99"} << 1 << QStringList{"-no-install"}
                                                << QList<int>{0} << none << none << none << none << false << false;
  QTest::newRow("outside: -no-install even with the same build installed")
      << false << QStringList{app + "100"} << 0 << QStringList{"-show-window", "-no-install"} << noAnswers << none
      << none << none << none << false << false;
  QTest::newRow("outside: -no-install only as a whole argument")
      << false << none << 0 << QStringList{"--no-install", "-no-install=1"} << QList<int>{1} << none << none << none
      << QStringList{first + "1"} << true << false;
  QTest::newRow("outside: nothing anywhere, first install declined")
      << false << none << 0 << none << QList<int>{1} << none << none << none << QStringList{first + "1"} << true
      << false;
  QTest::newRow("outside: first install dismissed without an answer")
      << false << none << 0 << none << noAnswers << none << none << none << QStringList{first + "-1"} << true << false;
  QTest::newRow("outside: first install accepted")
      << false << none << 0 << none << QList<int>{0} << QStringList{"install:=ok"}
      << QStringList{"takeover.install build=100 err=-"} << QStringList{"install:"} << QStringList{first + "0"} << true
      << false;
  QTest::newRow("outside: the install fails with a text")
      << false << none << 0 << none << QList<int>{0, 0} << QStringList{"install:=text:Нет места на диске"}
      << QStringList{"takeover.install build=100 err=Нет места на диске"} << QStringList{"install:"}
      << QStringList{first + "0", failed + "0"} << true << false;
  QTest::newRow("outside: the service cannot be reached")
      << false << none << 0 << none << QList<int>{0} << QStringList{"install:=undelivered:Connection refused"}
      << QStringList{"takeover.install build=100 err=Connection refused"} << QStringList{"install:"}
      << QStringList{first + "0", failed + "-1"} << true << false;
  QTest::newRow("outside: neither reply nor error")
      << false << none << 0 << none << QList<int>{0, 0} << QStringList{"install:=undelivered:"}
      << QStringList{"takeover.install build=100 err=no answer"} << QStringList{"install:"}
      << QStringList{first + "0", failed + "0"} << true << false;

  // From the applications folder (this copy, "TesselVPN.app", is there with build 100 as well).
  QTest::newRow("inside: alone, nothing happens")
      << true << none << 0 << none << noAnswers << none << none << none << none << false << false;
  QTest::newRow("inside: an older copy runs, it is closed")
      << true << QStringList{app + "99"} << 1 << none << noAnswers << none << QStringList{"takeover.close"}
      << QStringList{"closeOthers:: 100"} << none << false << true;
  QTest::newRow("inside: closing is not undone by a failed reply")
      << true << none << 2 << none << noAnswers << QStringList{"closeOthers::=undelivered:Connection refused"}
      << QStringList{"takeover.close"} << QStringList{"closeOthers:: 100"} << none << false << true;
  QTest::newRow("inside: a newer copy installed and another running")
      << true << QStringList{app + "101"} << 1 << none << noAnswers << none << QStringList{"takeover.newer build=101"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << none << true << false;
  QTest::newRow("inside: the newer copy cannot be opened, this one runs on")
      << true << QStringList{app + "101"} << 1 << none << noAnswers << QStringList{"openInstalled::=text:Не открылась"}
      << QStringList{"takeover.newer build=101"} << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << none << false
      << false;
  QTest::newRow("inside: a newer copy installed but nothing else running")
      << true << QStringList{app + "101"} << 0 << none << noAnswers << none << none << none << none << false << false;
  QTest::newRow("inside: equal top builds, the first by name bytes wins")
      << true
      << QStringList{"a.app=app.tesselvpn:101", "B.app=app.tesselvpn:101", "Б.app=app.tesselvpn:101",
                     "A.app=app.tesselvpn:100"}
      << 1 << none << noAnswers << none << QStringList{"takeover.newer build=101"}
      << QStringList{"openInstalled:: $APPS/B.app"} << none << true << false;
  QTest::newRow("inside: hidden, foreign and unnumbered copies are never candidates")
      << true
      << QStringList{".Hidden.app=app.tesselvpn:999", "Other.app=com.example.other:500", "Dotted.app=app.tesselvpn:1.2",
                     "Spaced.app=app.tesselvpn: 101", "NoSuffix=app.tesselvpn:700",      "Empty.app=app.tesselvpn:"}
      << 1 << none << noAnswers << none << QStringList{"takeover.close"} << QStringList{"closeOthers:: 100"} << none
      << false << true;
}

void TestTakeover::starts() {
  QFETCH(bool, installed);
  QFETCH(QStringList, apps);
  QFETCH(int, others);
  QFETCH(QStringList, args);
  QFETCH(QList<int>, answers);
  QFETCH(QStringList, replies);
  QFETCH(QStringList, events);
  QFETCH(QStringList, calls);
  QFETCH(QStringList, alerts);
  QFETCH(bool, ended);
  QFETCH(bool, tookOver);

  TestRoot root;
  Platform &p = root.platform();
  // Outside: the applications folder is somewhere else than this copy.
  if (!installed) root.paths().applications = root.root() + QStringLiteral("/Programs");
  const QString folder = root.paths().applications;
  QVERIFY(QDir().mkpath(folder));
  if (installed) writeApp(folder, QStringLiteral("TesselVPN.app=app.tesselvpn:100"));
  for (const QString &a : apps) writeApp(folder, a);
  auto &running = static_cast<SimRunningApps &>(*p.runningApps);
  // This process among the running copies, as the system lists it, plus a terminated one.
  running.add(QStringLiteral("app.tesselvpn"), {p.runningApps->currentPid(), root.bundle().bundlePath()});
  running.add(QStringLiteral("app.tesselvpn"), {7, folder + QStringLiteral("/Old.app"), true});
  for (int i = 0; i < others; ++i) running.add(QStringLiteral("app.tesselvpn"), {1000 + i, folder + "/ВармоVPN.app"});
  p.arguments = QStringList{QStringLiteral("TesselVPN")} + args;
  auto &alertsPort = static_cast<SimAlerts &>(*p.alerts);
  alertsPort.setAnswers(answers);
  auto &services = static_cast<SimServiceConnection &>(*p.services);
  // Unscripted calls succeed; a copy opened (as the service does) runs and takes the application lock.
  services.handler = [&p, folder](const QString &, const QString &method, const QVariantList &given) {
    if (method == QLatin1String("openInstalled::")) p.workspace->launch(given.value(0).toString(), {"-show-window"});
    if (method == QLatin1String("install:")) p.workspace->launch(folder + "/ВармоVPN.app", {"-show-window"});
    return ServiceConnection::Reply{true, std::nullopt, {}};
  };
  for (const QString &r : replies) {
    const QString method = r.section(u'=', 0, 0);
    const QString reply = r.section(u'=', 1);
    if (reply.startsWith(QLatin1String("text:"))) services.script(method, {true, reply.mid(5), {}});
    else if (reply.startsWith(QLatin1String("undelivered:")))
      services.script(method, {false, std::nullopt, reply.mid(12)});
    else services.script(method, {true, std::nullopt, {}});
  }

  // The shell's order: closeOld, then installIfNeeded unless the start already ended.
  Takeover takeover(p);
  bool end = takeover.closeOld() == Takeover::Outcome::End;
  if (!end) end = takeover.installIfNeeded() == Takeover::Outcome::End;

  QCOMPARE(takeoverEvents(root), events);
  QCOMPARE(callsOf(services, folder), calls);
  for (const QJsonValue &c : services.calls())
    QCOMPARE(c.toObject().value("service").toString(), QStringLiteral("app.tesselvpn.installer"));
  QStringList shown;
  for (const Takeover::AlertShown &a : takeover.alertsShown())
    shown << a.titleKey + u'|' + a.textKey + u'|' + a.buttonKeys.join(u',') + u'|' + QString::number(a.chosen);
  QCOMPARE(shown, alerts);
  // The alert port got the texts, localized, buttons in order.
  const auto texts = alertsPort.shown();
  QCOMPARE(qsizetype(texts.size()), qsizetype(takeover.alertsShown().size()));
  for (size_t i = 0; i < texts.size(); ++i) {
    const Takeover::AlertShown &keys = takeover.alertsShown().at(i);
    QCOMPARE(texts[i].title, qtTrId(keys.titleKey.toUtf8().constData()));
    QCOMPARE(texts[i].text, qtTrId(keys.textKey.toUtf8().constData()));
    QCOMPARE(texts[i].buttons.size(), keys.buttonKeys.size());
    for (qsizetype k = 0; k < keys.buttonKeys.size(); ++k)
      QCOMPARE(texts[i].buttons.at(k), qtTrId(keys.buttonKeys.at(k).toUtf8().constData()));
    QCOMPARE(texts[i].chosen, keys.chosen);
  }
  QCOMPARE(end, ended);
  QCOMPARE(takeover.tookOver(), tookOver);
  // No process was signalled from here: closing is the service's work.
  QVERIFY(running.signalled().empty());
}

// The reply of a service that is not there, through the port's own default (no handler).
void TestTakeover::serviceAddressedByName() {
  TestRoot root;
  Platform &p = root.platform();
  auto &services = static_cast<SimServiceConnection &>(*p.services);
  services.handler = {};
  Takeover takeover(p);
  const auto failed = takeover.ask({installer::Call::OpenInstalled, QStringLiteral("/x/Y.app"), 0});
  QVERIFY(failed);
  QVERIFY(!failed->isEmpty());
  services.script(QString::fromLatin1(installer::kCloseOthers), {true, QStringLiteral("ignored"), {}});
  QCOMPARE(takeover.ask({installer::Call::CloseOthers, {}, 100}), std::nullopt);
  services.script(QString::fromLatin1(installer::kInstall), {true, QStringLiteral("refused"), {}});
  QCOMPARE(takeover.ask({installer::Call::Install, {}, 0}), std::optional<QString>(QStringLiteral("refused")));
  // The arguments as the protocol reads them.
  const QJsonArray calls = services.calls();
  QCOMPARE(calls.size(), 3);
  QCOMPARE(calls.at(0).toObject().value("args").toArray(), QJsonArray{"/x/Y.app"});
  QCOMPARE(calls.at(1).toObject().value("args").toArray(), QJsonArray{100});
  QCOMPARE(calls.at(2).toObject().value("args").toArray(), QJsonArray{});
  QVERIFY(installer::requestFrom(QString::fromLatin1(installer::kCloseOthers), {QVariant::fromValue<qlonglong>(100)}));
}

void TestTakeover::newestInstalledCopy() {
  TestRoot root;
  const QString folder = root.paths().applications;
  Takeover takeover(root.platform());
  QCOMPARE(takeover.newest(), std::nullopt);
  // This very copy is a candidate.
  writeApp(folder, QStringLiteral("TesselVPN.app=app.tesselvpn:100"));
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/TesselVPN.app", 100}));
  writeApp(folder, QStringLiteral("Z.app=app.tesselvpn:+250"));
  writeApp(folder, QStringLiteral("Y.app=app.tesselvpn:9223372036854775807"));
  writeApp(folder, QStringLiteral("X.app=app.tesselvpn:9223372036854775808"));
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/Y.app", 9223372036854775807LL}));
  // An unreadable property list, a folder without one, a plain file named like a bundle.
  TestRoot::writeFile(folder + "/W.app/Contents/Info.plist", "<plist><dict><key>CFBundleVersion</key>");
  QVERIFY(QDir().mkpath(folder + "/V.app"));
  TestRoot::writeFile(folder + "/U.app", "not a bundle");
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/Y.app", 9223372036854775807LL}));
  // The version as a number in the property list is not the text the rule reads.
  TestRoot::writeFile(folder + "/A.app/Contents/Info.plist",
                      "<plist><dict><key>CFBundleIdentifier</key><string>app.tesselvpn</string>"
                      "<key>CFBundleVersion</key><integer>9223372036854775807</integer></dict></plist>");
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/Y.app", 9223372036854775807LL}));
}

// A planted huge Info.plist is not read, and a fifo in its place does not stall the start.
void TestTakeover::newestSkipsHugeAndSpecialFiles() {
  TestRoot root;
  const QString folder = root.paths().applications;
  writeApp(folder, QStringLiteral("Real.app=app.tesselvpn:100"));
  QByteArray huge = infoPlist(QStringLiteral("app.tesselvpn"), QStringLiteral("999"));
  huge.insert(huge.indexOf("<dict>"), "<!--" + QByteArray(Takeover::kMaxInfoBytes, 'x') + "-->");
  TestRoot::writeFile(folder + "/Huge.app/Contents/Info.plist", huge);
  QVERIFY(QDir().mkpath(folder + "/Fifo.app/Contents"));
  QCOMPARE(::mkfifo(QFile::encodeName(folder + "/Fifo.app/Contents/Info.plist").constData(), 0644), 0);
  Takeover takeover(root.platform());
  QElapsedTimer took;
  took.start();
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/Real.app", 100}));
  QVERIFY(took.elapsed() < 5000);
  // Within the cap the same file counts.
  QByteArray fits = infoPlist(QStringLiteral("app.tesselvpn"), QStringLiteral("999"));
  const QByteArray pad = "<!--" + QByteArray(Takeover::kMaxInfoBytes - fits.size() - 7, 'x') + "-->";
  fits.insert(fits.indexOf("<dict>"), pad);
  QCOMPARE(fits.size(), Takeover::kMaxInfoBytes);
  TestRoot::writeFile(folder + "/Huge.app/Contents/Info.plist", fits);
  QCOMPARE(takeover.newest(), (Takeover::Candidate{folder + "/Huge.app", 999}));
}

void TestTakeover::newestWithoutAFolder() {
  TestRoot root;
  root.paths().applications = root.root() + QStringLiteral("/Nowhere");
  QCOMPARE(Takeover(root.platform()).newest(), std::nullopt);
}

void TestTakeover::othersRunningCountsLiveCopiesOnly() {
  TestRoot root;
  Platform &p = root.platform();
  auto &running = static_cast<SimRunningApps &>(*p.runningApps);
  Takeover takeover(p);
  QVERIFY(!takeover.othersRunning());
  running.add(QStringLiteral("app.tesselvpn"), {p.runningApps->currentPid(), root.bundle().bundlePath()});
  running.add(QStringLiteral("app.tesselvpn"), {55, QStringLiteral("/x/Old.app"), true});
  running.add(QStringLiteral("com.example.other"), {56, QStringLiteral("/x/Other.app")});
  QVERIFY(!takeover.othersRunning());
  running.add(QStringLiteral("app.tesselvpn"), {57, QStringLiteral("/x/Old.app")});
  QVERIFY(takeover.othersRunning());
  // Without an identifier of its own, only copies without one count.
  root.bundle().info().remove(QStringLiteral("CFBundleIdentifier"));
  QVERIFY(!takeover.othersRunning());
  running.add(QString(), {58, QStringLiteral("/x/Nameless.app")});
  QVERIFY(takeover.othersRunning());
}

void TestTakeover::applicationLockAtStart_data() {
  QTest::addColumn<bool>("installed");     // this copy (build 100) runs from the applications folder
  QTest::addColumn<QString>("holder");     // the build of the running copy that holds the lock; "stranger":
                                           // the lock names a process that is no running copy
  QTest::addColumn<bool>("letsGo");        // the service's closing ends the holder
  QTest::addColumn<QStringList>("apps");   // further installed copies
  QTest::addColumn<bool>("openedRuns");    // a copy the service opens runs and takes the lock
  QTest::addColumn<QStringList>("events"); // takeover.* events
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<bool>("showAsked"); // the holder was asked to bring its window forward
  QTest::addColumn<bool>("ended");
  QTest::addColumn<bool>("tookOver");
  QTest::addColumn<bool>("locked"); // this start holds the lock afterwards

  const QStringList none;
  QTest::newRow("the same build holds it: hand-over")
      << true << "100" << true << none << true << QStringList{"takeover.handover build=100"} << none << true << true
      << false << false;
  QTest::newRow("a newer build holds it: hand-over")
      << true << "101" << true << none << true << QStringList{"takeover.handover build=101"} << none << true << true
      << false << false;
  QTest::newRow("from outside, the same build holds it: hand-over")
      << false << "100" << true << none << true << QStringList{"takeover.handover build=100"} << none << true << true
      << false << false;
  QTest::newRow("an older build holds it: closed, then the lock is taken")
      << true << "99" << true << none << true << QStringList{"takeover.close"} << QStringList{"closeOthers:: 100"}
      << false << false << true << true;
  QTest::newRow("an older holder that never ends: this start ends")
      << true << "99" << false << none << true << QStringList{"takeover.close", "takeover.held pid=1000"}
      << QStringList{"closeOthers:: 100"} << false << true << true << false;
  QTest::newRow("the lock names no running copy: this start ends")
      << true << "stranger" << true << none << true << QStringList{"takeover.held pid=4242"} << none << false << true
      << false << false;
  QTest::newRow("a newer installed copy is opened and takes the lock")
      << true << "99" << true << QStringList{"ВармоVPN.app=app.tesselvpn:101"} << true
      << QStringList{"takeover.newer build=101"} << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << false << true
      << false << false;
  QTest::newRow("the opened copy dies at once: this start runs on with the lock")
      << true << "99" << true << QStringList{"ВармоVPN.app=app.tesselvpn:101"} << false
      << QStringList{"takeover.newer build=101", "takeover.lock err=not taken by the opened copy"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << false << false << false << true;
  QTest::newRow("from outside, the installed copy opened dies at once: the install is offered")
      << false << "none" << true << QStringList{"ВармоVPN.app=app.tesselvpn:100"} << false
      << QStringList{"takeover.ready build=100", "takeover.lock err=not taken by the opened copy"}
      << QStringList{"openInstalled:: $APPS/ВармоVPN.app"} << false << true << false << true;
}

// On the simulated system with real locks: the holder is a lock taken in this process in the name of a
// listed running copy (pid 1000), and the service's replies end it (its lock let go) or not.
void TestTakeover::applicationLockAtStart() {
  QFETCH(bool, installed);
  QFETCH(QString, holder);
  QFETCH(bool, letsGo);
  QFETCH(QStringList, apps);
  QFETCH(bool, openedRuns);
  QFETCH(QStringList, events);
  QFETCH(QStringList, calls);
  QFETCH(bool, showAsked);
  QFETCH(bool, ended);
  QFETCH(bool, tookOver);
  QFETCH(bool, locked);

  TestRoot root;
  Platform &p = root.platform();
  if (!installed) root.paths().applications = root.root() + QStringLiteral("/Programs");
  const QString folder = root.paths().applications;
  QVERIFY(QDir().mkpath(folder));
  if (installed) writeApp(folder, QStringLiteral("TesselVPN.app=app.tesselvpn:100"));
  for (const QString &a : apps) writeApp(folder, a);
  auto &running = static_cast<SimRunningApps &>(*p.runningApps);
  running.add(QStringLiteral("app.tesselvpn"), {p.runningApps->currentPid(), root.bundle().bundlePath()});
  applock::Lock held(QFile::encodeName(root.paths().lockFolder + QStringLiteral("/app.lock")).toStdString());
  if (holder == QLatin1String("stranger")) {
    QCOMPARE(held.tryTake(4242), applock::Lock::Take::Taken);
  } else if (holder != QLatin1String("none")) {
    writeApp(root.root() + QStringLiteral("/Elsewhere"), QStringLiteral("Held.app=app.tesselvpn:") + holder);
    running.add(QStringLiteral("app.tesselvpn"), {1000, root.root() + QStringLiteral("/Elsewhere/Held.app")});
    QCOMPARE(held.tryTake(1000), applock::Lock::Take::Taken);
  }
  static_cast<SimWorkspace &>(*p.workspace).setLaunchedCopyDies(!openedRuns);
  auto &services = static_cast<SimServiceConnection &>(*p.services);
  // The service closes the other copies (the holder lets its lock go) and opens the copy asked for.
  services.handler = [&](const QString &, const QString &method, const QVariantList &given) {
    if (letsGo && method != QLatin1String("install:")) {
      held.release();
      (void)p.runningApps->signal(1000, SIGTERM);
    }
    if (method == QLatin1String("openInstalled::")) p.workspace->launch(given.value(0).toString(), {"-show-window"});
    return ServiceConnection::Reply{true, std::nullopt, {}};
  };
  p.arguments = QStringList{QStringLiteral("TesselVPN")};
  static_cast<SimAlerts &>(*p.alerts).setAnswers({1});

  Takeover takeover(p);
  int paused = 0;
  takeover.setPause([&](int ms) { paused += ms; });
  bool end = takeover.closeOld() == Takeover::Outcome::End;
  if (!end) end = takeover.installIfNeeded() == Takeover::Outcome::End;

  QCOMPARE(takeoverEvents(root), events);
  QCOMPARE(callsOf(services, folder), calls);
  bool shown = false;
  for (const auto &[pid, sig] : running.signalled()) {
    if (sig != applock::kShowSignal) continue;
    QCOMPARE(pid, qint64(1000));
    shown = true;
  }
  QCOMPARE(shown, showAsked);
  QCOMPARE(end, ended);
  QCOMPARE(takeover.tookOver(), tookOver);
  QCOMPARE(takeover.holdsLock(), locked);
  // The waits are bounded: at most a few of them ran out.
  QVERIFY2(paused <= Takeover::kHolderWaitMs + Takeover::kLaunchWaitMs + Takeover::kCloseWaitMs + 1000,
           qPrintable(QString::number(paused)));
}

void TestTakeover::textsBehindTheKeys_data() {
  QTest::addColumn<QString>("key");
  for (const char *key :
       {"install.title", "install.text", "install.title.update", "install.text.update", "install.action",
        "install.cancel", "install.fail.title", "install.fail.text", "install.fail.ok", "home.update.action"})
    QTest::newRow(key) << QString::fromLatin1(key);
}

void TestTakeover::textsBehindTheKeys() {
  QFETCH(QString, key);
  TestRoot root;
  const QString text = qtTrId(key.toUtf8().constData());
  QVERIFY(!text.trimmed().isEmpty());
  QVERIFY2(text != key, qPrintable(key));
  const bool cyrillic =
      std::any_of(text.begin(), text.end(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
  QVERIFY2(cyrillic, qPrintable(text));
}

QTEST_GUILESS_MAIN(TestTakeover)

#include "tst_takeover.moc"
