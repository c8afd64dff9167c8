// The application as a separate process: a copy of the bundle installed under a fresh root, on the
// simulated system, offscreen. The self-check that runs before anything else; SIGTERM switching the
// filter off before the process ends; a switch-off that fails keeping the process; without a tray the
// window opening at start (without the controls library).
#include "support/cliprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <unistd.h>

namespace tessel::test {

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace tessel::test

using tessel::test::Run;

class TestAppProcess : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void secretCheckRunsBeforeAnything();
  void sigtermSwitchesTheFilterOff();
  void failedSwitchOffKeepsRunning();
  void withoutATrayTheWindowOpens_data();
  void withoutATrayTheWindowOpens();

private:
  QString bundle() const { return root_->path() + "/Applications/TesselVPN.app"; }
  QString exe() const { return bundle() + "/Contents/MacOS/" + QFileInfo(TESSEL_APP_EXE).fileName(); }
  QProcessEnvironment env() const;
  // Starts the installed copy.
  void start(const QStringList &args);
  // Waits until the copy has armed the filter at start.
  bool filterArmed();
  QJsonObject simFile(const QString &name) const {
    return QJsonDocument::fromJson(tessel::test::readAll(root_->path() + "/sim/" + name + ".json")).object();
  }
  bool simSet(const QString &knob, const QString &json) const {
    return tessel::test::runProcess(TESSELCTL_EXE, {"sim", "set", knob, json}, env()).code == 0;
  }
  // The event log's lines (without their times) that start with `prefix`.
  QStringList events(const QString &prefix) const;
  void terminate() const {
    if (const qint64 pid = app_.processId(); pid > 0) ::kill(pid_t(pid), SIGTERM);
  }

  std::unique_ptr<QTemporaryDir> root_;
  mutable QProcess app_;
};

void TestAppProcess::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  // The build's bundle, installed: its Info.plist and the application (a hard link where possible).
  const QString built = QFileInfo(TESSEL_APP_EXE).absolutePath() + "/../..";
  QVERIFY(QDir().mkpath(bundle() + "/Contents/MacOS"));
  QVERIFY(QFile::copy(built + "/Contents/Info.plist", bundle() + "/Contents/Info.plist"));
  QVERIFY(::link(QFile::encodeName(TESSEL_APP_EXE).constData(), QFile::encodeName(exe()).constData()) == 0 ||
          QFile::copy(TESSEL_APP_EXE, exe()));
}

void TestAppProcess::cleanup() {
  if (app_.state() != QProcess::NotRunning) {
    app_.kill();
    app_.waitForFinished(10000);
  }
  if (QTest::currentTestFailed()) qWarning("%s", app_.readAllStandardError().constData());
}

QProcessEnvironment TestAppProcess::env() const {
  QProcessEnvironment e = tessel::test::cliEnvironment(root_->path(), "sim");
  tessel::test::removeStartingWith(e, "XDG_");
  e.insert("QT_QPA_PLATFORM", "offscreen");
  e.insert("QT_QUICK_BACKEND", "software");
  return e;
}

void TestAppProcess::start(const QStringList &args) {
  app_.setProcessEnvironment(env());
  app_.setProcessChannelMode(QProcess::SeparateChannels);
  app_.start(exe(), args);
  QVERIFY(app_.waitForStarted(10000));
}

bool TestAppProcess::filterArmed() {
  for (int i = 0; i < 300 && app_.state() == QProcess::Running; ++i) {
    if (simFile("filter")["enabled"].toBool()) return true;
    QTest::qWait(100);
  }
  return false;
}

QStringList TestAppProcess::events(const QString &prefix) const {
  return tessel::test::rootEvents(root_->path(), prefix);
}

void TestAppProcess::secretCheckRunsBeforeAnything() {
  // Anything that reached for the service would connect here.
  QTcpServer listener;
  QVERIFY(listener.listen(QHostAddress::LocalHost));
  QProcessEnvironment e = env();
  e.insert("TESSEL_SERVICE_ORIGIN", QStringLiteral("https://127.0.0.1:%1").arg(listener.serverPort()));
  // No display of any kind: the check needs none.
  e.remove("QT_QPA_PLATFORM");
  e.remove("DISPLAY");
  e.remove("WAYLAND_DISPLAY");
  const Run r = tessel::test::runProcess(exe(), {"-secret-check"}, e);
  QCOMPARE(r.code, 0);
  QVERIFY2(r.out.startsWith("secret.check saved=true again=true other=false read=true device=none\n"),
           r.out.constData());
  QVERIFY(!listener.waitForNewConnection(0));
  // Nothing but the event log's files (the line is on record): no state file, nothing asked of the
  // simulated system, the probe removed again.
  QStringList files;
  for (QDirIterator it(root_->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    if (!QRegularExpression("/vpn-[0-9-]+\\.log$").match(path).hasMatch() && !path.startsWith(bundle())) files << path;
  }
  QCOMPARE(files, QStringList());
  QVERIFY(!QFileInfo::exists(root_->path() + "/sim"));
}

void TestAppProcess::sigtermSwitchesTheFilterOff() {
  start({});
  QVERIFY(filterArmed());
  terminate();
  QVERIFY(app_.waitForFinished(20000));
  QCOMPARE(app_.exitStatus(), QProcess::NormalExit);
  QCOMPARE(app_.exitCode(), 0);
  QCOMPARE(simFile("filter")["enabled"].toBool(), false);
  QVERIFY(events("filter.off").contains("filter.off"));
  // No confirmation for a signal.
  QVERIFY(simFile("alerts")["shown"].toArray().isEmpty());
}

void TestAppProcess::failedSwitchOffKeepsRunning() {
  start({});
  QVERIFY(filterArmed());
  QVERIFY(simSet("filter.hang", "true"));
  terminate();
  // The switch-off gives up at its bound.
  QTRY_VERIFY_WITH_TIMEOUT(events("filter.off").contains("filter.off err=timeout"), 20000);
  QCOMPARE(simFile("filter")["enabled"].toBool(), true);
  // The system answers again; the next SIGTERM (repeated until the first attempt has been given up,
  // while it still runs a second one is refused) quits once the filter is off. Only a process that
  // kept running can do that.
  QVERIFY(simSet("filter.hang", "false"));
  QTRY_VERIFY_WITH_TIMEOUT((terminate(), app_.state() == QProcess::NotRunning || app_.waitForFinished(200)), 20000);
  QCOMPARE(app_.exitStatus(), QProcess::NormalExit);
  QCOMPARE(app_.exitCode(), 0);
  QCOMPARE(simFile("filter")["enabled"].toBool(), false);
  QVERIFY(events("filter.off").contains("filter.off"));
  QVERIFY(simFile("alerts")["shown"].toArray().isEmpty());
}

void TestAppProcess::withoutATrayTheWindowOpens_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("plain start") << QStringList{};
  QTest::newRow("opened at login") << QStringList{"-opened-at-login"};
  QTest::newRow("show window") << QStringList{"-show-window"};
}

void TestAppProcess::withoutATrayTheWindowOpens() {
  QFETCH(QStringList, args);
  const QString shot = root_->path() + "/shot.png";
  start(args + QStringList{"--screenshot", shot});
  QTRY_VERIFY_WITH_TIMEOUT(QImage(shot).width() > 0, 30000);
  QCOMPARE(QImage(shot).width(), 480);
  // The home window uses no controls: their library comes only with a screen that does.
  const QByteArray maps = tessel::test::readAll(QStringLiteral("/proc/%1/maps").arg(app_.processId()));
  QVERIFY(maps.contains("libQt6Quick.so"));
  QVERIFY(!maps.contains("libQt6QuickTemplates2"));
  QVERIFY(!maps.contains("libQt6QuickControls2"));
  // Nor the keychain's libraries (GObject, GIO...), which come with its first call.
  QVERIFY(!maps.contains("libsecret-1"));
  QVERIFY(!maps.contains("libgio-2.0"));
  terminate();
  QVERIFY(app_.waitForFinished(20000));
  QCOMPARE(app_.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestAppProcess)
#include "tst_appprocess.moc"
