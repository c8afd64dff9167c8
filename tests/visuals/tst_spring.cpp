// Springs given as response and damping: the closed-form figures of the springs the screens use, and
// the easing curve handed to Qt animations against the closed form.
#include "ui/visuals/spring.h"

#include <QTest>
#include <cmath>

using tessel::ui::Spring;

class TestSpring : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void figures_data();
  void figures();
  void closedFormAgreesWithFigures_data() { figures_data(); }
  void closedFormAgreesWithFigures();
  void curveFollowsClosedForm_data() { figures_data(); }
  void curveFollowsClosedForm();
  void criticallyDamped();
  void qmlFacade();
  void manySpringsStayClose();
};

void TestSpring::figures_data() {
  QTest::addColumn<double>("response");
  QTest::addColumn<double>("damping");
  QTest::addColumn<double>("overshootPercent");
  QTest::addColumn<double>("peakMs");
  QTest::addColumn<double>("settleMs");
  QTest::newRow("power status") << 0.48 << 0.78 << 2.0 << 384.0 << 722.0;
  QTest::newRow("connected bounce") << 0.42 << 0.55 << 12.6 << 251.0 << 861.0;
  QTest::newRow("press") << 0.28 << 0.62 << 8.4 << 178.0 << 514.0;
  QTest::newRow("breathe off") << 0.35 << 0.82 << 1.1 << 306.0 << 507.0;
}

void TestSpring::figures() {
  QFETCH(double, response);
  QFETCH(double, damping);
  QFETCH(double, overshootPercent);
  QFETCH(double, peakMs);
  QFETCH(double, settleMs);
  const Spring s{response, damping};
  // The overshoots are known to a tenth of a percent; times within 0.5 %.
  QVERIFY2(std::abs(s.overshoot() * 100 - overshootPercent) <= 0.05, qPrintable(QString::number(s.overshoot() * 100)));
  QVERIFY2(std::abs(s.peakTime() * 1000 - peakMs) <= peakMs * 0.005, qPrintable(QString::number(s.peakTime() * 1000)));
  QVERIFY2(std::abs(s.settleTime() * 1000 - settleMs) <= settleMs * 0.005,
           qPrintable(QString::number(s.settleTime() * 1000)));
  QCOMPARE(s.durationMs(), int(std::lround(s.settleTime() * 1000)));
}

void TestSpring::closedFormAgreesWithFigures() {
  QFETCH(double, response);
  QFETCH(double, damping);
  const Spring s{response, damping};
  QCOMPARE(s.valueAt(0), 0.0);
  // The largest value is 1 + overshoot, reached at the peak time; after the settle time the motion
  // stays within 0.1 % of the target.
  double top = 0, topAt = 0;
  for (int k = 0; k <= 20000; ++k) {
    const double t = k * 2e-4;
    const double v = s.valueAt(t);
    if (v > top) {
      top = v;
      topAt = t;
    }
    if (t >= s.settleTime()) QVERIFY2(std::abs(v - 1) <= 0.001, qPrintable(QString::number(t)));
  }
  QVERIFY(std::abs(top - 1 - s.overshoot()) < 1e-6);
  QVERIFY(std::abs(topAt - s.peakTime()) < 4e-4);
  // Just before the settle time the envelope still allows more than 0.1 %.
  QVERIFY(std::exp(-damping * 2 * M_PI / response * (s.settleTime() * 0.98)) / std::sqrt(1 - damping * damping) >
          0.001);
}

void TestSpring::curveFollowsClosedForm() {
  QFETCH(double, response);
  QFETCH(double, damping);
  const Spring s{response, damping};
  const QEasingCurve exact = s.curve();
  QCOMPARE(exact.type(), QEasingCurve::Custom);
  const QEasingCurve spline = s.splineCurve();
  QCOMPARE(spline.type(), QEasingCurve::BezierSpline);
  for (const QEasingCurve *c : {&exact, &spline}) {
    QCOMPARE(c->valueForProgress(0), 0.0);
    QCOMPARE(c->valueForProgress(1), 1.0);
  }
  double worstExact = 0, worstSpline = 0;
  for (int k = 1; k < 1000; ++k) {
    const double p = k / 1000.0;
    const double closed = s.valueAt(p * s.settleTime());
    worstExact = std::max(worstExact, std::abs(exact.valueForProgress(p) - closed));
    worstSpline = std::max(worstSpline, std::abs(spline.valueForProgress(p) - closed));
  }
  QVERIFY2(worstExact < 1e-12, qPrintable(QString::number(worstExact)));
  QVERIFY2(worstSpline <= 0.01, qPrintable(QString::number(worstSpline)));
  // The overshoot is where it should be.
  const double peak = exact.valueForProgress(s.peakTime() / s.settleTime());
  QVERIFY(std::abs(peak - 1 - s.overshoot()) < 1e-9);
  // Another spring's curve is another curve, and asking again gives the same one.
  QCOMPARE(s.curve(), exact);
  QVERIFY(!(Spring{response + 0.01, damping}.curve() == exact));
}

void TestSpring::criticallyDamped() {
  const Spring s{0.4, 1.0};
  QCOMPARE(s.overshoot(), 0.0);
  QCOMPARE(s.peakTime(), 0.0);
  QVERIFY(s.settleTime() > 0);
  QVERIFY(std::abs(1 - s.valueAt(s.settleTime()) - 0.001) < 1e-6);
  double last = 0;
  for (int k = 1; k <= 100; ++k) {
    const double v = s.valueAt(k * 0.01);
    QVERIFY(v >= last && v <= 1);
    last = v;
  }
}

void TestSpring::qmlFacade() {
  QCOMPARE(tessel::ui::Springs::duration(0.28, 0.62), 514);
  QVERIFY(std::abs(tessel::ui::Springs::overshoot(0.28, 0.62) - Spring{0.28, 0.62}.overshoot()) < 1e-12);
  QVERIFY(std::abs(tessel::ui::Springs::peakTime(0.35, 0.82) - 0.30575) < 1e-4);
  QCOMPARE(tessel::ui::Springs::curve(0.35, 0.82), (Spring{0.35, 0.82}.curve()));
}

void TestSpring::manySpringsStayClose() {
  // Past the exact slots, curves are splines; every one still ends at 1 and follows its spring.
  for (int k = 0; k < 40; ++k) {
    const Spring s{0.3 + k * 0.01, 0.7};
    const QEasingCurve c = s.curve();
    QCOMPARE(c.valueForProgress(1), 1.0);
    QVERIFY(std::abs(c.valueForProgress(0.5) - s.valueAt(0.5 * s.settleTime())) <= 0.01);
  }
}

QTEST_APPLESS_MAIN(TestSpring)
#include "tst_spring.moc"
