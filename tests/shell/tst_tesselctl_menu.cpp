// `tesselctl menu` as separate processes on the simulated system: the connect item by the tunnel
// status a new process reads, the notice (an update wins over an error), the start-at-login check.
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

using tessel::test::Run;

class TestTesselctlMenu : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void items_data();
  void items();

private:
  Run ctl(const QStringList &args) const {
    return tessel::test::runProcess(TESSELCTL_EXE, args, tessel::test::cliEnvironment(root_->path(), "sim"));
  }
  QString container() const { return root_->path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn"; }
  std::unique_ptr<QTemporaryDir> root_;
};

void TestTesselctlMenu::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
}

void TestTesselctlMenu::items_data() {
  QTest::addColumn<QStringList>("knobs"); // sim set KNOB JSON pairs
  QTest::addColumn<bool>("updateRequired");
  QTest::addColumn<QString>("notice"); // empty: no notice item
  QTest::addColumn<QString>("connectKey");
  QTest::addColumn<bool>("autostart");
  const QString update = QStringLiteral("Доступна новая версия");
  const QStringList saved{"tunnel.saved", "true"};
  const QStringList failing{"tunnel.script.failLoadAll", "\"Нет доступа к настройкам\""};
  QTest::newRow("status 0: never configured") << QStringList{} << false << ""
                                              << "action.connect" << true;
  QTest::newRow("status 1: disconnected") << saved + QStringList{"tunnel.status", "1"} << false << ""
                                          << "action.connect" << true;
  // A new process takes a transition over as settled: 2 reads as 3.
  QTest::newRow("status 2: connecting") << saved + QStringList{"tunnel.status", "2"} << false << ""
                                        << "action.disconnect" << true;
  QTest::newRow("status 3: connected") << saved + QStringList{"tunnel.status", "3"} << false << ""
                                       << "action.disconnect" << true;
  QTest::newRow("start at login off") << QStringList{"defaults.launchAtLogin", "false"} << false << ""
                                      << "action.connect" << false;
  QTest::newRow("error") << failing << false << "Нет доступа к настройкам"
                         << "action.connect" << true;
  QTest::newRow("update") << saved + QStringList{"tunnel.status", "3"} << true << update << "action.disconnect" << true;
  QTest::newRow("update wins over the error") << failing << true << update << "action.connect" << true;
}

void TestTesselctlMenu::items() {
  QFETCH(QStringList, knobs);
  QFETCH(bool, updateRequired);
  QFETCH(QString, notice);
  QFETCH(QString, connectKey);
  QFETCH(bool, autostart);
  for (qsizetype i = 0; i + 1 < knobs.size(); i += 2) {
    const Run set = ctl({"sim", "set", knobs.at(i), knobs.at(i + 1)});
    QVERIFY2(set.code == 0, set.err.constData());
  }
  if (updateRequired) {
    QVERIFY(QDir().mkpath(container()));
    QFile file(container() + "/notice.json");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"updateRequired":true,"announced":true})");
  }
  const Run r = ctl({"menu"});
  QVERIFY2(r.code == 0, r.err.constData());
  const QJsonArray items = QJsonDocument::fromJson(r.out).array();
  QStringList keys;
  for (const QJsonValue &v : items) keys << v["key"].toString();
  QStringList expected{connectKey, "menu.open", "menu.autostart", "separator", "menu.quit"};
  if (!notice.isEmpty()) expected.prepend("notice");
  QCOMPARE(keys, expected);
  const qsizetype first = notice.isEmpty() ? 0 : 1;
  if (!notice.isEmpty()) {
    QCOMPARE(items.at(0)["text"].toString(), notice);
    QCOMPARE(items.at(0)["enabled"].toBool(), false);
  }
  const QString connectText = connectKey == "action.connect" ? "Подключить" : "Отключить";
  QCOMPARE(items.at(first)["text"].toString(), connectText);
  QCOMPARE(items.at(first + 2)["checked"].toBool(), autostart);
  for (const QJsonValue &v : items)
    if (v["key"] != "separator") QVERIFY2(!v["text"].toString().isEmpty(), qPrintable(v["key"].toString()));
}

QTEST_GUILESS_MAIN(TestTesselctlMenu)
#include "tst_tesselctl_menu.moc"
