#include "mainthread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace tessel {

void postToMain(QObject *context, std::function<void()> fn) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    fn();
    return;
  }
  if (!context) {
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    return;
  }
  // Delivered through the application object, so it runs on the main thread whatever thread the
  // context was made on; the guard drops it once the context is gone.
  QMetaObject::invokeMethod(
      app,
      [guard = QPointer<QObject>(context), fn = std::move(fn)] {
        if (guard) fn();
      },
      Qt::QueuedConnection);
}

} // namespace tessel
