// `tesselctl start` as separate processes of a copy of the bundle (in the root's applications folder,
// or on a disk image under the root), on the simulated system: the running copies, the service's
// replies and the alert answers scripted in <root>/sim before a run, the calls and alerts read after it.
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace tessel::test {

// A file that is missing or cannot be opened reads as empty bytes. JSON parsed from them is an
// empty object, so a check on a record that was never written sees zero entries and not an error.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first, because a new temporary root has no sim folder yet. Truncating
// means that a second script replaces the first one whole.
void writeAll(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

QByteArray json(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// A bundle at `bundle` with the build's Info.plist and its tesselctl (a hard link where possible).
bool makeBundle(const QString &bundle) {
  // TESSELCTL_EXE lies in Contents/MacOS of the built bundle, so two steps up from its folder is
  // the bundle itself: for X.app/Contents/MacOS/tesselctl this gives X.app/Contents/MacOS/../..,
  // which is X.app.
  const QString built = QFileInfo(TESSELCTL_EXE).absolutePath() + "/../..";
  if (!QDir().mkpath(bundle + "/Contents/MacOS")) return false;
  // QFile::copy does not overwrite, so calling makeBundle twice for one path returns false the
  // second time.
  if (!QFile::copy(built + "/Contents/Info.plist", bundle + "/Contents/Info.plist")) return false;
  const QString to = bundle + "/Contents/MacOS/tesselctl";
  // A hard link works only within one file system; with the temporary folder on another one the
  // link fails and the executable is copied. A linked executable shares its bytes with the build's
  // own, so a test may delete it but must not write into it.
  return ::link(QFile::encodeName(TESSELCTL_EXE).constData(), QFile::encodeName(to).constData()) == 0 ||
         QFile::copy(TESSELCTL_EXE, to);
}

// An installed copy that is only its Info.plist.
void writeApp(const QString &bundle, const QString &build) {
  // The build text goes into the XML unescaped, so it must hold no markup characters; the tests
  // pass plain version numbers. With no executable inside, such a copy can be found and named in a
  // request but not run.
  writeAll(bundle + "/Contents/Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                            "<key>CFBundleIdentifier</key><string>app.tesselvpn</string>"
                                            "<key>CFBundleVersion</key><string>" +
                                                build.toUtf8() + "</string></dict></plist>\n");
}

} // namespace tessel::test

using tessel::test::Run;

// Each test arranges a root, scripts the simulated system, runs the command and then compares
// three records of that run: the JSON it printed, the log events and the calls the installer
// service received. The scripts must be written before start(), since the child process shares
// nothing with the test but the files under the root.
class TestTesselctlStart : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void init();
  void sameBuildInstalledOpensIt();
  void firstInstall_data();
  void firstInstall();
  void installFailureShowsTheNotice();
  void noInstallAndShowWindow();
  void installedWithAnOlderCopyRunning();
  void newerInstalledTakesOver();
  void openedAtLoginArgument();
  void linuxAnswersItself();
  void usage_data();
  void usage();

private:
  QString apps() const { return root_->path() + "/Applications"; }
  // Outside apps(), so a start from here is a start of a copy that is not installed.
  QString image() const { return root_->path() + "/Volumes/TesselVPN/TesselVPN.app"; }
  Run start(const QString &bundle, const QStringList &args, const QString &platform = "sim") const;
  // Scripted replies of the installer service by method: {"delivered", "text"}.
  void scriptReplies(const QJsonObject &replies) const {
    // The replies share a file with the recorded calls. Writing it anew drops the calls of earlier
    // runs, so a count taken afterwards covers only the runs since.
    tessel::test::writeAll(root_->path() + "/sim/installer.json", tessel::test::json({{"replies", replies}}));
  }
  QJsonArray calls() const {
    return QJsonDocument::fromJson(tessel::test::readAll(root_->path() + "/sim/installer.json"))
        .object()["calls"]
        .toArray();
  }
  QStringList events(const QString &prefix) const;

  // Replaced in init(), which deletes the previous folder with its logs, scripts and bundles.
  std::unique_ptr<QTemporaryDir> root_;
  // CFBundleVersion of the build under test, kept as text for the events. Some tests convert it
  // with toLongLong(), so it has to be a whole number.
  QString build_;
};

void TestTesselctlStart::initTestCase() {
  const QString plist =
      QString::fromUtf8(tessel::test::readAll(QFileInfo(TESSELCTL_EXE).absolutePath() + "/../../Contents/Info.plist"));
  // The \\s* lets the value stand on the line after its key, as plists are usually laid out.
  // Without a match captured(1) is empty, and the check below then fails, which keeps Qt Test from
  // running the tests at all.
  build_ = QRegularExpression("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>").match(plist).captured(1);
  QVERIFY(!build_.isEmpty());
}

// Qt Test calls this before each test function and again before each data row, so removing a
// bundle in one row does not affect the next. Both bundles carry the same build: one installed,
// one on the image.
void TestTesselctlStart::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  QVERIFY(tessel::test::makeBundle(apps() + "/TesselVPN.app"));
  QVERIFY(tessel::test::makeBundle(image()));
}

// Runs the executable inside the given bundle and not the built one, because the outcome depends
// on where the running copy lies.
Run TestTesselctlStart::start(const QString &bundle, const QStringList &args, const QString &platform) const {
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path(), platform);
  // The session's XDG folders stay out of the root.
  tessel::test::removeStartingWith(env, "XDG_");
  return tessel::test::runProcess(bundle + "/Contents/MacOS/tesselctl", QStringList{"start"} + args, env);
}

QStringList TestTesselctlStart::events(const QString &prefix) const {
  return tessel::test::rootEvents(root_->path(), prefix);
}

void TestTesselctlStart::sameBuildInstalledOpensIt() {
  tessel::test::writeApp(apps() + "/ВармоVPN.app", build_);
  // The service in the process answers: it opens the copy, which runs and takes the application lock.
  const Run r = start(image(), {});
  QCOMPARE(r.code, 0);
  const QJsonObject o = r.json();
  QCOMPARE(o["ended"].toBool(), true);
  QCOMPARE(o["exitStatus"], QJsonValue(0));
  QCOMPARE(o["tookOver"].toBool(), false);
  QCOMPARE(o["openWindow"].toBool(), false);
  QCOMPARE(o["alerts"].toArray(), QJsonArray());
  // Apps sorted by name bytes: "TesselVPN.app" (this build too) comes before the Cyrillic name.
  QCOMPARE(events("takeover."), QStringList{"takeover.ready build=" + build_});
  QCOMPARE(calls().size(), 1);
  QCOMPARE(calls().at(0).toObject()["method"].toString(), QString("openInstalled::"));
  QCOMPARE(calls().at(0).toObject()["args"].toArray(), QJsonArray{apps() + "/TesselVPN.app"});
  // The start ended before the login item was looked at.
  QCOMPARE(events("login."), QStringList());
}

void TestTesselctlStart::firstInstall_data() {
  QTest::addColumn<QStringList>("args");
  // Index of the button taken: 0 installs, 1 cancels. Without --answer the command takes the
  // second one, so an unattended run installs nothing.
  QTest::addColumn<int>("chosen");
  QTest::newRow("default: declined") << QStringList{} << 1;
  QTest::newRow("second") << QStringList{"--answer", "second"} << 1;
  QTest::newRow("first") << QStringList{"--answer", "first"} << 0;
}

void TestTesselctlStart::firstInstall() {
  QFETCH(QStringList, args);
  QFETCH(int, chosen);
  // Only the running copy's own folder is there: removed, so nothing is installed at all.
  QVERIFY(QDir(apps() + "/TesselVPN.app").removeRecursively());
  // Scripted for the declining rows too: an install call made there by mistake would succeed and
  // be recorded, so the count of 0 below shows that none was made.
  scriptReplies({{"install:", QJsonObject{{"delivered", true}, {"text", QJsonValue::Null}}}});
  const Run r = start(image(), args);
  QCOMPARE(r.code, 0);
  const QJsonObject o = r.json();
  QCOMPARE(o["ended"].toBool(), true);
  QCOMPARE(o["exitStatus"], QJsonValue(0));
  // The printed alerts hold the text keys, which stay the same in any language; the translated
  // wording is in sim/alerts.json. The outer parentheses keep the macro from splitting its
  // arguments at the commas within the braces.
  QCOMPARE(o["alerts"].toArray(), (QJsonArray{QJsonObject{{"title", "install.title"},
                                                          {"text", "install.text"},
                                                          {"buttons", QJsonArray{"install.action", "install.cancel"}},
                                                          {"chosen", chosen}}}));
  if (chosen == 0) {
    // The "-" after err= stands for the null text of the scripted reply.
    QCOMPARE(events("takeover."), QStringList{"takeover.install build=" + build_ + " err=-"});
    QCOMPARE(calls().size(), 1);
    QCOMPARE(calls().at(0).toObject()["method"].toString(), QString("install:"));
  } else {
    QCOMPARE(events("takeover."), QStringList());
    QCOMPARE(calls().size(), 0);
  }
  // The alert as shown, in Russian, recorded by the simulated system.
  const QJsonArray shown =
      QJsonDocument::fromJson(tessel::test::readAll(root_->path() + "/sim/alerts.json")).object()["shown"].toArray();
  QCOMPARE(shown.size(), 1);
  // Checks only that the title is not the bare key, so the translation can be reworded without
  // touching the test.
  QVERIFY(shown.at(0).toObject()["title"].toString() != "install.title");
  QCOMPARE(shown.at(0).toObject()["buttons"].toArray().size(), 2);
  QCOMPARE(shown.at(0).toObject()["chosen"].toInt(), chosen);
}

void TestTesselctlStart::installFailureShowsTheNotice() {
  // An installed copy of a different build turns the first-install alert into the update one.
  tessel::test::writeApp(apps() + "/ВармоVPN.app", "99");
  // This copy has the running build. Left in place it would be opened, as in
  // sameBuildInstalledOpensIt, and no alert would appear.
  QVERIFY(QDir(apps() + "/TesselVPN.app").removeRecursively());
  // Delivered with a text: the service was reached and the installation itself failed. A service
  // that cannot be reached is scripted with delivered false and an error instead.
  scriptReplies({{"install:", QJsonObject{{"delivered", true}, {"text", QString::fromUtf8("Нет места")}}}});
  const Run r = start(image(), {"--answer", "first"});
  // A failed installation is told by the second alert and the log, not by the exit code, which
  // stays 0.
  QCOMPARE(r.code, 0);
  const QJsonObject o = r.json();
  QCOMPARE(o["ended"].toBool(), true);
  const QJsonArray alerts = o["alerts"].toArray();
  QCOMPARE(alerts.size(), 2);
  QCOMPARE(alerts.at(0).toObject()["title"].toString(), QString("install.title.update"));
  QCOMPARE(alerts.at(0).toObject()["buttons"].toArray(), (QJsonArray{"home.update.action", "install.cancel"}));
  QCOMPARE(alerts.at(1).toObject(), (QJsonObject{{"title", "install.fail.title"},
                                                 {"text", "install.fail.text"},
                                                 {"buttons", QJsonArray{"install.fail.ok"}},
                                                 {"chosen", 0}}));
  QCOMPARE(events("takeover."), QStringList{QString::fromUtf8("takeover.install build=%1 err=Нет места").arg(build_)});
}

void TestTesselctlStart::noInstallAndShowWindow() {
  // The same build is installed, so without -no-install this start would open that copy and end.
  // These flags take a single dash.
  const Run r = start(image(), {"-no-install", "-show-window"});
  QCOMPARE(r.code, 0);
  const QJsonObject o = r.json();
  QCOMPARE(o["ended"].toBool(), false);
  QVERIFY(o["exitStatus"].isNull());
  QCOMPARE(o["openWindow"].toBool(), true);
  QCOMPARE(o["tookOver"].toBool(), false);
  QCOMPARE(o["alerts"].toArray(), QJsonArray());
  QCOMPARE(calls().size(), 0);
  QCOMPARE(events("takeover."), QStringList());
  // The start went on to the login item, which a copy outside the applications folder leaves alone.
  QCOMPARE(events("login."), QStringList{"login.status code=0 on=true"});
}

void TestTesselctlStart::installedWithAnOlderCopyRunning() {
  // The running copy exists only in this file, listed under its bundle identifier; there is no
  // process 4242 to end and no Old.app on the disk.
  tessel::test::writeAll(
      root_->path() + "/sim/runningapps.json",
      tessel::test::json(
          {{"apps", QJsonObject{{"app.tesselvpn",
                                 QJsonArray{QJsonObject{
                                     {"pid", 4242}, {"bundlePath", apps() + "/Old.app"}, {"terminated", false}}}}}}}));
  // This reply has no text at all, which counts as success just like a null one.
  scriptReplies({{"closeOthers::", QJsonObject{{"delivered", true}}}});
  const Run r = start(apps() + "/TesselVPN.app", {});
  QCOMPARE(r.code, 0);
  const QJsonObject o = r.json();
  QCOMPARE(o["tookOver"].toBool(), true);
  QCOMPARE(o["openWindow"].toBool(), true);
  QCOMPARE(o["ended"].toBool(), false);
  QCOMPARE(events("takeover."), QStringList{"takeover.close"});
  QCOMPARE(calls().size(), 1);
  QCOMPARE(calls().at(0).toObject()["method"].toString(), QString("closeOthers::"));
  // The service gets the caller's own build as a number, while the log events carry it as text.
  QCOMPARE(calls().at(0).toObject()["args"].toArray(), QJsonArray{build_.toLongLong()});
  // From the applications folder the start also switches the login item on; the copy on the image
  // in noInstallAndShowWindow stops after reading its status.
  QCOMPARE(events("login."), (QStringList{"login.status code=0 on=true", "login.on was=0"}));
}

void TestTesselctlStart::newerInstalledTakesOver() {
  const QString newer = QString::number(build_.toLongLong() + 1);
  tessel::test::writeApp(apps() + "/ВармоVPN.app", newer);
  tessel::test::writeAll(
      root_->path() + "/sim/runningapps.json",
      tessel::test::json(
          {{"apps",
            QJsonObject{{"app.tesselvpn", QJsonArray{QJsonObject{{"pid", 4242}, {"bundlePath", "/x/Other.app"}}}}}}}));
  // First the newer copy cannot be opened: this one runs on without having taken over.
  scriptReplies({{"openInstalled::", QJsonObject{{"delivered", false}, {"error", "Connection refused"}}}});
  Run r = start(apps() + "/TesselVPN.app", {});
  QCOMPARE(r.json()["ended"].toBool(), false);
  QCOMPARE(r.json()["tookOver"].toBool(), false);
  QCOMPARE(r.json()["openWindow"].toBool(), false);
  QCOMPARE(events("takeover."), QStringList{"takeover.newer build=" + newer});
  // Then the service in the process opens it, and the opened copy takes the application lock: the start
  // ends.
  scriptReplies({});
  r = start(apps() + "/TesselVPN.app", {});
  QCOMPARE(r.json()["ended"].toBool(), true);
  QCOMPARE(r.json()["exitStatus"], QJsonValue(0));
  QCOMPARE(calls().size(), 1);
  QCOMPARE(calls().at(0).toObject()["args"].toArray(), QJsonArray{apps() + QString::fromUtf8("/ВармоVPN.app")});
}

// toBool() also gives false for a missing key, so the runs that expect true are the ones proving
// that the field is printed, on both platforms.
void TestTesselctlStart::openedAtLoginArgument() {
  QCOMPARE(start(apps() + "/TesselVPN.app", {}).json()["openedAtLogin"].toBool(), false);
  QCOMPARE(start(apps() + "/TesselVPN.app", {"-opened-at-login"}).json()["openedAtLogin"].toBool(), true);
  QCOMPARE(start(apps() + "/TesselVPN.app", {"-opened-at-login"}, "linux").json()["openedAtLogin"].toBool(), true);
  QCOMPARE(start(apps() + "/TesselVPN.app", {}, "linux").json()["openedAtLogin"].toBool(), false);
}

// With the Linux backends there is no alert window yet: the command answers the alerts itself. The
// copy here has no bundled service, so the real connection fails and the failure notice follows.
void TestTesselctlStart::linuxAnswersItself() {
  // With the same build still installed there would be no install alert to answer.
  QVERIFY(QDir(apps() + "/TesselVPN.app").removeRecursively());
  const Run r = start(image(), {"--answer", "first"}, "linux");
  QCOMPARE(r.code, 0);
  const QJsonArray alerts = r.json()["alerts"].toArray();
  QCOMPARE(alerts.size(), 2);
  QCOMPARE(alerts.at(0).toObject()["chosen"].toInt(), 0);
  QCOMPARE(alerts.at(1).toObject()["chosen"].toInt(), 0);
  const QStringList took = events("takeover.");
  QCOMPARE(took.size(), 1);
  // Only the start of the error is compared; the rest of its text is left open.
  QVERIFY2(
      took.at(0).startsWith("takeover.install build=" + build_ + " err=Error Domain=NSCocoaErrorDomain Code=4099 "),
      qPrintable(took.at(0)));
  // The simulated alert window writes this file, so its absence shows that the answers did not
  // come from there.
  QVERIFY(!QFile::exists(root_->path() + "/sim/alerts.json"));
}

void TestTesselctlStart::usage_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("unknown answer") << QStringList{"--answer", "third"};
  QTest::newRow("answer without value") << QStringList{"--answer"};
  // The double dash is the mistake here: the accepted flag is -no-install.
  QTest::newRow("unknown flag") << QStringList{"--no-install"};
}

void TestTesselctlStart::usage() {
  QFETCH(QStringList, args);
  const Run r = start(image(), args);
  // Bad arguments are refused before the start does anything: code 2, nothing on standard output,
  // no takeover event and no call to the service.
  QCOMPARE(r.code, 2);
  QVERIFY(r.out.isEmpty());
  QCOMPARE(events("takeover."), QStringList());
  QCOMPARE(calls().size(), 0);
}

// The test process needs no display, since the starts run in child processes. The moc file is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestTesselctlStart)

#include "tst_tesselctl_start.moc"
