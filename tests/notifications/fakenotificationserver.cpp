/*
 * Puts one QObject on a test bus under the freedesktop notification name, so its slots answer as
 * D-Bus methods and its signal goes out over the same connection. Notify records each call
 * together with the id it returned, and that record in turn decides whether a later replacesId is
 * known. Closing, by the client or through dismiss(), emits NotificationClosed but removes nothing
 * from the record.
 */
#include "fakenotificationserver.h"

#include <QDBusConnectionInterface>

namespace tessel::test {

namespace {
// Makes each connection name unique in the process; Qt hands back an existing connection when a
// name is used again.
int serverCount = 0;
} // namespace

FakeNotificationServer::FakeNotificationServer(const QString &address, QStringList capabilities)
    : name_(QStringLiteral("fake-notification-server-%1").arg(++serverCount)),
      bus_(QDBusConnection::connectToBus(address, name_)), capabilities_(std::move(capabilities)) {
  // The object is exported before the service name is taken, so a client that sees the name can
  // already reach the methods.
  registered_ = bus_.isConnected() &&
                bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

FakeNotificationServer::~FakeNotificationServer() {
  bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  QDBusConnection::disconnectFromBus(name_);
}

void FakeNotificationServer::dismiss(uint id) { Q_EMIT NotificationClosed(id, 2); }

uint FakeNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                    const QString &summary, const QString &body, const QStringList &actions,
                                    const QVariantMap &hints, int expireTimeout) {
  // As a real service does: a known id is replaced in place, anything else gets a fresh one.
  bool known = false;
  for (const NotifyCall &c : notifies) known = known || c.returned == replacesId;
  // Ids start at 1 because 0 means "no notification to replace". From a fresh server, replacesId 0
  // returns 1, then 1 returns 1 again, and an unknown 7 returns 2. An id that was closed still
  // counts as known.
  const uint id = replacesId && known ? replacesId : ++nextId_;
  notifies.append({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout, id});
  return id;
}

void FakeNotificationServer::CloseNotification(uint id) {
  closes.append(id);
  Q_EMIT NotificationClosed(id, 3);
}

QStringList FakeNotificationServer::GetCapabilities() { return capabilities_; }

QString FakeNotificationServer::GetServerInformation(QString &vendor, QString &version, QString &specVersion) {
  ++informationAsked;
  vendor = QStringLiteral("tessel tests");
  version = QStringLiteral("1");
  specVersion = QStringLiteral("1.2");
  return QStringLiteral("fake");
}

} // namespace tessel::test
