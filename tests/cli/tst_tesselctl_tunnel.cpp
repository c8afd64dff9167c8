// The tunnel commands of tesselctl as a user runs them: separate processes of a copy of the bundle
// installed under the root's applications folder, on the simulated system whose files under <root>/sim
// are scripted before a run and read after it. The build tree's own binary does not count as installed.
#include "support/cliprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>

namespace tessel::test {

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha256(const QByteArray &bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The events from the first index on that match the patterns in order (other events may come between);
// the patterns not found, empty when all were.
QStringList missingInOrder(const QStringList &events, const QStringList &patterns) {
  qsizetype at = 0;
  for (qsizetype i = 0; i < patterns.size(); ++i) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(patterns.at(i)));
    while (at < events.size() && !re.match(events.at(at)).hasMatch()) ++at;
    if (at == events.size()) return patterns.mid(i);
    ++at;
  }
  return {};
}

QStringList startingWith(const QStringList &events, const QString &prefix) {
  QStringList out;
  for (const QString &e : events)
    if (e.startsWith(prefix)) out << e;
  return out;
}

} // namespace tessel::test

using tessel::test::missingInOrder;
using tessel::test::Run;
using tessel::test::startingWith;

class TestTesselctlTunnel : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void init();
  void connectFromAnInstalledCopy();
  void connectWithoutAProfilePreparesItOnce();
  void connectFromTheBuildTreeTouchesNothing();
  void connectFailures_data();
  void connectFailures();
  void unreadableConfigurationsAreReadAgainAtConnect();
  void disconnectWithoutAConfigurationSettles();
  void connectAtLogin_data();
  void connectAtLogin();
  void activationGuide_data();
  void activationGuide();
  void approval_data();
  void approval();
  void reconnectAfterAnExtensionUpdate_data();
  void reconnectAfterAnExtensionUpdate();
  void quitSwitchesTheFilterOff_data();
  void quitSwitchesTheFilterOff();
  void trafficCounters_data();
  void trafficCounters();
  void whitelistNoticeOncePerEpisode();

private:
  QString installedCtl() const { return root_->path() + "/Applications/TesselVPN.app/Contents/MacOS/tesselctl"; }
  Run run(const QString &exe, const QStringList &args, const QProcessEnvironment &extra = {}) const;
  Run ctl(const QStringList &args, const QProcessEnvironment &extra = {}) const {
    return run(installedCtl(), args, extra);
  }
  // `tesselctl sim set FILE.KEY JSON`, which must succeed.
  bool simSet(const QString &knob, const QString &json) const { return ctl({"sim", "set", knob, json}).code == 0; }
  QJsonObject sim() const { return ctl({"sim", "show"}).json(); }
  // The profile, session and exclusions one preparation against the development service left.
  bool storeProfile() const { return tessel::test::copyTree(template_.path(), root_->path()); }
  QString container() const { return root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn"; }
  // Every event so far, without its time, from the one log folder (each event is written to several).
  QStringList events() const;

  QTemporaryDir template_;
  std::unique_ptr<QTemporaryDir> root_;
  QString bundleVersion_;
  QString host_; // the stored profile's endpoint host
};

Run TestTesselctlTunnel::run(const QString &exe, const QStringList &args, const QProcessEnvironment &extra) const {
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
  tessel::test::insertAll(env, extra);
  return tessel::test::runProcess(exe, args, env, 90000);
}

QStringList TestTesselctlTunnel::events() const {
  const QString dir = root_->path() + "/home/.local/share/TesselVPN/log";
  QStringList out;
  // Day files sort by date.
  for (const QString &name : QDir(dir).entryList({"vpn-*.log"}, QDir::Files, QDir::Name))
    for (const QString &line :
         QString::fromUtf8(tessel::test::readAll(dir + "/" + name)).split('\n', Qt::SkipEmptyParts))
      out << line.section(' ', 1);
  return out;
}

void TestTesselctlTunnel::initTestCase() {
  const QString bundle = QFileInfo(TESSELCTL_EXE).absolutePath() + "/../..";
  const QString plist = QString::fromUtf8(tessel::test::readAll(bundle + "/Contents/Info.plist"));
  bundleVersion_ =
      QRegularExpression("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>").match(plist).captured(1);
  QVERIFY(!bundleVersion_.isEmpty());
  QVERIFY(bundleVersion_ != "99");
  // The template root: one preparation from the build tree (so nothing of the tunnel, the filter or
  // the extension is touched), and one exclusion so that the exclusions file is the client's own.
  QVERIFY(template_.isValid());
  {
    tessel::test::DevService service(template_.path());
    QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
    QProcessEnvironment env = tessel::test::cliEnvironment(template_.path());
    service.addTo(env);
    const auto inTemplate = [&](const QStringList &args) {
      return tessel::test::runProcess(TESSELCTL_EXE, args, env).code;
    };
    QCOMPARE(inTemplate({"prepare"}), 0);
    QCOMPARE(inTemplate({"exclusions", "add", "domain", "excluded.example"}), 0);
  }
  QVERIFY(QFile::remove(template_.path() + "/dev-ca.pem"));
  // Each test's log starts empty.
  for (const char *dir : {"/home/.local/share/TesselVPN/log", "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn/log",
                          "/home/.cache/app.tesselvpn"}) {
    const QString folder = template_.path() + dir;
    for (const QString &name : QDir(folder).entryList({"vpn-*.log"}, QDir::Files))
      QVERIFY(QFile::remove(folder + "/" + name));
  }
  const QByteArray profile =
      tessel::test::readAll(template_.path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn/profile.json");
  const QString endpoint = QJsonDocument::fromJson(profile).object()["endpoint"].toString();
  host_ = endpoint.section(':', 0, -2);
  QVERIFY2(!host_.isEmpty(), profile.constData());
  QVERIFY(QFile::exists(template_.path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn/overrides.json"));
  QVERIFY(!QDir(template_.path() + "/sim").entryList({"tunnel.json", "filter.json", "extensions.json"}).size());
}

void TestTesselctlTunnel::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  // Installed as a user installs it: the whole bundle copied into the applications folder.
  QVERIFY(QDir().mkpath(root_->path() + "/Applications"));
  QVERIFY(tessel::test::copyTree(QFileInfo(TESSELCTL_EXE).absolutePath() + "/../..",
                                 root_->path() + "/Applications/TesselVPN.app"));
  QVERIFY(QFileInfo(installedCtl()).isExecutable());
}

void TestTesselctlTunnel::connectFromAnInstalledCopy() {
  QVERIFY(storeProfile());
  const Run r = ctl({"connect"});
  QCOMPARE(r.code, 0);
  QJsonObject s = r.json();
  QCOMPARE(s["status"].toInt(), 3);
  QVERIFY(s["intent"].isNull());
  QCOMPARE(s["preparing"].toBool(), false);

  // The saved configuration, as the system's VPN list holds it.
  const QJsonObject tunnel = sim()["tunnel"].toObject();
  QCOMPARE(tunnel["saved"].toBool(), true);
  QCOMPARE(tunnel["description"].toString(), QString::fromUtf8("ВармоVPN"));
  QCOMPARE(tunnel["enabled"].toBool(), true);
  const QJsonObject protocol = tunnel["protocol"].toObject();
  QCOMPARE(protocol["provider"].toString(), QString("app.tesselvpn.tunnel"));
  QCOMPARE(protocol["server"].toString(), host_);
  QCOMPARE(protocol["disconnectOnSleep"], QJsonValue(false));
  QCOMPARE(protocol["includeAllNetworks"], QJsonValue(false));
  QCOMPARE(protocol["excludeLocalNetworks"], QJsonValue(true));
  QCOMPARE(protocol["enforceRoutes"], QJsonValue(false));
  const QJsonObject provider = protocol["providerConfiguration"].toObject();
  QCOMPARE(provider.keys(), (QStringList{"overrides", "profile"}));
  for (const char *name : {"profile", "overrides"}) {
    const QByteArray onDisk = tessel::test::readAll(container() + "/" + name + ".json");
    QVERIFY2(!onDisk.isEmpty(), name);
    QCOMPARE(provider[name].toObject()["sha256"].toString(), tessel::test::sha256(onDisk));
    QCOMPARE(provider[name].toObject()["bytes"].toInt(), onDisk.size());
  }
  QCOMPARE(tunnel["starts"].toInt(), 1);
  const QStringList connected = events();
  QCOMPARE(missingInOrder(connected, {"filter\\.(save|same)", "tun\\.start endpoint=" + host_, "tun\\.state code=2",
                                      "tun\\.state code=3"}),
           QStringList());

  // Another process finds the tunnel up.
  s = ctl({"state"}).json();
  QCOMPARE(s["status"].toInt(), 3);

  // Connecting again while connected settles at once.
  const Run again = ctl({"connect", "--timeout", "10"});
  QCOMPARE(again.code, 0);
  QCOMPARE(again.json()["status"].toInt(), 3);
  QVERIFY(again.json()["intent"].isNull());

  const qsizetype before = events().size();
  const Run down = ctl({"disconnect"});
  QCOMPARE(down.code, 0);
  QCOMPARE(down.json()["status"].toInt(), 1);
  QVERIFY(down.json()["intent"].isNull());
  QCOMPARE(missingInOrder(events().mid(before), {"tun\\.stop by=user", "tun\\.state code=5", "tun\\.state code=1"}),
           QStringList());
  QCOMPARE(ctl({"state"}).json()["status"].toInt(), 1);
}

void TestTesselctlTunnel::connectWithoutAProfilePreparesItOnce() {
  const QString requests = root_->path() + "/requests.log";
  tessel::test::DevService service(root_->path(), requests);
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  const Run r = ctl({"connect"}, service.env());
  QCOMPARE(r.code, 0);
  const QJsonObject s = r.json();
  QCOMPARE(s["status"].toInt(), 3);
  QVERIFY(s["intent"].isNull());
  QVERIFY(s["lastError"].isNull());
  QCOMPARE(s["hasKey"].toBool(), true);
  QVERIFY(QFile::exists(container() + "/profile.json"));
  const QStringList lines = QString::fromUtf8(tessel::test::readAll(requests)).split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.count("POST /api/session"), 1);
  QCOMPARE(sim()["tunnel"].toObject()["starts"].toInt(), 1);
}

void TestTesselctlTunnel::connectFromTheBuildTreeTouchesNothing() {
  QVERIFY(storeProfile());
  const Run r = run(TESSELCTL_EXE, {"connect"});
  QCOMPARE(r.code, 1);
  const QJsonObject s = r.json();
  QCOMPARE(s["lastError"].toString(), QString::fromUtf8("Перенеси программу в папку «Программы» и открой её оттуда"));
  QVERIFY(s["intent"].isNull());
  const QJsonObject shown = sim();
  const QJsonObject tunnel = shown["tunnel"].toObject();
  QCOMPARE(tunnel["saved"].toBool(), false);
  QVERIFY(!tunnel.contains("protocol"));
  QCOMPARE(tunnel["starts"].toInt(), 0);
  QCOMPARE(shown["filter"].toObject()["saves"].toInt(), 0);
  for (const auto &request : shown["extensions"].toObject()["requests"].toArray())
    QVERIFY2(request.toObject()["kind"].toString() != "activate",
             QJsonDocument(request.toObject()).toJson(QJsonDocument::Compact).constData());
  QCOMPARE(startingWith(events(), "tun.start"), QStringList());
}

void TestTesselctlTunnel::connectFailures_data() {
  QTest::addColumn<QStringList>("knobs");    // FILE.KEY, JSON pairs for `sim set`
  QTest::addColumn<bool>("updateRequired");  // a stored update verdict
  QTest::addColumn<QString>("lastError");    // "null": none
  QTest::addColumn<QStringList>("logged");   // event patterns, in order ("{host}": the endpoint host)
  QTest::addColumn<QStringList>("unlogged"); // event prefixes that must not appear
  QTest::addColumn<int>("starts");
  QTest::addColumn<bool>("saved");
  QTest::addColumn<int>("status"); // -1: not looked at
  QTest::newRow("update required: nothing saved or started")
      << QStringList{} << true << "null" << QStringList{} << QStringList{"tun.start", "tun.fail"} << 0 << false << 0;
  QTest::newRow("activation fails") << QStringList{"extensions.activation", "\"fail:Extension broke: code 7\""} << false
                                    << QString::fromUtf8("Системное расширение не встало")
                                    << QStringList{"sysext\\.fail err=Extension broke: code 7"}
                                    << QStringList{"tun.start", "tun.fail"} << 0 << false << -1;
  QTest::newRow("save fails: the start is still tried")
      << QStringList{"tunnel.script.failSave", "\"Saving refused\""} << false << "The VPN configuration is invalid."
      << QStringList{"tun\\.fail err=Saving refused", "tun\\.start endpoint={host}",
                     "tun\\.fail err=The VPN configuration is invalid\\."}
      << QStringList{} << 1 << false << -1;
  QTest::newRow("start refused") << QStringList{"tunnel.script.failStart", "\"Start refused\""} << false
                                 << "Start refused"
                                 << QStringList{"tun\\.start endpoint={host}", "tun\\.fail err=Start refused"}
                                 << QStringList{"tun.state code=2"} << 1 << true << 1;
}

void TestTesselctlTunnel::connectFailures() {
  QFETCH(QStringList, knobs);
  QFETCH(bool, updateRequired);
  QFETCH(QString, lastError);
  QFETCH(QStringList, logged);
  QFETCH(QStringList, unlogged);
  QFETCH(int, starts);
  QFETCH(bool, saved);
  QFETCH(int, status);
  QVERIFY(storeProfile());
  for (qsizetype i = 0; i + 1 < knobs.size(); i += 2) QVERIFY(simSet(knobs.at(i), knobs.at(i + 1)));
  if (updateRequired) {
    QFile notice(container() + "/notice.json");
    QVERIFY(notice.open(QIODevice::WriteOnly));
    notice.write(R"({"updateRequired":true,"announced":true})");
  }
  const Run r = ctl({"connect", "--timeout", "10"});
  QCOMPARE(r.code, 1);
  const QJsonObject s = r.json();
  QVERIFY(s["intent"].isNull());
  if (lastError == "null") QVERIFY2(s["lastError"].isNull(), qPrintable(s["lastError"].toString()));
  else QCOMPARE(s["lastError"].toString(), lastError);
  if (status >= 0) QCOMPARE(s["status"].toInt(), status);
  QCOMPARE(s["updateRequired"].toBool(), updateRequired);
  const QStringList seen = events();
  for (QString &p : logged) p.replace("{host}", QRegularExpression::escape(host_));
  QCOMPARE(missingInOrder(seen, logged), QStringList());
  for (const QString &prefix : unlogged) QCOMPARE(startingWith(seen, prefix), QStringList());
  const QJsonObject tunnel = sim()["tunnel"].toObject();
  QCOMPARE(tunnel["starts"].toInt(), starts);
  QCOMPARE(tunnel["saved"].toBool(), saved);
}

void TestTesselctlTunnel::unreadableConfigurationsAreReadAgainAtConnect() {
  QVERIFY(storeProfile());
  QVERIFY(simSet("tunnel.script.failLoadAll", "\"Configurations unreadable\""));
  const Run state = ctl({"state"});
  QCOMPARE(state.code, 0);
  QCOMPARE(state.json()["lastError"].toString(), QString("Configurations unreadable"));
  const qsizetype before = events().size();
  const Run r = ctl({"connect", "--timeout", "10"});
  QCOMPARE(r.code, 1);
  QCOMPARE(r.json()["lastError"].toString(),
           QString::fromUtf8("Сервер сейчас недоступен. Попробуйте ещё раз чуть позже."));
  QVERIFY(r.json()["intent"].isNull());
  const QStringList seen = events().mid(before);
  QVERIFY2(seen.contains("tun.start endpoint=" + host_), qPrintable(seen.join('\n')));
  QCOMPARE(startingWith(seen, "tun.fail"), QStringList());
  QCOMPARE(sim()["tunnel"].toObject()["starts"].toInt(), 0);
}

void TestTesselctlTunnel::disconnectWithoutAConfigurationSettles() {
  QVERIFY(simSet("tunnel.script.failLoadAll", "\"Configurations unreadable\""));
  const Run r = ctl({"disconnect", "--timeout", "3"});
  QCOMPARE(r.code, 0);
  QVERIFY(r.json()["intent"].isNull());
  QVERIFY(events().contains("tun.stop by=user"));
}

void TestTesselctlTunnel::connectAtLogin_data() {
  QTest::addColumn<bool>("connectedBefore");
  QTest::addColumn<bool>("launchAtLogin");
  QTest::addColumn<QString>("seconds");
  QTest::addColumn<bool>("byLogin");
  QTest::addColumn<int>("status");
  QTest::newRow("opened at login: connects") << false << true << "3" << true << 3;
  QTest::newRow("already up: left as it is") << true << true << "2" << false << 3;
  QTest::newRow("launch at login off") << false << false << "2" << false << 0;
}

void TestTesselctlTunnel::connectAtLogin() {
  QFETCH(bool, connectedBefore);
  QFETCH(bool, launchAtLogin);
  QFETCH(QString, seconds);
  QFETCH(bool, byLogin);
  QFETCH(int, status);
  QVERIFY(storeProfile());
  if (connectedBefore) QCOMPARE(ctl({"connect"}).code, 0);
  if (!launchAtLogin) {
    QVERIFY(QDir().mkpath(root_->path() + "/sim"));
    QFile defaults(root_->path() + "/sim/defaults.json");
    QVERIFY(defaults.open(QIODevice::WriteOnly));
    defaults.write(R"({"launchAtLogin":false})");
  }
  QVERIFY(simSet("launch.openedAtLogin", "true"));
  const qsizetype before = events().size();
  const Run r = ctl({"run", "--for", seconds});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), status);
  const QStringList seen = events().mid(before);
  QCOMPARE(seen.count("tun.start by=login"), byLogin ? 1 : 0);
  if (byLogin)
    QCOMPARE(missingInOrder(seen, {"tun\\.start by=login", "tun\\.start endpoint=.*", "tun\\.state code=3"}),
             QStringList());
}

void TestTesselctlTunnel::activationGuide_data() {
  QTest::addColumn<QString>("installed");  // extensions.installed; {v}: the bundle's version
  QTest::addColumn<QString>("properties"); // extensions.properties; empty: the default
  QTest::addColumn<QStringList>("logged"); // the sysext.* events, exactly
  QTest::addColumn<QStringList>("steps");  // the guide steps, exactly
  // The connecting process activates twice: the filter arming at start-up, then connect itself. The
  // first activation leaves the copy enabled, so only a probe that keeps failing guides twice.
  QTest::newRow("missing") << "[]"
                           << "" << QStringList{"sysext.guide"} << QStringList{"before", "allow"};
  QTest::newRow("awaiting approval") << R"([{"version":"{v}","awaiting":true}])"
                                     << "" << QStringList{"sysext.guide step=settings"}
                                     << QStringList{"settings", "allow"};
  QTest::newRow("enabled copy on its way out, one awaiting")
      << R"([{"version":"{v}","enabled":true,"uninstalling":true},{"version":"{v}","awaiting":true}])"
      << "" << QStringList{"sysext.guide step=settings"} << QStringList{"settings", "allow"};
  QTest::newRow("neither enabled nor awaiting") << R"([{"version":"{v}"}])"
                                                << "" << QStringList{"sysext.guide"} << QStringList{"before", "allow"};
  QTest::newRow("enabled") << R"([{"version":"{v}","enabled":true}])"
                           << "" << QStringList{} << QStringList{};
  QTest::newRow("probe fails: counts as missing")
      << R"([{"version":"{v}","enabled":true}])"
      << "fail:x" << QStringList{"sysext.guide", "sysext.guide"} << QStringList{"before", "allow", "before", "allow"};
  QTest::newRow("probe silent: enabled after the grace") << "[]"
                                                         << "silent" << QStringList{} << QStringList{};
}

void TestTesselctlTunnel::activationGuide() {
  QFETCH(QString, installed);
  QFETCH(QString, properties);
  QFETCH(QStringList, logged);
  QFETCH(QStringList, steps);
  QVERIFY(storeProfile());
  // An earlier run saved the configuration, so connect asks for no permission to add it; the tunnel
  // went down since.
  QCOMPARE(ctl({"connect"}).code, 0);
  QVERIFY(simSet("tunnel.status", "1"));
  QVERIFY(simSet("guide.steps", "[]"));
  QVERIFY(simSet("extensions.installed", installed.replace("{v}", bundleVersion_)));
  if (!properties.isEmpty()) QVERIFY(simSet("extensions.properties", '"' + properties + '"'));
  const qsizetype before = events().size();
  const Run r = ctl({"connect", "--timeout", "20"});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), 3);
  QCOMPARE(startingWith(events().mid(before), "sysext."), logged);
  QStringList shown;
  for (const auto &step : sim()["guide"].toObject()["steps"].toArray()) shown << step.toString();
  QCOMPARE(shown, steps);
}

void TestTesselctlTunnel::approval_data() {
  QTest::addColumn<QString>("timeout");
  QTest::addColumn<int>("code");
  QTest::addColumn<bool>("waiting"); // still waiting for the approval when the command ends
  // The approval comes 6 s after the request: 3 s is enough to reach the request even in a slow
  // (sanitizer) build, and too little for the approval.
  QTest::newRow("time-out while waiting") << "3" << 3 << true;
  QTest::newRow("approved in time") << "20" << 0 << false;
}

void TestTesselctlTunnel::approval() {
  QFETCH(QString, timeout);
  QFETCH(int, code);
  QFETCH(bool, waiting);
  QVERIFY(storeProfile());
  // The account refresh after the start succeeds, so no other text takes the approval's place.
  tessel::test::DevService service(root_->path());
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  QVERIFY(simSet("extensions.activation", "\"approval:6000\""));
  const Run r = ctl({"connect", "--timeout", timeout}, service.env());
  QCOMPARE(r.code, code);
  const QJsonObject s = r.json();
  QVERIFY(events().contains("sysext.approval"));
  if (waiting) {
    QCOMPARE(s["lastError"].toString(), QString::fromUtf8("Разреши ВармоVPN: Системные настройки → Основные → "
                                                          "Объекты входа и расширения → Сетевые расширения"));
    QCOMPARE(s["intent"].toString(), QString("connect"));
    QVERIFY(s["status"].toInt() != 3);
  } else {
    QCOMPARE(s["status"].toInt(), 3);
    QVERIFY2(s["lastError"].isNull(), qPrintable(s["lastError"].toString()));
    QVERIFY(s["intent"].isNull());
  }
}

void TestTesselctlTunnel::reconnectAfterAnExtensionUpdate_data() {
  QTest::addColumn<bool>("upBefore");
  QTest::addColumn<int>("wants"); // "tun.want by=update try=1" lines of the run
  QTest::addColumn<int>("status");
  QTest::newRow("up, extension replaced: one reconnect") << true << 1 << 3;
  QTest::newRow("down, extension replaced: stays down") << false << 0 << 1;
}

void TestTesselctlTunnel::reconnectAfterAnExtensionUpdate() {
  QFETCH(bool, upBefore);
  QFETCH(int, wants);
  QFETCH(int, status);
  QVERIFY(storeProfile());
  QCOMPARE(ctl({"connect"}).code, 0);
  if (!upBefore) QCOMPARE(ctl({"disconnect"}).code, 0);
  // An older copy of the extension is the one installed.
  QVERIFY(simSet("extensions.installed",
                 R"([{"version":"99","shortVersion":"0.9","enabled":true,"awaiting":false,"uninstalling":false}])"));
  qsizetype before = events().size();
  Run r = ctl({"run", "--for", "6"});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), status);
  QStringList seen = events().mid(before);
  QCOMPARE(startingWith(seen, "tun.want"), QStringList(wants, "tun.want by=update try=1"));
  // The replaced extension took the tunnel down first.
  if (wants)
    QCOMPARE(missingInOrder(seen, {"tun\\.state code=1", "tun\\.want by=update try=1", "tun\\.state code=3"}),
             QStringList());
  const QJsonArray copies = sim()["extensions"].toObject()["installed"].toArray();
  QCOMPARE(copies.size(), 1);
  QCOMPARE(copies.at(0).toObject()["version"].toString(), bundleVersion_);
  QCOMPARE(copies.at(0).toObject()["enabled"].toBool(), true);
  if (!upBefore) return;
  // The next start finds its own version installed: nothing to reconnect.
  before = events().size();
  r = ctl({"run", "--for", "6"});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), 3);
  seen = events().mid(before);
  QCOMPARE(startingWith(seen, "tun.want"), QStringList());
  QCOMPARE(startingWith(seen, "tun.state"), QStringList());
}

void TestTesselctlTunnel::quitSwitchesTheFilterOff_data() {
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<QString>("failSave"); // filter.failSave ("load:" before it: filter.failLoad); empty: none
  QTest::addColumn<bool>("hang");
  QTest::addColumn<int>("code");
  QTest::addColumn<QStringList>("logged"); // the filter.* events, exactly
  QTest::addColumn<bool>("enabledAfter");
  QTest::newRow("enabled: switched off") << true << "" << false << 0 << QStringList{"filter.off"} << false;
  QTest::newRow("invalid configuration counts as off")
      << true << R"({"domain":"NEFilterErrorDomain","code":1,"text":"x"})" << false << 0
      << QStringList{"filter.off err=x"} << true;
  QTest::newRow("another error: the quit is abandoned")
      << true << R"({"domain":"NEFilterErrorDomain","code":5,"text":"y"})" << false << 1
      << QStringList{"filter.off err=y"} << true;
  QTest::newRow("code 1 of another domain: abandoned") << true << R"({"domain":"OtherErrorDomain","code":1,"text":"z"})"
                                                       << false << 1 << QStringList{"filter.off err=z"} << true;
  QTest::newRow("the save never completes: abandoned after 7 s")
      << true << "" << true << 1 << QStringList{"filter.off err=timeout"} << true;
  QTest::newRow("not enabled: nothing to do") << false << "" << false << 0 << QStringList{} << false;
  // The load gives no state: the filter may still be on, so the quit is abandoned and nothing saved.
  QTest::newRow("the load fails: abandoned") << true
                                             << "load:"
                                                R"({"domain":"NEFilterErrorDomain","code":5,"text":"w"})"
                                             << false << 1 << QStringList{"filter.off err=w"} << true;
}

void TestTesselctlTunnel::quitSwitchesTheFilterOff() {
  QFETCH(bool, enabled);
  QFETCH(QString, failSave);
  QFETCH(bool, hang);
  QFETCH(int, code);
  QFETCH(QStringList, logged);
  QFETCH(bool, enabledAfter);
  if (enabled) QVERIFY(simSet("filter.enabled", "true"));
  const bool failLoad = failSave.startsWith("load:");
  if (failLoad) QVERIFY(simSet("filter.failLoad", failSave.mid(5)));
  else if (!failSave.isEmpty()) QVERIFY(simSet("filter.failSave", failSave));
  if (hang) QVERIFY(simSet("filter.hang", "true"));
  const Run r = ctl({"quit"});
  QCOMPARE(r.code, code);
  const bool off = code == 0;
  QCOMPARE(r.json(), (QJsonObject{{"filterOff", off}, {"closed", off}}));
  // The budget is 7 s; the platform's timers may fire a little early.
  if (hang) QVERIFY2(r.ms >= 6000, qPrintable(QString::number(r.ms)));
  QCOMPARE(startingWith(events(), "filter."), logged);
  const QJsonObject filter = sim()["filter"].toObject();
  QCOMPARE(filter["enabled"].toBool(), enabledAfter);
  QCOMPARE(filter["saves"].toInt(), enabled && !failLoad ? 1 : 0);
}

void TestTesselctlTunnel::trafficCounters_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("reply"); // the "stats" reply knob
  QTest::addColumn<QByteArray>("counters");
  QTest::newRow("plain") << 3 << R"("{\"rx\":1048576,\"tx\":2048}")" << QByteArray(R"("received":1048576,"sent":2048)");
  QTest::newRow("largest values exact") << 3 << R"("{\"rx\":18446744073709551615,\"tx\":9223372036854775808}")"
                                        << QByteArray(R"("received":18446744073709551615,"sent":9223372036854775808)");
  QTest::newRow("rx only") << 3 << R"("{\"rx\":1}")" << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("negative") << 3 << R"("{\"rx\":-1,\"tx\":2}")" << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("above 2^64-1") << 3 << R"("{\"rx\":18446744073709551616,\"tx\":2}")"
                                << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("not json") << 3 << R"("not json")" << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("no reply") << 3 << R"("none")" << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("refused") << 3 << R"("refused")" << QByteArray(R"("received":0,"sent":0)");
  // The provider never answers: the request ends at its time-out, well before --timeout.
  QTest::newRow("the reply never comes") << 3 << R"("silent")" << QByteArray(R"("received":0,"sent":0)");
  QTest::newRow("not connected") << 1 << R"("{\"rx\":5,\"tx\":6}")" << QByteArray(R"("received":0,"sent":0)");
}

void TestTesselctlTunnel::trafficCounters() {
  QFETCH(int, status);
  QFETCH(QString, reply);
  QFETCH(QByteArray, counters);
  QVERIFY(storeProfile());
  QCOMPARE(ctl({"connect"}).code, 0);
  QVERIFY(simSet("tunnel.status", QString::number(status)));
  QVERIFY(simSet("tunnel.replies", QString(R"({"stats":%1})").arg(reply)));
  const Run r = ctl({"traffic"});
  QCOMPARE(r.code, 0);
  if (reply == R"("silent")") QVERIFY2(r.ms >= 4500, qPrintable(QString::number(r.ms)));
  // Compared in the raw text: a JSON reader would turn the large numbers into doubles.
  QVERIFY2(r.out.contains(counters), r.out.right(200).constData());
  const QJsonArray messages = sim().value("tunnel").toObject().value("messages").toArray();
  const qsizetype polls = std::count_if(messages.begin(), messages.end(),
                                        [](const QJsonValue &m) { return m.toString().contains("stats"); });
  QCOMPARE(polls, status == 3 ? 1 : 0);
  if (polls) QVERIFY(messages.contains(QJsonValue(QString(R"({"stats":true})"))));
}

void TestTesselctlTunnel::whitelistNoticeOncePerEpisode() {
  QVERIFY(storeProfile());
  QCOMPARE(ctl({"connect"}).code, 0);
  const auto poll = [&](const QString &reply) {
    if (!simSet("tunnel.replies", QString(R"({"whitelist":%1})").arg(reply))) return QJsonObject();
    const Run r = ctl({"whitelist"});
    return r.code == 0 ? r.json() : QJsonObject();
  };
  const QString on = R"("{\"active\":true,\"shown\":true}")";
  for (int i = 0; i < 3; ++i) QCOMPARE(poll(on).value("whitelistActive").toBool(), true);
  QCOMPARE(startingWith(events(), "wl.notice").size(), 1);
  // Every process starts with whitelistActive false, so each run reports the screen coming on.
  QCOMPARE(startingWith(events(), "wl.screen on=1").size(), 3);
  const QJsonObject shown = sim();
  const QJsonArray delivered = shown.value("notifications").toObject().value("delivered").toArray();
  QCOMPARE(delivered.size(), 1);
  QCOMPARE(delivered.at(0).toObject().value("id").toString(), QString("tesselvpn.whitelist"));
  QCOMPARE(delivered.at(0).toObject().value("title").toString(), QString("ВармоVPN"));
  QVERIFY(!delivered.at(0).toObject().value("body").toString().isEmpty());
  // The episode ends; the next one gets its notice again.
  QCOMPARE(poll(R"("{\"active\":false,\"shown\":false}")").value("whitelistActive").toBool(), false);
  QCOMPARE(sim().value("defaults").toObject().value("whitelistPosted").toBool(true), false);
  QCOMPARE(poll(on).value("whitelistActive").toBool(), true);
  QCOMPARE(startingWith(events(), "wl.notice").size(), 2);
  // A provider that never answers: the poll ends at its time-out as no reply.
  QVERIFY(simSet("tunnel.replies", R"({"whitelist":"silent"})"));
  const Run silent = ctl({"whitelist"});
  QCOMPARE(silent.code, 0);
  QCOMPARE(silent.json().value("whitelistActive").toBool(true), false);
  QVERIFY2(silent.ms >= 4500, qPrintable(QString::number(silent.ms)));
  // A reply without "shown" is ignored; a tunnel that is down is not asked.
  QCOMPARE(poll(R"("{\"active\":true}")").value("whitelistActive").toBool(), false);
  QVERIFY(simSet("tunnel.status", "1"));
  QCOMPARE(poll(on).value("whitelistActive").toBool(), false);
  QCOMPARE(startingWith(events(), "wl.notice").size(), 2);
}

QTEST_GUILESS_MAIN(TestTesselctlTunnel)
#include "tst_tesselctl_tunnel.moc"
