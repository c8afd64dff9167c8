// The add-exclusion sheet's form on a real controller: a passing value is cleaned and added (and on
// record), a refused one adds nothing and keeps its text, and the refusal stays shown while the user
// edits.
#include "core/controller/vpncontroller.h"
#include "core/exclusions/exclusionsheet.h"
#include "support/testroot.h"

#include <QtTest>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// Flattens the controller's own exclusions to kind:value strings in the order it holds them, so
// one comparison covers kind, value, count and order. The id and the remaining fields of an entry
// play no part.
QStringList mineValues(const VPNController &c) {
  QStringList out;
  for (const UserExclusion &e : c.overrides().mine) out << e.kind + u':' + e.value;
  return out;
}

} // namespace tessel::test

// The saving tests declare root, controller and sheet in that order: the sheet is given a pointer
// to the controller, and reverse destruction ends the sheet first. startsEmpty and preset run a
// sheet with no controller, since the form's own state needs none.
class TestExclusionSheet : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void save_data();
  void save();
  void refusalStaysWhileEditing();
  void startsEmpty();
  void preset();
};

// The last column carries both the verdict and the result: an empty string means save() must
// refuse, anything else is the one entry expected in the controller.
void TestExclusionSheet::save_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("added"); // kind:value, empty: refused
  // The outer spaces go and the capitals are lowered, so " Example.COM " is added as
  // "example.com".
  QTest::newRow("domain, spaces and capitals") << "domain"
                                               << " Example.COM "
                                               << "domain:example.com";
  QTest::newRow("domain, line breaks") << "domain"
                                       << "\nsub.example.org\r\n"
                                       << "domain:sub.example.org";
  QTest::newRow("domain without a dot") << "domain"
                                        << "localhost"
                                        << "";
  QTest::newRow("domain with a space inside") << "domain"
                                              << "not a domain"
                                              << "";
  QTest::newRow("empty") << "domain"
                         << "   "
                         << "";
  // The same text appears again in the last row under the other kind, where it is refused: the
  // verdict depends on the kind, not on the text alone.
  QTest::newRow("range") << "cidr"
                         << " 10.0.0.0/8 "
                         << "cidr:10.0.0.0/8";
  QTest::newRow("range past 32") << "cidr"
                                 << "10.0.0.0/33"
                                 << "";
  QTest::newRow("domain typed as a range") << "cidr"
                                           << "example.com"
                                           << "";
  QTest::newRow("range typed as a domain") << "domain"
                                           << "10.0.0.0/8"
                                           << "";
}

void TestExclusionSheet::save() {
  QFETCH(QString, kind);
  QFETCH(QString, typed);
  QFETCH(QString, added);
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  TestRoot::drainEvents();
  ExclusionSheet sheet;
  sheet.setVpn(&controller);
  sheet.setKind(kind);
  sheet.setValue(typed);
  // Attached after setKind() and setValue(), so the spy counts what save() emits and nothing from
  // filling in the form.
  QSignalSpy invalidChanged(&sheet, &ExclusionSheet::invalidChanged);
  const bool saved = sheet.save();
  QCOMPARE(saved, !added.isEmpty());
  QCOMPARE(sheet.invalid(), added.isEmpty());
  // A refusal takes the flag from false to true, which is one signal. An accepted save leaves it
  // false, so there is nothing to announce.
  QCOMPARE(invalidChanged.size(), added.isEmpty() ? 1 : 0);
  // The typed text is never rewritten.
  QCOMPARE(sheet.value(), typed);
  QCOMPARE(tessel::test::mineValues(controller), added.isEmpty() ? QStringList{} : QStringList{added});
  const QStringList adds = TestRoot::events().filter(QStringLiteral("local.add"));
  QCOMPARE(adds.size(), added.isEmpty() ? 0 : 1);
  // What the controller holds is what the file holds.
  VPNController again(root.platform(), Startup::ReadOnly);
  // For a refused value both lists are empty, so this also shows that nothing was written to disk
  // before the refusal.
  QCOMPARE(tessel::test::mineValues(again), tessel::test::mineValues(controller));
}

void TestExclusionSheet::refusalStaysWhileEditing() {
  TestRoot root;
  VPNController controller(root.platform(), Startup::ReadOnly);
  ExclusionSheet sheet;
  sheet.setVpn(&controller);
  // No kind is set here, so the default "domain" applies, and the space inside the text gets it
  // refused.
  sheet.setValue(QStringLiteral("bad value"));
  QVERIFY(!sheet.save());
  QVERIFY(sheet.invalid());
  sheet.setValue(QStringLiteral("good.example"));
  QVERIFY(sheet.invalid());
  // The switch to "cidr" is undone below because "good.example" would be refused as a range; it is
  // here to show that changing the kind does not clear the refusal either.
  sheet.setKind(QStringLiteral("cidr"));
  QVERIFY(sheet.invalid());
  sheet.setKind(QStringLiteral("domain"));
  // A standing refusal does not block the next attempt: save() judges the present kind and text
  // afresh.
  QVERIFY(sheet.save());
  QCOMPARE(tessel::test::mineValues(controller), QStringList{QStringLiteral("domain:good.example")});
}

void TestExclusionSheet::startsEmpty() {
  ExclusionSheet sheet;
  QCOMPARE(sheet.kind(), QStringLiteral("domain"));
  QCOMPARE(sheet.value(), QString());
  QVERIFY(!sheet.invalid());
  QCOMPARE(sheet.vpn(), nullptr);
}

void TestExclusionSheet::preset() {
  ExclusionSheet sheet;
  QSignalSpy kind(&sheet, &ExclusionSheet::kindChanged), value(&sheet, &ExclusionSheet::valueChanged),
      invalid(&sheet, &ExclusionSheet::invalidChanged);
  // preset() can set the refusal directly, with no save() and no controller. The value is taken as
  // given: a prefix of 99 would not pass save(), yet it is kept.
  sheet.preset({{QStringLiteral("kind"), QStringLiteral("cidr")},
                {QStringLiteral("value"), QStringLiteral("10.0.0.0/99")},
                {QStringLiteral("invalid"), true}});
  QCOMPARE(sheet.kind(), QStringLiteral("cidr"));
  QCOMPARE(sheet.value(), QStringLiteral("10.0.0.0/99"));
  QVERIFY(sheet.invalid());
  // All three values differ from those of a new sheet ("domain", empty, false), so each property
  // announces exactly one change.
  QCOMPARE(kind.size(), 1);
  QCOMPARE(value.size(), 1);
  QCOMPARE(invalid.size(), 1);
  // A preset names only what it sets.
  sheet.preset({{QStringLiteral("value"), QStringLiteral("x")}});
  QCOMPARE(sheet.kind(), QStringLiteral("cidr"));
  QVERIFY(sheet.invalid());
  QCOMPARE(sheet.value(), QStringLiteral("x"));
}

QTEST_GUILESS_MAIN(TestExclusionSheet)
#include "tst_exclusionsheet.moc"
