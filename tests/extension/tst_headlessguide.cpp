// The approval guide without windows: explain() returns at once, the window is never open, and every
// step shown is recorded in memory and appended to "guide.json"; the controller's guide is this one,
// recording under the sim folder.
#include "core/controller/vpncontroller.h"
#include "core/extension/guide.h"
#include "support/testroot.h"

#include <QJsonDocument>
#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;
using Step = ExtensionGuide::Step;

namespace tessel::test {

QJsonObject recordIn(const QString &file) { return QJsonDocument::fromJson(TestRoot::readFile(file)).object(); }

QStringList stepsIn(const QString &file) {
  QStringList out;
  for (const auto &v : recordIn(file).value(QStringLiteral("steps")).toArray()) out << v.toString();
  return out;
}

// A caller that awaits explain(), as activation does.
QCoro::Task<> explainThen(ExtensionGuide &guide, bool *after) {
  co_await guide.explain();
  *after = true;
}

} // namespace tessel::test

using namespace tessel::test;

class TestHeadlessGuide : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void explainReturnsAtOnce();
  void stepsRecordedInOrder();
  void recordAppendsAcrossProcesses();
  void withoutRecordFileNothingIsWritten();
  void controllerGuideRecordsUnderSimFolder();
};

void TestHeadlessGuide::explainReturnsAtOnce() {
  HeadlessGuide guide;
  bool after = false;
  auto task = explainThen(guide, &after);
  QVERIFY(after); // no main-loop turn needed
  QVERIFY(task.isReady());
  QCOMPARE(guide.step(), Step::Before);
  QVERIFY(!guide.windowOpen());
}

void TestHeadlessGuide::stepsRecordedInOrder() {
  TestRoot root;
  const QString file = root.simRoot() + QStringLiteral("/guide.json");
  HeadlessGuide guide(file);
  QCOMPARE(guide.step(), Step::Before);
  QVERIFY(guide.shown().isEmpty());
  bool after = false;
  auto task = explainThen(guide, &after);
  guide.showSettings();
  QCOMPARE(guide.step(), Step::Settings);
  guide.next();
  guide.next(); // harmless without a pending explain()
  guide.showAllow();
  QVERIFY(!guide.windowOpen());
  guide.closeWindow();
  QVERIFY(!guide.windowOpen());
  guide.showAllow(); // a step after closing is recorded as well
  QCOMPARE(guide.step(), Step::Allow);
  QCOMPARE(guide.shown(), (QList<Step>{Step::Before, Step::Settings, Step::Allow, Step::Allow}));
  QCOMPARE(guide.closes(), 1);
  QCOMPARE(stepsIn(file), (QStringList{"before", "settings", "allow", "allow"}));
  QCOMPARE(recordIn(file).value("closes"), QJsonValue(1));
  // Private, like the rest of the sim folder that it created.
  QCOMPARE(QFile::permissions(file) & 0x0077, QFileDevice::Permissions());
  QCOMPARE(QFile::permissions(root.simRoot()) & 0x0077, QFileDevice::Permissions());
}

void TestHeadlessGuide::recordAppendsAcrossProcesses() {
  TestRoot root;
  const QString file = HeadlessGuide::recordFileIn(root.simRoot());
  QCOMPARE(file, root.simRoot() + QStringLiteral("/guide.json"));
  {
    HeadlessGuide first(file);
    first.showSettings();
  }
  HeadlessGuide second(file);
  second.showAllow();
  QCOMPARE(second.shown(), QList<Step>{Step::Allow}); // memory: this guide's own steps
  QCOMPARE(stepsIn(file), (QStringList{"settings", "allow"}));
}

void TestHeadlessGuide::withoutRecordFileNothingIsWritten() {
  TestRoot root;
  QCOMPARE(HeadlessGuide::recordFileIn(QString()), QString());
  HeadlessGuide guide(HeadlessGuide::recordFileIn(QString()));
  guide.showSettings();
  guide.closeWindow();
  QCOMPARE(guide.shown(), QList<Step>{Step::Settings});
  QVERIFY(!QFile::exists(root.simRoot() + QStringLiteral("/guide.json")));
}

void TestHeadlessGuide::controllerGuideRecordsUnderSimFolder() {
  TestRoot root;
  {
    VPNController controller(root.platform(), Startup::ReadOnly);
    QVERIFY(!controller.guide().windowOpen());
    QCOMPARE(controller.guide().step(), Step::Before);
    controller.guide().showSettings();
    QCOMPARE(std::as_const(controller).guide().step(), Step::Settings);
  }
  QCOMPARE(stepsIn(root.simRoot() + QStringLiteral("/guide.json")), QStringList{"settings"});
}

QTEST_GUILESS_MAIN(TestHeadlessGuide)
#include "tst_headlessguide.moc"
