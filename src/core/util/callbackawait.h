#pragma once
// Awaiting a port's one-shot completion handler from a coroutine.
//
//   auto error = co_await untilCalled<std::optional<QString>>([&](auto done) { manager.saveToPreferences(done); });
//
// `start` is called when the coroutine suspends, with the handler to give the port. The first call of
// the handler resumes the coroutine (on the calling thread, inside the call: the ports call back on the
// main thread); later calls do nothing. A handler called inside `start` does not suspend at all. The
// handler may outlive the coroutine's interest in it, so it holds only shared state.
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace tessel {

template <class T> class CallbackAwaiter {
public:
  using Handler = std::function<void(T)>;
  explicit CallbackAwaiter(std::function<void(Handler)> start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    state_->handle = handle;
    start_([state = state_](T value) {
      if (state->value) return;
      state->value.emplace(std::move(value));
      if (auto h = std::exchange(state->handle, {}); h && state->suspended) h.resume();
    });
    if (state_->value) {
      state_->handle = {};
      return false;
    }
    state_->suspended = true;
    return true;
  }
  T await_resume() { return std::move(*state_->value); }

private:
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> handle;
    bool suspended = false;
  };
  std::function<void(Handler)> start_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T, class Start> CallbackAwaiter<T> untilCalled(Start &&start) {
  return CallbackAwaiter<T>(std::function<void(typename CallbackAwaiter<T>::Handler)>(std::forward<Start>(start)));
}

} // namespace tessel
