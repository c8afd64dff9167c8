#include "singleflight.h"

#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace tessel {

namespace {

using State = std::optional<QFuture<void>>;

// Both are parameters, so they live in the coroutine's frame for as long as the run.
QCoro::Task<> runOnce(std::shared_ptr<State> state, std::function<QCoro::Task<>()> make) {
  if (*state) {
    QFuture<void> running = **state;
    co_await running;
    co_return;
  }
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  *state = future;
  co_await make();
  state->reset();
  promise->finish();
}

} // namespace

QCoro::Task<> SingleFlight::run(std::function<QCoro::Task<>()> make) { return runOnce(state_, std::move(make)); }

} // namespace tessel
