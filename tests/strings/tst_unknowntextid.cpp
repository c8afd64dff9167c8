// Run by CTest expecting a failure: an id the string table lacks must fail the test that shows it.
#include "support/testroot.h"

#include <QtTest>

class TestUnknownTextId : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void shownAsId() {
    tessel::test::TestRoot root;
    const QString text = qtTrId("tessel.test.noSuchText");
    QCOMPARE(text, QStringLiteral("tessel.test.noSuchText")); // reached: only the warning fails the test
  }
};

QTEST_MAIN(TestUnknownTextId)
#include "tst_unknowntextid.moc"
