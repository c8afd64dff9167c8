// Starting at login in one process: the setting read as a boolean only, apply() over every setting and
// login item status, the XDG autostart entry (its shape, the Exec quoting round trip, what is refused),
// and "opened at login" from the argument.
#include "core/login/launchatlogin.h"
#include "platform/linux/autostart.h"
#include "platform/linux/settingsdefaults.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// "key detail" of every logged event whose key starts with prefix, in order.
QStringList eventsStartingWith(TestRoot &root, const QString &prefix) {
  QStringList out;
  for (const QString &line : root.systemLog().lines()) {
    const QString rest = line.section(u' ', 1);
    if (rest.startsWith(prefix)) out << rest.trimmed();
  }
  return out;
}

SimLoginItem &simItem(TestRoot &root) { return static_cast<SimLoginItem &>(*root.platform().loginItem); }

// An empty executable file at path (folders made).
bool makeProgram(const QString &path) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.close();
  return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

mode_t modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

} // namespace tessel::test

using tessel::test::eventsStartingWith;
using tessel::test::makeProgram;
using tessel::test::simItem;

class TestLaunchAtLogin : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void boolObject_data();
  void boolObject();
  void iniTextsReadAsBooleans_data();
  void iniTextsReadAsBooleans();
  void applyTable_data();
  void applyTable();
  void outsideTheApplicationsFolderOnlyLogs_data();
  void outsideTheApplicationsFolderOnlyLogs();
  void failureIsLoggedAndRetried();
  void failWithPersists();
  void autostartEntry();
  void autostartDisabledByTheUser_data();
  void autostartDisabledByTheUser();
  void autostartUnreadableEntries();
  void execQuotingRoundTrip_data();
  void execQuotingRoundTrip();
  void execQuotedForm();
  void controlCharactersRefused_data();
  void controlCharactersRefused();
  void autostartThroughApply();
  void autostartFolderBlocked();
  void splitExecRejectsMalformed_data();
  void splitExecRejectsMalformed();
  void openedAtLoginArgument_data();
  void openedAtLoginArgument();
  void simLaunchArgumentFixedAtFirstUse();
};

// ---- the setting ----

void TestLaunchAtLogin::boolObject_data() {
  QTest::addColumn<QString>("backend"); // "sim" or "settings" (the INI file)
  QTest::addColumn<QVariant>("value");  // invalid: not set
  QTest::addColumn<int>("expected");    // -1 none, 0 false, 1 true
  for (const char *backend : {"sim", "settings"}) {
    const QString b = QString::fromLatin1(backend);
    QTest::addRow("%s: missing", backend) << b << QVariant() << -1;
    QTest::addRow("%s: true", backend) << b << QVariant(true) << 1;
    QTest::addRow("%s: false", backend) << b << QVariant(false) << 0;
    QTest::addRow("%s: text true", backend) << b << QVariant(QStringLiteral("true")) << -1;
    QTest::addRow("%s: text false", backend) << b << QVariant(QStringLiteral("false")) << -1;
    QTest::addRow("%s: text yes", backend) << b << QVariant(QStringLiteral("yes")) << -1;
    QTest::addRow("%s: number 1", backend) << b << QVariant(1) << -1;
    QTest::addRow("%s: number 0", backend) << b << QVariant(0) << -1;
  }
}

// Written by one backend object, read by a fresh one on the same file (as the next process would), and
// by the writer itself.
void TestLaunchAtLogin::boolObject() {
  QFETCH(QString, backend);
  QFETCH(QVariant, value);
  QFETCH(int, expected);
  TestRoot root;
  const QString ini = root.root() + QStringLiteral("/home/.config/TesselVPN/app.tesselvpn.conf");
  auto make = [&]() -> std::unique_ptr<UserDefaults> {
    if (backend == QLatin1String("sim")) return std::make_unique<SimDefaults>(root.simRoot());
    return std::make_unique<SettingsDefaults>(ini);
  };
  const QString key = QString::fromLatin1(LaunchAtLogin::kSetting);
  const auto writer = make();
  if (value.isValid()) writer->set(key, value);
  const std::optional<bool> want = expected < 0 ? std::nullopt : std::optional<bool>(expected == 1);
  QCOMPARE(writer->boolObject(key), want);
  QCOMPARE(make()->boolObject(key), want);
  // Missing or not a boolean: on.
  QCOMPARE(LaunchAtLogin::isOn(*make()), expected != 0);
}

void TestLaunchAtLogin::iniTextsReadAsBooleans_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<int>("expected"); // -1 none
  QTest::newRow("false") << QByteArray("launchAtLogin=false") << 0;
  QTest::newRow("true") << QByteArray("launchAtLogin=true") << 1;
  // INI quoting is QSettings' own: the value is the text false.
  QTest::newRow("INI-quoted false") << QByteArray("launchAtLogin=\"false\"") << 0;
  QTest::newRow("text as this app writes it") << QByteArray("launchAtLogin=\"\\\"false\\\"\"") << -1;
  QTest::newRow("capitalised") << QByteArray("launchAtLogin=False") << -1;
  QTest::newRow("yes") << QByteArray("launchAtLogin=yes") << -1;
  QTest::newRow("zero") << QByteArray("launchAtLogin=0") << -1;
  QTest::newRow("empty") << QByteArray("launchAtLogin=") << -1;
}

// The INI file as another program (or an older build) left it: only the exact texts are booleans.
void TestLaunchAtLogin::iniTextsReadAsBooleans() {
  QFETCH(QByteArray, line);
  QFETCH(int, expected);
  TestRoot root;
  const QString ini = root.root() + QStringLiteral("/home/.config/TesselVPN/app.tesselvpn.conf");
  TestRoot::writeFile(ini, "[General]\n" + line + "\n");
  const std::optional<bool> want = expected < 0 ? std::nullopt : std::optional<bool>(expected == 1);
  QCOMPARE(SettingsDefaults(ini).boolObject(QString::fromLatin1(LaunchAtLogin::kSetting)), want);
}

// ---- apply ----

void TestLaunchAtLogin::applyTable_data() {
  QTest::addColumn<QVariant>("setting"); // invalid: missing
  QTest::addColumn<int>("status");
  QTest::addColumn<QStringList>("events");
  QTest::addColumn<int>("after");
  struct Setting {
    const char *name;
    QVariant value;
    bool on;
  };
  const Setting settings[] = {{"missing", QVariant(), true},
                              {"on", QVariant(true), true},
                              {"off", QVariant(false), false},
                              {"text yes", QVariant(QStringLiteral("yes")), true}};
  // What each status leads to: on registers from 0 (not registered) and 3 (not found), leaves 1
  // (enabled) and 2 (requires approval); off unregisters from 1 and 2, leaves 0 and 3.
  for (const Setting &s : settings) {
    for (int status = 0; status <= 3; ++status) {
      const QString on = s.on ? QStringLiteral("true") : QStringLiteral("false");
      QStringList events{QStringLiteral("login.status code=%1 on=%2").arg(status).arg(on)};
      int after = status;
      if (s.on && (status == 0 || status == 3)) {
        events << QStringLiteral("login.on was=%1").arg(status);
        after = 1;
      } else if (!s.on && (status == 1 || status == 2)) {
        events << QStringLiteral("login.off was=%1").arg(status);
        after = 0;
      }
      QTest::addRow("%s, status %d", s.name, status) << s.value << status << events << after;
    }
  }
}

void TestLaunchAtLogin::applyTable() {
  QFETCH(QVariant, setting);
  QFETCH(int, status);
  QFETCH(QStringList, events);
  QFETCH(int, after);
  TestRoot root;
  const QString key = QString::fromLatin1(LaunchAtLogin::kSetting);
  if (setting.isValid()) root.platform().defaults->set(key, setting);
  simItem(root).setStatus(status);
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")), events);
  QCOMPARE(simItem(root).status(), after);
  // The setting itself is never written by apply.
  QCOMPARE(root.platform().defaults->object(key), setting.isValid() ? std::optional<QVariant>(setting) : std::nullopt);
  // A second apply finds nothing more to do.
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")).size(), events.size() + 1);
  QCOMPARE(simItem(root).status(), after);
}

void TestLaunchAtLogin::outsideTheApplicationsFolderOnlyLogs_data() {
  QTest::addColumn<bool>("on");
  QTest::addColumn<int>("status");
  QTest::newRow("on, not registered") << true << 0;
  QTest::newRow("on, not found") << true << 3;
  QTest::newRow("off, enabled") << false << 1;
  QTest::newRow("off, requires approval") << false << 2;
}

void TestLaunchAtLogin::outsideTheApplicationsFolderOnlyLogs() {
  QFETCH(bool, on);
  QFETCH(int, status);
  TestRoot root;
  // The copy runs from a disk image: the applications folder is elsewhere.
  root.paths().applications = root.root() + QStringLiteral("/Elsewhere");
  QVERIFY(QDir().mkpath(root.paths().applications));
  root.platform().defaults->set(QString::fromLatin1(LaunchAtLogin::kSetting), on);
  simItem(root).setStatus(status);
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")),
           QStringList{QStringLiteral("login.status code=%1 on=%2").arg(status).arg(on ? "true" : "false")});
  QCOMPARE(simItem(root).status(), status);
}

void TestLaunchAtLogin::failureIsLoggedAndRetried() {
  TestRoot root;
  simItem(root).setFailWith(QStringLiteral("Operation not permitted"));
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")),
           (QStringList{"login.status code=0 on=true", "login.fail err=Operation not permitted"}));
  QCOMPARE(simItem(root).status(), 0);
  QVERIFY(!root.platform().defaults->object(QString::fromLatin1(LaunchAtLogin::kSetting)));
  // The cause is gone: the next apply registers.
  simItem(root).setFailWith(std::nullopt);
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")).mid(2),
           (QStringList{"login.status code=0 on=true", "login.on was=0"}));
  QCOMPARE(simItem(root).status(), 1);
  // Unregistering fails the same way, and the setting stays off.
  root.platform().defaults->set(QString::fromLatin1(LaunchAtLogin::kSetting), false);
  simItem(root).setFailWith(QStringLiteral("busy"));
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")).mid(4),
           (QStringList{"login.status code=1 on=false", "login.fail err=busy"}));
  QCOMPARE(simItem(root).status(), 1);
  QCOMPARE(root.platform().defaults->boolObject(QString::fromLatin1(LaunchAtLogin::kSetting)), false);
}

// The failure knob lives in loginitem.json, so a later process (a fresh port) sees it.
void TestLaunchAtLogin::failWithPersists() {
  TestRoot root;
  simItem(root).setStatus(2);
  simItem(root).setFailWith(QStringLiteral("denied"));
  SimLoginItem later(root.simRoot());
  QCOMPARE(later.failWith(), std::optional<QString>(QStringLiteral("denied")));
  QCOMPARE(later.registerItem(), std::optional<QString>(QStringLiteral("denied")));
  QCOMPARE(later.status(), 2);
  later.setFailWith(std::nullopt);
  QCOMPARE(SimLoginItem(root.simRoot()).unregisterItem(), std::nullopt);
  QCOMPARE(SimLoginItem(root.simRoot()).status(), 0);
}

// ---- the autostart entry ----

void TestLaunchAtLogin::autostartEntry() {
  TestRoot root;
  const QString bundle = root.root() + QStringLiteral("/Applications/ВармоVPN.app");
  SettableBundleInfo info(bundle, {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  const QString folder = root.root() + QStringLiteral("/home/.config/autostart");
  AutostartLoginItem item(folder, info);
  QCOMPARE(item.entryPath(), folder + QStringLiteral("/app.tesselvpn.desktop"));
  QCOMPARE(item.status(), 0);

  // Written with the mode the desktop needs, whatever the umask.
  const mode_t old = ::umask(077);
  const auto failed = item.registerItem();
  ::umask(old);
  QCOMPARE(failed, std::nullopt);
  QCOMPARE(tessel::test::modeOf(item.entryPath()), mode_t(0644));
  const QString program = bundle + QStringLiteral("/Contents/MacOS/TesselVPN");
  const QByteArray expected = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=ВармоVPN\n"
                              "Exec=\"" +
                              program.toUtf8() +
                              "\" -opened-at-login\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
  QCOMPARE(TestRoot::readFile(item.entryPath()), expected);
  // Nothing but the entry in the folder: no temporary file left behind.
  QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
           QStringList{"app.tesselvpn.desktop"});
  // The program is not there yet: not found.
  QCOMPARE(item.status(), 3);
  QVERIFY(makeProgram(program));
  QCOMPARE(item.status(), 1);

  // Registering again replaces the same entry whole (a reader that has the old one open keeps it), and
  // a temporary that a killed write left behind goes.
  TestRoot::writeFile(folder + QStringLiteral("/.app.tesselvpn.desktop.tmp-Xy12Z9"), "[Desktop");
  QFile before(item.entryPath());
  QVERIFY(before.open(QIODevice::ReadOnly));
  QCOMPARE(item.registerItem(), std::nullopt);
  QCOMPARE(TestRoot::readFile(item.entryPath()), expected);
  QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
           QStringList{"app.tesselvpn.desktop"});
  QCOMPARE(before.readAll(), expected);

  QCOMPARE(item.unregisterItem(), std::nullopt);
  QVERIFY(!QFileInfo::exists(item.entryPath()));
  QCOMPARE(item.status(), 0);
  // Nothing to remove is no failure.
  QCOMPARE(item.unregisterItem(), std::nullopt);
}

void TestLaunchAtLogin::autostartDisabledByTheUser_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<int>("status");
  QTest::newRow("Hidden=true") << QByteArray("Hidden=true") << 2;
  QTest::newRow("autostart disabled") << QByteArray("X-GNOME-Autostart-enabled=false") << 2;
  QTest::newRow("Hidden=false") << QByteArray("Hidden=false") << 1;
  QTest::newRow("spaces around =") << QByteArray("Hidden = true") << 2;
  QTest::newRow("in another group") << QByteArray("[Desktop Action x]\nHidden=true") << 1;
}

// The desktop's start-up settings switch an entry off by adding a key to the user's copy.
void TestLaunchAtLogin::autostartDisabledByTheUser() {
  QFETCH(QByteArray, line);
  QFETCH(int, status);
  TestRoot root;
  const QString bundle = root.root() + QStringLiteral("/Applications/TesselVPN.app");
  SettableBundleInfo info(bundle, {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  AutostartLoginItem item(root.root() + QStringLiteral("/home/.config/autostart"), info);
  QVERIFY(makeProgram(bundle + QStringLiteral("/Contents/MacOS/TesselVPN")));
  QCOMPARE(item.registerItem(), std::nullopt);
  QFile f(item.entryPath());
  QVERIFY(f.open(QIODevice::Append));
  f.write(line + "\n");
  f.close();
  QCOMPARE(item.status(), status);
}

// An entry that cannot be read as one (too big, not a file, no Exec) has no program to start.
void TestLaunchAtLogin::autostartUnreadableEntries() {
  TestRoot root;
  const QString bundle = root.root() + QStringLiteral("/Applications/TesselVPN.app");
  SettableBundleInfo info(bundle, {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  const QString folder = root.root() + QStringLiteral("/home/.config/autostart");
  AutostartLoginItem item(folder, info);
  const QString program = bundle + QStringLiteral("/Contents/MacOS/TesselVPN");
  QVERIFY(makeProgram(program));
  QCOMPARE(item.registerItem(), std::nullopt);
  QCOMPARE(item.status(), 1);

  // Padded past the cap with comments: not read.
  QByteArray big = TestRoot::readFile(item.entryPath());
  big += "#" + QByteArray(AutostartLoginItem::kMaxEntryBytes, 'x') + "\n";
  TestRoot::writeFile(item.entryPath(), big);
  QCOMPARE(item.status(), 3);
  // Just within the cap it is.
  QByteArray fits = *AutostartLoginItem::entryFor(program) + "#";
  fits += QByteArray(AutostartLoginItem::kMaxEntryBytes - fits.size() - 1, 'x') + "\n";
  QCOMPARE(fits.size(), AutostartLoginItem::kMaxEntryBytes);
  TestRoot::writeFile(item.entryPath(), fits);
  QCOMPARE(item.status(), 1);

  TestRoot::writeFile(item.entryPath(), "[Desktop Entry]\nType=Application\n");
  QCOMPARE(item.status(), 3);
  TestRoot::writeFile(item.entryPath(), "no group at all\n");
  QCOMPARE(item.status(), 3);

  // A fifo in its place answers at once.
  QVERIFY(QFile::remove(item.entryPath()));
  QCOMPARE(::mkfifo(QFile::encodeName(item.entryPath()).constData(), 0644), 0);
  QCOMPARE(item.status(), 3);
  QCOMPARE(item.unregisterItem(), std::nullopt);
  QCOMPARE(item.status(), 0);
}

void TestLaunchAtLogin::execQuotingRoundTrip_data() {
  QTest::addColumn<QString>("bundle"); // below the test root
  QTest::newRow("plain") << QStringLiteral("/Applications/TesselVPN.app");
  QTest::newRow("space") << QStringLiteral("/My Apps/Tessel VPN.app");
  QTest::newRow("double quote") << QStringLiteral("/a\"b/T\"VPN.app");
  QTest::newRow("dollar") << QStringLiteral("/$HOME/$(x).app");
  QTest::newRow("percent") << QStringLiteral("/100%/%f %U %%.app");
  QTest::newRow("backslash") << QStringLiteral("/back\\slash/\\\\n\\s.app");
  QTest::newRow("backtick") << QStringLiteral("/`id`/x.app");
  QTest::newRow("all of them") << QStringLiteral("/ \"$%\\` ;=#[]'&|<>*?~.app");
  QTest::newRow("cyrillic") << QStringLiteral("/Программы/ВармоVPN.app");
}

// Through the file: what register writes, status reads back to the very program, which exists.
void TestLaunchAtLogin::execQuotingRoundTrip() {
  QFETCH(QString, bundle);
  TestRoot root;
  const QString path = root.root() + bundle;
  const QString program = path + QStringLiteral("/Contents/MacOS/TesselVPN");
  const auto exec = AutostartLoginItem::execValue(program);
  QVERIFY(exec);
  QCOMPARE(AutostartLoginItem::splitExec(*exec), (QStringList{program, "-opened-at-login"}));

  SettableBundleInfo info(path, {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  AutostartLoginItem item(root.root() + QStringLiteral("/home/.config/autostart"), info);
  QCOMPARE(item.registerItem(), std::nullopt);
  const auto entry = AutostartLoginItem::parse(TestRoot::readFile(item.entryPath()));
  QVERIFY(entry);
  QCOMPARE(entry->exec, *exec);
  QCOMPARE(item.status(), 3);
  QVERIFY(makeProgram(program));
  QCOMPARE(item.status(), 1);
}

void TestLaunchAtLogin::execQuotedForm() {
  // Quoted for Exec (\" \$ \` \\), then each backslash doubled for the string value; % as %%.
  QCOMPARE(AutostartLoginItem::execValue(QStringLiteral("/a b/x\"y$z`w\\v%u")),
           std::optional<QString>(QStringLiteral("\"/a b/x\\\\\"y\\\\$z\\\\`w\\\\\\\\v%%u\" -opened-at-login")));
}

void TestLaunchAtLogin::controlCharactersRefused_data() {
  QTest::addColumn<QString>("bundle");
  QTest::newRow("LF") << QStringLiteral("/x\nExec=/bin/evil.app");
  QTest::newRow("CR") << QStringLiteral("/x\r.app");
  QTest::newRow("TAB") << QStringLiteral("/x\t.app");
  QTest::newRow("DEL") << QStringLiteral("/x\x7f.app");
  QTest::newRow("C1") << (QStringLiteral("/x") + QChar(0x85) + QStringLiteral(".app"));
}

void TestLaunchAtLogin::controlCharactersRefused() {
  QFETCH(QString, bundle);
  TestRoot root;
  QVERIFY(!AutostartLoginItem::execValue(bundle + QStringLiteral("/Contents/MacOS/TesselVPN")));
  SettableBundleInfo info(root.root() + bundle, {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  AutostartLoginItem item(root.root() + QStringLiteral("/home/.config/autostart"), info);
  const auto failed = item.registerItem();
  QVERIFY(failed);
  QVERIFY(!failed->isEmpty());
  QVERIFY(!QFileInfo::exists(item.entryPath()));
  QCOMPARE(item.status(), 0);
}

// The Linux backend under apply(): the whole road, a failure included.
void TestLaunchAtLogin::autostartThroughApply() {
  TestRoot root;
  const QString bundle = root.bundle().bundlePath();
  root.bundle().info().insert(QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN"));
  root.platform().loginItem =
      std::make_unique<AutostartLoginItem>(root.root() + QStringLiteral("/home/.config/autostart"), root.bundle());
  QVERIFY(makeProgram(bundle + QStringLiteral("/Contents/MacOS/TesselVPN")));
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(root.platform().loginItem->status(), 1);
  root.platform().defaults->set(QString::fromLatin1(LaunchAtLogin::kSetting), false);
  LaunchAtLogin::apply(root.platform());
  QCOMPARE(root.platform().loginItem->status(), 0);
  QCOMPARE(eventsStartingWith(root, QStringLiteral("login.")),
           (QStringList{"login.status code=0 on=true", "login.on was=0", "login.status code=1 on=false",
                        "login.off was=1"}));
  // A bundle without an executable name cannot be registered.
  root.bundle().info().remove(QStringLiteral("CFBundleExecutable"));
  root.platform().defaults->set(QString::fromLatin1(LaunchAtLogin::kSetting), true);
  LaunchAtLogin::apply(root.platform());
  const QStringList last = eventsStartingWith(root, QStringLiteral("login.")).mid(4);
  QCOMPARE(last.size(), 2);
  QVERIFY2(last.at(1).startsWith("login.fail err=The bundle ") && last.at(1).endsWith(" names no executable"),
           qPrintable(last.at(1)));
}

// "autostart" is a regular file: nothing can be written, which is a failure to register.
void TestLaunchAtLogin::autostartFolderBlocked() {
  TestRoot root;
  const QString folder = root.root() + QStringLiteral("/home/.config/autostart");
  TestRoot::writeFile(folder, "not a folder");
  SettableBundleInfo info(root.root() + QStringLiteral("/Applications/TesselVPN.app"),
                          {{QStringLiteral("CFBundleExecutable"), QStringLiteral("TesselVPN")}});
  AutostartLoginItem item(folder, info);
  QCOMPARE(item.status(), 0);
  const auto failed = item.registerItem();
  QVERIFY(failed);
  QVERIFY2(failed->contains(folder), qPrintable(*failed));
  QCOMPARE(TestRoot::readFile(folder), QByteArray("not a folder"));
}

void TestLaunchAtLogin::splitExecRejectsMalformed_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QStringList>("expected"); // empty: none
  QTest::newRow("unquoted words") << QStringLiteral("/usr/bin/app -x") << QStringList{"/usr/bin/app", "-x"};
  QTest::newRow("field code dropped") << QStringLiteral("app %U -y") << QStringList{"app", "-y"};
  QTest::newRow("\\s in a string") << QStringLiteral("\"a\\sb\" c") << QStringList{"a b", "c"};
  QTest::newRow("open quote") << QStringLiteral("\"/a b") << QStringList();
  QTest::newRow("bad escape in quotes") << QStringLiteral("\"a\\\\qb\"") << QStringList();
  QTest::newRow("lone percent in quotes") << QStringLiteral("\"a%b\"") << QStringList();
  QTest::newRow("trailing backslash") << QStringLiteral("a\\") << QStringList();
  QTest::newRow("quote glued to a word") << QStringLiteral("\"a\"b") << QStringList();
}

void TestLaunchAtLogin::splitExecRejectsMalformed() {
  QFETCH(QString, value);
  QFETCH(QStringList, expected);
  const auto got = AutostartLoginItem::splitExec(value);
  if (expected.isEmpty()) QVERIFY2(!got, qPrintable(got ? got->join('|') : QString()));
  else QCOMPARE(got, std::optional<QStringList>(expected));
}

// ---- opened at login ----

void TestLaunchAtLogin::openedAtLoginArgument_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("expected");
  QTest::newRow("the argument") << QStringList{"TesselVPN", "-opened-at-login"} << true;
  QTest::newRow("among others") << QStringList{"TesselVPN", "-show-window", "-opened-at-login", "x"} << true;
  QTest::newRow("none") << QStringList{"TesselVPN"} << false;
  QTest::newRow("two dashes") << QStringList{"TesselVPN", "--opened-at-login"} << false;
  QTest::newRow("with a value") << QStringList{"TesselVPN", "-opened-at-login=1"} << false;
  QTest::newRow("inside a word") << QStringList{"TesselVPN", "x -opened-at-login"} << false;
  QTest::newRow("capitalised") << QStringList{"TesselVPN", "-Opened-At-Login"} << false;
  QTest::newRow("only as the program") << QStringList{"-opened-at-login"} << false;
}

void TestLaunchAtLogin::openedAtLoginArgument() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, expected);
  ArgumentLaunchContext fromArguments(arguments);
  QCOMPARE(fromArguments.openedAtLogin(), expected);
  TestRoot root;
  SimLaunch sim(root.simRoot(), arguments);
  QCOMPARE(sim.openedAtLogin(), expected);
}

// The simulated context answers true for the argument whatever its knob says, and keeps its first
// answer.
void TestLaunchAtLogin::simLaunchArgumentFixedAtFirstUse() {
  TestRoot root;
  SimLaunch byUser(root.simRoot(), {"tesselctl"});
  QCOMPARE(byUser.openedAtLogin(), false);
  byUser.setOpenedAtLogin(true);
  QCOMPARE(byUser.openedAtLogin(), false);
  SimLaunch atLogin(root.simRoot(), {"tesselctl", "-opened-at-login"});
  atLogin.setOpenedAtLogin(false);
  QCOMPARE(atLogin.openedAtLogin(), true);
  atLogin.setOpenedAtLogin(true);
  QCOMPARE(atLogin.openedAtLogin(), true);
}

QTEST_GUILESS_MAIN(TestLaunchAtLogin)

#include "tst_launchatlogin.moc"
