#pragma once
// Clock port: every "now" and every delay in core goes through one injected clock, so tests can run
// minutes of timers in milliseconds on a virtual clock.
#include <QDateTime>
#include <QPointer>
#include <chrono>
#include <coroutine>
#include <functional>

namespace tessel {

class Clock {
public:
  using Duration = std::chrono::milliseconds;
  virtual ~Clock() = default;
  // Current wall time, UTC.
  virtual QDateTime now() const = 0;
  // Seconds since 1970-01-01 00:00 UTC, as stored in the state files.
  double nowSeconds() const { return double(now().toMSecsSinceEpoch()) / 1000.0; }
  // One-shot timer: runs fn once on the thread that owns `context` (the main thread for core code) after
  // `delay`. If `context` is given and destroyed first, fn is dropped.
  virtual void singleShot(Duration delay, QObject *context, std::function<void()> fn) = 0;

  // co_await clock.sleep(d): resumes on the main thread after d. Never throws.
  struct SleepAwaiter {
    Clock *clock;
    Duration delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      clock->singleShot(delay, nullptr, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
  };
  SleepAwaiter sleep(Duration d) { return SleepAwaiter{this, d}; }
};

} // namespace tessel
