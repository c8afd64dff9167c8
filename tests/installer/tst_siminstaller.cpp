// The simulated platform's service connection runs the installer service in-process against the same
// platform's ports: a call reaches the applications folder, the running copies and the workspace of
// that platform, notes go to the system log and to "installer.log", and what the real service would
// not take is not delivered.
#include "bundles.h"
#include "installer/installerservice.h"
#include "support/testroot.h"

#include <QtTest>
#include <csignal>

using namespace tessel;
using namespace tessel::test;

class TestSimInstaller : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void closeOthersRunsInProcess();
  void openInstalledLaunchesThroughTheWorkspace();
  void launchFailureIsTheReply();
  void installCopiesThePlatformsBundle();
  void notDelivered_data();
  void notDelivered();
  void scriptedReplyWins();
};

namespace {
SimRunningApps &runningOf(TestRoot &t) { return static_cast<SimRunningApps &>(*t.platform().runningApps); }
SimServiceConnection &servicesOf(TestRoot &t) { return static_cast<SimServiceConnection &>(*t.platform().services); }
QString apps(TestRoot &t) { return t.platform().paths->applications(); }
} // namespace

void TestSimInstaller::closeOthersRunsInProcess() {
  TestRoot t(false);
  makeBundle(apps(t) + "/Seven.app", "7");
  makeBundle(apps(t) + "/Nine.app", "9");
  SimRunningApps::Copy stubborn;
  stubborn.pid = 4242;
  stubborn.ignoresTerm = true;
  runningOf(t).add("app.tesselvpn", stubborn);
  SimRunningApps::Copy self;
  self.pid = t.platform().runningApps->currentPid();
  runningOf(t).add("app.tesselvpn", self);

  const auto reply =
      t.platform().services->call("app.tesselvpn.installer", "closeOthers::", {QVariant::fromValue<qlonglong>(9)});
  QVERIFY(reply.delivered);
  QCOMPARE(reply.text, std::nullopt);
  QCOMPARE(reply.error, QString());
  QVERIFY(!QFileInfo::exists(apps(t) + "/Seven.app"));
  QVERIFY(QFileInfo::exists(apps(t) + "/Nine.app"));
  // The copy that ignored SIGTERM was killed; this process (the caller) was never signalled.
  std::vector<std::pair<qint64, int>> delivered;
  for (const auto &s : runningOf(t).signalled())
    if (s.second != 0) delivered.push_back(s);
  QCOMPARE(delivered, (std::vector<std::pair<qint64, int>>{{4242, SIGTERM}, {4242, SIGKILL}}));
  for (const auto &s : runningOf(t).signalled()) QVERIFY(s.first != self.pid);
  QCOMPARE(t.systemLog().lines(), QStringList{"installer killed 4242 gone=true"});
  QCOMPARE(TestRoot::readFile(t.simRoot() + "/installer.log"), QByteArray("installer killed 4242 gone=true\n"));
  QCOMPARE(servicesOf(t).calls().size(), 1);
}

void TestSimInstaller::openInstalledLaunchesThroughTheWorkspace() {
  TestRoot t(false);
  makeBundle(apps(t) + "/New.app", "9");
  const auto reply =
      t.platform().services->call("app.tesselvpn.installer", "openInstalled::", {QString(apps(t) + "/New.app")});
  QVERIFY(reply.delivered);
  QCOMPARE(reply.text, std::nullopt);
  const auto launched = t.workspace().launched();
  QCOMPARE(launched.size(), size_t(1));
  QCOMPARE(launched[0].first, QFileInfo(apps(t)).canonicalFilePath() + "/New.app");
  QCOMPARE(launched[0].second, QStringList{"-show-window"});
  // Outside the folder: refused, nothing launched.
  makeBundle(t.root() + "/elsewhere/New.app", "9");
  const auto refused = t.platform().services->call("app.tesselvpn.installer",
                                                   "openInstalled::", {QString(t.root() + "/elsewhere/New.app")});
  QVERIFY(refused.delivered);
  QCOMPARE(refused.text, QStringLiteral("not ours"));
  QCOMPARE(t.workspace().launched().size(), size_t(1));
}

void TestSimInstaller::launchFailureIsTheReply() {
  TestRoot t(false);
  makeBundle(apps(t) + "/New.app", "9");
  t.workspace().setFailLaunch(QStringLiteral("Программа не запускается."));
  const auto reply =
      t.platform().services->call("app.tesselvpn.installer", "openInstalled::", {QString(apps(t) + "/New.app")});
  QVERIFY(reply.delivered);
  QCOMPARE(reply.text, QStringLiteral("Программа не запускается."));
  QVERIFY(t.workspace().launched().empty());
  QCOMPARE(t.systemLog().lines().size(), 1);
  QVERIFY(t.systemLog().lines()[0].startsWith("installer open Error Domain="));
  t.workspace().setFailLaunch(std::nullopt);
  QCOMPARE(
      t.platform().services->call("app.tesselvpn.installer", "openInstalled::", {QString(apps(t) + "/New.app")}).text,
      std::nullopt);
}

void TestSimInstaller::installCopiesThePlatformsBundle() {
  // The sim platform's bundle lies in the applications folder; a copy of it under another build is
  // installed at the target and the older one is deleted.
  TestRoot t(false);
  const QString bundle = t.platform().bundle->bundlePath();
  makeBundle(bundle, "100");
  makeBundle(apps(t) + "/Old.app", "7");
  const auto reply = t.platform().services->call("app.tesselvpn.installer", "install:", {});
  QVERIFY(reply.delivered);
  QCOMPARE(reply.text, std::nullopt);
  const QString target = apps(t) + "/" + installer::targetName();
  QCOMPARE(fingerprint(target), fingerprint(bundle));
  QVERIFY(!QFileInfo::exists(apps(t) + "/Old.app"));
  QCOMPARE(hiddenInstallEntries(apps(t)), QStringList());
  QCOMPARE(t.workspace().launched().size(), size_t(1));
}

void TestSimInstaller::notDelivered_data() {
  QTest::addColumn<QString>("service");
  QTest::addColumn<QString>("method");
  QTest::addColumn<QVariantList>("args");
  QTest::newRow("unknown method") << "app.tesselvpn.installer"
                                  << "uninstall:" << QVariantList{};
  QTest::newRow("build as text") << "app.tesselvpn.installer"
                                 << "closeOthers::" << QVariantList{"9"};
  QTest::newRow("missing path") << "app.tesselvpn.installer"
                                << "openInstalled::" << QVariantList{};
  QTest::newRow("extra argument") << "app.tesselvpn.installer"
                                  << "install:" << QVariantList{1};
  QTest::newRow("path over 64 KiB") << "app.tesselvpn.installer"
                                    << "openInstalled::" << QVariantList{QString(70000, u'a')};
  QTest::newRow("another service") << "app.tesselvpn.other"
                                   << "install:" << QVariantList{};
}

void TestSimInstaller::notDelivered() {
  QFETCH(QString, service);
  QFETCH(QString, method);
  QFETCH(QVariantList, args);
  TestRoot t(false);
  makeBundle(apps(t) + "/Seven.app", "7");
  const auto reply = t.platform().services->call(service, method, args);
  QVERIFY(!reply.delivered);
  QCOMPARE(reply.text, std::nullopt);
  QVERIFY2(reply.error.startsWith("Error Domain=NSCocoaErrorDomain Code=4099 "), qPrintable(reply.error));
  QVERIFY(QFileInfo::exists(apps(t) + "/Seven.app"));
  QVERIFY(t.workspace().launched().empty());
}

void TestSimInstaller::scriptedReplyWins() {
  TestRoot t(false);
  makeBundle(apps(t) + "/Seven.app", "7");
  servicesOf(t).script("closeOthers::", ServiceConnection::Reply{true, QStringLiteral("scripted"), {}});
  const auto reply =
      t.platform().services->call("app.tesselvpn.installer", "closeOthers::", {QVariant::fromValue<qlonglong>(9)});
  QCOMPARE(reply.text, QStringLiteral("scripted"));
  QVERIFY(QFileInfo::exists(apps(t) + "/Seven.app"));
}

QTEST_GUILESS_MAIN(TestSimInstaller)
#include "tst_siminstaller.moc"
