#pragma once
// Starting a coroutine from a test and reading its result once it has returned.
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel::test {

// A task's result, filled in when the task returns.
template <class T> QCoro::Task<> fill(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}
// Starts the task now; the result is empty until it has returned.
template <class T> std::shared_ptr<std::optional<T>> started(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  (void)fill(std::move(task), out);
  return out;
}

} // namespace tessel::test
