#pragma once
// UserNotifications over the freedesktop notification service (org.freedesktop.Notifications on the
// session bus). Every call is asynchronous: nothing here waits for the bus on the caller's thread.
// Completions run on the thread this object lives in (its event loop delivers the replies).
#include "platform/usernotifications.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QHash>
#include <QObject>
#include <QString>
#include <optional>

class QDBusPendingCall;

namespace tessel {

class DBusNotifications final : public QObject, public UserNotifications {
  Q_OBJECT
public:
  // busAddress: the D-Bus address to reach the service on; empty: the session bus. Nothing is connected
  // before the first call.
  explicit DBusNotifications(QString busAddress = {});
  ~DBusNotifications() override;

  // Granted when the service answers GetServerInformation; else denied with the error's text.
  void requestAuthorization(std::function<void(bool granted, std::optional<QString> error)> done) override;
  // Authorized when the service answers, Denied without a bus or without a service on it: the protocol
  // has no permission of its own, so a reachable service is the permission.
  void authorizationStatus(std::function<void(Authorization)> done) override;
  // Notify with the id last returned for identifier as replaces_id, so a later notification of the same
  // identifier replaces the earlier one. The body is escaped (&, <, >) when the service interprets
  // markup in bodies ("body-markup" among its capabilities); the title never is markup.
  void add(const QString &identifier, const QString &title, const QString &body,
           std::function<void(std::optional<QString>)> done = {}) override;
  // CloseNotification for the identifier's known notification; the id is forgotten.
  void remove(const QString &identifier) override;

  // The body text as sent to a service that interprets markup.
  static QString escapedBody(const QString &body);

private Q_SLOTS:
  void notificationClosed(uint id, uint reason);

  // Q_SLOTS is empty to the compiler, so this reads as a repeated specifier.
private: // NOLINT(readability-redundant-access-specifiers)
  // One identifier's notification: its id (0 until a reply gives one), the Notify calls still out for
  // it, and the generation a reply must match to be taken (remove() starts a new one).
  struct Entry {
    uint id = 0;
    int pending = 0;
    quint64 generation = 0;
  };

  // The connection, made on first use; not connected when there is no bus.
  QDBusConnection &bus();
  QDBusPendingCall call(const QString &method, const QVariantList &args = {});
  // Runs f(reply error or none, reply arguments) when the call ends, on this object's thread.
  void whenDone(const QDBusPendingCall &pending,
                std::function<void(const std::optional<QDBusError> &, const QVariantList &)> f);
  // Whether the service interprets markup in bodies (asked once; unknown on a failed answer: escaped).
  void withMarkup(std::function<void(bool)> f);
  // Sends Notify unless the identifier was removed since add() (its generation moved on).
  void notify(const QString &identifier, quint64 generation, const QString &title, const QString &body,
              std::function<void(std::optional<QString>)> done);
  void close(uint id);

  QString address_;
  QString connectionName_;
  std::optional<QDBusConnection> bus_;
  std::optional<bool> bodyMarkup_;
  QHash<QString, Entry> entries_;
  quint64 nextGeneration_ = 0;
};

// The printed form of a D-Bus error: "name: message" (either part alone when the other is empty).
QString printedDBusError(const QDBusError &e);

} // namespace tessel
