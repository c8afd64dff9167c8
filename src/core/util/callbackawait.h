#pragma once
// Awaiting a port's one-shot completion callback from a main-thread coroutine:
//
//   auto waiting = awaitCallback<T>(context, fallback, [](std::function<void(T)> deliver) {
//     return port.request(..., deliver); // false: refused at once, deliver will never be called
//   });
//   const T result = co_await waiting;
//
// The coroutine resumes exactly once:
// - with the first delivered value, inside the delivering call (later deliveries are dropped);
// - with `fallback` at once, when the request is refused (or `context` ended inside the request);
// - with `fallback` on a later main-loop turn when `context` is destroyed before a delivery (never
//   inside its destructor), so a task awaiting it ends and sees its own QPointer cleared. A delivery
//   that still comes afterwards is dropped and touches nothing but the shared wait state.
// A delivery made inside the request itself resumes nothing: co_await then does not suspend.
// Without a delivery and with a context that lives on (or none), the coroutine stays suspended.
//
// Main thread only: the request, the delivery and the context's end all happen there.
//
// Keep the wait in a named local of the coroutine, as above, and build the request outside the
// coroutine: the compiler has copied awaiters and destroyed owning temporaries inside co_await twice,
// and miscompiled the captures of lambdas made inside coroutine frames. So the wait owns the state and
// what co_await works on holds a plain pointer to it.
#include "platform/mainthread.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tessel {

template <class T> class CallbackWait {
public:
  using Deliver = std::function<void(T)>;
  using Start = std::function<bool(Deliver)>;

  CallbackWait(QObject *context, T fallback, Start start)
      : state_(std::make_shared<State>(std::move(fallback))), start_(std::move(start)), context_(context),
        watched_(context != nullptr) {}
  CallbackWait(CallbackWait &&) = delete;
  CallbackWait(const CallbackWait &) = delete;
  CallbackWait &operator=(const CallbackWait &) = delete;
  CallbackWait &operator=(CallbackWait &&) = delete;
  // A frame destroyed while it waits is never resumed afterwards.
  ~CallbackWait() {
    if (!state_->settled) state_->abandon();
  }

  struct Awaiter {
    CallbackWait *wait;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) const { return wait->suspend(h); }
    T await_resume() const { return std::move(*wait->state_->value); }
  };
  Awaiter operator co_await() { return Awaiter{this}; }

private:
  struct State {
    explicit State(T f) : fallback(std::move(f)) {}
    T fallback;
    std::optional<T> value;
    std::coroutine_handle<> handle;
    QMetaObject::Connection watch;
    bool settled = false;
    bool suspended = false;

    void settle(T v) {
      if (settled) return;
      settled = true;
      value = std::move(v);
      // A context that outlives the wait keeps no connection (and no copy of this state) behind.
      QObject::disconnect(watch);
      if (suspended) handle.resume();
    }
    void abandon() {
      settled = true;
      suspended = false;
      QObject::disconnect(watch);
    }
  };

  bool suspend(std::coroutine_handle<> h) {
    const std::shared_ptr<State> state = state_;
    state->handle = h;
    // The delivery holds the wait state only, never the coroutine's frame: a late or repeated call
    // finds it settled and does nothing.
    const bool accepted = start_([state](T value) { state->settle(std::move(value)); });
    // A context gone by now (inside the request) would never tell of its end.
    if (!accepted || (watched_ && !context_)) state->settle(state->fallback);
    if (state->settled) return false;
    state->suspended = true;
    if (context_) {
      state->watch = QObject::connect(context_, &QObject::destroyed, context_, [state] {
        // Bound to the application object: the context is going and cannot carry it.
        postToMain(nullptr, [state] { state->settle(state->fallback); });
      });
    }
    return true;
  }

  std::shared_ptr<State> state_;
  Start start_;
  QPointer<QObject> context_;
  bool watched_;
};

template <class T> CallbackWait<T> awaitCallback(QObject *context, T fallback, typename CallbackWait<T>::Start start) {
  return CallbackWait<T>(context, std::move(fallback), std::move(start));
}

} // namespace tessel
