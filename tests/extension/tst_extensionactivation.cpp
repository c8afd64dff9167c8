// Activation of the tunnel extension on the sim: the state probe and what each state makes the guide
// show, the approval text while the system waits for the user, the grace time on the virtual clock,
// overlapping activations and replacement of an installed copy.
#include "core/controller/vpncontroller.h"
#include "core/extension/extensionactivation.h"
#include "core/log/vpnlog.h"
#include "core/util/error.h"
#include "support/testroot.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>
#include <memory>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// Both the application bundle and the copies made by copies() get this version, so they count as
// equal unless a test changes one of them.
const QString kVersion = QStringLiteral("42");
// The approval settings page the probe table's platforms are given.
const QString kHelpPage = QStringLiteral("https://help.tesselvpn.example/approval");

// A task's outcome, observed from outside.
struct Outcome {
  // A counter and not a flag, so that a task finishing twice shows up as 2.
  int completions = 0;
  std::optional<QString> error;
};

void runInto(std::function<QCoro::Task<>()> make, const std::shared_ptr<Outcome> &out) {
  // The closure holds its own reference to the outcome, so the result can still be written if the
  // task ends after the calling scope has gone.
  VPNController::startDetached([make = std::move(make), out]() -> QCoro::Task<> {
    try {
      co_await make();
    } catch (const Error &e) {
      out->error = e.description();
    }
    // This comes after the try block, so a task that throws Error counts as completed just like
    // one that succeeds. The error field tells the two apart.
    ++out->completions;
  });
}

ExtensionProperties copy(const QString &version, bool enabled, bool awaiting, bool uninstalling) {
  ExtensionProperties p;
  p.bundleVersion = version;
  p.shortVersion = version;
  p.enabled = enabled;
  p.awaitingUserApproval = awaiting;
  p.uninstalling = uninstalling;
  return p;
}

// "e" enabled, "a" awaiting, "u" uninstalling, "-" none of them; one letter group per copy.
std::vector<ExtensionProperties> copies(const QStringList &flags) {
  std::vector<ExtensionProperties> out;
  // The flags can be combined: "eu" is a copy that is enabled and being uninstalled. The list
  // {"a", "e"} gives two copies, the first awaiting approval and the second enabled.
  for (const auto &f : flags) out.push_back(copy(kVersion, f.contains('e'), f.contains('a'), f.contains('u')));
  return out;
}

// The "sysext.*" events logged (in the first log folder), as "key detail".
QStringList sysextEvents() {
  QStringList out;
  QString text;
  const QDir dir(VPNLog::folders().value(0));
  // Sorting by name fixes the order in which the files are joined, so the events come out in the
  // same order on each call.
  for (const auto &name : dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
    text += QString::fromUtf8(TestRoot::readFile(dir.filePath(name)));
  for (const auto &line : text.split('\n', Qt::SkipEmptyParts)) {
    // The first field of a log line is cut off at the first space. What remains starts with the
    // event key, which the prefix check relies on.
    const auto rest = line.section(' ', 1);
    if (rest.startsWith(QStringLiteral("sysext."))) out << rest.trimmed();
  }
  return out;
}

int requestsOf(TestRoot &root, const QString &kind) {
  int n = 0;
  for (const auto &r : root.extensions().requests())
    if (r.toObject().value(QStringLiteral("kind")).toString() == kind) ++n;
  return n;
}

// Lets queued callbacks run, then moves virtual time on by ms, then lets them run again.
void step(TestRoot &root, int ms) {
  // Draining first lets code that is about to wait register with the clock. If time moved on
  // before that, its deadline would be counted from the later moment and the exact limits in the
  // tests would be off.
  TestRoot::drainEvents();
  root.clock().advance(std::chrono::milliseconds(ms));
  TestRoot::drainEvents();
}

} // namespace tessel::test

using namespace tessel::test;

// The test data table stores the state in a QVariant, which needs a declared metatype. The macro
// has to stand at global scope, after the type is known and before the first column uses it.
Q_DECLARE_METATYPE(ExtensionState)

class TestExtensionActivation : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void probe_data();
  void probe();
  void approvalSettingsAddress_data();
  void approvalSettingsAddress();
  void approvalTextShownThenCleared_data();
  void approvalTextShownThenCleared();
  void failureClosesGuide();
  void grace_data();
  void grace();
  void overlappingCallsCompleteOnce_data();
  void overlappingCallsCompleteOnce();
  void replacement_data();
  void replacement();
  void answerAfterTheOwnerIsGoneTouchesNothing_data();
  void answerAfterTheOwnerIsGoneTouchesNothing();
};

void TestExtensionActivation::probe_data() {
  QTest::addColumn<QStringList>("installed");
  QTest::addColumn<QString>("knob");
  QTest::addColumn<ExtensionState>("state");
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QStringList>("events");

  const QStringList none;
  // A missing extension gets an explanation before the system asks and the allow step afterwards.
  // An awaiting one starts at the settings step, since the system has asked already.
  const QStringList missingSteps{"before", "allow"};
  const QStringList missingEvents{"sysext.guide"};
  const QStringList awaitingSteps{"settings", "allow"};
  const QStringList awaitingEvents{"sysext.guide step=settings"};
  QTest::newRow("nothing installed") << none << "answer" << ExtensionState::Missing << missingSteps << missingEvents;
  QTest::newRow("neither enabled nor awaiting")
      << QStringList{"-"} << "answer" << ExtensionState::Missing << missingSteps << missingEvents;
  // A copy being uninstalled is ignored whatever its other flags say, so "eu" does not count as
  // enabled nor "au" as awaiting.
  QTest::newRow("only uninstalling copies")
      << QStringList{"eu", "au"} << "answer" << ExtensionState::Missing << missingSteps << missingEvents;
  QTest::newRow("awaiting") << QStringList{"a"} << "answer" << ExtensionState::AwaitingApproval << awaitingSteps
                            << awaitingEvents;
  QTest::newRow("uninstalling enabled, other awaiting")
      << QStringList{"eu", "a"} << "answer" << ExtensionState::AwaitingApproval << awaitingSteps << awaitingEvents;
  QTest::newRow("enabled") << QStringList{"e"} << "answer" << ExtensionState::Enabled << none << none;
  // Enabled wins over awaiting, wherever it stands in the list. The awaiting copy comes first
  // here, so taking the first match would give the wrong state.
  QTest::newRow("enabled beside awaiting")
      << QStringList{"a", "e"} << "answer" << ExtensionState::Enabled << none << none;
  // The request ends without reporting any copies. That counts as enabled, so the guide does not
  // bother the user on the strength of no answer.
  QTest::newRow("finished without properties")
      << QStringList{"a"} << "finish" << ExtensionState::Enabled << none << none;
  // A failed request gives Missing even though an enabled copy is installed: the failure decides,
  // and the guide is shown.
  QTest::newRow("failing") << QStringList{"e"} << "fail:no: access" << ExtensionState::Missing << missingSteps
                           << missingEvents;
  // With no answer at all the probe ends at the grace time of 3000 ms and assumes Enabled.
  QTest::newRow("silent") << QStringList{"a"} << "silent" << ExtensionState::Enabled << none << none;
  // The answer after the grace time is ignored: awaiting would otherwise show the settings step.
  QTest::newRow("late") << QStringList{"a"} << "late:5000" << ExtensionState::Enabled << none << none;
}

void TestExtensionActivation::probe() {
  QFETCH(QStringList, installed);
  QFETCH(QString, knob);
  QFETCH(ExtensionState, state);
  QFETCH(QStringList, steps);
  QFETCH(QStringList, events);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setInstalled(copies(installed));
  root.extensions().setPropertiesKnob(knob);

  // The probe alone.
  QObject context;
  // Empty until the probe has finished, which lets the steps below tell "no answer yet" from a
  // state.
  std::optional<ExtensionState> read;
  VPNController::startDetached([&]() -> QCoro::Task<> {
    read = co_await ExtensionProbe::read(*root.platform().extensions, *root.platform().clock, &context);
  });
  // Answered rows are done by now. The silent and late rows need the full 3000 ms, so the missing
  // millisecond is added only when nothing has been read.
  step(root, 2999);
  if (!read) step(root, 1);
  QVERIFY(read.has_value());
  QCOMPARE(*read, state);
  // Together with the first 3000 ms this goes past the answer due at 5000 ms in the late row,
  // which must not overwrite the state.
  step(root, 5000); // a late answer changes nothing
  QCOMPARE(*read, state);

  // The controller's activation: guide, events, system settings.
  root.extensions().setInstalled(copies(installed));
  root.platform().settings.approvalSettingsUrl = kHelpPage;
  // The read-only start runs no tasks of its own, so the events and guide steps seen later come
  // from the activation below.
  VPNController c(root.platform(), Startup::ReadOnly);
  TestRoot::drainEvents();
  // The log keeps growing, so the length is noted here and only the events after it are compared.
  const int before = sysextEvents().size();
  auto out = std::make_shared<Outcome>();
  runInto([&c] { return c.activateExtension(); }, out);
  step(root, 3000);
  QTRY_COMPARE(out->completions, 1);
  QCOMPARE(out->error, std::nullopt);
  QCOMPARE(sysextEvents().mid(before), events);
  QCOMPARE(root.guideWindow().steps(), steps);
  // Just the awaiting state opens the page. The missing state explains first and leaves the rest
  // to the system's own question.
  const QStringList opened = state == ExtensionState::AwaitingApproval ? QStringList{kHelpPage} : QStringList{};
  QCOMPARE(root.workspace().opened(), opened);
  QCOMPARE(c.lastError(), std::nullopt);
}

void TestExtensionActivation::approvalSettingsAddress_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<bool>("opened");
  QTest::addColumn<QString>("event"); // the "sysext.url" event logged, empty: none
  QTest::newRow("https") << kHelpPage << true << "";
  QTest::newRow("http") << "http://127.0.0.1:8080/approval" << true << "";
  QTest::newRow("file") << "file:///opt/Applications/TesselVPN.app/Contents/Resources/approval.html" << true << "";
  // Having no address is a normal case: nothing is opened and nothing is logged as refused.
  QTest::newRow("none set") << "" << false << "";
  QTest::newRow("javascript") << "javascript:alert(1)" << false << "sysext.url refused scheme=javascript";
  // Only https, http and file addresses are opened. The scheme of the macOS settings is refused
  // like any other, and the record names the scheme but not the whole address.
  QTest::newRow("macOS settings") << "x-apple.systempreferences:com.apple.LoginItems-Settings.extension" << false
                                  << "sysext.url refused scheme=x-apple.systempreferences";
  // An accepted scheme is not enough, a web address also needs a host. Here the text between the
  // second and third slash is empty.
  QTest::newRow("web without a host") << "https:///approval" << false << "sysext.url refused scheme=https";
  // With no scheme to report, the record ends after "refused".
  QTest::newRow("no scheme") << "help/approval.html" << false << "sysext.url refused";
}

void TestExtensionActivation::approvalSettingsAddress() {
  QFETCH(QString, address);
  QFETCH(bool, opened);
  QFETCH(QString, event);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setInstalled(copies({"a"}));
  root.platform().settings.approvalSettingsUrl = address;
  VPNController c(root.platform(), Startup::ReadOnly);
  TestRoot::drainEvents();
  const int before = sysextEvents().size();
  auto out = std::make_shared<Outcome>();
  runInto([&c] { return c.activateExtension(); }, out);
  step(root, 3000);
  QTRY_COMPARE(out->completions, 1);
  QCOMPARE(out->error, std::nullopt);
  // The awaiting row shows the settings step whether or not a page is opened.
  QCOMPARE(root.guideWindow().steps(), (QStringList{"settings", "allow"}));
  QCOMPARE(root.workspace().opened(), opened ? QStringList{address} : QStringList{});
  // The guide step is recorded before the address is looked at, so a refusal comes second in the
  // log.
  QStringList expected{"sysext.guide step=settings"};
  if (!event.isEmpty()) expected << event;
  QCOMPARE(sysextEvents().mid(before), expected);
}

void TestExtensionActivation::approvalTextShownThenCleared_data() {
  QTest::addColumn<QStringList>("installed");
  QTest::addColumn<QStringList>("steps");
  // An enabled copy of another version: the new one needs the approval (the same version would not).
  QTest::newRow("enabled older copy: no allow step") << QStringList{"e"} << QStringList{"settings"};
  QTest::newRow("missing: allow step after") << QStringList{} << QStringList{"before", "settings", "allow"};
}

// The approval wait is followed on the controller: the text appears as lastError while the system
// waits for the user, stays for as long as that takes, and is cleared when the activation
// completes.
void TestExtensionActivation::approvalTextShownThenCleared() {
  QFETCH(QStringList, installed);
  QFETCH(QStringList, steps);
  TestRoot root;
  // The bundle gets "421" while copies() installs "42". The versions differ, so the enabled copy
  // does not spare the user the approval.
  root.bundle().info()["CFBundleVersion"] = QString(kVersion) + "1";
  root.extensions().setInstalled(copies(installed));
  root.extensions().setActivationKnob(QStringLiteral("approval:60000"));
  VPNController c(root.platform(), Startup::ReadOnly);
  TestRoot::drainEvents();
  auto out = std::make_shared<Outcome>();
  runInto([&c] { return c.activateExtension(); }, out);
  // Only queued work runs here and virtual time stands still, so the 60000 ms until the approval
  // are still complete for the two steps below.
  TestRoot::drainEvents();
  QTRY_COMPARE(c.lastError(), std::optional<QString>(SystemTunnelInstaller::approvalText()));
  QCOMPARE(*c.lastError(),
           QString::fromUtf8("Разреши ВармоVPN: Системные настройки → Основные → Объекты входа и расширения → "
                             "Сетевые расширения"));
  QVERIFY(sysextEvents().contains(QStringLiteral("sysext.approval")));
  // The waiting state is what suspends the 3000 ms grace time. Without it, the long step below
  // would end the activation as a success before the user had agreed.
  QVERIFY(c.systemTunnel().waitingForUser());
  // However long the user takes, the grace time does not end a wait for approval.
  step(root, 59999);
  QCOMPARE(out->completions, 0);
  QCOMPARE(c.lastError(), std::optional<QString>(SystemTunnelInstaller::approvalText()));
  step(root, 1);
  QTRY_COMPARE(out->completions, 1);
  QCOMPARE(out->error, std::nullopt);
  // The approval text is a passing notice. Left in place, it would look like an error after a
  // successful activation.
  QCOMPARE(c.lastError(), std::nullopt);
  QCOMPARE(root.guideWindow().steps(), steps);
  // Only the awaiting state opens the system settings; the approval question does not.
  QCOMPARE(root.workspace().opened(), QStringList());
}

void TestExtensionActivation::failureClosesGuide() {
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setActivationKnob(QStringLiteral("fail:not allowed"));
  VPNController c(root.platform(), Startup::ReadOnly);
  TestRoot::drainEvents();
  auto out = std::make_shared<Outcome>();
  runInto([&c] { return c.activateExtension(); }, out);
  QTRY_COMPARE(out->completions, 1);
  QCOMPARE(out->error, std::optional<QString>(QStringLiteral("not allowed")));
  QCOMPARE(root.guideWindow().closes(), 1);
  // The first step was shown before the request went out. After the failure the guide is closed
  // and the allow step must not follow, as there is nothing to allow.
  QCOMPARE(root.guideWindow().steps(), QStringList{"before"});
  // The callers publish and log the failure.
  QCOMPARE(c.lastError(), std::nullopt);
}

void TestExtensionActivation::grace_data() {
  QTest::addColumn<QString>("knob");
  QTest::addColumn<bool>("byGrace");
  QTest::newRow("silent: success at 3 s") << "silent" << true;
  QTest::newRow("approval: only the approval ends it") << "approval" << false;
}

// The installer is used directly, without probe or guide, so the whole 3000 ms belong to the
// activation request. Silence is taken as success at that limit, while a request waiting for the
// user has no limit.
void TestExtensionActivation::grace() {
  QFETCH(QString, knob);
  QFETCH(bool, byGrace);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setActivationKnob(knob);
  SystemTunnelInstaller installer(root.platform());
  auto out = std::make_shared<Outcome>();
  int approvals = 0;
  runInto([&] { return installer.activate([&approvals] { ++approvals; }); }, out);
  step(root, 2999);
  QCOMPARE(out->completions, 0);
  // The call is still open one millisecond before the limit, which places the end at 3000 ms
  // exactly and not somewhere earlier.
  QVERIFY(installer.pending());
  step(root, 1);
  QCOMPARE(out->completions, byGrace ? 1 : 0);
  QCOMPARE(approvals, byGrace ? 0 : 1);
  if (!byGrace) {
    // Ten minutes are 200 times the grace time. Only approvePending() may end the wait after that.
    step(root, 600000);
    QCOMPARE(out->completions, 0);
    root.extensions().approvePending();
    QTRY_COMPARE(out->completions, 1);
  }
  QCOMPARE(out->error, std::nullopt);
  QVERIFY(!installer.pending());
}

void TestExtensionActivation::overlappingCallsCompleteOnce_data() {
  QTest::addColumn<QString>("knob");
  QTest::addColumn<std::optional<QString>>("error");
  QTest::newRow("approval") << "approval" << std::optional<QString>();
  QTest::newRow("silent") << "silent" << std::optional<QString>();
  QTest::newRow("fail") << "fail:broken" << std::optional<QString>(QStringLiteral("broken"));
}

void TestExtensionActivation::overlappingCallsCompleteOnce() {
  QFETCH(QString, knob);
  QFETCH(std::optional<QString>, error);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setActivationKnob(knob);
  SystemTunnelInstaller installer(root.platform());
  auto first = std::make_shared<Outcome>();
  auto second = std::make_shared<Outcome>();
  int firstApprovals = 0;
  int secondApprovals = 0;
  runInto([&] { return installer.activate([&] { ++firstApprovals; }); }, first);
  // The first call is still open, so this one joins it instead of sending a second request to the
  // system. Both callers then get the same result.
  runInto([&] { return installer.activate([&] { ++secondApprovals; }); }, second);
  step(root, 3000);
  if (knob == QLatin1String("approval")) {
    // The later caller's callback is the one the question reaches.
    QCOMPARE(firstApprovals, 0);
    QCOMPARE(secondApprovals, 1);
    root.extensions().approvePending();
  }
  QTRY_COMPARE(second->completions, 1);
  QCOMPARE(first->completions, 1);
  QCOMPARE(first->error, error);
  QCOMPARE(second->error, error);
  // One request served both callers. A second one could make the system ask the user twice.
  QCOMPARE(requestsOf(root, QStringLiteral("activate")), 1);
  // The grace limit passes again with the calls already finished. A timer left running would
  // complete them a second time and raise the counters to 2.
  step(root, 10000);
  QCOMPARE(first->completions, 1);
  QCOMPARE(second->completions, 1);
}

void TestExtensionActivation::replacement_data() {
  QTest::addColumn<QString>("installed");
  QTest::addColumn<bool>("replaced");
  QTest::newRow("older installed") << "41" << true;
  // Any difference in version counts as a replacement, a step down from 99 to 42 included.
  QTest::newRow("newer installed") << "99" << true;
  // Versions are compared as text. As numbers 42.0 and 42 would be equal, here they are not.
  QTest::newRow("same version, other text") << "42.0" << true;
  QTest::newRow("equal") << kVersion << false;
}

void TestExtensionActivation::replacement() {
  QFETCH(QString, installed);
  QFETCH(bool, replaced);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setInstalled({copy(installed, true, false, false)});
  // The system is made to ask about replacement even for the same version, so the equal row goes
  // through the same question as the others.
  root.extensions().setAskReplace(QStringLiteral("always"));
  SystemTunnelInstaller installer(root.platform());
  // An earlier question about another version must not survive an equal one.
  if (!replaced) {
    root.extensions().setInstalled({copy(QStringLiteral("1"), true, false, false)});
    auto warm = std::make_shared<Outcome>();
    runInto([&] { return installer.activate({}); }, warm);
    QTRY_COMPARE(warm->completions, 1);
    // The first activation replaces version 1 with 42 and sets the flag to true. The second one
    // has to clear it, which a new installer could not show.
    QVERIFY(installer.replaced());
    // The activation above has changed what is installed, so the copy of equal version is put back
    // for the real run.
    root.extensions().setInstalled({copy(installed, true, false, false)});
  }
  auto out = std::make_shared<Outcome>();
  runInto([&] { return installer.activate({}); }, out);
  QTRY_COMPARE(out->completions, 1);
  QCOMPARE(out->error, std::nullopt);
  QCOMPARE(installer.replaced(), replaced);
  bool answeredReplace = false;
  // Matching on "from" keeps the question of the preliminary run, which was about version 1, from
  // being taken for the one of interest.
  for (const auto &r : root.extensions().requests()) {
    const auto o = r.toObject();
    if (o.value(QStringLiteral("kind")).toString() == QLatin1String("replace") &&
        o.value(QStringLiteral("from")).toString() == installed)
      answeredReplace = o.value(QStringLiteral("answer")).toString() == QLatin1String("replace");
  }
  // The answer is "replace" in the equal row too, where replaced() is false. The flag therefore
  // tells whether the versions differed, not how the question was answered.
  QVERIFY(answeredReplace);
  // The application's copy is the one installed now.
  const auto now = root.extensions().installed();
  // A copy being uninstalled may remain in the list next to the new one, so it is enough that one
  // enabled copy has the bundle's version.
  QVERIFY(std::any_of(now.begin(), now.end(), [](const ExtensionProperties &p) {
    return p.bundleVersion == kVersion && p.enabled && !p.uninstalling;
  }));
}

void TestExtensionActivation::answerAfterTheOwnerIsGoneTouchesNothing_data() {
  QTest::addColumn<QStringList>("installed");
  QTest::addColumn<QString>("knob");
  QTest::newRow("missing: would explain") << QStringList{} << "answer";
  QTest::newRow("awaiting: would open the settings") << QStringList{"a"} << "answer";
  // The answer is due after the owner has gone but before the grace time, so it arrives while the
  // probe could still be listening.
  QTest::newRow("late answer") << QStringList{} << "late:1000";
}

void TestExtensionActivation::answerAfterTheOwnerIsGoneTouchesNothing() {
  QFETCH(QStringList, installed);
  QFETCH(QString, knob);
  TestRoot root;
  root.bundle().info()["CFBundleVersion"] = kVersion;
  root.extensions().setInstalled(copies(installed));
  root.extensions().setPropertiesKnob(knob);
  const int before = sysextEvents().size();
  auto out = std::make_shared<Outcome>();
  // QPointer becomes null when the guide is destroyed, which proves below that the owner had gone
  // before the answer came.
  QPointer<ExtensionGuide> gone;
  {
    // A run that ends (a command-line run, say) while the system has not answered the probe yet.
    ExtensionGuide guide(root.platform());
    gone = &guide;
    // Declared after the guide and so destroyed before it: the installer never outlives the guide
    // it was given.
    SystemTunnelInstaller installer(root.platform());
    runInto([&] { return installer.activateWithGuide(guide); }, out);
  }
  QVERIFY(!gone);
  // This passes both the late answer at 1000 ms and the grace limit at 3000 ms. Neither may wake
  // the run again, as it would use the destroyed guide and installer.
  step(root, 5000);
  QCOMPARE(root.guideWindow().steps(), QStringList());
  QCOMPARE(sysextEvents().mid(before), QStringList());
  // The activation request comes after the probe, so a run stopped during the probe must not have
  // sent one.
  QCOMPARE(requestsOf(root, QStringLiteral("activate")), 0);
  QCOMPARE(root.workspace().opened(), QStringList());
}

QTEST_GUILESS_MAIN(TestExtensionActivation)
#include "tst_extensionactivation.moc"
