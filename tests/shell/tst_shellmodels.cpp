// The shell's pure models: the main window fitted into the usable screen, and the status menu's items
// (the notice rule, connect or disconnect by tunnel status, the start-at-login check).
#include "core/shell/statusmenu.h"
#include "core/shell/windowfit.h"
#include "core/util/strings.h"

#include <QtTest>

using namespace tessel;

class TestShellModels : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase() { QVERIFY(Strings::install()); }
  void fit_data();
  void fit();
  void menu_data();
  void menu();
};

void TestShellModels::fit_data() {
  QTest::addColumn<QRect>("frame");
  QTest::addColumn<QRect>("available");
  QTest::addColumn<QRect>("fitted");
  const QRect screen(0, 0, 1440, 900);
  // The area is y 8 … 892 (884 high).
  QTest::newRow("inside: untouched") << QRect(100, 100, 480, 600) << screen << QRect(100, 100, 480, 600);
  QTest::newRow("oversized: shrunk into the area") << QRect(100, 50, 480, 1000) << screen << QRect(100, 8, 480, 884);
  QTest::newRow("wider and taller than the screen") << QRect(-20, -20, 2000, 1000) << screen << QRect(0, 8, 1440, 884);
  QTest::newRow("hanging right: moved in") << QRect(1200, 100, 480, 600) << screen << QRect(960, 100, 480, 600);
  QTest::newRow("hanging bottom: moved in") << QRect(100, 500, 480, 600) << screen << QRect(100, 292, 480, 600);
  QTest::newRow("above the top inset: moved down") << QRect(100, 0, 480, 600) << screen << QRect(100, 8, 480, 600);
  QTest::newRow("1 px into the top inset: untouched") << QRect(100, 7, 480, 600) << screen << QRect(100, 7, 480, 600);
  QTest::newRow("1 px too high and too far right: untouched")
      << QRect(961, 8, 480, 885) << screen << QRect(961, 8, 480, 885);
  QTest::newRow("2 px too high: shrunk") << QRect(100, 8, 480, 886) << screen << QRect(100, 8, 480, 884);
  QTest::newRow("offset screen, hanging left and bottom")
      << QRect(1400, 700, 480, 600) << QRect(1440, 24, 1920, 1056) << QRect(1440, 472, 480, 600);
}

void TestShellModels::fit() {
  QFETCH(QRect, frame);
  QFETCH(QRect, available);
  QFETCH(QRect, fitted);
  QCOMPARE(WindowFit::fit(frame, available), fitted);
  // Fitting is stable: a fitted frame stays as it is.
  QCOMPARE(WindowFit::fit(fitted, available), fitted);
}

void TestShellModels::menu_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("updateRequired");
  QTest::addColumn<QVariant>("lastError"); // null: none
  QTest::addColumn<bool>("launchAtLogin");
  QTest::addColumn<QString>("notice"); // empty: no notice item
  QTest::addColumn<QString>("connectKey");
  const QString update = QStringLiteral("Доступна новая версия");
  QTest::newRow("invalid") << 0 << false << QVariant() << true << ""
                           << "action.connect";
  QTest::newRow("disconnected") << 1 << false << QVariant() << false << ""
                                << "action.connect";
  QTest::newRow("connecting") << 2 << false << QVariant() << true << ""
                              << "action.disconnect";
  QTest::newRow("connected") << 3 << false << QVariant() << true << ""
                             << "action.disconnect";
  QTest::newRow("reasserting") << 4 << false << QVariant() << true << ""
                               << "action.disconnect";
  QTest::newRow("disconnecting") << 5 << false << QVariant() << true << ""
                                 << "action.disconnect";
  QTest::newRow("error") << 1 << false << QVariant(QStringLiteral("Нет сети")) << true << "Нет сети"
                         << "action.connect";
  QTest::newRow("empty error: no notice") << 1 << false << QVariant(QString()) << true << ""
                                          << "action.connect";
  QTest::newRow("update") << 3 << true << QVariant() << true << update << "action.disconnect";
  QTest::newRow("update wins over the error")
      << 1 << true << QVariant(QStringLiteral("Нет сети")) << true << update << "action.connect";
}

void TestShellModels::menu() {
  QFETCH(int, status);
  QFETCH(bool, updateRequired);
  QFETCH(QVariant, lastError);
  QFETCH(bool, launchAtLogin);
  QFETCH(QString, notice);
  QFETCH(QString, connectKey);
  const std::optional<QString> error = lastError.isNull() ? std::nullopt : std::optional(lastError.toString());
  const std::vector<StatusMenuItem> items = StatusMenu::items(status, updateRequired, error, launchAtLogin);
  std::vector<StatusMenuItem> expected;
  if (!notice.isEmpty()) expected.push_back({QString::fromLatin1(StatusMenu::kNotice), notice, false, false});
  expected.push_back({connectKey, qtTrId(connectKey.toLatin1().constData()), true, false});
  expected.push_back({"menu.open", qtTrId("menu.open"), true, false});
  expected.push_back({"menu.autostart", qtTrId("menu.autostart"), true, launchAtLogin});
  expected.push_back({QString::fromLatin1(StatusMenu::kSeparator), QString(), true, false});
  expected.push_back({"menu.quit", qtTrId("menu.quit"), true, false});
  QCOMPARE(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    QCOMPARE(items[i].key, expected[i].key);
    QCOMPARE(items[i].text, expected[i].text);
    QCOMPARE(items[i].enabled, expected[i].enabled);
    QCOMPARE(items[i].checked, expected[i].checked);
    // Every text item has its Russian text, not its id.
    if (!items[i].text.isEmpty()) QVERIFY(items[i].text != items[i].key);
  }
}

QTEST_GUILESS_MAIN(TestShellModels)
#include "tst_shellmodels.moc"
