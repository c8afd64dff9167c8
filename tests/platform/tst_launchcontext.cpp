// How this process was launched and where it runs from: "opened at login" worked out once from the
// "launch.json" knob; the launch-at-login setting; whether the copy counts as installed; and the
// simulated workspace's record ("workspace.json").
#include "core/login/launchatlogin.h"
#include "core/util/applocation.h"
#include "platform/linux/settingsdefaults.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

// Has no members that carry state over: each test builds its own root folder, so the tests do not
// depend on their order.
class TestLaunchContext : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void openedAtLoginFixedOnFirstUse_data();
  void openedAtLoginFixedOnFirstUse();
  void launchAtLoginSetting_data();
  void launchAtLoginSetting();
  void installedLocation_data();
  void installedLocation();
  void runningCopyInstalled();
  void workspaceRecord();
};

void TestLaunchContext::openedAtLoginFixedOnFirstUse_data() {
  QTest::addColumn<QByteArray>("file"); // "launch.json" before the process starts; empty: none
  QTest::addColumn<bool>("expected");
  QTest::newRow("no file") << QByteArray() << false;
  QTest::newRow("at login") << QByteArray(R"({"openedAtLogin":true})") << true;
  QTest::newRow("by the user") << QByteArray(R"({"openedAtLogin":false})") << false;
  // Only a JSON true counts as opened at login; text is not converted.
  QTest::newRow("not a boolean") << QByteArray(R"({"openedAtLogin":"yes"})") << false;
}

void TestLaunchContext::openedAtLoginFixedOnFirstUse() {
  QFETCH(QByteArray, file);
  QFETCH(bool, expected);
  TestRoot root;
  const QString path = root.simRoot() + QStringLiteral("/launch.json");
  if (!file.isEmpty()) TestRoot::writeFile(path, file);
  SimLaunch launch(root.simRoot());
  // Asked before the knob changes, so that the answer is already fixed. In the "at login" row this
  // object says true before and after the change, while a new SimLaunch reads false.
  QCOMPARE(launch.openedAtLogin(), expected);
  // Changed afterwards: this process keeps its answer, the next one reads the new knob.
  launch.setOpenedAtLogin(!expected);
  QCOMPARE(launch.openedAtLogin(), expected);
  QCOMPARE(SimLaunch(root.simRoot()).openedAtLogin(), !expected);
  // Compares JSON values, so the knob must be written as a real boolean and not as text.
  QCOMPARE(QJsonDocument::fromJson(TestRoot::readFile(path)).object().value("openedAtLogin"), QJsonValue(!expected));
}

void TestLaunchContext::launchAtLoginSetting_data() {
  QTest::addColumn<QString>("backend"); // "sim" or "settings" (the Linux INI file)
  QTest::addColumn<QVariant>("value");  // invalid: not set
  QTest::addColumn<bool>("on");
  for (const char *backend : {"sim", "settings"}) {
    const QString b = QString::fromLatin1(backend);
    QTest::addRow("%s: missing", backend) << b << QVariant() << true;
    QTest::addRow("%s: true", backend) << b << QVariant(true) << true;
    QTest::addRow("%s: false", backend) << b << QVariant(false) << false;
    // Only a stored boolean false turns the setting off; a missing value, text or a number leaves
    // it on. For the INI file this means that the text "false" and the boolean false must read
    // back as different things.
    QTest::addRow("%s: text false", backend) << b << QVariant(QStringLiteral("false")) << true;
    QTest::addRow("%s: number 0", backend) << b << QVariant(0) << true;
  }
}

// Read back by a fresh backend on the same file, as the next process would.
void TestLaunchContext::launchAtLoginSetting() {
  QFETCH(QString, backend);
  QFETCH(QVariant, value);
  QFETCH(bool, on);
  TestRoot root;
  const QString ini = root.root() + QStringLiteral("/home/.config/TesselVPN/app.tesselvpn.conf");
  auto make = [&]() -> std::unique_ptr<UserDefaults> {
    if (backend == QLatin1String("sim")) return std::make_unique<SimDefaults>(root.simRoot());
    return std::make_unique<SettingsDefaults>(ini);
  };
  // Each make() builds a new backend, so the object that writes and the one that reads share
  // nothing but the file. An invalid value writes nothing, which is the "missing" row.
  if (value.isValid()) make()->set(QString::fromLatin1(LaunchAtLogin::kSetting), value);
  QCOMPARE(LaunchAtLogin::isOn(*make()), on);
}

void TestLaunchContext::installedLocation_data() {
  QTest::addColumn<QString>("bundle"); // relative to the test root
  QTest::addColumn<QString>("link");   // when set: `bundle` is a link to this path (relative to the root)
  QTest::addColumn<bool>("installed");
  QTest::newRow("inside") << "Applications/TesselVPN.app"
                          << "" << true;
  QTest::newRow("in a subfolder") << "Applications/Tools/TesselVPN.app"
                                  << "" << true;
  // A copy has to lie below the applications folder; the folder itself does not count.
  QTest::newRow("the applications folder itself") << "Applications"
                                                  << "" << false;
  // Fails if the paths are compared as plain text, since "ApplicationsOld" begins with
  // "Applications". The match has to end at a folder boundary.
  QTest::newRow("a folder whose name only begins the same") << "ApplicationsOld/TesselVPN.app"
                                                            << "" << false;
  QTest::newRow("build tree") << "build/TesselVPN.app"
                              << "" << false;
  QTest::newRow("dot-dot out of the folder") << "Applications/../build/TesselVPN.app"
                                             << "" << false;
  // Where the link leads decides, not where it lies; the next row is the same rule the other way
  // round.
  QTest::newRow("link inside, pointing outside") << "Applications/TesselVPN.app"
                                                 << "Downloads/TesselVPN.app" << false;
  QTest::newRow("link outside, pointing inside") << "Desktop/TesselVPN.app"
                                                 << "Applications/TesselVPN.app" << true;
  // The "-" keeps the test from creating anything at this path. A missing bundle is not installed,
  // although its path reads as if it were inside.
  QTest::newRow("does not exist") << "Applications/Missing.app"
                                  << "-" << false;
}

void TestLaunchContext::installedLocation() {
  QFETCH(QString, bundle);
  QFETCH(QString, link);
  QFETCH(bool, installed);
  QTemporaryDir dir;
  const QString root = dir.path();
  // The folders that hold the links are made here, but not the link paths themselves:
  // QFile::link() fails when something already has that name.
  for (const char *f : {"Applications", "build/TesselVPN.app", "ApplicationsOld/TesselVPN.app",
                        "Applications/Tools/TesselVPN.app", "Downloads/TesselVPN.app", "Desktop"})
    QVERIFY(QDir().mkpath(root + u'/' + QString::fromLatin1(f)));
  if (link.isEmpty()) {
    QVERIFY(QDir().mkpath(root + u'/' + bundle));
  } else if (link != QLatin1String("-")) {
    QVERIFY(QDir().mkpath(root + u'/' + link));
    // The first argument is the existing target and the second is the link to create, so `bundle`
    // becomes the link.
    QVERIFY(QFile::link(root + u'/' + link, root + u'/' + bundle));
  }
  QCOMPARE(AppLocation::isInstalled(root + u'/' + bundle, root + QStringLiteral("/Applications")), installed);
  // The applications folder reached through a link counts as itself.
  QVERIFY(QFile::link(root + QStringLiteral("/Applications"), root + QStringLiteral("/Apps")));
  // The bundle's path still goes through "Applications" while the folder is now given as "Apps",
  // so both have to be resolved before they are compared.
  QCOMPARE(AppLocation::isInstalled(root + u'/' + bundle, root + QStringLiteral("/Apps")), installed);
}

void TestLaunchContext::runningCopyInstalled() {
  TestRoot root;
  // By default the test root places the running copy inside its applications folder.
  QVERIFY(AppLocation::isInstalled(root.platform()));
  root.paths().applications = root.root() + QStringLiteral("/Elsewhere");
  // The new folder is created so that the answer below comes from where the copy lies, not from a
  // missing folder. The copy stays where it was.
  QDir().mkpath(root.paths().applications);
  QVERIFY(!AppLocation::isInstalled(root.platform()));
}

void TestLaunchContext::workspaceRecord() {
  TestRoot root;
  Workspace &ws = *root.platform().workspace;
  QVERIFY(ws.openURL(QStringLiteral("x-apple.systempreferences:com.apple.LoginItems-Settings.extension")));
  QVERIFY(ws.openFile(QStringLiteral("/tmp/report.txt")));
  // The simulated launch returns false, yet the request is recorded with its arguments, as the
  // checks on launched() below show.
  QVERIFY(!ws.launch(QStringLiteral("/Applications/TesselVPN.app"), {QStringLiteral("-show-window")}));
  ws.activateApp();
  ws.activateApp();
  // The next process sees the same record.
  SimWorkspace next(root.simRoot());
  // URLs and files go into one list, in the order in which they were opened.
  QCOMPARE(next.opened(),
           (QStringList{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", "/tmp/report.txt"}));
  QCOMPARE(next.activations(), 2);
  QCOMPARE(next.launched().size(), size_t(1));
  QCOMPARE(next.launched().at(0).first, QStringLiteral("/Applications/TesselVPN.app"));
  QCOMPARE(next.launched().at(0).second, QStringList{QStringLiteral("-show-window")});
  const QJsonObject file =
      QJsonDocument::fromJson(TestRoot::readFile(root.simRoot() + QStringLiteral("/workspace.json"))).object();
  // Looks at the file directly, so the key names and the number type are checked apart from the
  // class that reads them. Both activations count, although they came one right after the other.
  QCOMPARE(file.value("activations"), QJsonValue(2));
  QCOMPARE(file.value("opened").toArray().size(), 2);
}

QTEST_GUILESS_MAIN(TestLaunchContext)
#include "tst_launchcontext.moc"
