#pragma once
// Springs given as response (seconds) and damping fraction, as the screens specify them, turned into
// what Qt animations take: an easing curve over a fixed duration. The motion is the closed-form step of
// an under-damped oscillator started at rest, ω0 = 2π / response; the duration is the time after which
// it stays within 0.1 % of its target.
#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqml.h>

namespace tessel::ui {

struct Spring {
  double response = 0.5;
  double dampingFraction = 0.8;

  // The step response at t seconds: 0 at t = 0, tending to 1. Damping fractions of 1 and above are
  // taken as critically damped.
  double valueAt(double t) const;
  // How far the motion goes past its target (a fraction of the way; 0 without overshoot).
  double overshoot() const;
  // When the first (largest) overshoot is reached, in seconds (0 without overshoot).
  double peakTime() const;
  // From when the motion stays within `tolerance` of its target, in seconds (the envelope bound).
  double settleTime(double tolerance = 0.001) const;
  int durationMs() const;
  // valueAt() over [0, settleTime()] mapped to progress 0…1 (0 and 1 exactly at the ends), for an
  // animation of durationMs(). Exact for the first 16 distinct springs of the process, the spline
  // below for any further ones.
  QEasingCurve curve() const;
  // The same as a spline of 10 cubic pieces through exact samples with exact slopes (within about 1 %
  // of the closed form).
  QEasingCurve splineCurve() const;
};

// Springs for QML: `NumberAnimation { duration: Springs.duration(0.35, 0.82); easing: Springs.curve(0.35,
// 0.82) }`.
class Springs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

public:
  using QObject::QObject;
  Q_INVOKABLE static QEasingCurve curve(double response, double dampingFraction);
  Q_INVOKABLE static int duration(double response, double dampingFraction);
  Q_INVOKABLE static double overshoot(double response, double dampingFraction);
  Q_INVOKABLE static double peakTime(double response, double dampingFraction);
};

} // namespace tessel::ui
