#include "sessionend.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>

namespace tessel::app {

SessionEnd::SessionEnd(QObject *parent) : QObject(parent) {}

bool SessionEnd::watch() {
  if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
    QObject::connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) { commitData(); });
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  return bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                     QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepareForShutdown(bool)));
}

void SessionEnd::prepareForShutdown(bool starting) {
  if (starting) Q_EMIT ending();
}

void SessionEnd::commitData() { Q_EMIT ending(); }

} // namespace tessel::app
