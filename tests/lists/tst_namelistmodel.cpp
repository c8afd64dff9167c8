// The list model over the block list's names: rows, the one role, resets and the count's notification,
// and a list of the size the service hands out kept in its own buffer.
#include "core/lists/namelistmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using namespace tessel;

namespace {

BlockList::NameList listOf(const QByteArray &text) { return BlockList::names(text); }

// Reads the rows the way a view does, through rowCount(), index() and data() with the default
// role, so it works on any flat model.
QStringList rowsOf(const QAbstractItemModel &m) {
  QStringList out;
  for (int r = 0; r < m.rowCount(); ++r) out.append(m.data(m.index(r, 0)).toString());
  return out;
}

} // namespace

// The tests fill the model through BlockList::names(), the parser's own result type, so they cover
// lowering, trimming and skipped lines together with the model. The model is then examined from
// outside, through its roles, rows and signals.
class TestNameListModel : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void emptyModel();
  void rowsAndRole();
  void outOfRangeAndOtherRoles();
  void setNames_data();
  void setNames();
  void passesTheModelTester();
  void ninetyThousandNamesStayInTheirBuffer();
};

void TestNameListModel::emptyModel() {
  NameListModel m;
  QCOMPARE(m.rowCount(), 0);
  QCOMPARE(m.count(), 0);
  // Read through the property system as well, which is how QML reaches it.
  QCOMPARE(m.property("count").toInt(), 0);
  QVERIFY(!m.data(m.index(0, 0)).isValid());
}

void TestNameListModel::rowsAndRole() {
  NameListModel m;
  // Four lines give three rows: the comment is skipped, the space after "sub.example.org" is
  // trimmed and the capital is lowered.
  m.setNames(listOf("Example.com\n# comment\nsub.example.org \nexample.com\n"));
  QCOMPARE(m.rowCount(), 3);
  QCOMPARE(rowsOf(m), (QStringList{"example.com", "sub.example.org", "example.com"})); // file order, duplicates kept
  const QHash<int, QByteArray> roles = m.roleNames();
  QCOMPARE(roles.size(), 1);
  // A lookup from name to role; the -1 makes a missing "name" fail the next comparison instead of
  // passing as role 0, which is Qt::DisplayRole.
  const int nameRole = roles.key("name", -1);
  // Being the display role, the name is also what data() returns when no role is given, and
  // rowsOf() depends on that.
  QCOMPARE(nameRole, int(Qt::DisplayRole));
  QCOMPARE(int(NameListModel::NameRole), nameRole);
  QCOMPARE(m.data(m.index(1, 0), nameRole).toString(), QStringLiteral("sub.example.org"));
  QCOMPARE(m.data(m.index(1, 0), nameRole).typeId(), int(QMetaType::QString));
}

void TestNameListModel::outOfRangeAndOtherRoles() {
  NameListModel m;
  m.setNames(listOf("a.com\nb.com\n"));
  // Row 2 is one past the last of two rows, and the next line does the same for the columns.
  QVERIFY(!m.data(m.index(2, 0)).isValid());
  QVERIFY(!m.data(m.index(0, 1)).isValid());
  QVERIFY(!m.data(QModelIndex()).isValid());
  // The edit role is not treated as another name for the display role, as some Qt models do.
  QVERIFY(!m.data(m.index(0, 0), Qt::EditRole).isValid());
  QVERIFY(!m.data(m.index(0, 0), Qt::UserRole + 1).isValid());
  QCOMPARE(m.rowCount(m.index(0, 0)), 0); // a list: rows have no children
}

void TestNameListModel::setNames_data() {
  QTest::addColumn<QByteArray>("first");
  QTest::addColumn<QByteArray>("second");
  QTest::addColumn<int>("countSignals");
  QTest::newRow("more names") << QByteArray("a.com\n") << QByteArray("a.com\nb.com\n") << 1;
  QTest::newRow("fewer names") << QByteArray("a.com\nb.com\n") << QByteArray("c.com\n") << 1;
  // The names are replaced and the model resets, but the number stays at 1, so countChanged must
  // stay silent.
  QTest::newRow("same count, other names") << QByteArray("a.com\n") << QByteArray("z.org\n") << 0;
  // A text with nothing but a comment parses to no names, so the count goes from 1 to 0.
  QTest::newRow("emptied") << QByteArray("a.com\n") << QByteArray("# none\n") << 1;
  QTest::newRow("filled from empty") << QByteArray("") << QByteArray("a.com\n") << 1;
}

void TestNameListModel::setNames() {
  QFETCH(QByteArray, first);
  QFETCH(QByteArray, second);
  QFETCH(int, countSignals);
  NameListModel m;
  // The first fill comes before the spies, so they count the second setNames() alone.
  m.setNames(listOf(first));
  QSignalSpy aboutToReset(&m, &QAbstractItemModel::modelAboutToBeReset);
  QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
  QSignalSpy counted(&m, &NameListModel::countChanged);
  // The count a view reads when told the count changed is already the new one.
  int countSeen = -1;
  // Sender and receiver share a thread, so the lambda runs inside the emission and captures the
  // count at that very moment. The -1 start value cannot be mistaken for a real count.
  connect(&m, &NameListModel::countChanged, this, [&] { countSeen = m.property("count").toInt(); });
  m.setNames(listOf(second));
  // The reset is expected in every row, even with an equal count, because views must re-read names
  // that may have changed.
  QCOMPARE(aboutToReset.size(), 1);
  QCOMPARE(reset.size(), 1);
  QCOMPARE(counted.size(), countSignals);
  const QStringList expected = listOf(second).toStringList();
  QCOMPARE(rowsOf(m), expected);
  QCOMPARE(m.count(), int(expected.size()));
  if (countSignals) QCOMPARE(countSeen, int(expected.size()));
}

void TestNameListModel::passesTheModelTester() {
  NameListModel m;
  // Attached while the model is empty, so it watches every later change and reports a broken model
  // rule as a test failure.
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
  m.setNames(listOf("a.com\nb.com\nc.com\n"));
  // Emptying and refilling takes the model through a reset in both directions under the tester.
  m.setNames({});
  m.setNames(listOf("d.com\n"));
  QCOMPARE(rowsOf(m), QStringList{"d.com"});
}

void TestNameListModel::ninetyThousandNamesStayInTheirBuffer() {
  QByteArray text;
  constexpr int kNames = 90'000;
  for (int i = 0; i < kNames; ++i)
    text += "host" + QByteArray::number(i) + ".example" + QByteArray::number(i % 97) + ".com\n";
  BlockList::NameList list = BlockList::names(text);
  QCOMPARE(list.size(), std::size_t(kNames));
  // The model takes the list's own buffer: nothing is copied, and rows are made into text only when a
  // view asks for them (data() reads straight from this buffer).
  const char *buffer = list[0].data();
  NameListModel m;
  QSignalSpy counted(&m, &NameListModel::countChanged);
  // The buffer's address was taken before this move; afterwards the list belongs to the model and
  // is not used here again.
  m.setNames(std::move(list));
  QCOMPARE(counted.size(), 1);
  QCOMPARE(m.rowCount(), kNames);
  QCOMPARE(m.count(), kNames);
  QCOMPARE(m.names().size(), std::size_t(kNames));
  // Cast to void pointers so that the addresses are compared. Given two const char pointers,
  // QCOMPARE would compare the text, and a copy would pass too.
  QCOMPARE(static_cast<const void *>(m.names()[0].data()), static_cast<const void *>(buffer));
  // First, second, a middle and the last row. Row 45,678 must read "host45678.example88.com", as
  // 45,678 % 97 is 88; a wrong offset into the buffer would show here.
  for (int row : {0, 1, 45'678, kNames - 1}) {
    const QString expected = QStringLiteral("host%1.example%2.com").arg(row).arg(row % 97);
    QCOMPARE(m.data(m.index(row, 0)).toString(), expected);
  }
  QVERIFY(!m.data(m.index(kNames, 0)).isValid());
}

QTEST_GUILESS_MAIN(TestNameListModel)
#include "tst_namelistmodel.moc"
