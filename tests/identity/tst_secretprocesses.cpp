// The shared device secret across processes: saves from separate processes (the first link wins, at
// most one value is ever published) and the self-check command's output.
#include "secretfixture.h"

#include <QProcess>

using namespace tessel;
using namespace tessel::test;

namespace {
// A QProcess can be neither copied nor moved, so it sits behind a pointer to let Saver live in a
// vector. The value is kept to compare the winner with the published file.
struct Saver {
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  QString value;
};

// Points the helper at this test's root, so that its saves land in the folder the test looks at.
QProcessEnvironment helperEnv(const TestRoot &r) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TESSEL_ROOT", r.root());
  env.insert("TESSEL_PLATFORM", "sim");
  return env;
}

// Looks at the buffered output before waiting, since waitForReadyRead only reports new data and
// would time out on a line that has already arrived.
bool expectLine(QProcess &p, const QByteArray &line) {
  while (!p.canReadLine())
    if (!p.waitForReadyRead(20000)) return false;
  return p.readLine() == line + '\n';
}

// Starts a helper that saves `value` as "device.key" when told "go", and stops just before linking
// its temporary file until told "link".
void startSaver(Saver &s, const TestRoot &r, const QString &value) {
  s.value = value;
  s.process->setProcessEnvironment(helperEnv(r));
  s.process->start(QStringLiteral(TESSEL_IDENTITY_HELPER), {"save", value, "device.key"});
  QVERIFY(s.process->waitForStarted());
  QVERIFY(expectLine(*s.process, "ready"));
}

// Every saver has read "no secret yet" and written its temporary file.
void bringToLink(std::vector<Saver> &savers) {
  // All savers are started off before any is waited for, so they work side by side. None links
  // before it is told to, so none can find another's secret already published.
  for (Saver &s : savers) s.process->write("go\n");
  for (Saver &s : savers) QVERIFY(expectLine(*s.process, "linking"));
}

// The lines "ready" and "linking" have been read by now, so what is left is the result of the
// save, "true" or "false".
QByteArray finish(Saver &s) {
  if (!s.process->waitForFinished(20000)) return "timeout";
  return s.process->readAllStandardOutput().trimmed();
}
} // namespace

// The helper processes are led step by step through their standard input and output: "ready",
// "go", "linking", "link", then the result. This lets a test hold several saves at the point just
// before publishing and choose when each goes on.
class TestSecretProcesses : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void firstLinkWins();
  void racingLinksPublishOneValue();
  void secretCheckCommandPrintsTheLine();
};

void TestSecretProcesses::firstLinkWins() {
  TestRoot r;
  makeSharedParent(r);
  std::vector<Saver> savers(2);
  startSaver(savers[0], r, "VALUE-A");
  startSaver(savers[1], r, "VALUE-B");
  bringToLink(savers);
  savers[0].process->write("link\n");
  QCOMPARE(finish(savers[0]), QByteArray("true"));
  // Sent only after the first saver has ended, so the order of the links is fixed. This one meets
  // a name that is taken by a different value and has to report false.
  savers[1].process->write("link\n");
  QCOMPARE(finish(savers[1]), QByteArray("false"));
  QCOMPARE(TestRoot::readFile(secretPath(r)), QByteArray("VALUE-A"));
  QCOMPARE(secretEntries(r), QStringList{"device.key"});
}

void TestSecretProcesses::racingLinksPublishOneValue() {
  TestRoot r;
  makeSharedParent(r);
  for (int round = 0; round < 8; ++round) {
    // Takes away the last round's secret, without which every saver would find one already there.
    // In the first round there is no folder yet.
    QDir(secretDir(r)).removeRecursively();
    std::vector<Saver> savers(3);
    for (size_t i = 0; i < savers.size(); ++i) startSaver(savers[i], r, QString("VALUE-%1-%2").arg(round).arg(i));
    bringToLink(savers);
    // A failed check in startSaver or bringToLink returns only from that helper, so the test has
    // to stop itself here.
    if (QTest::currentTestFailed()) return;
    // Released without waiting in between, so the system decides whose link comes first.
    for (Saver &s : savers) s.process->write("link\n");
    QStringList winners;
    for (Saver &s : savers) {
      const QByteArray result = finish(s);
      // A saver that did not end in time gives "timeout" and is caught here too.
      QVERIFY2(result == "true" || result == "false", result.constData());
      if (result == "true") winners.append(s.value);
    }
    QCOMPARE(winners.size(), 1);
    QCOMPARE(TestRoot::readFile(secretPath(r)), winners.first().toUtf8());
    QCOMPARE(secretEntries(r), QStringList{"device.key"});
  }
}

void TestSecretProcesses::secretCheckCommandPrintsTheLine() {
  TestRoot r;
  makeSharedParent(r);
  QProcess p;
  p.setProcessEnvironment(helperEnv(r));
  p.start(QStringLiteral(TESSEL_IDENTITY_HELPER), {"secretcheck"});
  QVERIFY(p.waitForFinished(20000));
  QCOMPARE(p.exitCode(), 0);
  QCOMPARE(p.readAllStandardOutput(),
           QByteArray("secret.check saved=true again=true other=false read=true device=none\n"));
  // The check leaves no file of its own in the folder.
  QCOMPARE(secretEntries(r), QStringList());
}

QTEST_GUILESS_MAIN(TestSecretProcesses)
#include "tst_secretprocesses.moc"
