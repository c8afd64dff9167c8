/*
 * Runs a line-based JSON server on a local socket in a thread of its own and answers each request
 * from a script that the test's thread edits. Calls that touch sockets are posted to the worker
 * and block until it has run them, while the setters and getters only lock the mutex and read or
 * write the script. A request line goes from the read buffer to the handler, which records it,
 * builds the reply under the lock, and sends status events after unlocking.
 */
#include "fakeservice.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutexLocker>

namespace tessel::test {

// Lives on the service's thread and owns the server, the sockets and their buffers, which have no
// lock because only that thread touches them. What it shares with the test's thread is the script,
// read and written under the owner's mutex.
class FakeServiceWorker : public QObject {
public:
  explicit FakeServiceWorker(FakeTunnelService &owner) : o_(owner) {}

  void listen() {
    // A socket file left behind by an earlier listener would make listen() fail, so it goes first.
    QLocalServer::removeServer(o_.path_);
    server_ = new QLocalServer(this);
    QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket *s = server_->nextPendingConnection()) accept(s);
    });
    server_->listen(o_.path_);
  }

  void close() {
    for (QLocalSocket *s : std::as_const(clients_)) {
      // abort() emits disconnected at once, and that handler would remove the socket from the list
      // this loop walks. Cutting the connections first also keeps the count from being lowered
      // twice, as it is set to zero below.
      s->disconnect(this);
      s->abort();
      s->deleteLater();
    }
    clients_.clear();
    if (server_) {
      server_->close();
      delete server_;
      server_ = nullptr;
    }
    QLocalServer::removeServer(o_.path_);
    QMutexLocker l(&o_.m_);
    o_.s_.connections = 0;
  }

  void broadcast(const FakeTunnelService::Event &e) {
    {
      // The status is kept before the events go out, so a load that follows an event reports the
      // same status.
      QMutexLocker l(&o_.m_);
      o_.s_.status = e.status;
    }
    QJsonObject ev{{"event", "status"}, {"status", e.status}};
    if (!e.error.isEmpty()) ev.insert(QStringLiteral("error"), e.error);
    for (QLocalSocket *s : std::as_const(clients_)) send(s, ev);
  }

private:
  void accept(QLocalSocket *s) {
    bool full;
    {
      QMutexLocker l(&o_.m_);
      full = o_.s_.full;
    }
    // A refused socket never joins the client list or the connection count, so it gets no events;
    // it deletes itself once disconnected.
    if (full) {
      send(s, QJsonObject{{"ok", false}, {"error", "too-large"}, {"detail", "too many connections"}});
      s->disconnectFromServer();
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      return;
    }
    clients_.append(s);
    QString bundle, shortV;
    {
      QMutexLocker l(&o_.m_);
      ++o_.s_.connections;
      bundle = o_.s_.bundleVersion;
      shortV = o_.s_.shortVersion;
    }
    QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] { readable(s); });
    QObject::connect(s, &QLocalSocket::disconnected, this, [this, s] {
      if (!clients_.removeOne(s)) return;
      s->deleteLater();
      QMutexLocker l(&o_.m_);
      --o_.s_.connections;
    });
    send(s, QJsonObject{
                {"service", "tessel-tunneld"}, {"protocol", 1}, {"bundleVersion", bundle}, {"shortVersion", shortV}});
  }

  static void send(QLocalSocket *s, const QJsonObject &o) {
    s->write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
    s->flush();
  }

  void readable(QLocalSocket *s) {
    // A read may end in the middle of a line, so bytes wait here until their newline comes. Chunks
    // {"op":"lo and ad"} plus newline give one request; two lines in one chunk give two.
    QByteArray &buf = buffers_[s];
    buf.append(s->readAll());
    qsizetype nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const QByteArray line = buf.left(nl);
      buf.remove(0, nl + 1);
      handle(s, QJsonDocument::fromJson(line).object());
    }
  }

  void handle(QLocalSocket *s, const QJsonObject &req) {
    const QString op = req.value(QStringLiteral("op")).toString();
    QJsonObject reply{{"id", req.value(QStringLiteral("id"))}, {"ok", true}};
    // Events to send once the lock is gone: broadcast() takes the same mutex, which is not
    // recursive, so calling it inside the block would deadlock.
    QList<FakeTunnelService::Event> after;
    {
      QMutexLocker l(&o_.m_);
      FakeTunnelService::Script &sc = o_.s_;
      // Recorded before the ignore and refusal checks, so tests can count requests that got no
      // answer or a refusal. An op that is both ignored and refused gets no answer.
      sc.requests.append(req);
      if (sc.ignored.contains(op)) return;
      if (auto it = sc.refusals.find(op); it != sc.refusals.end()) {
        send(s, QJsonObject{{"id", req.value(QStringLiteral("id"))},
                            {"ok", false},
                            {"error", it->second.first},
                            {"detail", it->second.second}});
        return;
      }
      if (op == QLatin1String("properties")) {
        reply.insert(QStringLiteral("bundleVersion"), sc.bundleVersion);
        reply.insert(QStringLiteral("shortVersion"), sc.shortVersion);
      } else if (op == QLatin1String("load")) {
        reply.insert(QStringLiteral("configuration"),
                     sc.configuration ? QJsonValue(*sc.configuration) : QJsonValue(QJsonValue::Null));
        reply.insert(QStringLiteral("status"), sc.status);
      } else if (op == QLatin1String("save")) {
        sc.configuration = req.value(QStringLiteral("configuration")).toObject();
      } else if (op == QLatin1String("start")) {
        after = sc.startEvents;
      } else if (op == QLatin1String("stop")) {
        after = {{5, {}}, {1, {}}};
      } else if (op == QLatin1String("message")) {
        reply.insert(QStringLiteral("reply"), sc.messageReply
                                                  ? QJsonValue(QString::fromLatin1(sc.messageReply->toBase64()))
                                                  : QJsonValue(QJsonValue::Null));
      } else if (op == QLatin1String("filter-load")) {
        reply.insert(QStringLiteral("state"), sc.filterState);
      } else if (op == QLatin1String("filter-save")) {
        sc.filterState = req.value(QStringLiteral("state")).toObject();
      }
    }
    // The reply goes out before the events: a default start gives ok, then status 2, then status
    // 3, and the script ends holding 3. An op without a branch above, such as "lists", gets the
    // bare ok.
    send(s, reply);
    for (const auto &e : after) broadcast(e);
  }

  FakeTunnelService &o_;
  QLocalServer *server_ = nullptr;
  QList<QLocalSocket *> clients_;
  std::map<QLocalSocket *, QByteArray> buffers_;
};

FakeTunnelService::FakeTunnelService(QString socketPath) : path_(std::move(socketPath)) {
  worker_ = new FakeServiceWorker(*this);
  worker_->moveToThread(&thread_);
  // The worker has no parent, which moveToThread() requires; deferred deletion still runs as the
  // thread finishes, so it is destroyed there.
  QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

FakeTunnelService::~FakeTunnelService() {
  // The sockets must be closed while the event loop still runs, since a blocking call to a
  // finished thread would never return.
  stop();
  thread_.quit();
  thread_.wait();
}

void FakeTunnelService::start() {
  // Must not be called from the worker's own thread or with the mutex held: the caller waits for
  // work that may need both.
  QMetaObject::invokeMethod(
      worker_, [this] { worker_->listen(); }, Qt::BlockingQueuedConnection);
}

void FakeTunnelService::stop() {
  QMetaObject::invokeMethod(
      worker_, [this] { worker_->close(); }, Qt::BlockingQueuedConnection);
}

void FakeTunnelService::push(const Event &event) {
  QMetaObject::invokeMethod(
      worker_, [this, event] { worker_->broadcast(event); }, Qt::BlockingQueuedConnection);
}

void FakeTunnelService::setVersions(const QString &bundleVersion, const QString &shortVersion) {
  QMutexLocker l(&m_);
  s_.bundleVersion = bundleVersion;
  s_.shortVersion = shortVersion;
}

void FakeTunnelService::refuse(const QString &op, const QString &code, const QString &detail) {
  QMutexLocker l(&m_);
  if (code.isEmpty()) s_.refusals.erase(op);
  else s_.refusals[op] = {code, detail};
}

void FakeTunnelService::setFull(bool full) {
  QMutexLocker l(&m_);
  s_.full = full;
}

void FakeTunnelService::ignore(const QString &op) {
  QMutexLocker l(&m_);
  s_.ignored.append(op);
}

void FakeTunnelService::setStartEvents(const QList<Event> &events) {
  QMutexLocker l(&m_);
  s_.startEvents = events;
}

void FakeTunnelService::setMessageReply(const std::optional<QByteArray> &reply) {
  QMutexLocker l(&m_);
  s_.messageReply = reply;
}

void FakeTunnelService::setStatus(int status) {
  QMutexLocker l(&m_);
  // Sends no event; clients see this status at their next load.
  s_.status = status;
}

void FakeTunnelService::setConfiguration(const QJsonObject &configuration) {
  QMutexLocker l(&m_);
  s_.configuration = configuration;
}

QList<QJsonObject> FakeTunnelService::requests() const {
  QMutexLocker l(&m_);
  return s_.requests;
}

QList<QJsonObject> FakeTunnelService::requests(const QString &op) const {
  QList<QJsonObject> out;
  // Works on the copy that requests() returns, so the lock is not held while filtering.
  for (const QJsonObject &r : requests())
    if (r.value(QStringLiteral("op")).toString() == op) out.append(r);
  return out;
}

int FakeTunnelService::connections() const {
  QMutexLocker l(&m_);
  return s_.connections;
}

QJsonObject FakeTunnelService::filterState() const {
  QMutexLocker l(&m_);
  return s_.filterState;
}

} // namespace tessel::test
