#pragma once
// The client side of the tunnel service's socket protocol (docs/tunnel-service.md): JSON lines over a
// Unix stream socket, a greeting with the protocol version, requests with ids answered in order, and
// status events. `TunnelServiceClient` is the one long-lived connection of a process (main thread): it
// connects when first used, reconnects with a backoff whenever the service goes away (a restart, an
// upgrade) and at once when the socket's folder changes. `tunnelservice::exchange` is one bounded
// round trip on a connection of its own, blocking its thread, for the ports' synchronous calls and for
// callers off the main thread.
//
// A peer is trusted only when it runs as root or as this very user (SO_PEERCRED): the configuration
// sent to it holds the tunnel's private key.
#include "../clock.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QFileSystemWatcher;
class QLocalSocket;

namespace tessel {

class BundleInfo;

namespace tunnelservice {

inline constexpr int kProtocol = 1;
// The longest line either side sends (the service answers a longer request with "line-too-long").
inline constexpr qsizetype kMaxLine = qsizetype(32) << 20;

// The outcome of one request.
struct Reply {
  enum class Kind {
    Ok,         // {"ok":true}: `body` is the whole reply
    Refused,    // {"ok":false}: `code` and `detail`
    Undelivered // no service answered (none listening, gone, not trusted, timed out)
  };
  Kind kind = Kind::Undelivered;
  QString code;
  QString detail;
  QJsonObject body;
  bool ok() const { return kind == Kind::Ok; }
};

// What the service says of itself on connect.
struct Greeting {
  QString bundleVersion;
  QString shortVersion;
};

// The socket of a process started with these variables: TESSEL_TUNNEL_SOCKET when set (made absolute
// against the working folder); else under
// TESSEL_ROOT (given absolute, or empty) "<root>/run/tesselvpn/tunnel.sock"; else
// "/run/tesselvpn/tunnel.sock".
QString socketPathFor(const QString &tunnelSocketVariable, const QString &absRoot);

// The text to show for a refusal: the Russian text of the codes that have one, else the service's
// (English) detail, else the code. An undelivered request reads as "the service does not answer".
QString textFor(const Reply &reply);

// Whether a service of `serviceVersion` serves a bundle of `bundleVersion` (dotted numbers compared
// part by part; a missing part is 0).
bool versionAtLeast(const QString &serviceVersion, const QString &bundleVersion);

// Base64 (standard alphabet, padded) as the protocol carries binary values.
QString toBase64(const QByteArray &bytes);
// Strict: none for anything that is not canonical padded base64.
std::optional<QByteArray> fromBase64(const QJsonValue &v);

// The caller's lists as they go with a start, a change and a filter save: {"ranges":B64,"addresses":B64},
// each member present when the file could be read.
QJsonObject listsObject(const std::optional<QByteArray> &ranges, const std::optional<QByteArray> &addresses);

// One round trip on a connection of its own: connect, greeting, one request, its reply (events on the
// way are skipped). Blocks the calling thread at most `timeoutMs` in all; never throws. Any thread.
Reply exchange(const QString &socketPath, const QString &op, const QJsonObject &fields, int timeoutMs);

} // namespace tunnelservice

class TunnelServiceClient : public QObject {
  Q_OBJECT
public:
  enum class State { Idle, Connecting, Ready, Away };
  // Backoff between reconnect attempts: from kFirstRetry, doubled after each failure, up to kLastRetry.
  static constexpr Clock::Duration kFirstRetry{100};
  static constexpr Clock::Duration kLastRetry{5000};
  // How long a request waits for its reply by default.
  static constexpr Clock::Duration kRequestWait{10000};
  // How long a connection attempt may take until the greeting.
  static constexpr Clock::Duration kGreetingWait{3000};

  TunnelServiceClient(QString socketPath, Clock &clock, QObject *parent = nullptr);
  ~TunnelServiceClient() override;

  const QString &socketPath() const { return path_; }
  // Connects when not yet started, or at once when the service is away (instead of at the next retry);
  // later losses reconnect by themselves.
  void start();
  State state() const { return state_; }
  // The greeting of the service this client is connected to (Ready), none otherwise.
  const std::optional<tunnelservice::Greeting> &greeting() const { return greeting_; }

  // Sends a request; `done` is called exactly once, on the main thread, on a later turn: with the
  // reply, or Undelivered when the service is away (at once, without a new attempt), goes away first,
  // or the wait runs out.
  // While a connection attempt is under way the request waits for it.
  void request(const QString &op, const QJsonObject &fields, std::function<void(const tunnelservice::Reply &)> done,
               Clock::Duration wait = kRequestWait);

Q_SIGNALS:
  // Ready: greeted by a trusted service of this protocol. Away: the attempt failed or the connection was
  // lost (a retry is scheduled).
  void stateChanged(TunnelServiceClient::State state);
  // {"event":"status"}: the tunnel's status and, when it went down by a failure, the error code.
  void statusEvent(int status, const QString &error);

private:
  struct Pending {
    QString op;
    QJsonObject fields;
    std::function<void(const tunnelservice::Reply &)> done;
    Clock::Duration wait;
  };
  void connectNow();
  void onConnected();
  void onReadable();
  void onLine(const QByteArray &line);
  void lost();
  void setState(State s);
  void scheduleRetry();
  void watchFolder();
  void send(quint64 id, Pending p);
  void finish(quint64 id, const tunnelservice::Reply &reply);
  static void deliverLater(QObject *context, std::function<void(const tunnelservice::Reply &)> done,
                           tunnelservice::Reply reply);

  QString path_;
  Clock &clock_;
  QLocalSocket *socket_ = nullptr;
  QFileSystemWatcher *watcher_ = nullptr;
  State state_ = State::Idle;
  std::optional<tunnelservice::Greeting> greeting_;
  QByteArray buffer_;
  quint64 nextId_ = 1;
  // Requests sent and waiting for their reply, by id.
  std::map<quint64, std::function<void(const tunnelservice::Reply &)>> inFlight_;
  // Requests made while connecting, sent once greeted.
  std::vector<Pending> queued_;
  Clock::Duration retry_ = kFirstRetry;
  // Each connection attempt and each retry timer carries the generation it belongs to.
  quint64 generation_ = 0;
  bool retryPending_ = false;
};

} // namespace tessel
