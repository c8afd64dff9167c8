#include "spring.h"

#include <QMutex>
#include <QPointF>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace tessel::ui {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

bool underDamped(const Spring &s) { return s.dampingFraction < 1.0; }
double omega0(const Spring &s) { return kTwoPi / std::max(s.response, 1e-6); }
double zeta(const Spring &s) { return std::max(s.dampingFraction, 0.0); }

// dx/dt of the step response.
double slopeAt(const Spring &s, double t) {
  const double w0 = omega0(s);
  if (!underDamped(s)) return w0 * w0 * t * std::exp(-w0 * t);
  const double z = zeta(s);
  const double wd = w0 * std::sqrt(1.0 - z * z);
  return std::exp(-z * w0 * t) * (w0 * w0 / wd) * std::sin(wd * t);
}

} // namespace

double Spring::valueAt(double t) const {
  if (t <= 0) return 0.0;
  const double w0 = omega0(*this);
  if (!underDamped(*this)) return 1.0 - std::exp(-w0 * t) * (1.0 + w0 * t);
  const double z = zeta(*this);
  const double root = std::sqrt(1.0 - z * z);
  const double wd = w0 * root;
  return 1.0 - std::exp(-z * w0 * t) * (std::cos(wd * t) + z / root * std::sin(wd * t));
}

double Spring::overshoot() const {
  if (!underDamped(*this)) return 0.0;
  const double z = zeta(*this);
  return std::exp(-std::numbers::pi * z / std::sqrt(1.0 - z * z));
}

double Spring::peakTime() const {
  if (!underDamped(*this)) return 0.0;
  const double z = zeta(*this);
  return std::numbers::pi / (omega0(*this) * std::sqrt(1.0 - z * z));
}

double Spring::settleTime(double tolerance) const {
  const double w0 = omega0(*this);
  if (!underDamped(*this)) {
    // e^(−w0 t)(1 + w0 t) ≤ tolerance, solved by bisection (monotonic).
    double lo = 0, hi = 1;
    while (1.0 - valueAt(hi) > tolerance) hi *= 2;
    for (int k = 0; k < 60; ++k) {
      const double mid = (lo + hi) / 2;
      (1.0 - valueAt(mid) > tolerance ? lo : hi) = mid;
    }
    return hi;
  }
  const double z = std::max(zeta(*this), 1e-6);
  const double root = std::sqrt(1.0 - z * z);
  // A nearly undamped spring would ring for minutes; no screen animation runs longer than this.
  return std::clamp(std::log(1.0 / (tolerance * root)) / (z * w0), 0.0, 10.0);
}

int Spring::durationMs() const { return int(std::lround(settleTime() * 1000.0)); }

QEasingCurve Spring::splineCurve() const {
  // Hermite pieces written as Bézier segments with their control points a third of the way along in
  // time, so progress runs linearly in the curve parameter and each piece matches the closed form and
  // its slope at both ends. Qt's spline holds at most 10 segments.
  constexpr int kPieces = 10;
  const double span = settleTime();
  QEasingCurve out(QEasingCurve::BezierSpline);
  if (span <= 0) {
    out.addCubicBezierSegment(QPointF(1.0 / 3, 1.0 / 3), QPointF(2.0 / 3, 2.0 / 3), QPointF(1, 1));
    return out;
  }
  const double h = 1.0 / kPieces;
  double x0 = 0, y0 = 0, d0 = slopeAt(*this, 0) * span;
  for (int k = 1; k <= kPieces; ++k) {
    const double x1 = k == kPieces ? 1.0 : k * h;
    const double y1 = k == kPieces ? 1.0 : valueAt(x1 * span);
    const double d1 = k == kPieces ? 0.0 : slopeAt(*this, x1 * span) * span;
    const double step = x1 - x0;
    out.addCubicBezierSegment(QPointF(x0 + step / 3, y0 + d0 * step / 3), QPointF(x1 - step / 3, y1 - d1 * step / 3),
                              QPointF(x1, y1));
    x0 = x1;
    y0 = y1;
    d0 = d1;
  }
  return out;
}

namespace {

// QEasingCurve takes a plain function for a custom curve, with no room for parameters. Each spring in
// use gets a slot of its own, and each slot its own function (an instance of slotEase<k>), which reads
// the slot's spring. A slot is filled once, under the lock, before its function is handed out, and
// never changes afterwards.
constexpr int kSlots = 16;

struct Slot {
  Spring spring;
  double span = 0;
};

std::array<Slot, kSlots> springSlots;
int slotsUsed = 0;
QMutex slotLock;

template <int K> qreal slotEase(qreal progress) {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1;
  const Slot &slot = springSlots[K];
  return slot.spring.valueAt(progress * slot.span);
}

template <int... K>
constexpr std::array<QEasingCurve::EasingFunction, sizeof...(K)> easeTable(std::integer_sequence<int, K...>) {
  return {&slotEase<K>...};
}

constexpr auto kEases = easeTable(std::make_integer_sequence<int, kSlots>());

} // namespace

QEasingCurve Spring::curve() const {
  const QMutexLocker hold(&slotLock);
  int found = -1;
  for (int k = 0; k < slotsUsed && found < 0; ++k)
    if (springSlots[size_t(k)].spring.response == response &&
        springSlots[size_t(k)].spring.dampingFraction == dampingFraction)
      found = k;
  if (found < 0) {
    // More distinct springs than slots: a close spline instead of the exact curve.
    if (slotsUsed == kSlots) return splineCurve();
    found = slotsUsed++;
    springSlots[size_t(found)] = Slot{*this, settleTime()};
  }
  QEasingCurve out;
  out.setCustomType(kEases[size_t(found)]);
  return out;
}

QEasingCurve Springs::curve(double response, double dampingFraction) {
  return Spring{response, dampingFraction}.curve();
}

int Springs::duration(double response, double dampingFraction) {
  return Spring{response, dampingFraction}.durationMs();
}

double Springs::overshoot(double response, double dampingFraction) {
  return Spring{response, dampingFraction}.overshoot();
}

double Springs::peakTime(double response, double dampingFraction) {
  return Spring{response, dampingFraction}.peakTime();
}

} // namespace tessel::ui
