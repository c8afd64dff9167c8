/*
 * Keeps a simulated time in milliseconds and a map of timers keyed by deadline and sequence
 * number, so the first entry is the next to fire. The advance loop takes one timer out under the
 * mutex and runs it unlocked, so a callback may call now() or singleShot() without deadlock.
 */
#include "virtualclock.h"

#include <QTimeZone>

namespace tessel {

VirtualClock::VirtualClock(const QDateTime &start) : nowMs_(start.toMSecsSinceEpoch()) {}

QDateTime VirtualClock::now() const {
  QMutexLocker l(&m_);
  return QDateTime::fromMSecsSinceEpoch(nowMs_, QTimeZone::utc());
}

void VirtualClock::setNow(const QDateTime &t) {
  QMutexLocker l(&m_);
  nowMs_ = t.toMSecsSinceEpoch();
}

void VirtualClock::singleShot(Duration delay, QObject *context, std::function<void()> fn) {
  QMutexLocker l(&m_);
  Timer t{context, context != nullptr, std::move(fn)};
  timers_.emplace(std::make_pair(nowMs_ + std::max<qint64>(0, delay.count()), seq_++), std::move(t));
}

int VirtualClock::advance(Duration d) {
  qint64 target;
  {
    QMutexLocker l(&m_);
    target = nowMs_ + std::max<qint64>(0, d.count());
  }
  int fired = 0;
  for (;;) {
    Timer t;
    {
      QMutexLocker l(&m_);
      if (timers_.empty() || timers_.begin()->first.first > target) {
        nowMs_ = target;
        break;
      }
      auto it = timers_.begin();
      // After setNow() has jumped past a deadline the timer is overdue; the maximum keeps time
      // from running backwards to it.
      nowMs_ = std::max(nowMs_, it->first.first);
      t = std::move(it->second);
      timers_.erase(it);
    }
    if (t.hasContext && !t.context) continue;
    ++fired;
    t.fn();
  }
  return fired;
}

std::optional<Clock::Duration> VirtualClock::nextDue() const {
  QMutexLocker l(&m_);
  if (timers_.empty()) return std::nullopt;
  return Duration(timers_.begin()->first.first - nowMs_);
}

size_t VirtualClock::pending() const {
  QMutexLocker l(&m_);
  return timers_.size();
}

} // namespace tessel
