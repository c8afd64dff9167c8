#pragma once
#include <mutex>

namespace tessel {

// A value guarded by its own plain mutex. Each get or set takes the lock for exactly that access, so a
// read-then-write is two separate steps.
template <class T> class Locked {
public:
  explicit Locked(T initial = T{}) : value_(std::move(initial)) {}
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

  T get() const {
    std::lock_guard<std::mutex> g(lock_);
    return value_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(lock_);
    value_ = std::move(v);
  }
  // Runs fn(value&) under the lock, for callers that need one indivisible step.
  template <class F> auto with(F &&fn) {
    std::lock_guard<std::mutex> g(lock_);
    return fn(value_);
  }

private:
  mutable std::mutex lock_;
  T value_;
};

} // namespace tessel
