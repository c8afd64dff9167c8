#include "winddown.h"

#include "core/net/api.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace tessel {

void windDown() {
  if (!QCoreApplication::instance()) return;
  API::abortAll();
  // Each resumed task may queue the next step of its caller; a few dozen turns cover every chain.
  for (int i = 0; i < 64; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace tessel
