// The process runner the command-line tests share: what a run reports when the program exits, crashes
// or hangs, and the environment it is given.
#include "support/cliprocess.h"

#include <QtTest>

using tessel::test::Run;

class TestCliProcess : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void endings_data();
  void endings();
  void environmentHasNoInheritedTesselVariables();
};

void TestCliProcess::endings_data() {
  QTest::addColumn<QString>("script");
  QTest::addColumn<int>("timeoutMs");
  QTest::addColumn<int>("code");
  QTest::addColumn<QByteArray>("out");
  QTest::addColumn<QByteArray>("err");
  QTest::newRow("exit code and both outputs")
      << "printf out; printf err >&2; exit 3" << 60000 << 3 << QByteArray("out") << QByteArray("err");
  QTest::newRow("crash") << "printf before; kill -SEGV $$" << 60000 << -1 << QByteArray("before") << QByteArray();
  // A hang must not pass for a clean exit with what it printed so far.
  QTest::newRow("still running at the time-out")
      << "printf before; exec sleep 30" << 300 << -1 << QByteArray("before") << QByteArray();
}

void TestCliProcess::endings() {
  QFETCH(QString, script);
  QFETCH(int, timeoutMs);
  QFETCH(int, code);
  QFETCH(QByteArray, out);
  QFETCH(QByteArray, err);
  if (code < 0) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^sh -c "));
  const Run r =
      tessel::test::runProcess("/bin/sh", {"-c", script}, QProcessEnvironment::systemEnvironment(), timeoutMs);
  QCOMPARE(r.code, code);
  QCOMPARE(r.out, out);
  QCOMPARE(r.err, err);
  QVERIFY2(r.ms < 20000, qPrintable(QString::number(r.ms)));
}

void TestCliProcess::environmentHasNoInheritedTesselVariables() {
  // CTest hands every test TESSEL_SOURCE_DIR; a program run must not see it.
  const QProcessEnvironment env = tessel::test::cliEnvironment("/r", "linux");
  QStringList tessel;
  for (const QString &k : env.keys())
    if (k.startsWith("TESSEL_")) tessel << k + "=" + env.value(k);
  tessel.sort();
  QCOMPARE(tessel,
           (QStringList{"TESSEL_PLATFORM=linux", "TESSEL_ROOT=/r", "TESSEL_SERVICE_ORIGIN=https://127.0.0.1:9"}));
  QCOMPARE(env.value("PATH"), QProcessEnvironment::systemEnvironment().value("PATH"));
  QVERIFY(!tessel::test::cliEnvironment("/r").contains("TESSEL_PLATFORM"));
}

QTEST_GUILESS_MAIN(TestCliProcess)
#include "tst_cliprocess.moc"
