#pragma once
// A scripted stand-in for the tunnel service speaking its socket protocol (docs/tunnel-service.md) on a
// QLocalServer, on a thread of its own: the client's synchronous calls block the test's main thread
// while the stand-in answers. It keeps one user's configuration, status and filter state, records every
// request, and answers each op as scripted. Methods are called from the test's thread.
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <map>
#include <memory>
#include <optional>

namespace tessel::test {

class FakeServiceWorker;

class FakeTunnelService {
public:
  struct Event {
    int status = 0;
    QString error;
  };
  explicit FakeTunnelService(QString socketPath);
  ~FakeTunnelService();

  // Listens (the service starts or comes back); stop() closes every connection and the socket (the
  // service goes away). Both return once done.
  void start();
  void stop();
  // The versions the greeting and `properties` give.
  void setVersions(const QString &bundleVersion, const QString &shortVersion);
  // Every request of `op` is refused with the code (and detail); an empty code answers it again.
  void refuse(const QString &op, const QString &code, const QString &detail = {});
  // Full: a new connection is refused in the greeting's place ("too-large") and closed.
  void setFull(bool full);
  // Requests of `op` are recorded and never answered (a service that hangs).
  void ignore(const QString &op);
  // The status events that follow an accepted start (default: 2, then 3).
  void setStartEvents(const QList<Event> &events);
  // What `message` answers: the bytes, or null.
  void setMessageReply(const std::optional<QByteArray> &reply);
  // The tunnel's status as `load` reports it, and the configuration it holds (null: none).
  void setStatus(int status);
  void setConfiguration(const QJsonObject &configuration);
  // Sends a status event to every connected client (and keeps the status).
  void push(const Event &event);

  // Every request received, in order, with its op ("op") and fields.
  QList<QJsonObject> requests() const;
  QList<QJsonObject> requests(const QString &op) const;
  int connections() const;
  QJsonObject filterState() const;

private:
  friend class FakeServiceWorker;
  struct Script {
    QString bundleVersion = QStringLiteral("100");
    QString shortVersion = QStringLiteral("1.0");
    std::map<QString, std::pair<QString, QString>> refusals;
    QStringList ignored;
    bool full = false;
    QList<Event> startEvents{{2, {}}, {3, {}}};
    std::optional<QByteArray> messageReply;
    int status = 1;
    std::optional<QJsonObject> configuration;
    QJsonObject filterState{{"enabled", false},
                            {"description", ""},
                            {"configuration", QJsonObject{{"present", false},
                                                          {"filterSockets", false},
                                                          {"filterPackets", false},
                                                          {"vendorConfiguration", QJsonValue::Null}}}};
    QList<QJsonObject> requests;
    int connections = 0;
  };
  QString path_;
  mutable QMutex m_;
  Script s_;
  QThread thread_;
  FakeServiceWorker *worker_ = nullptr;
};

} // namespace tessel::test
