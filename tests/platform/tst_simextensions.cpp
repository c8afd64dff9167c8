// The simulated system extensions: each properties and activation knob gives its one outcome, on a
// later main-loop turn or on the platform clock; the replacement question with the versions of both
// copies; the installed copies and the requests kept in "extensions.json" for the next process.
#include "platform/mainthread.h"
#include "support/testroot.h"

#include <QJsonDocument>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;
using namespace std::chrono_literals;

namespace tessel::test {

// "100 enabled|99 awaiting|98 uninstalling": the copies as one line.
QString copiesText(const std::vector<ExtensionProperties> &copies) {
  QStringList out;
  for (const auto &c : copies) {
    // The version comes first and the flags follow in a fixed order, so equal lists give equal
    // text. A copy without flags is its version alone, and an empty list gives an empty text.
    QStringList parts{c.bundleVersion};
    if (c.enabled) parts << QStringLiteral("enabled");
    if (c.awaitingUserApproval) parts << QStringLiteral("awaiting");
    if (c.uninstalling) parts << QStringLiteral("uninstalling");
    out << parts.join(u' ');
  }
  return out.join(u'|');
}

// The reverse of copiesText(), used to write the installed copies of a data row as text. Flags may
// stand in any order after the version, and shortVersion is not filled in. For "99 uninstalling"
// the version becomes 99 and only uninstalling is true.
std::vector<ExtensionProperties> copiesOf(const QString &text) {
  std::vector<ExtensionProperties> out;
  // Skipping empty parts makes an empty text mean no copies; without it the result would be one
  // copy with an empty version.
  for (const QString &c : text.split(u'|', Qt::SkipEmptyParts)) {
    const QStringList parts = c.split(u' ');
    ExtensionProperties p;
    p.bundleVersion = parts.value(0);
    p.enabled = parts.contains(QStringLiteral("enabled"));
    p.awaitingUserApproval = parts.contains(QStringLiteral("awaiting"));
    p.uninstalling = parts.contains(QStringLiteral("uninstalling"));
    out.push_back(p);
  }
  return out;
}

// Every delegate callback, in order, as text.
struct Events {
  // Both delegates append to this one list, so a test that uses properties() and activation()
  // together also sees the order between them.
  QStringList seen;
  // Read when the question is asked, not when activation() builds the delegate, so it has to be
  // set before the turn that asks.
  bool replaceAnswer = true;
  QString text() const { return seen.join(u','); }
  // The lambdas hold a pointer to this object, so it must stay in place and outlive any request
  // that can still call back. An outcome carries its code and text: code 1 with "helper: gone" is
  // noted as "failed:1:helper: gone".
  SystemExtensions::PropertiesDelegate properties() {
    return {[this](std::vector<ExtensionProperties> copies) { seen << QStringLiteral("found:") + copiesText(copies); },
            [this](int result) { seen << QStringLiteral("finished:%1").arg(result); },
            [this](int code, QString text) { seen << QStringLiteral("failed:%1:%2").arg(code).arg(text); }};
  }
  // The callbacks are given by position: approval needed, finished, failed, replace. Only the last
  // returns something, and its answer decides whether the installed copy is replaced or the
  // request is cancelled.
  SystemExtensions::ActivationDelegate activation() {
    return {[this] { seen << QStringLiteral("approval"); },
            [this](int result) { seen << QStringLiteral("finished:%1").arg(result); },
            [this](int code, QString text) { seen << QStringLiteral("failed:%1:%2").arg(code).arg(text); },
            [this](const ExtensionProperties &existing, const ExtensionProperties &ext) {
              seen << QStringLiteral("replace:%1->%2").arg(existing.bundleVersion, ext.bundleVersion);
              return replaceAnswer;
            }};
  }
};

// Lets queued main-loop work run: true once a sentinel queued now has run.
bool turnsPass() {
  // Relies on postToMain keeping its order: when the sentinel has run, the calls queued before it
  // have had their turn. Work that those calls queue in turn comes after the sentinel and may need
  // another call of this function. The result is false if the sentinel has not run within 5
  // seconds.
  bool ran = false;
  postToMain(nullptr, [&ran] { ran = true; });
  return QTest::qWaitFor([&ran] { return ran; }, 5000);
}

} // namespace tessel::test

using tessel::test::copiesOf;
using tessel::test::copiesText;
using tessel::test::Events;
using tessel::test::turnsPass;

// Drives the simulated extensions through a TestRoot, which supplies the simulation folder, a
// clock moved by hand, the bundle and the tunnels. A typical test sets knobs and installed copies
// first, makes a request with a delegate from Events, lets turns pass or advances the clock, and
// then compares the callbacks and the copies as text. Knobs, copies and requests are shared
// through extensions.json in the simulation folder, and the later tests open further sims on that
// folder to look at it as another process would.
class TestSimExtensions : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void propertiesOutcomes_data();
  void propertiesOutcomes();
  void activationOutcomes_data();
  void activationOutcomes();
  void approvalWithoutDelayWaitsForApprove();
  void replaceQuestion_data();
  void replaceQuestion();
  void activatedCopyHasTheBundleVersion();
  void replacementTakesTheTunnelDown_data();
  void replacementTakesTheTunnelDown();
  void replacementWaitsForTheApproval();
  void stateAndKnobsLiveInTheFile();
  void nothingRunsAfterTheSimIsGone();
};

static const QString kId = QStringLiteral("app.tesselvpn.tunnel");

void TestSimExtensions::propertiesOutcomes_data() {
  QTest::addColumn<QString>("knob"); // empty: not set
  QTest::addColumn<QString>("installed");
  QTest::addColumn<QString>("soon");  // after the next turns
  QTest::addColumn<int>("advanceMs"); // then the clock moves on
  QTest::addColumn<QString>("later");
  // Where the clock moves by 0 the later text equals the soon text, which checks that a further
  // turn does not deliver the outcome a second time.
  QTest::newRow("no knob: the copies") << ""
                                       << "99 enabled|100 awaiting"
                                       << "found:99 enabled|100 awaiting" << 0 << "found:99 enabled|100 awaiting";
  QTest::newRow("answer, none installed") << "answer"
                                          << ""
                                          << "found:" << 0 << "found:";
  QTest::newRow("finish without properties") << "finish"
                                             << "100 enabled"
                                             << "finished:0" << 0 << "finished:0";
  // Only the first colon separates the knob from its text, so the rest arrives whole, with failure
  // code 1.
  QTest::newRow("fail keeps colons of its text") << "fail:helper: gone"
                                                 << "100 enabled"
                                                 << "failed:1:helper: gone" << 0 << "failed:1:helper: gone";
  QTest::newRow("silent, even an hour later") << "silent"
                                              << "100 enabled"
                                              << "" << 3600000 << "";
  // This row and the next stand on both sides of the limit: at 3499 ms nothing has arrived, at
  // 3500 ms the copies are there.
  QTest::newRow("late: not before its time") << "late:3500"
                                             << "100 enabled"
                                             << "" << 3499 << "";
  QTest::newRow("late: at its time") << "late:3500"
                                     << "100 enabled"
                                     << "" << 3500 << "found:100 enabled";
}

void TestSimExtensions::propertiesOutcomes() {
  QFETCH(QString, knob);
  QFETCH(QString, installed);
  QFETCH(QString, soon);
  QFETCH(int, advanceMs);
  QFETCH(QString, later);
  TestRoot root;
  // Knob and copies have to be in place before the request, since the rows expect the outcome they
  // call for.
  if (!knob.isEmpty()) root.extensions().setPropertiesKnob(knob);
  root.extensions().setInstalled(copiesOf(installed));
  Events events;
  root.extensions().properties(kId, events.properties());
  QCOMPARE(events.text(), QString()); // never inside the call
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), soon);
  // Time passes only through advance(), so an hour costs no waiting. Turns must pass afterwards as
  // well, because the outcome may reach the delegate through the main loop.
  root.clock().advance(std::chrono::milliseconds(advanceMs));
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), later);
  // The request is recorded whatever its outcome, even when the knob is silent and the delegate
  // hears nothing.
  const QJsonArray requests = root.extensions().requests();
  QCOMPARE(requests.size(), 1);
  QCOMPARE(requests.at(0).toObject(), (QJsonObject{{"kind", "properties"}, {"identifier", kId}}));
}

void TestSimExtensions::activationOutcomes_data() {
  QTest::addColumn<QString>("knob");
  QTest::addColumn<QString>("soon");
  QTest::addColumn<QString>("installedSoon");
  QTest::addColumn<int>("advanceMs");
  QTest::addColumn<QString>("later");
  QTest::addColumn<QString>("installedLater");
  QTest::newRow("no knob: completes") << ""
                                      << "finished:0"
                                      << "100 enabled" << 0 << "finished:0"
                                      << "100 enabled";
  QTest::newRow("ok") << "ok"
                      << "finished:0"
                      << "100 enabled" << 0 << "finished:0"
                      << "100 enabled";
  // A failed or silent activation must leave no copy behind, while one that waits for approval is
  // listed at once, as awaiting.
  QTest::newRow("fail") << "fail:not allowed"
                        << "failed:1:not allowed"
                        << "" << 0 << "failed:1:not allowed"
                        << "";
  QTest::newRow("silent") << "silent"
                          << ""
                          << "" << 3600000 << ""
                          << "";
  // The delay counts on the platform clock: at 59999 ms the copy is still awaiting, at 60000 ms it
  // turns to enabled and finished:0 follows the approval event.
  QTest::newRow("approval after a minute: waiting") << "approval:60000"
                                                    << "approval"
                                                    << "100 awaiting" << 59999 << "approval"
                                                    << "100 awaiting";
  QTest::newRow("approval after a minute: approved") << "approval:60000"
                                                     << "approval"
                                                     << "100 awaiting" << 60000 << "approval,finished:0"
                                                     << "100 enabled";
}

void TestSimExtensions::activationOutcomes() {
  QFETCH(QString, knob);
  QFETCH(QString, soon);
  QFETCH(QString, installedSoon);
  QFETCH(int, advanceMs);
  QFETCH(QString, later);
  QFETCH(QString, installedLater);
  TestRoot root;
  if (!knob.isEmpty()) root.extensions().setActivationKnob(knob);
  Events events;
  root.extensions().activate(kId, events.activation());
  // Activation too reports nothing from inside the call, so a caller can finish its own setup
  // before the first callback.
  QCOMPARE(events.text(), QString());
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), soon);
  // The installed list is compared at both moments along with the events, because a copy's state
  // has to change together with the callback that announces it.
  QCOMPARE(copiesText(root.extensions().installed()), installedSoon);
  root.clock().advance(std::chrono::milliseconds(advanceMs));
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), later);
  QCOMPARE(copiesText(root.extensions().installed()), installedLater);
  // This test sets no version; the 100 comes with the TestRoot's bundle, whose CFBundleVersion
  // names the copy to be activated.
  QCOMPARE(root.extensions().requests().at(0).toObject(),
           (QJsonObject{{"kind", "activate"}, {"identifier", kId}, {"version", "100"}}));
}

// Approved once only: by approvePending() here; a second call finds nothing pending.
void TestSimExtensions::approvalWithoutDelayWaitsForApprove() {
  TestRoot root;
  root.extensions().setActivationKnob(QStringLiteral("approval"));
  Events events;
  root.extensions().activate(kId, events.activation());
  QVERIFY(turnsPass());
  // Without a number after "approval" no amount of time approves the copy; a day on the clock
  // changes nothing.
  root.clock().advance(24h);
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), QStringLiteral("approval"));
  QCOMPARE(copiesText(root.extensions().installed()), QStringLiteral("100 awaiting"));
  root.extensions().approvePending();
  root.extensions().approvePending();
  // No turn passes between the approval and this check, so approvePending() has to deliver
  // finished:0 before it returns.
  QCOMPARE(events.text(), QStringLiteral("approval,finished:0"));
  QCOMPARE(copiesText(root.extensions().installed()), QStringLiteral("100 enabled"));
  // The approved copy is activated again (the next start): nothing is asked.
  Events again;
  // The knob still says approval, but the copy of this version is already enabled, so the request
  // finishes without asking the user. A second Events keeps these callbacks apart from the first
  // ones.
  root.extensions().activate(kId, again.activation());
  QVERIFY(turnsPass());
  QCOMPARE(again.text(), QStringLiteral("finished:0"));
}

void TestSimExtensions::replaceQuestion_data() {
  QTest::addColumn<QString>("installed");
  QTest::addColumn<QString>("askReplace"); // empty: not set
  QTest::addColumn<bool>("answer");
  QTest::addColumn<QString>("events");
  QTest::addColumn<QString>("installedAfter");
  QTest::addColumn<QString>("replaceRecord"); // "from>to:answer", empty: not asked
  // With the knob unset the question comes when an installed copy has another version than the
  // bundle's 100. Here 99 is found, the answer is yes, and 99 is gone from the list once 100 is
  // enabled.
  QTest::newRow("older copy, replaced") << "99 enabled"
                                        << "" << true << "replace:99->100,finished:0"
                                        << "100 enabled"
                                        << "99>100:replace";
  // What counts is that the versions differ, not which one is higher: going from 101 back to 100
  // is asked about as well.
  QTest::newRow("newer copy, replaced") << "101 enabled"
                                        << "differs" << true << "replace:101->100,finished:0"
                                        << "100 enabled"
                                        << "101>100:replace";
  // A refusal ends the request with code 2, where the fail knob gives code 1, and leaves the old
  // copy enabled. The refusal is still recorded, as cancel.
  QTest::newRow("cancelled: fails, copy stays") << "99 enabled"
                                                << "" << false << "replace:99->100,failed:2:The request was cancelled"
                                                << "99 enabled"
                                                << "99>100:cancel";
  QTest::newRow("same version: not asked") << "100 enabled"
                                           << "" << true << "finished:0"
                                           << "100 enabled"
                                           << "";
  QTest::newRow("same version, always asked") << "100 enabled"
                                              << "always" << true << "replace:100->100,finished:0"
                                              << "100 enabled"
                                              << "100>100:replace";
  // Leaving out the question does not leave out the replacement: 99 still gives way to 100.
  QTest::newRow("never asked") << "99 enabled"
                               << "never" << true << "finished:0"
                               << "100 enabled"
                               << "";
  // A copy that is uninstalling is not a candidate for replacement, so it raises no question and
  // stays in the list next to the new one.
  QTest::newRow("copy on its way out: not asked, stays listed") << "99 uninstalling"
                                                                << "" << true << "finished:0"
                                                                << "99 uninstalling|100 enabled"
                                                                << "";
}

void TestSimExtensions::replaceQuestion() {
  QFETCH(QString, installed);
  QFETCH(QString, askReplace);
  QFETCH(bool, answer);
  QFETCH(QString, events);
  QFETCH(QString, installedAfter);
  QFETCH(QString, replaceRecord);
  TestRoot root;
  root.extensions().setInstalled(copiesOf(installed));
  if (!askReplace.isEmpty()) root.extensions().setAskReplace(askReplace);
  Events seen;
  seen.replaceAnswer = answer;
  root.extensions().activate(kId, seen.activation());
  QVERIFY(turnsPass());
  QCOMPARE(seen.text(), events);
  QCOMPARE(copiesText(root.extensions().installed()), installedAfter);
  // Stays empty when no replace request was recorded, which is what the rows without a question
  // expect.
  QString recorded;
  for (const auto &r : root.extensions().requests()) {
    const QJsonObject o = r.toObject();
    if (o.value("kind") == QLatin1String("replace"))
      recorded = QStringLiteral("%1>%2:%3")
                     .arg(o.value("from").toString(), o.value("to").toString(), o.value("answer").toString());
  }
  QCOMPARE(recorded, replaceRecord);
}

void TestSimExtensions::activatedCopyHasTheBundleVersion() {
  TestRoot root;
  // The bundle is changed before the activation and differs from the installed 122, so the
  // question must come and carry the new version.
  root.bundle().info().insert(QStringLiteral("CFBundleVersion"), QStringLiteral("123"));
  root.bundle().info().insert(QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.3"));
  root.extensions().setInstalled(copiesOf(QStringLiteral("122 enabled")));
  ExtensionProperties asked;
  SystemExtensions::ActivationDelegate d;
  // Only this callback is set, the others stay empty. It copies the second argument, the incoming
  // extension, to check that both version texts reach the delegate and not just the stored list.
  d.replace = [&asked](const ExtensionProperties &, const ExtensionProperties &ext) {
    asked = ext;
    return true;
  };
  root.extensions().activate(kId, d);
  QVERIFY(turnsPass());
  QCOMPARE(asked.bundleVersion, QStringLiteral("123"));
  QCOMPARE(asked.shortVersion, QStringLiteral("1.2.3"));
  const auto copies = root.extensions().installed();
  QCOMPARE(copiesText(copies), QStringLiteral("123 enabled"));
  QCOMPARE(copies.at(0).shortVersion, QStringLiteral("1.2.3"));
}

// The file is the contract of black-box runs: knobs written by hand are obeyed, and the next process
// (a new sim on the same folder) sees the copies and requests the previous one left.
void TestSimExtensions::replacementTakesTheTunnelDown_data() {
  QTest::addColumn<QString>("installed");
  QTest::addColumn<QString>("askReplace"); // empty: not set
  QTest::addColumn<bool>("answer");
  QTest::addColumn<QString>("activation"); // the activation knob
  QTest::addColumn<int>("statusBefore");
  QTest::addColumn<int>("statusAfter");
  // The status numbers follow the row names: 3 is up, 2 connecting, 1 down and 0 without a
  // configuration. The tunnel goes down only when an enabled copy of another version is really
  // replaced.
  QTest::newRow("older copy replaced: down") << "99 enabled"
                                             << "" << true << "ok" << 3 << 1;
  QTest::newRow("replaced while connecting: down") << "101 enabled"
                                                   << "" << true << "ok" << 2 << 1;
  QTest::newRow("replaced without a question: down") << "99 enabled"
                                                     << "never" << true << "ok" << 3 << 1;
  // The question was asked and answered with yes, yet the version stays 100, so the running tunnel
  // is left alone. Being asked is not what takes it down.
  QTest::newRow("same version, asked anyway: stays up") << "100 enabled"
                                                        << "always" << true << "ok" << 3 << 3;
  QTest::newRow("cancelled: stays up") << "99 enabled"
                                       << "" << false << "ok" << 3 << 3;
  QTest::newRow("activation fails: stays up") << "99 enabled"
                                              << "" << true << "fail:no" << 3 << 3;
  QTest::newRow("only a copy on its way out: stays up") << "99 uninstalling"
                                                        << "" << true << "ok" << 3 << 3;
  QTest::newRow("tunnel down already: left as it is") << "99 enabled"
                                                      << "" << true << "ok" << 1 << 1;
  QTest::newRow("no configuration: left as it is") << "99 enabled"
                                                   << "" << true << "ok" << 0 << 0;
}

void TestSimExtensions::replacementTakesTheTunnelDown() {
  QFETCH(QString, installed);
  QFETCH(QString, askReplace);
  QFETCH(bool, answer);
  QFETCH(QString, activation);
  QFETCH(int, statusBefore);
  QFETCH(int, statusAfter);
  TestRoot root;
  root.tunnels().setStatus(statusBefore);
  root.extensions().setInstalled(copiesOf(installed));
  if (!askReplace.isEmpty()) root.extensions().setAskReplace(askReplace);
  root.extensions().setActivationKnob(activation);
  // Lets work queued by the setup run before the signal is connected, so that notices about
  // statusBefore do not end up in notified.
  QVERIFY(turnsPass());
  QList<int> notified;
  QObject::connect(&root.tunnels(), &TunnelManagers::statusDidChange, &root.tunnels(),
                   [&notified](int s) { notified << s; });
  Events seen;
  seen.replaceAnswer = answer;
  root.extensions().activate(kId, seen.activation());
  QVERIFY(turnsPass());
  // The activation has to be over before the status is judged; otherwise a tunnel still up could
  // merely mean that nothing has happened yet.
  QVERIFY(seen.text().contains(QStringLiteral("finished:")) || seen.text().contains(QStringLiteral("failed:")));
  // Another process's view of the system, and this process's tunnel backend, which follows the file.
  QCOMPARE(SimTunnelManagers(root.simRoot()).status(), statusAfter);
  // This backend picks up the change from the file with some delay, hence the retry, while the
  // fresh object above reads the current state at once.
  QTRY_COMPARE(root.tunnels().status(), statusAfter);
  // The list must hold a single entry: one notice with the final status and no steps in between.
  if (statusAfter != statusBefore) QTRY_COMPARE(notified, QList<int>{statusAfter});
}

void TestSimExtensions::replacementWaitsForTheApproval() {
  TestRoot root;
  root.tunnels().setStatus(3);
  root.extensions().setInstalled(copiesOf(QStringLiteral("99 enabled")));
  root.extensions().setActivationKnob(QStringLiteral("approval"));
  Events seen;
  root.extensions().activate(kId, seen.activation());
  QVERIFY(turnsPass());
  // The replacement question comes before the request for approval. Answering it with yes is not
  // enough to touch the old copy's tunnel, which the next check finds still up.
  QCOMPARE(seen.text(), QStringLiteral("replace:99->100,approval"));
  QCOMPARE(SimTunnelManagers(root.simRoot()).status(), 3);
  root.extensions().approvePending();
  // Checked without a turn in between: the new status has to be in the simulation folder when
  // approvePending() returns. This process's own backend may follow later.
  QCOMPARE(SimTunnelManagers(root.simRoot()).status(), 1);
  QTRY_COMPARE(root.tunnels().status(), 1);
}

void TestSimExtensions::stateAndKnobsLiveInTheFile() {
  TestRoot root;
  TestRoot::writeFile(root.simRoot() + QStringLiteral("/extensions.json"),
                      R"({"installed":[{"version":"7","enabled":false,"awaiting":true,"uninstalling":false}],
                          "activation":"approval:1000"})");
  Events events;
  {
    // A sim of its own on the hand-written file, ended with the block to stand for a process that
    // exits. The test never advances the clock, so the 1000 ms of the approval knob do not run
    // out.
    SimSystemExtensions first(root.simRoot(), root.clock(), root.bundle());
    first.properties(kId, events.properties());
    QVERIFY(turnsPass());
    QCOMPARE(events.text(), QStringLiteral("found:7 awaiting"));
    first.activate(kId, events.activation());
    QVERIFY(turnsPass());
  }
  // The process ended while waiting for the user: the copy stays listed as awaiting approval.
  SimSystemExtensions next(root.simRoot(), root.clock(), root.bundle());
  // The old copy 7 is still there because it gives way only on approval, and the new one is listed
  // behind it.
  QCOMPARE(copiesText(next.installed()), QStringLiteral("7 awaiting|100 awaiting"));
  const QJsonArray requests = next.requests();
  QStringList kinds;
  for (const auto &r : requests) kinds << r.toObject().value("kind").toString();
  // The replace entry follows activate because the question is asked on a later turn, after the
  // request itself was recorded.
  QCOMPARE(kinds, (QStringList{"properties", "activate", "replace"}));
  const QJsonObject file =
      QJsonDocument::fromJson(TestRoot::readFile(root.simRoot() + QStringLiteral("/extensions.json"))).object();
  // Saving copies and requests must not wipe out a knob that was written by hand.
  QCOMPARE(file.value("activation").toString(), QStringLiteral("approval:1000"));
}

void TestSimExtensions::nothingRunsAfterTheSimIsGone() {
  TestRoot root;
  Events events;
  {
    SimSystemExtensions sim(root.simRoot(), root.clock(), root.bundle());
    sim.setActivationKnob(QStringLiteral("approval:10"));
    sim.activate(kId, events.activation());
    // Lets the approval event through, so that only the delayed approval is still open from this
    // request.
    QVERIFY(turnsPass());
    sim.setPropertiesKnob(QStringLiteral("late:10"));
    sim.properties(kId, events.properties());
    sim.setPropertiesKnob(QStringLiteral("answer"));
    // Three outcomes are now open: the approval and the late answer, both due after 10 ms, and
    // this answer, queued for the next turn. The sim ends before a turn passes, while root and
    // events live on, so a stray callback would show up in the text.
    sim.properties(kId, events.properties());
  }
  QVERIFY(turnsPass());
  // One second is well past both 10 ms delays, so a timer that outlived the sim would fire here.
  root.clock().advance(1s);
  QVERIFY(turnsPass());
  QCOMPARE(events.text(), QStringLiteral("approval"));
}

// Supplies a QCoreApplication without a GUI. The tests need one, because without an application
// postToMain runs its work at once and the checks for silence right after a call would fail.
QTEST_GUILESS_MAIN(TestSimExtensions)
#include "tst_simextensions.moc"
