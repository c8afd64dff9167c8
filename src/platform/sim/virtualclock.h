#pragma once
#include "../clock.h"

#include <QMutex>
#include <QPointer>
#include <QTimeZone>
#include <map>
#include <optional>

namespace tessel {

// Test clock: time moves only when advance() is called; timers fire in deadline order (ties in the
// order they were set), each seeing now() equal to its own deadline. Timers set while advancing fire in
// the same advance() when they fall inside it.
class VirtualClock final : public Clock {
public:
  explicit VirtualClock(const QDateTime &start = QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc()));
  QDateTime now() const override;
  void singleShot(Duration delay, QObject *context, std::function<void()> fn) override;

  void setNow(const QDateTime &t);
  // Moves time forward by d, firing every timer due on the way; returns the number fired.
  int advance(Duration d);
  size_t pending() const;
  // How far ahead of now() the earliest pending timer is due; none when nothing is pending. Lets a test
  // wait for one particular timer (a 1 s pause) while others (a 12 s time-out) are pending as well.
  std::optional<Duration> nextDue() const;

private:
  struct Timer {
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> fn;
  };
  mutable QMutex m_;
  qint64 nowMs_;
  quint64 seq_ = 0;
  std::multimap<std::pair<qint64, quint64>, Timer> timers_;
};

} // namespace tessel
