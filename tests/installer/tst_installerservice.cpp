// The installer service's operations on real files in a temporary applications folder, with scripted
// running copies, launches and signature verdicts, and waits that take no time: installing from outside
// the folder, refusing what is not ours, deleting older copies without following links, closing copies
// that ignore SIGTERM, and the swap's failure table through the file-operation fault hook. Only the
// checked copy is installed or launched, whatever replaces a bundle after its check; an install ended
// before any file operation leaves an installed copy, and the next run cleans what it left; the
// service's own and the caller's bundles are never removed.
#include "bundles.h"
#include "installer/installerservice.h"
#include "platform/codesignature.h"
#include "platform/workspace.h"
#include "shared/fileops.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <map>
#include <sys/stat.h>
#include <utility>

using namespace tessel;
using namespace tessel::installer;

namespace tessel::test {

// Running copies that react to SIGTERM and SIGKILL as scripted; every signal is recorded with the
// waiter's time at which it came.
class ScriptedApps final : public RunningApps {
public:
  struct Copy {
    qint64 pid = 0;
    bool ignoresTerm = false;
    bool survivesKill = false;
    bool ended = false;
    QString bundle; // empty: somewhere outside the folder
  };
  struct Sent {
    qint64 pid;
    int sig;
    qint64 atMs;
    bool operator==(const Sent &) const = default;
  };
  explicit ScriptedApps(Waiter &w) : waiter_(w) {}
  // Runs at every signal, before it is delivered: what another process does while the service waits.
  std::function<void()> onSignal;
  std::vector<RunningApp> running(const QString &id) const override {
    std::vector<RunningApp> out;
    if (id != QLatin1String(kAppId)) return out;
    for (const Copy &c : copies)
      out.push_back(RunningApp{c.pid, c.bundle.isEmpty() ? QStringLiteral("/somewhere/X.app") : c.bundle, c.ended});
    return out;
  }
  qint64 currentPid() const override { return 1; }
  int signal(qint64 pid, int sig) override {
    sent.push_back(Sent{pid, sig, waiter_.nowMs()});
    if (onSignal) onSignal();
    for (Copy &c : copies) {
      if (c.pid != pid || c.ended) continue;
      if ((sig == SIGTERM && !c.ignoresTerm) || (sig == SIGKILL && !c.survivesKill)) c.ended = true;
      return 0;
    }
    return ESRCH;
  }
  // The signals other than probes.
  std::vector<std::pair<qint64, int>> delivered() const {
    std::vector<std::pair<qint64, int>> out;
    for (const Sent &s : sent)
      if (s.sig != 0) out.emplace_back(s.pid, s.sig);
    return out;
  }
  bool touched(qint64 pid) const {
    return std::any_of(sent.begin(), sent.end(), [pid](const Sent &s) { return s.pid == pid; });
  }
  std::vector<Copy> copies;
  std::vector<Sent> sent;

private:
  Waiter &waiter_;
};

class ScriptedWorkspace final : public Workspace {
public:
  bool openURL(const QString &) override { return true; }
  bool openFile(const QString &) override { return true; }
  std::optional<QString> launch(const QString &bundle, const QStringList &arguments) override {
    launched.emplace_back(bundle, arguments);
    ran.push_back(fingerprint(bundle));
    return failWith;
  }
  std::vector<std::pair<QString, QStringList>> launched;
  std::vector<QMap<QString, QString>> ran; // what each launched bundle held at the launch
  std::optional<QString> failWith;
};

// Not genuine: the paths listed, and every path that starts with one of the prefixes.
class ScriptedSignature final : public CodeSignature {
public:
  std::optional<QString> check(const QString &given) const override {
    // A copy checked through the descriptor of its staging folder is named by where it lies.
    const QString path =
        given.startsWith(QLatin1String("/proc/self/fd/")) ? QFileInfo(given).canonicalFilePath() : given;
    checked.append(path);
    if (onCheck) onCheck(path);
    if (auto it = invalid.find(path); it != invalid.end()) return it->second;
    for (const QString &p : invalidPrefixes)
      if (path.startsWith(p)) return QStringLiteral("edited after signing");
    return std::nullopt;
  }
  std::map<QString, QString> invalid;
  QStringList invalidPrefixes;
  mutable QStringList checked;
  std::function<void(const QString &)> onCheck;
};

// One applications folder, a copy of the app outside it that holds the service, and the service.
struct Harness {
  Harness() {
    apps = QDir(tmp.path()).canonicalPath() + QStringLiteral("/Applications");
    QDir().mkpath(apps);
    source = QDir(tmp.path()).canonicalPath() + QStringLiteral("/Volumes/img/TesselVPN.app");
    makeBundle(source, QStringLiteral("100"));
    writeBytes(source + QStringLiteral("/Contents/Resources/big.bin"), QByteArray(300000, 'x'));
    QFile::link(QStringLiteral("name.txt"), source + QStringLiteral("/Contents/Resources/alias.txt"));
    writeBytes(serviceBundleIn(source) + QStringLiteral("/Contents/Info.plist"),
               infoPlist(QStringLiteral("app.tesselvpn.installer"), QStringLiteral("100")));
    service = std::make_unique<Service>(Environment{apps, serviceBundleIn(source), running, workspace, signature,
                                                    waiter, [this](const QString &n) { notes << n; }});
  }
  QString at(const QString &name) const { return apps + u'/' + name; }
  QString target() const { return at(targetName()); }

  QTemporaryDir tmp;
  QString apps, source;
  InstantWaiter waiter;
  ScriptedApps running{waiter};
  ScriptedWorkspace workspace;
  ScriptedSignature signature;
  QStringList notes;
  std::unique_ptr<Service> service;
};

// No build, in the tables of builds.
constexpr qint64 kNone = std::numeric_limits<qint64>::min();

// Thrown from the fault hook: the service ends there, as a kill would end it (nothing after runs).
struct Killed {};

// Clears the process-wide fault hook when a test ends, however it ends.
struct HookGuard {
  ~HookGuard() { files::setFaultHook({}); }
};

} // namespace tessel::test

using namespace tessel::test;

class TestInstallerService : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void installFromOutside();
  void installNotGenuineLeavesTheTarget();
  void installWithoutBuildChangesNothing();
  void openInstalledRefuses_data();
  void openInstalledRefuses();
  void openInstalledOpensAGenuineCopy();
  void openFailureRepliesTheMessage();
  void closeOthersRemovesOlder();
  void closeSkipsTheCallerAndBadPids();
  void closeKillsWhatIgnoresTerm_data();
  void closeKillsWhatIgnoresTerm();
  void buildOf_data();
  void buildOf();
  void put_data();
  void put();
  void removeFailureIsNoted();
  void folderIsResolvedOnce();
  void installInstallsWhatWasChecked();
  void openInstalledLaunchesWhatWasChecked_data();
  void openInstalledLaunchesWhatWasChecked();
  void aKilledInstallLeavesAnInstalledCopy_data();
  void aKilledInstallLeavesAnInstalledCopy();
  void neverRemovesItsOwnOrTheCallersBundle_data();
  void neverRemovesItsOwnOrTheCallersBundle();
};

void TestInstallerService::installFromOutside() {
  Harness h;
  makeBundle(h.target(), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Other.app")), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Keep.app")), QStringLiteral("101"));
  makeBundle(h.at(QStringLiteral("Foreign.app")), QStringLiteral("1"), QStringLiteral("com.example.other"));
  h.running.copies = {{500}, {501}, {502}};

  QCOMPARE(h.service->sourceBundle(), h.source);
  const auto reply = h.service->handle(Request{Call::Install, {}, 0}, 500);
  QCOMPARE(reply, std::nullopt);

  QCOMPARE(fingerprint(h.target()), fingerprint(h.source));
  QVERIFY(!QFileInfo::exists(h.at(QStringLiteral("Other.app"))));
  QVERIFY(QFileInfo::exists(h.at(QStringLiteral("Keep.app"))));
  QVERIFY(QFileInfo::exists(h.at(QStringLiteral("Foreign.app"))));
  QCOMPARE(hiddenInstallEntries(h.apps), QStringList());
  QCOMPARE(h.running.delivered(), (std::vector<std::pair<qint64, int>>{{501, SIGTERM}, {502, SIGTERM}}));
  QVERIFY(!h.running.touched(500));
  QCOMPARE(h.workspace.launched.size(), size_t(1));
  QCOMPARE(h.workspace.launched[0].first, h.target());
  QCOMPARE(h.workspace.launched[0].second, QStringList{QStringLiteral("-show-window")});
  // The staging copy was checked, not the source.
  QCOMPARE(h.signature.checked.size(), 1);
  QVERIFY(h.signature.checked[0].startsWith(h.apps + QStringLiteral("/.ВармоVPN-")));
  QVERIFY(h.signature.checked[0].endsWith(QStringLiteral(".app")));
  QCOMPARE(h.notes, QStringList());
}

void TestInstallerService::installNotGenuineLeavesTheTarget() {
  Harness h;
  makeBundle(h.target(), QStringLiteral("7"));
  h.running.copies = {{501}, {502}};
  h.signature.invalidPrefixes = {h.apps + QStringLiteral("/.ВармоVPN-")};
  const auto before = fingerprint(h.apps);

  const auto reply = h.service->handle(Request{Call::Install, {}, 0}, 500);
  QVERIFY(reply);
  QVERIFY2(reply->startsWith(QStringLiteral("Error Domain=NSCocoaErrorDomain Code=259 ")), qPrintable(*reply));
  QVERIFY(reply->contains(QStringLiteral("edited after signing")));
  QCOMPARE(fingerprint(h.apps), before);
  QCOMPARE(hiddenInstallEntries(h.apps), QStringList());
  // The other copies were closed all the same; nothing was opened.
  QCOMPARE(h.running.delivered(), (std::vector<std::pair<qint64, int>>{{501, SIGTERM}, {502, SIGTERM}}));
  QVERIFY(h.workspace.launched.empty());
  QCOMPARE(h.notes, QStringList{QStringLiteral("install ") + *reply});
}

void TestInstallerService::installWithoutBuildChangesNothing() {
  Harness h;
  writeBytes(h.source + QStringLiteral("/Contents/Info.plist"),
             infoPlist(QStringLiteral("app.tesselvpn"), QStringLiteral("12a")));
  makeBundle(h.target(), QStringLiteral("7"));
  h.running.copies = {{501}};
  const auto before = fingerprint(h.apps);
  QCOMPARE(h.service->handle(Request{Call::Install, {}, 0}, 500), QStringLiteral("no app around ") + h.source);
  QCOMPARE(fingerprint(h.apps), before);
  QVERIFY(h.running.sent.empty());
  QVERIFY(h.workspace.launched.empty());
}

void TestInstallerService::openInstalledRefuses_data() {
  QTest::addColumn<QString>("path"); // relative to the applications folder's parent, "@" = the folder
  QTest::addColumn<QString>("make"); // the bundle made at that path: "" none, else "ID BUILD"
  QTest::addColumn<bool>("invalid");
  QTest::newRow("subfolder") << "@/sub/X.app"
                             << "app.tesselvpn 9" << false;
  QTest::newRow("dot-dot out") << "@/../x/X.app"
                               << "app.tesselvpn 9" << false;
  QTest::newRow("dot-dot back in") << "@/sub/../Y.app"
                                   << "app.tesselvpn 9" << false;
  QTest::newRow("relative") << "Applications/X.app"
                            << "" << false;
  QTest::newRow("the folder itself") << "@"
                                     << "" << false;
  QTest::newRow("another product") << "@/X.app"
                                   << "com.example.other 9" << false;
  QTest::newRow("non-numeric build") << "@/X.app"
                                     << "app.tesselvpn 9b" << false;
  QTest::newRow("no Info.plist") << "@/X.app"
                                 << "" << false;
  QTest::newRow("not genuine") << "@/X.app"
                               << "app.tesselvpn 9" << true;
}

void TestInstallerService::openInstalledRefuses() {
  QFETCH(QString, path);
  QFETCH(QString, make);
  QFETCH(bool, invalid);
  Harness h;
  makeBundle(h.at(QStringLiteral("Old.app")), QStringLiteral("7"));
  h.running.copies = {{501}};
  QString full = path;
  full.replace(u'@', h.apps);
  if (!make.isEmpty()) {
    const QString where = QDir::cleanPath(full.startsWith(u'/') ? full : h.apps + QStringLiteral("/../") + full);
    QDir().mkpath(where);
    makeBundle(where, make.section(u' ', 1), make.section(u' ', 0, 0));
  }
  if (invalid) h.signature.invalid[QDir::cleanPath(full)] = QStringLiteral("edited");
  const auto before = fingerprint(h.apps);
  QCOMPARE(h.service->handle(Request{Call::OpenInstalled, full, 0}, 500), QStringLiteral("not ours"));
  QVERIFY(h.running.sent.empty());
  QVERIFY(h.workspace.launched.empty());
  QCOMPARE(fingerprint(h.apps), before);
}

void TestInstallerService::openInstalledOpensAGenuineCopy() {
  Harness h;
  makeBundle(h.at(QStringLiteral("New.app")), QStringLiteral("9"));
  makeBundle(h.at(QStringLiteral("Old.app")), QStringLiteral("7"));
  h.running.copies = {{500}, {501}};
  QCOMPARE(h.service->handle(Request{Call::OpenInstalled, h.at(QStringLiteral("New.app")) + u'/', 0}, 500),
           std::nullopt);
  QVERIFY(!QFileInfo::exists(h.at(QStringLiteral("Old.app"))));
  QVERIFY(QFileInfo::exists(h.at(QStringLiteral("New.app"))));
  QCOMPARE(h.running.delivered(), (std::vector<std::pair<qint64, int>>{{501, SIGTERM}}));
  QCOMPARE(h.workspace.launched.size(), size_t(1));
  QCOMPARE(h.workspace.launched[0].first, h.at(QStringLiteral("New.app")));
  QCOMPARE(h.workspace.launched[0].second, QStringList{QStringLiteral("-show-window")});
}

void TestInstallerService::openFailureRepliesTheMessage() {
  Harness h;
  makeBundle(h.at(QStringLiteral("New.app")), QStringLiteral("9"));
  h.workspace.failWith = QStringLiteral("Приложение «ВармоVPN» не запускается.");
  QCOMPARE(h.service->handle(Request{Call::OpenInstalled, h.at(QStringLiteral("New.app")), 0}, 500),
           *h.workspace.failWith);
  QCOMPARE(h.notes.size(), 1);
  QVERIFY2(h.notes[0].startsWith(QStringLiteral("open Error Domain=")), qPrintable(h.notes[0]));
  QVERIFY(h.notes[0].contains(u'"' + *h.workspace.failWith + u'"'));
  QVERIFY(h.notes[0].contains(h.at(QStringLiteral("New.app"))));
}

void TestInstallerService::closeOthersRemovesOlder() {
  Harness h;
  const QString staging = QStringLiteral(".ВармоVPN-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.app");
  const QString parked = QStringLiteral(".ВармоVPN-1A2B3C4D-5E6F-4A8B-9C0D-1E2F3A4B5C6D.old");
  for (const QString &n : {targetName(), QStringLiteral("Seven.app"), staging})
    makeBundle(h.at(n), QStringLiteral("7"));
  makeBundle(h.at(parked), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Nine.app")), QStringLiteral("9"));
  makeBundle(h.at(QStringLiteral("Ten.app")), QStringLiteral("+10"));
  makeBundle(h.at(QStringLiteral("Foreign.app")), QStringLiteral("1"), QStringLiteral("com.example.other"));
  makeBundle(h.at(QStringLiteral("Seven.APP")), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Seven")), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Odd.app")), QStringLiteral("7a"));
  // A link to a copy elsewhere: the link goes, the copy it points at stays whole.
  const QString elsewhere = h.tmp.path() + QStringLiteral("/elsewhere/Linked.app");
  makeBundle(elsewhere, QStringLiteral("7"));
  const auto elsewhereBefore = fingerprint(elsewhere);
  QVERIFY(QFile::link(elsewhere, h.at(QStringLiteral("Linked.app"))));

  QCOMPARE(h.service->handle(Request{Call::CloseOthers, {}, 9}, 500), std::nullopt);
  QCOMPARE(entries(h.apps),
           (QStringList{parked, QStringLiteral("Foreign.app"), QStringLiteral("Nine.app"), QStringLiteral("Odd.app"),
                        QStringLiteral("Seven"), QStringLiteral("Seven.APP"), QStringLiteral("Ten.app")}));
  QCOMPARE(fingerprint(elsewhere), elsewhereBefore);
  QCOMPARE(h.notes, QStringList());
  QVERIFY(h.workspace.launched.empty());
}

void TestInstallerService::closeSkipsTheCallerAndBadPids() {
  Harness h;
  h.running.copies = {{0}, {-1}, {700}, {-42}, {701}};
  h.service->close(700);
  QCOMPARE(h.running.delivered(), (std::vector<std::pair<qint64, int>>{{701, SIGTERM}}));
  QVERIFY(!h.running.touched(0) && !h.running.touched(-1) && !h.running.touched(-42) && !h.running.touched(700));
}

void TestInstallerService::closeKillsWhatIgnoresTerm_data() {
  QTest::addColumn<bool>("survivesKill");
  QTest::newRow("ends on SIGKILL") << false;
  QTest::newRow("never ends") << true;
}

void TestInstallerService::closeKillsWhatIgnoresTerm() {
  QFETCH(bool, survivesKill);
  Harness h;
  h.running.copies = {{601, true, survivesKill}, {602}};
  h.service->close(500);
  QCOMPARE(h.running.delivered(),
           (std::vector<std::pair<qint64, int>>{{601, SIGTERM}, {601, SIGKILL}, {602, SIGTERM}}));
  const auto kill = std::find_if(h.running.sent.begin(), h.running.sent.end(),
                                 [](const ScriptedApps::Sent &s) { return s.sig == SIGKILL; });
  QCOMPARE(kill->atMs, 10000); // after ten seconds of probes every 100 ms
  const auto probes =
      std::count_if(h.running.sent.begin(), kill, [](const ScriptedApps::Sent &s) { return s.sig == 0; });
  QCOMPARE(probes, 100);
  QCOMPARE(h.notes, QStringList{QStringLiteral("killed 601 gone=%1").arg(survivesKill ? "false" : "true")});
  // The next copy is closed only after the last wait: three more seconds when the copy never ended.
  const auto next = std::find_if(h.running.sent.begin(), h.running.sent.end(),
                                 [](const ScriptedApps::Sent &s) { return s.pid == 602; });
  QCOMPARE(next->atMs, survivesKill ? 13000 : 10000);
}

void TestInstallerService::buildOf_data() {
  QTest::addColumn<QByteArray>("plist"); // "-": no file; "fifo": a fifo in its place
  QTest::addColumn<qint64>("build");     // kNone: none
  const auto p = [](const char *id, const char *v) { return infoPlist(QString::fromUtf8(id), QString::fromUtf8(v)); };
  QTest::newRow("ours") << p("app.tesselvpn", "100") << qint64(100);
  QTest::newRow("plus") << p("app.tesselvpn", "+7") << qint64(7);
  QTest::newRow("minus") << p("app.tesselvpn", "-3") << qint64(-3);
  QTest::newRow("letters") << p("app.tesselvpn", "12a") << kNone;
  QTest::newRow("leading space") << p("app.tesselvpn", " 100") << kNone;
  QTest::newRow("too large") << p("app.tesselvpn", "9223372036854775808") << kNone;
  QTest::newRow("other id") << p("com.example.other", "100") << kNone;
  QTest::newRow("id case") << p("App.TesselVPN", "100") << kNone;
  QTest::newRow("no id") << infoPlist(QString(), QStringLiteral("100")) << kNone;
  QTest::newRow("no version") << infoPlist(QStringLiteral("app.tesselvpn"), QString()) << kNone;
  QTest::newRow("version as integer") << QByteArray(
                                             "<plist><dict><key>CFBundleIdentifier</key><string>app.tesselvpn</string>"
                                             "<key>CFBundleVersion</key><integer>100</integer></dict></plist>")
                                      << kNone;
  QTest::newRow("id as array") << QByteArray("<plist><dict><key>CFBundleIdentifier</key><array><string>app.tesselvpn"
                                             "</string></array><key>CFBundleVersion</key><string>1</string></dict>"
                                             "</plist>")
                               << kNone;
  QTest::newRow("not xml") << QByteArray("CFBundleVersion=100") << kNone;
  QTest::newRow("missing") << QByteArray("-") << kNone;
  QTest::newRow("fifo") << QByteArray("fifo") << kNone;
  QByteArray big = p("app.tesselvpn", "100");
  big.insert(big.indexOf("<dict>"), QByteArray(1024 * 1024, ' '));
  QTest::newRow("over 1 MiB") << big << kNone;
  QByteArray justUnder = p("app.tesselvpn", "100");
  justUnder.insert(justUnder.indexOf("<dict>"), QByteArray(1024 * 1024 - justUnder.size(), ' '));
  QTest::newRow("1 MiB") << justUnder << qint64(100);
}

void TestInstallerService::buildOf() {
  QFETCH(QByteArray, plist);
  QFETCH(qint64, build);
  Harness h;
  const QString bundle = h.at(QStringLiteral("X.app"));
  const QString file = bundle + QStringLiteral("/Contents/Info.plist");
  QDir().mkpath(bundle + QStringLiteral("/Contents"));
  if (plist == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
  else if (plist != "-") writeBytes(file, plist);
  const auto got = h.service->buildOf(bundle);
  QCOMPARE(got, build == kNone ? std::nullopt : std::optional<qint64>(build));
}

void TestInstallerService::put_data() {
  QTest::addColumn<QString>("fault"); // which step fails
  QTest::addColumn<bool>("oldCopy");  // something at the target beforehand
  QTest::addColumn<bool>("succeeds");
  QTest::newRow("staging folder fails") << "mkdir" << true << false;
  QTest::newRow("copy fails") << "copy" << true << false;
  QTest::newRow("exchange fails") << "exchange" << true << false;
  QTest::newRow("exchange refused: two renames") << "unsupported" << true << true;
  QTest::newRow("exchange refused, park fails") << "unsupported park" << true << false;
  QTest::newRow("exchange refused, move-in fails") << "unsupported move-in" << true << false;
  QTest::newRow("delete-stage fails") << "delete-stage" << true << true;
  QTest::newRow("nothing at target") << "" << false << true;
  QTest::newRow("copy fails, nothing at target") << "copy" << false << false;
  QTest::newRow("move-in fails, nothing at target") << "move-in" << false << false;
}

void TestInstallerService::put() {
  QFETCH(QString, fault);
  QFETCH(bool, oldCopy);
  QFETCH(bool, succeeds);
  Harness h;
  HookGuard guard;
  if (oldCopy) makeBundle(h.target(), QStringLiteral("7"));
  const auto old = fingerprint(h.target());
  const bool unsupported = fault.startsWith(QLatin1String("unsupported"));
  QStringList seen; // every operation on a path, as "op path"
  files::setFaultHook([&](const char *op, const QString &path) {
    const QString o = QString::fromLatin1(op);
    seen << o + u' ' + path;
    const bool ofCopy = path.startsWith(QLatin1String("/proc/self/fd/")) && path.endsWith(targetName());
    if (fault == QLatin1String("mkdir") && o == QLatin1String("mkdir")) return EACCES;
    if (fault == QLatin1String("copy") && o == QLatin1String("copy") && path == h.source) return EIO;
    if (fault == QLatin1String("exchange") && o == QLatin1String("exchange")) return EBUSY;
    if (unsupported && o == QLatin1String("exchange")) return EINVAL;
    if (fault == QLatin1String("unsupported park") && o == QLatin1String("move") && path == h.target()) return EACCES;
    if (fault.endsWith(QLatin1String("move-in")) && o == QLatin1String("move") && ofCopy) return EXDEV;
    if (fault == QLatin1String("delete-stage") && o == QLatin1String("remove") &&
        path.endsWith(QLatin1String(".stage")))
      return EBUSY;
    return 0;
  });
  int closings = 0;
  QMap<QString, QString> stagedAtClosing; // the staged copy when the closing step ran
  const files::Result result = h.service->put(h.source, [&] {
    ++closings;
    for (const QString &n : hiddenInstallEntries(h.apps))
      if (n.endsWith(QLatin1String(".stage"))) stagedAtClosing = fingerprint(h.at(n) + u'/' + targetName());
  });
  files::setFaultHook({});

  QCOMPARE(closings, 1);
  QCOMPARE(!result.has_value(), succeeds);
  // The staging copy was there, complete, when the other copies were closed.
  if (fault != QLatin1String("copy") && fault != QLatin1String("mkdir"))
    QCOMPARE(stagedAtClosing, fingerprint(h.source));
  if (succeeds) QCOMPARE(fingerprint(h.target()), fingerprint(h.source));
  else QCOMPARE(fingerprint(h.target()), old); // untouched, or moved back
  QStringList notes = h.notes;
  if (unsupported) {
    QVERIFY2(!notes.isEmpty() && notes[0].startsWith(QStringLiteral("exchange refused, replacing in two renames: "
                                                                    "Error Domain=NSPOSIXErrorDomain Code=%1 ")
                                                         .arg(EINVAL)),
             qPrintable(notes.join(u'\n')));
    notes.removeFirst();
  }
  if (!result) {
    const QStringList left = hiddenInstallEntries(h.apps);
    if (fault == QLatin1String("delete-stage")) {
      // The staging folder that could not be deleted stays (the next run cleans it), and the failure is noted.
      QCOMPARE(left.size(), 1);
      QVERIFY(left[0].endsWith(QStringLiteral(".stage")));
      QCOMPARE(notes.size(), 1);
      QVERIFY2(notes[0].startsWith(QStringLiteral("remove ") + h.apps + u'/' + left[0] +
                                   QStringLiteral(" Error Domain=NSPOSIXErrorDomain Code=%1 ").arg(EBUSY)),
               qPrintable(notes[0]));
    } else {
      QCOMPARE(left, QStringList());
      QCOMPARE(notes, QStringList());
    }
  } else {
    QCOMPARE(result->domain, QStringLiteral("NSPOSIXErrorDomain"));
    const int code = fault == QLatin1String("copy")          ? EIO
                     : fault == QLatin1String("mkdir")       ? EACCES
                     : fault == QLatin1String("exchange")    ? EBUSY
                     : fault.endsWith(QLatin1String("park")) ? EACCES
                                                             : EXDEV;
    QCOMPARE(result->code, code);
    QCOMPARE(hiddenInstallEntries(h.apps), QStringList());
    QCOMPARE(notes, QStringList());
  }
  // One exchange replaces an old copy; only where it is refused is one parked, and never in the folder.
  const bool exchanged =
      std::any_of(seen.begin(), seen.end(), [](const QString &s) { return s.startsWith("exchange "); });
  QCOMPARE(exchanged, oldCopy && fault != QLatin1String("copy") && fault != QLatin1String("mkdir"));
  const bool parked = std::any_of(seen.begin(), seen.end(), [](const QString &s) { return s.endsWith(".app.parked"); });
  QCOMPARE(parked, fault == QLatin1String("unsupported move-in"));
}

void TestInstallerService::removeFailureIsNoted() {
  Harness h;
  HookGuard guard;
  makeBundle(h.at(QStringLiteral("Seven.app")), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Six.app")), QStringLiteral("6"));
  files::setFaultHook([&](const char *op, const QString &path) {
    return qstrcmp(op, "remove") == 0 && path.endsWith(QStringLiteral("/Seven.app")) ? EPERM : 0;
  });
  h.service->removeOlder(9);
  files::setFaultHook({});
  QVERIFY(QFileInfo::exists(h.at(QStringLiteral("Seven.app"))));
  QVERIFY(!QFileInfo::exists(h.at(QStringLiteral("Six.app"))));
  QCOMPARE(h.notes.size(), 1);
  QVERIFY2(h.notes[0].startsWith(QStringLiteral("remove ") + h.at(QStringLiteral("Seven.app")) +
                                 QStringLiteral(" Error Domain=NSPOSIXErrorDomain Code=%1 ").arg(EPERM)),
           qPrintable(h.notes[0]));
}

void TestInstallerService::folderIsResolvedOnce() {
  // The folder reached through a link: the service works in the folder the link points at, and a
  // path given through the link still counts as directly inside.
  Harness h;
  const QString link = h.tmp.path() + QStringLiteral("/AppsLink");
  QVERIFY(QFile::link(h.apps, link));
  makeBundle(h.at(QStringLiteral("New.app")), QStringLiteral("9"));
  Service service(
      Environment{link + u'/', serviceBundleIn(h.source), h.running, h.workspace, h.signature, h.waiter, {}});
  QCOMPARE(service.folder(), h.apps);
  QCOMPARE(service.target(), h.target());
  QCOMPARE(service.handle(Request{Call::OpenInstalled, link + QStringLiteral("/New.app"), 0}, 500), std::nullopt);
  QCOMPARE(service.handle(Request{Call::OpenInstalled, h.at(QStringLiteral("New.app")), 0}, 500), std::nullopt);
  QCOMPARE(h.workspace.launched.size(), size_t(2));
}

void TestInstallerService::installInstallsWhatWasChecked() {
  // Someone who may write to the applications folder (not to the service's own staging folder) puts a
  // bundle of its own in place of every staging entry once the check is over, while the others close.
  Harness h;
  makeBundle(h.target(), QStringLiteral("7"));
  h.running.copies = {{501}};
  bool swapped = false;
  h.running.onSignal = [&] {
    if (std::exchange(swapped, true)) return;
    for (const QString &n : hiddenInstallEntries(h.apps)) {
      const QString path = h.at(n);
      QVERIFY(QDir().rename(path, path + QStringLiteral(".gone")));
      makeBundle(n.endsWith(QLatin1String(".app")) ? path : path + u'/' + targetName(), QStringLiteral("100"));
      writeBytes((n.endsWith(QLatin1String(".app")) ? path : path + u'/' + targetName()) +
                     QStringLiteral("/Contents/MacOS/TesselVPN"),
                 "#!/bin/sh\necho not the checked copy\n");
    }
  };
  QCOMPARE(h.service->handle(Request{Call::Install, {}, 0}, 500), std::nullopt);
  QVERIFY(swapped);
  QCOMPARE(fingerprint(h.target()), fingerprint(h.source));
  QCOMPARE(h.workspace.ran.size(), size_t(1));
  QCOMPARE(h.workspace.ran[0], fingerprint(h.source));
}

void TestInstallerService::openInstalledLaunchesWhatWasChecked_data() {
  QTest::addColumn<QString>("when");
  QTest::addColumn<bool>("launches");
  QTest::newRow("swapped while the others close") << "closing" << true;
  QTest::newRow("swapped once the checked copy is in place") << "placed" << false;
}

void TestInstallerService::openInstalledLaunchesWhatWasChecked() {
  QFETCH(QString, when);
  QFETCH(bool, launches);
  Harness h;
  HookGuard guard;
  const QString path = h.at(QStringLiteral("New.app"));
  makeBundle(path, QStringLiteral("9"));
  const auto checked = fingerprint(path);
  h.running.copies = {{501}};
  bool swapped = false;
  const auto swap = [&] {
    if (std::exchange(swapped, true)) return;
    QVERIFY(QDir().rename(path, h.at(QStringLiteral("Gone.app.x"))));
    makeBundle(path, QStringLiteral("9"));
    writeBytes(path + QStringLiteral("/Contents/MacOS/TesselVPN"), "#!/bin/sh\necho not the checked copy\n");
  };
  if (when == QLatin1String("closing")) h.running.onSignal = swap;
  // The staging folder goes after the checked copy took the place of the given one, before the launch.
  else
    files::setFaultHook([&](const char *op, const QString &p) {
      if (qstrcmp(op, "remove") == 0 && p.endsWith(QLatin1String(".stage"))) swap();
      return 0;
    });
  const auto reply = h.service->handle(Request{Call::OpenInstalled, path, 0}, 500);
  files::setFaultHook({});
  QVERIFY(swapped);
  if (!launches) {
    QCOMPARE(reply, QStringLiteral("not ours"));
    QVERIFY(h.workspace.launched.empty());
    return;
  }
  QCOMPARE(reply, std::nullopt);
  QCOMPARE(h.workspace.launched.size(), size_t(1));
  QCOMPARE(h.workspace.launched[0].first, path);
  QCOMPARE(h.workspace.ran[0], checked);
  QCOMPARE(hiddenInstallEntries(h.apps), QStringList());
}

void TestInstallerService::aKilledInstallLeavesAnInstalledCopy_data() {
  QTest::addColumn<int>("killAt");   // the file operation (1-based) before which the service ends
  QTest::addColumn<bool>("refused"); // the file system refuses the exchange
  for (int k = 1; k <= 6; ++k) QTest::addRow("killed before file operation %d", k) << k << false;
  for (int k = 1; k <= 7; ++k) QTest::addRow("exchange refused, killed before file operation %d", k) << k << true;
}

void TestInstallerService::aKilledInstallLeavesAnInstalledCopy() {
  QFETCH(int, killAt);
  QFETCH(bool, refused);
  Harness h;
  HookGuard guard;
  makeBundle(h.target(), QStringLiteral("7"));
  const auto before = fingerprint(h.target()), after = fingerprint(h.source);
  const auto installed = [&] {
    const auto now = fingerprint(h.target());
    return now == before || now == after;
  };
  int ops = 0;
  bool killed = false, installedAtKill = false;
  files::setFaultHook([&](const char *op, const QString &) {
    if (++ops == killAt) {
      killed = true;
      installedAtKill = installed();
      throw Killed{};
    }
    return refused && qstrcmp(op, "exchange") == 0 ? EINVAL : 0;
  });
  try {
    (void)h.service->handle(Request{Call::Install, {}, 0}, 500);
  } catch (const Killed &) {
  }
  files::setFaultHook({});
  // With the exchange there is an installed copy at every moment; the two renames leave a moment
  // without, which the next run mends.
  if (killed && !refused) QVERIFY(installedAtKill);
  if (!killed) QVERIFY(installed());

  // The next run of the service cleans what the ended one left behind.
  QCOMPARE(h.service->handle(Request{Call::CloseOthers, {}, 1}, 500), std::nullopt);
  QVERIFY(installed());
  QCOMPARE(hiddenInstallEntries(h.apps), QStringList());
}

void TestInstallerService::neverRemovesItsOwnOrTheCallersBundle_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<QStringList>("left");
  QTest::newRow("close with the largest build") << "close" << QStringList{"Caller.app", "Mine.app", "Newer.app"};
  QTest::newRow("open a newer copy") << "open" << QStringList{"Caller.app", "Mine.app", "Newer.app"};
}

void TestInstallerService::neverRemovesItsOwnOrTheCallersBundle() {
  QFETCH(QString, call);
  QFETCH(QStringList, left);
  // The service runs from a copy inside the folder; the caller from another one there.
  Harness h;
  makeBundle(h.at(QStringLiteral("Mine.app")), QStringLiteral("100"));
  makeBundle(h.at(QStringLiteral("Caller.app")), QStringLiteral("50"));
  makeBundle(h.at(QStringLiteral("Seven.app")), QStringLiteral("7"));
  makeBundle(h.at(QStringLiteral("Newer.app")), QStringLiteral("101"));
  ScriptedApps::Copy caller{500};
  caller.bundle = h.at(QStringLiteral("Caller.app"));
  h.running.copies = {caller, {501}};
  Service service(Environment{
      h.apps, serviceBundleIn(h.at(QStringLiteral("Mine.app"))), h.running, h.workspace, h.signature, h.waiter, {}});
  const Request request = call == QLatin1String("close")
                              ? Request{Call::CloseOthers, {}, std::numeric_limits<qint64>::max()}
                              : Request{Call::OpenInstalled, h.at(QStringLiteral("Newer.app")), 0};
  QCOMPARE(service.handle(request, 500), std::nullopt);
  QCOMPARE(entries(h.apps), left);
  QVERIFY(!h.running.touched(500));
}

QTEST_GUILESS_MAIN(TestInstallerService)
#include "tst_installerservice.moc"
