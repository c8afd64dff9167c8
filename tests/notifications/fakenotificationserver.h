#pragma once
// A fake freedesktop notification service: answers Notify, CloseNotification, GetCapabilities and
// GetServerInformation on its own connection and records every call.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace tessel::test {

struct NotifyCall {
  QString appName;
  uint replacesId = 0;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expireTimeout = 0;
  uint returned = 0; // the id the fake gave back
};

class FakeNotificationServer final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
  // Connects to the bus at address and takes the service name; registered() tells whether it worked.
  FakeNotificationServer(const QString &address, QStringList capabilities);
  ~FakeNotificationServer() override;
  bool registered() const { return registered_; }

  // What the service was asked.
  QList<NotifyCall> notifies;
  QList<uint> closes;
  int informationAsked = 0;

  // Ends a notification as the user would (reason 2: dismissed).
  void dismiss(uint id);

public Q_SLOTS:
  uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
              const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
  void CloseNotification(uint id);
  QStringList GetCapabilities();
  QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);

private:
  QString name_;
  QDBusConnection bus_;
  QStringList capabilities_;
  bool registered_ = false;
  uint nextId_ = 0;
};

} // namespace tessel::test
