// `tesselctl login-item` as separate processes of a copy of the bundle under a test root, on the
// simulated system and with the Linux backends (the INI settings file, the XDG autostart entry).
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace tessel::test {

// Gives an empty array both for an empty file and for one that is missing or cannot be opened, so
// a test that needs the file sees the difference only through its later comparison of the
// contents.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A bundle at `bundle` holding the build's Info.plist and its tesselctl, also under the bundle's
// executable name (hard links where the file system allows, else copies).
bool makeBundle(const QString &bundle) {
  // The build's executable lies in Contents/MacOS, so two levels above its folder is the bundle
  // itself: X.app/Contents/MacOS/tesselctl gives X.app.
  const QString built = QFileInfo(TESSELCTL_EXE).absolutePath() + "/../..";
  if (!QDir().mkpath(bundle + "/Contents/MacOS")) return false;
  // QFile::copy never overwrites, so this returns false when the target bundle already holds an
  // Info.plist; each bundle path can be filled only once per root.
  if (!QFile::copy(built + "/Contents/Info.plist", bundle + "/Contents/Info.plist")) return false;
  for (const char *name : {"tesselctl", "TesselVPN"}) {
    const QString to = bundle + "/Contents/MacOS/" + name;
    // A link fails when the test root lies on another file system than the build, and only then is
    // the file copied. Either way each name is a separate directory entry, so removing one inside
    // the bundle leaves the other and the build's own file in place.
    if (::link(QFile::encodeName(TESSELCTL_EXE).constData(), QFile::encodeName(to).constData()) != 0 &&
        !QFile::copy(TESSELCTL_EXE, to))
      return false;
  }
  return true;
}

} // namespace tessel::test

using tessel::test::Run;

// The tests talk to the program only through its arguments, exit code, JSON output and the files
// it leaves under root_. Each ctl() call is a new process, so whatever a later call knows about an
// earlier one must have been stored outside the process. loginEvents() then reads back the log
// that all the calls of one test have written.
class TestTesselctlLogin : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void settingCrossesProcesses_data();
  void settingCrossesProcesses();
  void autostartEntryOnLinux();
  void autostartFailureOnLinux();
  void outsideTheApplicationsFolder_data();
  void outsideTheApplicationsFolder();
  void simulatedFailureKnob();
  void usage();

private:
  QString installed() const { return root_->path() + "/Applications/TesselVPN.app"; }
  QString autostartEntry() const { return root_->path() + "/home/.config/autostart/app.tesselvpn.desktop"; }
  Run ctl(const QStringList &args, const QString &platform = "sim", const QString &bundle = {}) const;
  // "key detail" of the login.* events so far.
  QStringList loginEvents() const;

  // Replaced before each test; dropping the old QTemporaryDir deletes its folder with the bundle,
  // settings and log in it.
  std::unique_ptr<QTemporaryDir> root_;
};

// Qt Test calls this before every test function and every data row, so the "linux" row does not
// see settings or log lines of the "sim" row. A failed check here keeps the test itself from
// running.
void TestTesselctlLogin::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  QVERIFY(tessel::test::makeBundle(installed()));
}

// An empty `bundle` stands for the installed copy. The home folder belongs to the root and not to
// the bundle, so a copy started from elsewhere shares settings and log with the installed one.
Run TestTesselctlLogin::ctl(const QStringList &args, const QString &platform, const QString &bundle) const {
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path(), platform);
  // The session's XDG folders stay out of the root.
  tessel::test::removeStartingWith(env, "XDG_");
  return tessel::test::runProcess((bundle.isEmpty() ? installed() : bundle) + "/Contents/MacOS/tesselctl", args, env);
}

// Keeps what follows the first space of a log line if it begins with "login.", so a line "T
// login.on was=0" yields "login.on was=0". Files are read in name order and lines in file order.
// Without a log folder the list is empty.
QStringList TestTesselctlLogin::loginEvents() const {
  const QString dir = root_->path() + "/home/.local/share/TesselVPN/log";
  QStringList out;
  for (const QString &name : QDir(dir).entryList({"vpn-*.log"}, QDir::Files, QDir::Name))
    for (const QString &line :
         QString::fromUtf8(tessel::test::readAll(dir + "/" + name)).split('\n', Qt::SkipEmptyParts))
      if (line.section(' ', 1).startsWith("login.")) out << line.section(' ', 1);
  return out;
}

void TestTesselctlLogin::settingCrossesProcesses_data() {
  QTest::addColumn<QString>("platform");
  QTest::newRow("sim") << "sim";
  QTest::newRow("linux") << "linux";
}

// Turned off by one process, off for the next; the toggle flips what the previous process stored.
void TestTesselctlLogin::settingCrossesProcesses() {
  QFETCH(QString, platform);
  // Nothing is stored yet, and the setting counts as on, so even the bare command registers. The
  // JSON shows the state afterwards (status 1), while the log shows the status found at the start
  // (code=0).
  Run r = ctl({"login-item"}, platform);
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["launchAtLogin"].toBool(), true);
  QCOMPARE(r.json()["status"].toInt(), 1);
  QCOMPARE(r.json()["openedAtLogin"].toBool(), false);
  QCOMPARE(ctl({"login-item", "off"}, platform).json()["launchAtLogin"].toBool(), false);
  // This process gets no value on its command line, so the false can come only from what the
  // previous one stored.
  r = ctl({"login-item", "apply"}, platform);
  QCOMPARE(r.json()["launchAtLogin"].toBool(), false);
  QCOMPARE(r.json()["status"].toInt(), 0);
  r = ctl({"login-item", "toggle"}, platform);
  QCOMPARE(r.json()["launchAtLogin"].toBool(), true);
  QCOMPARE(r.json()["status"].toInt(), 1);
  QCOMPARE(ctl({"login-item", "toggle"}, platform).json()["launchAtLogin"].toBool(), false);
  QCOMPARE(ctl({"login-item"}, platform).json()["launchAtLogin"].toBool(), false);
  // Each process logs the status it found together with the wanted setting, and a second line only
  // if it had to change something. The six calls thus give 2 + 2 + 1 + 2 + 2 + 1 = 10 lines;
  // `apply` and the last bare call find status 0 with the setting off and add nothing.
  QCOMPARE(loginEvents(), (QStringList{"login.status code=0 on=true", "login.on was=0", "login.status code=1 on=false",
                                       "login.off was=1", "login.status code=0 on=false", "login.status code=0 on=true",
                                       "login.on was=0", "login.status code=1 on=false", "login.off was=1",
                                       "login.status code=0 on=false"}));
  // On Linux the last toggle must have reached the settings file and removed the entry. The
  // simulated system must not touch the autostart folder at all.
  if (platform == QLatin1String("linux")) {
    const QByteArray ini = tessel::test::readAll(root_->path() + "/home/.config/TesselVPN/app.tesselvpn.conf");
    QVERIFY2(ini.contains("launchAtLogin=false"), ini.constData());
    QVERIFY(!QFile::exists(autostartEntry()));
  } else {
    QVERIFY(!QFile::exists(autostartEntry()));
  }
}

void TestTesselctlLogin::autostartEntryOnLinux() {
  const Run r = ctl({"login-item", "on"}, "linux");
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), 1);
  const QString entry = QString::fromUtf8(tessel::test::readAll(autostartEntry()));
  const QStringList lines = entry.split('\n', Qt::SkipEmptyParts);
  // The whole entry is compared, order included. Exec names the bundle's TesselVPN although
  // tesselctl wrote the file, and the argument stands outside the quotes that protect the path.
  QCOMPARE(lines, (QStringList{"[Desktop Entry]", "Type=Application", QString::fromUtf8("Name=ВармоVPN"),
                               "Exec=\"" + installed() + "/Contents/MacOS/TesselVPN\" -opened-at-login",
                               "Terminal=false", "X-GNOME-Autostart-enabled=true"}));
  // QFile keeps one hex digit each for owner, current user, group and others; the mask 0x7777
  // keeps the read, write and execute bits of all four. The expected value is 0644 in Unix terms.
  QCOMPARE(QFileInfo(autostartEntry()).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                                   QFile::WriteUser | QFile::ReadGroup |
                                                                   QFile::ReadOther);
  // Switched off in the desktop's start-up settings: left alone while on, removed when off.
  QFile f(autostartEntry());
  QVERIFY(f.open(QIODevice::Append));
  f.write("Hidden=true\n");
  f.close();
  // The setting is still on, but status 2 does not lead to a new registration, so the user's
  // choice in the desktop settings survives.
  QCOMPARE(ctl({"login-item"}, "linux").json()["status"].toInt(), 2);
  QVERIFY(QFile::exists(autostartEntry()));
  QCOMPARE(ctl({"login-item", "off"}, "linux").json()["status"].toInt(), 0);
  QVERIFY(!QFile::exists(autostartEntry()));
  // The program gone (the copy deleted): registered again when on.
  QVERIFY(ctl({"login-item", "on"}, "linux").code == 0);
  // Only the executable named in Exec goes; tesselctl stays, so the next command can still run
  // from the same bundle.
  QVERIFY(QFile::remove(installed() + "/Contents/MacOS/TesselVPN"));
  // Registering again does not bring the executable back, so the answer still says 3 after the
  // login.on line.
  QCOMPARE(ctl({"login-item"}, "linux").json()["status"].toInt(), 3);
  QCOMPARE(loginEvents().mid(loginEvents().size() - 2), (QStringList{"login.status code=3 on=true", "login.on was=3"}));
}

void TestTesselctlLogin::autostartFailureOnLinux() {
  QVERIFY(QDir().mkpath(root_->path() + "/home/.config"));
  {
    // A plain file in the place of the autostart folder makes creating that folder fail. The inner
    // scope closes it before the program starts.
    QFile blocker(root_->path() + "/home/.config/autostart");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
  }
  // A failed registration is logged but is no failure of the command: the exit code stays 0 and
  // the setting stays on, which lets a later start try again.
  Run r = ctl({"login-item"}, "linux");
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), 0);
  QCOMPARE(r.json()["launchAtLogin"].toBool(), true);
  QStringList events = loginEvents();
  QCOMPARE(events.size(), 2);
  QCOMPARE(events.at(0), QString("login.status code=0 on=true"));
  // Only the start of the message is fixed; the rest is left open.
  QVERIFY2(events.at(1).startsWith("login.fail err=Could not make the folder "), qPrintable(events.at(1)));
  // The cause removed, the next start registers.
  QVERIFY(QFile::remove(root_->path() + "/home/.config/autostart"));
  r = ctl({"login-item"}, "linux");
  QCOMPARE(r.json()["status"].toInt(), 1);
  events = loginEvents();
  QCOMPARE(events.mid(2), (QStringList{"login.status code=0 on=true", "login.on was=0"}));
}

void TestTesselctlLogin::outsideTheApplicationsFolder_data() { settingCrossesProcesses_data(); }

// A copy run from a disk image logs the status and changes nothing.
void TestTesselctlLogin::outsideTheApplicationsFolder() {
  QFETCH(QString, platform);
  // The root's Volumes folder stands outside its Applications folder, and that is the only
  // difference from the installed copy.
  const QString image = root_->path() + "/Volumes/TesselVPN/TesselVPN.app";
  QVERIFY(tessel::test::makeBundle(image));
  Run r = ctl({"login-item"}, platform, image);
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json()["status"].toInt(), 0);
  // The setting itself is still stored from here; only the registration is left out, so the log
  // has status lines but no login.on or login.off.
  r = ctl({"login-item", "off"}, platform, image);
  QCOMPARE(r.json()["launchAtLogin"].toBool(), false);
  QCOMPARE(loginEvents(), (QStringList{"login.status code=0 on=true", "login.status code=0 on=false"}));
  QVERIFY(!QFile::exists(autostartEntry()));
}

void TestTesselctlLogin::simulatedFailureKnob() {
  // The value is passed as JSON text, hence the inner quotes around the string; `null` below
  // clears it. The knob is set by one process and takes effect in the next.
  QCOMPARE(ctl({"sim", "set", "loginitem.failWith", "\"Нет разрешения\""}).code, 0);
  Run r = ctl({"login-item"});
  QCOMPARE(r.json()["status"].toInt(), 0);
  QCOMPARE(loginEvents(),
           (QStringList{"login.status code=0 on=true", QString::fromUtf8("login.fail err=Нет разрешения")}));
  QCOMPARE(ctl({"sim", "set", "loginitem.failWith", "null"}).code, 0);
  r = ctl({"login-item"});
  QCOMPARE(r.json()["status"].toInt(), 1);
  // Asks the simulated system for its own record, so the 1 is not just what login-item reported
  // about itself.
  QCOMPARE(ctl({"sim", "show"}).json()["loginitem"].toObject()["status"].toInt(), 1);
}

// A wrong argument must end the command before any login work: exit code 2, nothing on standard
// output and no login event. The third case is the argument that the autostart entry hands to the
// application, which login-item does not accept.
void TestTesselctlLogin::usage() {
  for (const QStringList &args : {QStringList{"login-item", "maybe"}, QStringList{"login-item", "on", "off"},
                                  QStringList{"login-item", "-opened-at-login"}}) {
    const Run r = ctl(args);
    QCOMPARE(r.code, 2);
    QVERIFY(r.out.isEmpty());
  }
  QVERIFY(loginEvents().isEmpty());
}

QTEST_GUILESS_MAIN(TestTesselctlLogin)

#include "tst_tesselctl_login.moc"
