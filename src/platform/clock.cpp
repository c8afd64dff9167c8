#include "clock.h"

#include "mainthread.h"

#include <QCoreApplication>
#include <memory>

namespace tessel {

namespace {

// One sleeper: resumed by whichever comes first, the timer or the end of its context.
struct Sleeper {
  std::coroutine_handle<> handle;
  bool resumed = false;
  QMetaObject::Connection watch;

  void resume() {
    if (resumed) return;
    resumed = true;
    QObject::disconnect(watch); // a context that outlives many sleeps keeps no stale connections
    handle.resume();
  }
};

} // namespace

void Clock::SleepAwaiter::await_suspend(std::coroutine_handle<> h) const {
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->handle = h;
  if (context) {
    Clock *c = clock;
    sleeper->watch = QObject::connect(context, &QObject::destroyed, context, [c, sleeper] {
      auto wake = [sleeper] { sleeper->resume(); };
      // Never inside the destructor: on a later main-loop turn, or without an application (no main
      // loop) on the clock's next turn.
      if (QCoreApplication::instance()) postToMain(nullptr, std::move(wake));
      else c->singleShot(Duration(0), nullptr, std::move(wake));
    });
  }
  // Bound to the context, so the timer is dropped with it.
  clock->singleShot(delay, context, [sleeper] { sleeper->resume(); });
}

} // namespace tessel
