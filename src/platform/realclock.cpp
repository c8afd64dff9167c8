#include "realclock.h"

#include <QCoreApplication>
#include <QTimer>

namespace tessel {

QDateTime RealClock::now() const { return QDateTime::currentDateTimeUtc(); }

void RealClock::singleShot(Duration delay, QObject *context, std::function<void()> fn) {
  if (context) {
    QTimer::singleShot(delay, context, std::move(fn));
  } else {
    // Without a context the callback runs on the main thread's event loop.
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(fn));
  }
}

} // namespace tessel
