#pragma once
// An animation clock that moves only when told: installed in place of Qt's, every QML and Qt animation
// sees exactly the time advance() gives it, so a scene rendered "at 700 ms" is the same picture on
// every run and on every machine.
#include <QAbstractAnimation>

namespace tessel::ui {

class SteppedAnimationDriver final : public QAnimationDriver {
  Q_OBJECT
public:
  explicit SteppedAnimationDriver(QObject *parent = nullptr) : QAnimationDriver(parent) {}
  // Moves the animation time forward by ms in steps of at most stepMs (each step is one animation
  // tick, as a frame would be).
  void advanceBy(qint64 ms, qint64 stepMs = 16);
  qint64 elapsed() const override { return elapsed_; }

protected:
  // Qt adds elapsed() to the animation time it had when the driver started, so the count starts at 0 on
  // every start (the driver stops whenever no animation runs).
  void start() override;

private:
  qint64 elapsed_ = 0;
};

} // namespace tessel::ui
