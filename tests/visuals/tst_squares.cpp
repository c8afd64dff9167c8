// The square field's frames: fixed cases worked out by hand from the hash and the wave, and the bounds
// every frame keeps (no square leaves its cell, none is brighter than 0.1375).
#include "ui/visuals/squares.h"

#include <QTest>
#include <cmath>

using tessel::ui::Square;
using tessel::ui::squares;
namespace field = tessel::ui::squarefield;

class TestSquares : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void hash_data();
  void hash();
  void emptyCanvasHoldsTwoSquares();
  void counts_data();
  void counts();
  void invariants_data();
  void invariants();
  void eachSquareRepeatsWithItsPeriod();
  void listEqualsVisit();
  void wavesFollowTheLiteralFormula();
};

void TestSquares::hash_data() {
  QTest::addColumn<quint32>("n");
  QTest::addColumn<quint32>("m");
  QTest::newRow("origin") << 0u << 0u;
  QTest::newRow("third cell") << 2u << 1258808310u;
}

void TestSquares::hash() {
  QFETCH(quint32, n);
  QFETCH(quint32, m);
  QCOMPARE(field::cellHash(n), m);
  QVERIFY(field::cellHash(n) <= 0x7FFFFFFFu);
}

void TestSquares::emptyCanvasHoldsTwoSquares() {
  // A 0 × 0 canvas still has a 2 × 2 grid. At t = 0.6 cell 0 (m = 0) is at the crest of sin(phase / 2.4):
  // v = 1, so opacity 0.05 exactly; cell 2 (row 1, column 0; m = 1258808310: m mod 628 = 522,
  // m mod 20 = 10, m AND 7 = 6) sits at (4, 38), side 8, opacity (6/80 + 0.05) · v with
  // v = ((sin(5.22 + 1.2π / 3.4) + 1) / 2 − 0.42) / 0.58.
  const auto frame = squares(0, 0, 0.6);
  QCOMPARE(frame.size(), size_t(2));
  QCOMPARE(frame[0].x, 0.0);
  QCOMPARE(frame[0].y, 0.0);
  QCOMPARE(frame[0].side, 12.0);
  QVERIFY(std::abs(frame[0].opacity - 0.05) < 1e-12);
  QCOMPARE(frame[1].x, 4.0);
  QCOMPARE(frame[1].y, 38.0);
  QCOMPARE(frame[1].side, 8.0);
  const double v = ((std::sin(5.22 + 1.2 * M_PI / 3.4) + 1) * 0.5 - 0.42) / 0.58;
  QVERIFY(std::abs(frame[1].opacity - 0.125 * v) < 1e-12);
  QVERIFY(std::abs(frame[1].opacity - 0.0222) < 5e-5);
}

void TestSquares::counts_data() {
  QTest::addColumn<double>("w");
  QTest::addColumn<double>("h");
  QTest::addColumn<double>("t");
  QTest::addColumn<int>("columns");
  QTest::addColumn<int>("rows");
  QTest::addColumn<int>("candidates");
  QTest::addColumn<int>("drawn");
  QTest::newRow("empty, t=0.6") << 0.0 << 0.0 << 0.6 << 2 << 2 << 2 << 2;
  QTest::newRow("home 480x600, t=0") << 480.0 << 600.0 << 0.0 << 17 << 20 << 65 << 39;
  // Partial cells count as none: 31.9 still gives the two spare columns only.
  QTest::newRow("just under a cell") << 31.9 << 31.9 << 0.6 << 2 << 2 << 2 << 2;
}

void TestSquares::counts() {
  QFETCH(double, w);
  QFETCH(double, h);
  QFETCH(double, t);
  QFETCH(int, columns);
  QFETCH(int, rows);
  QFETCH(int, candidates);
  QFETCH(int, drawn);
  QCOMPARE(field::columnsFor(w), columns);
  QCOMPARE(field::rowsFor(h), rows);
  int multiples = 0;
  for (int n = 0; n < columns * rows; ++n) multiples += field::cellHash(quint32(n)) % 5 == 0;
  QCOMPARE(multiples, candidates);
  QCOMPARE(int(squares(w, h, t).size()), drawn);
}

void TestSquares::invariants_data() {
  QTest::addColumn<double>("w");
  QTest::addColumn<double>("h");
  QTest::newRow("home") << 480.0 << 600.0;
  QTest::newRow("lists height") << 480.0 << 680.0;
  QTest::newRow("whole screen") << 1440.0 << 900.0;
  QTest::newRow("odd size") << 333.3 << 77.7;
}

void TestSquares::invariants() {
  QFETCH(double, w);
  QFETCH(double, h);
  const int columns = field::columnsFor(w);
  const int rows = field::rowsFor(h);
  double brightest = 0;
  // Times over several periods, near the reference date and near today's (about 8e8 s after it).
  for (double base : {0.0, 8.2e8}) {
    for (int k = 0; k < 400; ++k) {
      const double t = base + k * 0.0173;
      for (const Square &s : squares(w, h, t)) {
        const int j = int(s.x) / 32;
        const int i = int(s.y) / 32;
        QVERIFY(j < columns && i < rows);
        const double dx = s.x - j * 32;
        const double dy = s.y - i * 32;
        QVERIFY2(dx >= 0 && dx <= 13 && dy >= 0 && dy <= 13, "offset beyond 13 in the cell");
        QVERIFY(s.side == 8 || s.side == 12);
        QVERIFY2(dx + s.side <= 32 && dy + s.side <= 32, "square leaves its cell");
        QVERIFY(s.opacity > 0);
        QVERIFY(s.opacity <= 0.1375 + 1e-12);
        brightest = std::max(brightest, s.opacity);
      }
    }
  }
  // The bound is reached, not merely kept: some square comes close to it.
  QVERIFY2(brightest > 0.12, qPrintable(QString::number(brightest)));
}

void TestSquares::eachSquareRepeatsWithItsPeriod() {
  // Cell 0 (m = 0) pulses with period 2.4 s; one period later the frame is the same.
  for (double t : {0.1, 0.6, 0.9, 2.5}) {
    const auto a = squares(0, 0, t);
    const auto b = squares(0, 0, t + 2.4);
    QVERIFY(!a.empty() && !b.empty());
    QVERIFY(a.front().x == 0 && a.front().y == 0 && b.front().x == 0 && b.front().y == 0);
    QVERIFY(std::abs(a.front().opacity - b.front().opacity) < 1e-9);
  }
  // Half a period away from the crest it is at the trough and not drawn at all.
  const auto trough = squares(0, 0, 0.6 + 1.2);
  QVERIFY(trough.empty() || trough.front().x != 0 || trough.front().y != 0);
}

void TestSquares::listEqualsVisit() {
  std::vector<Square> visited;
  field::forEach(1440, 900, 12.25, [&visited](const Square &s) { visited.push_back(s); });
  QVERIFY(!visited.empty());
  QVERIFY(visited == squares(1440, 900, 12.25));
}

void TestSquares::wavesFollowTheLiteralFormula() {
  // Each drawn square against the wave written out as sin((m mod 628)/100 + 2πt / period), evaluated in
  // long double so that today's large t loses nothing.
  for (double t : {0.0, 0.6, 17.25, 123456.789, 8.2e8 + 0.37}) {
    size_t k = 0;
    const auto frame = squares(480, 600, t);
    const int columns = field::columnsFor(480);
    for (int n = 0; n < columns * field::rowsFor(600); ++n) {
      const quint32 m = field::cellHash(quint32(n));
      if (m % 5 != 0) continue;
      // The period as the field takes it (a double); its own rounding shifts the angle by ~1e-7 at 8e8 s.
      const long double period = double(m % 20) / 10.0 + 2.4;
      const long double turns = (long double)t / period;
      const long double angle =
          (m % 628) / 100.0L + 2 * 3.14159265358979323846264338327950288L * (turns - std::floor(turns));
      const double v = double(((std::sin(angle) + 1) * 0.5L - 0.42L) / 0.58L);
      if (!(v > 0.04)) continue;
      QVERIFY(k < frame.size());
      QCOMPARE(frame[k].x, double(m % 14 + (n % columns) * 32));
      QCOMPARE(frame[k].y, double((m / 3) % 14 + (n / columns) * 32));
      QVERIFY2(std::abs(frame[k].opacity - (double(m & 7) / 80 + 0.05) * v) < 1e-9, qPrintable(QString::number(t)));
      ++k;
    }
    QCOMPARE(k, frame.size());
  }
}

QTEST_APPLESS_MAIN(TestSquares)
#include "tst_squares.moc"
