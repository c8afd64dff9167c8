/*
 * Shows and withdraws desktop notifications through the D-Bus notification service, without
 * waiting for replies. add, remove and the authorization calls first move to this object's thread,
 * where entries_ is used without a lock. add enters the identifier in entries_, withMarkup finds
 * out whether the body needs escaping, and notify sends it; the reply brings the server's id, by
 * which later calls replace or close the notification. Each entry has a generation, which tells a
 * late step that its entry was removed or made anew in the meantime.
 */
#include "dbusnotifications.h"

#include <QAtomicInteger>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>
#include <QStringList>
#include <QVariantMap>

namespace tessel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Keeps connection names distinct within the process, because connectToBus hands back the existing
// connection when a name is in use.
QAtomicInteger<quint64> connectionCount;

} // namespace

QString printedDBusError(const QDBusError &e) {
  if (e.name().isEmpty()) return e.message().isEmpty() ? QStringLiteral("no D-Bus connection") : e.message();
  return e.message().isEmpty() ? e.name() : e.name() + QStringLiteral(": ") + e.message();
}

DBusNotifications::DBusNotifications(QString busAddress)
    : address_(std::move(busAddress)),
      connectionName_(QStringLiteral("tessel-notifications-%1").arg(connectionCount.fetchAndAddRelaxed(1))) {}

// Only a connection opened by address is this object's own; the session bus is shared by the
// process and stays connected.
DBusNotifications::~DBusNotifications() {
  // Replies still out are dropped with their watchers (children of this object).
  if (bus_ && !address_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

QString DBusNotifications::escapedBody(const QString &body) {
  QString out;
  out.reserve(body.size());
  // A single pass over the source, so the & of an inserted entity is not escaped a second time.
  for (const QChar c : body) {
    if (c == u'&') out += QStringLiteral("&amp;");
    else if (c == u'<') out += QStringLiteral("&lt;");
    else if (c == u'>') out += QStringLiteral("&gt;");
    else out += c;
  }
  return out;
}

QDBusConnection &DBusNotifications::bus() {
  // The connection and its signal subscription are made together, on first use. SLOT matches by
  // text, so the slot's name and argument types must stay in step with it.
  if (!bus_) {
    bus_ =
        address_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection::connectToBus(address_, connectionName_);
    // Any sender: the service's unique name may change when it restarts.
    if (bus_->isConnected())
      bus_->connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
  }
  return *bus_;
}

QDBusPendingCall DBusNotifications::call(const QString &method, const QVariantList &args) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  m.setArguments(args);
  return bus().asyncCall(m);
}

void DBusNotifications::whenDone(const QDBusPendingCall &pending,
                                 std::function<void(const std::optional<QDBusError> &, const QVariantList &)> f) {
  // The watcher and the completions are bound to this object, so none runs after it is destroyed.
  // f is called unchecked: callers pass a real function and test their own done inside it.
  auto *watcher = new QDBusPendingCallWatcher(pending, this);
  // Without a connection the error is known at once; it is still delivered from the event loop, so no
  // completion runs inside the caller's call.
  if (!bus().isConnected()) {
    const QDBusError error = bus().lastError().isValid()
                                 ? bus().lastError()
                                 : QDBusError(QDBusError::Disconnected, QStringLiteral("no D-Bus session bus"));
    watcher->deleteLater();
    QMetaObject::invokeMethod(
        this, [then = std::move(f), error] { then(error, {}); }, Qt::QueuedConnection);
    return;
  }
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [then = std::move(f)](QDBusPendingCallWatcher *w) {
    w->deleteLater();
    if (w->isError()) then(w->error(), {});
    else then(std::nullopt, w->reply().arguments());
  });
}

// The content of the reply is ignored: any reply counts as authorization, and an error as refusal
// with its text.
void DBusNotifications::requestAuthorization(std::function<void(bool, std::optional<QString>)> done) {
  QMetaObject::invokeMethod(this, [this, asked = std::move(done)]() mutable {
    whenDone(call(QStringLiteral("GetServerInformation")),
             [answer = std::move(asked)](const std::optional<QDBusError> &error, const QVariantList &) {
               if (!answer) return;
               if (error) answer(false, printedDBusError(*error));
               else answer(true, std::nullopt);
             });
  });
}

void DBusNotifications::authorizationStatus(std::function<void(Authorization)> done) {
  QMetaObject::invokeMethod(this, [this, asked = std::move(done)]() mutable {
    whenDone(call(QStringLiteral("GetServerInformation")),
             [answer = std::move(asked)](const std::optional<QDBusError> &error, const QVariantList &) {
               if (answer) answer(error ? Authorization::Denied : Authorization::Authorized);
             });
  });
}

void DBusNotifications::withMarkup(std::function<void(bool)> f) {
  // Only a real answer is remembered; after an error the next add() asks again. Once it is known,
  // f runs inside this call.
  if (bodyMarkup_) {
    f(*bodyMarkup_);
    return;
  }
  whenDone(call(QStringLiteral("GetCapabilities")),
           [this, then = std::move(f)](const std::optional<QDBusError> &error, const QVariantList &args) {
             // Without an answer the body is escaped: shown entities are a blemish, markup taken from
             // outside text is not.
             if (error || args.isEmpty()) {
               then(true);
               return;
             }
             bodyMarkup_ = args.constFirst().toStringList().contains(QStringLiteral("body-markup"));
             then(*bodyMarkup_);
           });
}

void DBusNotifications::add(const QString &identifier, const QString &title, const QString &body,
                            std::function<void(std::optional<QString>)> done) {
  QMetaObject::invokeMethod(this, [this, identifier, title, body, asked = std::move(done)]() mutable {
    // Counted from here, so a remove() while the capabilities are asked for stops this one too.
    auto it = entries_.find(identifier);
    // A known identifier keeps its entry and id, so the new notification replaces the shown one; a
    // fresh entry gets a generation not used before.
    if (it == entries_.end()) it = entries_.insert(identifier, Entry{0, 0, ++nextGeneration_});
    // While pending is above zero the entry outlives a NotificationClosed signal; without that,
    // the reply would take the entry for removed and close what it had just shown.
    ++it->pending;
    const quint64 generation = it->generation;
    withMarkup([this, identifier, generation, title, body, answer = std::move(asked)](bool markup) mutable {
      notify(identifier, generation, title, markup ? escapedBody(body) : body, std::move(answer));
    });
  });
}

void DBusNotifications::notify(const QString &identifier, quint64 generation, const QString &title, const QString &body,
                               std::function<void(std::optional<QString>)> done) {
  // Looked up again, since the table may have changed while the capabilities were asked for. Add x
  // (generation 1), remove x, add x (generation 2): the first add finds 2 here and shows nothing.
  const auto it = entries_.find(identifier);
  if (it == entries_.end() || it->generation != generation) {
    // Removed before it went out: nothing to show.
    if (done) done(std::nullopt);
    return;
  }
  // An id of 0 asks for a new notification, another id names the one to replace, and -1 leaves the
  // timeout to the server. The types form the D-Bus signature, so the uint and int must stay.
  const QVariantList args{qtTrId("product.name"),
                          QVariant::fromValue(uint(it->id)),
                          QString(),
                          title,
                          body,
                          QStringList(),
                          QVariantMap(),
                          int(-1)};
  whenDone(call(QStringLiteral("Notify"), args),
           [this, identifier, generation, answer = std::move(done)](const std::optional<QDBusError> &error,
                                                                    const QVariantList &reply) {
             const uint id = !error && !reply.isEmpty() ? reply.constFirst().toUInt() : 0;
             auto e = entries_.find(identifier);
             if (e == entries_.end() || e->generation != generation) {
               // Removed while this call was out: what it showed goes too.
               if (id) close(id);
             } else {
               --e->pending;
               // Two adds of x that both go out with id 0 may come back as 7 and 8: the first
               // reply stores 7, the second closes 7 and stores 8.
               if (id) {
                 // Two calls out at once both replaced the same id; the later one stays.
                 if (e->id && e->id != id) close(e->id);
                 e->id = id;
               }
               // A failed first call leaves nothing shown and nothing under way, so the entry
               // goes; a failed replacement keeps the old id.
               if (!e->id && !e->pending) entries_.erase(e);
             }
             // The table is settled before the answer runs, because the answer may itself call
             // add() or remove().
             if (!answer) return;
             if (error) answer(printedDBusError(*error));
             else answer(std::nullopt);
           });
}

void DBusNotifications::close(uint id) {
  whenDone(call(QStringLiteral("CloseNotification"), {QVariant::fromValue(id)}),
           [](const std::optional<QDBusError> &, const QVariantList &) {});
}

void DBusNotifications::remove(const QString &identifier) {
  QMetaObject::invokeMethod(this, [this, identifier] {
    const auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    if (it->id) close(it->id);
    // Erasing also stops adds still under way: notify() or its reply handler no longer finds their
    // generation.
    entries_.erase(it);
  });
}

void DBusNotifications::notificationClosed(uint id, uint) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    // With the id cleared, the next add() shows a new notification instead of replacing a closed
    // one.
    it->id = 0;
    if (!it->pending) entries_.erase(it);
    return;
  }
}

} // namespace tessel
