#pragma once
// Clock port: every "now" and every delay in core goes through one injected clock, so tests can run
// minutes of timers in milliseconds on a virtual clock.
#include <QDateTime>
#include <QObject>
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
  // co_await clock.sleep(d, context): the same, but when `context` (a main-thread object) is destroyed
  // before d has passed, the sleeper resumes at once, on a later main-loop turn (never inside the
  // destructor), so that a loop awaiting it sees its QPointer cleared and returns. Each sleeper resumes
  // exactly once.
  struct SleepAwaiter {
    Clock *clock;
    Duration delay;
    QObject *context;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const;
    void await_resume() const noexcept {}
  };
  SleepAwaiter sleep(Duration d, QObject *context = nullptr) { return SleepAwaiter{this, d, context}; }
};

} // namespace tessel
