#pragma once
// Handing work to the main thread: the one way platform code (and core) defers a callback to a later
// main-loop turn.
#include <functional>

class QObject;

namespace tessel {

// Queues fn to the main thread's event loop, where it runs on a later turn, after the caller has
// returned (also when the caller is on the main thread). When `context` is given and destroyed before
// that turn, fn is dropped; `context` should live on the main thread. With `context` nullptr fn is
// bound to the application object. Without a QCoreApplication there is no main loop: fn runs at once,
// inside the call. Any thread.
void postToMain(QObject *context, std::function<void()> fn);

} // namespace tessel
