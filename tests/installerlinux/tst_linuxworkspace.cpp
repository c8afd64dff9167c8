// LinuxWorkspace: launching a bundle copy's own executable detached, and handing files and URLs to the
// opener program by argv.
#include "copies.h"
#include "platform/linux/linuxworkspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::test;

class TestLinuxWorkspace : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void launchStartsTheBundleExecutableDetached();
  void launchRefuses_data();
  void launchRefuses();
  void opensByArgv();
  void refusesArgumentsThatCouldReadAsOptions_data();
  void refusesArgumentsThatCouldReadAsOptions();
  void aMissingOpenerFails();

private:
  QString root() const { return root_->path(); }
  QString bundle() const { return root() + "/Applications/A.app"; }
  QString stub() const { return root() + "/opener"; }
  // The records of the placeholder copies started so far.
  QList<QJsonObject> records() const;
  std::unique_ptr<QTemporaryDir> root_;
};

void TestLinuxWorkspace::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  QVERIFY(copyTree(builtBundle(), bundle()));
  // The opener stand-in appends its argument count and arguments, one per line.
  QVERIFY(writeFile(stub(), "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.argv\"\n"));
  QVERIFY(QFile::setPermissions(stub(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QList<QJsonObject> TestLinuxWorkspace::records() const {
  QList<QJsonObject> out;
  for (const QByteArray &line : readAll(root() + "/sim/placeholder.jsonl").split('\n'))
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
  return out;
}

void TestLinuxWorkspace::launchStartsTheBundleExecutableDetached() {
  // The placeholder records only under a root, which it takes from the environment it inherits: the
  // launch runs in a helper started with the root, which stays until its launched child is reaped.
  const QString bin = bundle() + "/Contents/MacOS/TesselVPN";
  const pid_t helper = spawnWith({TESSEL_SERVICECALL_EXE, "--launch", bundle(), "-show-window"}, rootedEnv(root()));
  QVERIFY(helper > 0);
  QTRY_COMPARE(records().size(), 1);
  const QJsonObject r = records().first();
  QCOMPARE(r.value("args").toArray(), QJsonArray{"-show-window"});
  const pid_t pid = r.value("pid").toInt();
  QVERIFY(pid > 0);
  QCOMPARE(canonical(QString("/proc/%1/exe").arg(pid)), canonical(bin));
  // A session of its own, stdin on /dev/null.
  QCOMPARE(::getsid(pid), pid);
  QCOMPARE(QFileInfo(QString("/proc/%1/fd/0").arg(pid)).symLinkTarget(), QString("/dev/null"));
  // Nothing past 2 was handed down; the one file it may have open there is the application lock it
  // takes itself.
  const QString fds = QString("/proc/%1/fd").arg(pid);
  for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
    if (fd.toInt() > 2)
      QVERIFY2(QFileInfo(fds + u'/' + fd).symLinkTarget() == root() + "/home/.local/state/app.tesselvpn/app.lock",
               qPrintable(fd + " " + QFileInfo(fds + u'/' + fd).symLinkTarget()));
  QCOMPARE(::kill(pid, SIGTERM), 0);
  // The launching process reaps it by itself: no zombie stays (the helper checks its children).
  QTRY_COMPARE(procState(pid), char(0));
  const auto status = waitExit(helper, 60000);
  QVERIFY(status && WIFEXITED(*status));
  QCOMPARE(WEXITSTATUS(*status), 0);
}

void TestLinuxWorkspace::launchRefuses_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("why");
  QTest::newRow("a path up") << "../x"
                             << "not a plain file name";
  QTest::newRow("an absolute path") << "/bin/sh"
                                    << "not a plain file name";
  QTest::newRow("dots") << ".."
                        << "not a plain file name";
  QTest::newRow("empty") << ""
                         << "not a plain file name";
  QTest::newRow("missing") << "Nothing"
                           << "not a regular executable file";
  QTest::newRow("a link") << "link"
                          << "not a regular executable file";
  QTest::newRow("not executable") << "mode"
                                  << "not a regular executable file";
  QTest::newRow("a folder") << "Folder"
                            << "not a regular executable file";
  QTest::newRow("no Info.plist") << "noplist"
                                 << "no readable Info.plist";
}

void TestLinuxWorkspace::launchRefuses() {
  QFETCH(QString, change);
  QFETCH(QString, why);
  const QString exe = bundle() + "/Contents/MacOS/TesselVPN";
  if (change == "link") {
    QVERIFY(QFile::remove(exe));
    QVERIFY(QFile::link("/bin/sh", exe));
  } else if (change == "mode") {
    QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner));
  } else if (change == "noplist") {
    QVERIFY(QFile::remove(bundle() + "/Contents/Info.plist"));
  } else {
    if (change == "Folder") QVERIFY(QDir().mkpath(bundle() + "/Contents/MacOS/Folder"));
    QVERIFY(setInfo(bundle(), "CFBundleExecutable", change));
  }
  tessel::LinuxWorkspace ws(stub());
  const auto error = ws.launch(bundle(), {"-show-window"});
  QVERIFY(error);
  QVERIFY2(error->contains(why), qPrintable(*error));
}

void TestLinuxWorkspace::opensByArgv() {
  tessel::LinuxWorkspace ws(stub());
  QVERIFY(ws.openFile(root() + "/Downloads/ВармоVPN file.dmg"));
  QTRY_COMPARE(readAll(stub() + ".argv"), ("1\n" + root() + "/Downloads/ВармоVPN file.dmg\n").toUtf8());
  QVERIFY(QFile::remove(stub() + ".argv"));
  QVERIFY(ws.openURL("https://host.invalid/TesselVPN.dmg?a=1&b=$(x)"));
  QTRY_COMPARE(readAll(stub() + ".argv"), QByteArray("1\nhttps://host.invalid/TesselVPN.dmg?a=1&b=$(x)\n"));
  QVERIFY(QFile::remove(stub() + ".argv"));
  QVERIFY(ws.openURL("file:///tmp/x.html"));
  QTRY_COMPARE(readAll(stub() + ".argv"), QByteArray("1\nfile:///tmp/x.html\n"));
  QCOMPARE(tessel::LinuxWorkspace::defaultOpener(), QString(TESSEL_DEFAULT_OPENER));
}

void TestLinuxWorkspace::refusesArgumentsThatCouldReadAsOptions_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("argument");
  QTest::newRow("relative path") << "file"
                                 << "Downloads/x.dmg";
  QTest::newRow("option as path") << "file"
                                  << "-x";
  QTest::newRow("empty path") << "file"
                              << "";
  QTest::newRow("option as url") << "url"
                                 << "--manual";
  QTest::newRow("javascript") << "url"
                              << "javascript:alert(1)";
  QTest::newRow("ftp") << "url"
                       << "ftp://host.invalid/x";
  QTest::newRow("https without host") << "url"
                                      << "https:///x";
  QTest::newRow("system settings") << "url"
                                   << "x-apple.systempreferences:com.apple.preference.security";
  QTest::newRow("relative url") << "url"
                                << "host.invalid/x";
}

void TestLinuxWorkspace::refusesArgumentsThatCouldReadAsOptions() {
  QFETCH(QString, kind);
  QFETCH(QString, argument);
  tessel::LinuxWorkspace ws(stub());
  QVERIFY(!(kind == "file" ? ws.openFile(argument) : ws.openURL(argument)));
  // An accepted open after it is the sentinel: the stub then ran once, for that one.
  QVERIFY(ws.openFile("/sentinel"));
  QTRY_COMPARE(readAll(stub() + ".argv"), QByteArray("1\n/sentinel\n"));
}

void TestLinuxWorkspace::aMissingOpenerFails() {
  tessel::LinuxWorkspace ws(root() + "/no-such-opener");
  QVERIFY(!ws.openFile("/x"));
  QVERIFY(!ws.openURL("https://host.invalid/"));
}

QTEST_GUILESS_MAIN(TestLinuxWorkspace)
#include "tst_linuxworkspace.moc"
