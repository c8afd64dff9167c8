#include "realclock.h"

#include <QCoreApplication>
#include <QTimer>

namespace tessel {

QDateTime RealClock::now() const { return QDateTime::currentDateTimeUtc(); }

// Precise timers: coarse ones may fire up to 5 % early, and the 3 s grace and 7 s budgets are meant
// to the millisecond.
void RealClock::singleShot(Duration delay, QObject *context, std::function<void()> fn) {
  if (context) {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fn));
  } else {
    // Without a context the callback runs on the main thread's event loop.
    QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(fn));
  }
}

} // namespace tessel
