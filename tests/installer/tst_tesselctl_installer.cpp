// tesselctl installer in sim mode under a fresh TESSEL_ROOT: one call of the installer service, its
// reply printed as JSON and mapped to the exit code; the in-process service works on
// <root>/Applications and notes into <root>/sim/installer.log.
#include "bundles.h"
#include "support/cliprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using namespace tessel::test;

// Runs tesselctl as a separate process for every step, so a knob stored by `sim set` reaches the
// later installer call only through what is kept under root_. The tests first arrange bundles or
// knobs, then run an installer verb and compare its exit code and JSON. Side effects are read back
// afterwards, from the recorded calls, the log, the Applications folder or `sim show`. The order
// matters: a knob set after the installer call would not influence it.
class TestTesselctlInstaller : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void scriptedReplies_data();
  void scriptedReplies();
  void closeRemovesOlderCopies();
  void openRefusesWhatIsNotOurs();
  void badArguments_data();
  void badArguments();
  void knobsAreChecked_data();
  void knobsAreChecked();

private:
  Run ctl(const QStringList &args);
  QJsonArray calls();
  std::unique_ptr<QTemporaryDir> root_;
};

// Qt Test calls this before each test function and again before each data row. The assignment
// deletes the previous directory, so knobs, bundles and recorded calls do not carry over; the
// exact call counts below depend on that.
void TestTesselctlInstaller::init() { root_ = std::make_unique<QTemporaryDir>(); }

Run TestTesselctlInstaller::ctl(const QStringList &args) {
  return runProcess(TESSELCTL_EXE, args, cliEnvironment(root_->path(), "sim"));
}

QJsonArray TestTesselctlInstaller::calls() {
  QFile f(root_->path() + "/sim/installer.json");
  // A missing file gives an empty array, so "nothing was ever called" needs no special case;
  // badArguments counts on this.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object()["calls"].toArray();
}

void TestTesselctlInstaller::scriptedReplies_data() {
  QTest::addColumn<QString>("replies");
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("printed");
  // The scripted reply names only "text", yet the printed one has all three members: delivered
  // defaults to true and error to null. A delivered reply with a text counts as a failure, exit
  // code 1.
  QTest::newRow("a text") << R"({"install:":{"text":"Error Domain=NSPOSIXErrorDomain Code=28"}})"
                          << QStringList{"install"} << 1
                          << R"({"delivered":true,"text":"Error Domain=NSPOSIXErrorDomain Code=28","error":null})";
  // Code 3 keeps a call that never got through apart from code 1, where the service answered with
  // an error text.
  QTest::newRow("not delivered") << R"({"openInstalled::":{"delivered":false,"error":"connection invalidated"}})"
                                 << QStringList{"open", "/Applications/X.app"} << 3
                                 << R"({"delivered":false,"text":null,"error":"connection invalidated"})";
  // An explicit null text means the same as success without a message, hence code 0.
  QTest::newRow("no text") << R"({"closeOthers::":{"text":null}})" << QStringList{"close", "9"} << 0
                           << R"({"delivered":true,"text":null,"error":null})";
}

void TestTesselctlInstaller::scriptedReplies() {
  QFETCH(QString, replies);
  QFETCH(QStringList, args);
  QFETCH(int, code);
  QFETCH(QString, printed);
  QCOMPARE(ctl({"sim", "set", "installer.replies", replies}).code, 0);
  const Run r = ctl(QStringList{"installer"} + args);
  QCOMPARE(r.code, code);
  // Parsed objects are compared, so member order and whitespace in the output do not matter.
  QCOMPARE(QJsonDocument::fromJson(r.out).object(), QJsonDocument::fromJson(printed.toUtf8()).object());
  QCOMPARE(calls().size(), 1);
  const QJsonObject call = calls().at(0).toObject();
  QCOMPARE(call["service"].toString(), QString("app.tesselvpn.installer"));
  // The last branch takes in anything that is not install or open, so a row with a further verb
  // would need its own case here.
  QCOMPARE(call["method"].toString(), QString(args[0] == "install" ? "install:"
                                              : args[0] == "open"  ? "openInstalled::"
                                                                   : "closeOthers::"));
}

void TestTesselctlInstaller::closeRemovesOlderCopies() {
  const QString apps = root_->path() + "/Applications";
  makeBundle(apps + "/ВармоVPN.app", "7");
  makeBundle(apps + "/.ВармоVPN-5E0C2B7A-1D3F-4A6B-8C9D-0E1F2A3B4C5D.app", "8");
  makeBundle(apps + "/Nine.app", "9");
  makeBundle(apps + "/Foreign.app", "1", "com.example.other");
  // The two processes take different paths: 4242 ignores SIGTERM and has to be killed, while 4243
  // has no scripted reaction and ends on SIGTERM.
  QCOMPARE(ctl({"sim", "set", "runningapps.apps",
                R"({"app.tesselvpn":[{"pid":4242,"bundlePath":"/x/ВармоVPN.app","onTerm":"ignore"},{"pid":4243}]})"})
               .code,
           0);
  const Run r = ctl({"installer", "close", "9"});
  QCOMPARE(r.code, 0);
  QCOMPARE(r.json(), (QJsonObject{{"delivered", true}, {"text", QJsonValue::Null}, {"error", QJsonValue::Null}}));
  // Builds 7 and 8 are below 9 and go. Nine.app is not older than the given build, and Foreign.app
  // stays despite its build 1 because it carries another identifier.
  QCOMPARE(entries(apps), (QStringList{"Foreign.app", "Nine.app"}));
  const QJsonArray call = calls().at(0).toObject()["args"].toArray();
  // The build travels as a number; a string "9" would not compare equal.
  QCOMPARE(call, (QJsonArray{9}));
  QFile log(root_->path() + "/sim/installer.log");
  QVERIFY(log.open(QIODevice::ReadOnly));
  // The whole log is compared, so this also proves that 4243, which needed no SIGKILL, left no
  // line.
  QCOMPARE(log.readAll(), QByteArray("installer killed 4242 gone=true\n"));
  const QJsonObject shown = ctl({"sim", "show"}).json();
  QJsonArray sent;
  // Signal 0 delivers nothing and only probes whether a pid exists. Leaving it out keeps the
  // comparison independent of how often the service polled.
  for (const auto &s : shown["runningapps"].toObject()["signals"].toArray())
    if (s.toObject()["sig"].toInt() != 0) sent.append(s);
  QCOMPARE(sent, (QJsonArray{QJsonObject{{"pid", 4242}, {"sig", 15}}, QJsonObject{{"pid", 4242}, {"sig", 9}},
                             QJsonObject{{"pid", 4243}, {"sig", 15}}}));
}

void TestTesselctlInstaller::openRefusesWhatIsNotOurs() {
  const QString apps = root_->path() + "/Applications";
  makeBundle(apps + "/sub/X.app", "9");
  // The first path exists but lies one folder below Applications; the second is relative. Both get
  // a delivered reply with a text, so the code is 1 and not 3.
  for (const QString &path : {QString(apps + "/sub/X.app"), QString("Applications/X.app")}) {
    const Run r = ctl({"installer", "open", path});
    QCOMPARE(r.code, 1);
    QCOMPARE(r.json()["text"].toString(), QString("not ours"));
  }
  // A launch failure scripted in the workspace is the reply text.
  makeBundle(apps + "/X.app", "9");
  // Knob values are parsed as JSON, which is why the text carries its own quotes inside the raw
  // string.
  QCOMPARE(ctl({"sim", "set", "workspace.failLaunch", R"("Не запускается.")"}).code, 0);
  const Run failed = ctl({"installer", "open", apps + "/X.app"});
  QCOMPARE(failed.code, 1);
  QCOMPARE(failed.json()["text"].toString(), QString("Не запускается."));
  // Knobs outlive the process that set them, so the failure must be cleared with null before the
  // same open can succeed.
  QCOMPARE(ctl({"sim", "set", "workspace.failLaunch", "null"}).code, 0);
  const Run opened = ctl({"installer", "open", apps + "/X.app"});
  QCOMPARE(opened.code, 0);
  const QJsonArray launched = ctl({"sim", "show"}).json()["workspace"].toObject()["launched"].toArray();
  // Two refusals and one failed launch came before, and none of them may count as launched.
  QCOMPARE(launched.size(), 1);
  QCOMPARE(launched[0].toObject()["arguments"].toArray(), (QJsonArray{"-show-window"}));
}

void TestTesselctlInstaller::badArguments_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("build with letters") << QStringList{"close", "12a"};
  // Qt's own number conversion skips surrounding whitespace, so this row fails if the argument is
  // merely handed to it.
  QTest::newRow("build with a space") << QStringList{"close", " 9"};
  // One more than the largest signed 64-bit value, 9223372036854775807.
  QTest::newRow("build too large") << QStringList{"close", "9223372036854775808"};
  QTest::newRow("build empty") << QStringList{"close", ""};
  QTest::newRow("close without build") << QStringList{"close"};
  QTest::newRow("open without path") << QStringList{"open"};
  QTest::newRow("install with a word") << QStringList{"install", "now"};
  QTest::newRow("unknown verb") << QStringList{"uninstall"};
  QTest::newRow("nothing") << QStringList{};
}

void TestTesselctlInstaller::badArguments() {
  QFETCH(QStringList, args);
  const Run r = ctl(QStringList{"installer"} + args);
  QCOMPARE(r.code, 2);
  // Usage errors leave stdout empty, so a caller that parses it cannot mistake them for a reply.
  // The arguments are checked before the service is called, as the empty call list shows.
  QVERIFY(r.out.isEmpty());
  QCOMPARE(calls().size(), 0);
}

void TestTesselctlInstaller::knobsAreChecked_data() {
  QTest::addColumn<QString>("knob");
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("code");
  QTest::newRow("replies") << "installer.replies"
                           << R"({"install:":{"delivered":true,"text":"x","error":""}})" << 0;
  // null is accepted for a knob and clears it, so nothing is expected to be stored afterwards.
  QTest::newRow("replies null") << "installer.replies"
                                << "null" << 0;
  QTest::newRow("reply not an object") << "installer.replies"
                                       << R"({"install:":"x"})" << 2;
  QTest::newRow("reply text a number") << "installer.replies"
                                       << R"({"install:":{"text":1}})" << 2;
  // Unknown members are rejected, so a misspelt "text" cannot pass as a reply without one.
  QTest::newRow("reply unknown member") << "installer.replies"
                                        << R"({"install:":{"txt":"x"}})" << 2;
  QTest::newRow("apps") << "runningapps.apps"
                        << R"({"app.tesselvpn":[{"pid":7,"onKill":"never"}]})" << 0;
  QTest::newRow("apps without pid") << "runningapps.apps"
                                    << R"({"app.tesselvpn":[{"bundlePath":"/x"}]})" << 2;
  QTest::newRow("apps pid a text") << "runningapps.apps"
                                   << R"({"app.tesselvpn":[{"pid":"7"}]})" << 2;
  QTest::newRow("apps bad reaction") << "runningapps.apps"
                                     << R"({"app.tesselvpn":[{"pid":7,"onTerm":"die"}]})" << 2;
  QTest::newRow("apps not a list") << "runningapps.apps"
                                   << R"({"app.tesselvpn":{"pid":7}})" << 2;
  QTest::newRow("failLaunch") << "workspace.failLaunch"
                              << R"("no")" << 0;
  QTest::newRow("failLaunch a number") << "workspace.failLaunch"
                                       << "1" << 2;
  QTest::newRow("noMailProgram") << "workspace.noMailProgram"
                                 << "true" << 0;
  QTest::newRow("noMailProgram a text") << "workspace.noMailProgram"
                                        << R"("yes")" << 2;
}

void TestTesselctlInstaller::knobsAreChecked() {
  QFETCH(QString, knob);
  QFETCH(QString, value);
  QFETCH(int, code);
  const Run r = ctl({"sim", "set", knob, value});
  QCOMPARE(r.code, code);
  // `sim show` has to work after a rejected value too, and list both sections whatever knob the
  // row touched.
  const QJsonObject shown = ctl({"sim", "show"}).json();
  QVERIFY(shown.contains("installer") && shown.contains("runningapps"));
  // "installer.replies" becomes section "installer" and member "replies"; a knob name needs
  // exactly this two-part form here.
  const QStringList at = knob.split('.');
  const QJsonValue stored = shown.value(at[0]).toObject().value(at[1]);
  // QJsonDocument parses only an array or object at the top level, so a bare value such as "no" or
  // true is wrapped as a one-element array and taken out again. Rejected values and null go to the
  // branches below, which expect nothing stored.
  if (code == 0 && value != "null") QCOMPARE(stored, QJsonDocument::fromJson("[" + value.toUtf8() + "]").array()[0]);
  else if (knob == "runningapps.apps") QCOMPARE(stored, QJsonValue(QJsonObject())); // shown as no copies
  else QVERIFY(stored.isUndefined());
}

QTEST_GUILESS_MAIN(TestTesselctlInstaller)
#include "tst_tesselctl_installer.moc"
