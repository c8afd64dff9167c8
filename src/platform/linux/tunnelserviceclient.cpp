#include "tunnelserviceclient.h"

#include "../mainthread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QVersionNumber>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessel {

namespace tunnelservice {

QString socketPathFor(const QString &tunnelSocketVariable, const QString &absRoot) {
  // Absolute: QLocalSocket would look a bare name up in the temporary folder.
  if (!tunnelSocketVariable.isEmpty()) return QFileInfo(tunnelSocketVariable).absoluteFilePath();
  if (!absRoot.isEmpty()) return absRoot + QStringLiteral("/run/tesselvpn/tunnel.sock");
  return QStringLiteral("/run/tesselvpn/tunnel.sock");
}

QString textFor(const Reply &reply) {
  if (reply.kind == Reply::Kind::Undelivered) return qtTrId("tunnel.away");
  if (reply.code == QLatin1String("busy")) return qtTrId("tunnel.busy");
  if (reply.code == QLatin1String("no-guard")) return qtTrId("tunnel.noguard");
  if (reply.code == QLatin1String("guard-failed")) return qtTrId("tunnel.guard");
  if (reply.code == QLatin1String("no-entry")) return qtTrId("tunnel.noentry");
  return reply.detail.isEmpty() ? reply.code : reply.detail;
}

bool versionAtLeast(const QString &serviceVersion, const QString &bundleVersion) {
  return QVersionNumber::compare(QVersionNumber::fromString(serviceVersion.trimmed()),
                                 QVersionNumber::fromString(bundleVersion.trimmed())) >= 0;
}

QString toBase64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

std::optional<QByteArray> fromBase64(const QJsonValue &v) {
  if (!v.isString()) return std::nullopt;
  const QByteArray text = v.toString().toLatin1();
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.toBase64() != text) return std::nullopt;
  return *decoded;
}

QJsonObject listsObject(const std::optional<QByteArray> &ranges, const std::optional<QByteArray> &addresses) {
  QJsonObject o;
  if (ranges) o.insert(QStringLiteral("ranges"), toBase64(*ranges));
  if (addresses) o.insert(QStringLiteral("addresses"), toBase64(*addresses));
  return o;
}

namespace {

bool trustedPeer(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || len != sizeof c) return false;
  return c.uid == 0 || c.uid == ::getuid();
}

std::optional<QJsonObject> objectOf(const QByteArray &line) {
  QJsonParseError err{};
  const QJsonDocument d = QJsonDocument::fromJson(line, &err);
  if (err.error != QJsonParseError::NoError || !d.isObject()) return std::nullopt;
  return d.object();
}

std::optional<Greeting> greetingOf(const QJsonObject &o) {
  if (o.value(QStringLiteral("service")).toString() != QLatin1String("tessel-tunneld")) return std::nullopt;
  if (o.value(QStringLiteral("protocol")).toInt(-1) != kProtocol) return std::nullopt;
  return Greeting{o.value(QStringLiteral("bundleVersion")).toString(),
                  o.value(QStringLiteral("shortVersion")).toString()};
}

Reply replyOf(const QJsonObject &o) {
  Reply r;
  if (o.value(QStringLiteral("ok")).toBool(false)) {
    r.kind = Reply::Kind::Ok;
    r.body = o;
    return r;
  }
  r.kind = Reply::Kind::Refused;
  r.code = o.value(QStringLiteral("error")).toString();
  r.detail = o.value(QStringLiteral("detail")).toString();
  if (r.code.isEmpty()) r.code = QStringLiteral("internal");
  return r;
}

QByteArray lineOf(quint64 id, const QString &op, QJsonObject fields) {
  fields.insert(QStringLiteral("id"), qint64(id));
  fields.insert(QStringLiteral("op"), op);
  return QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
}

Reply undelivered(const char *why) {
  Reply r;
  r.detail = QString::fromLatin1(why);
  return r;
}

// A blocking socket with one deadline for everything done on it.
class Wire {
public:
  explicit Wire(int timeoutMs) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire &) = delete;
  Wire &operator=(const Wire &) = delete;

  bool open(const QString &path) {
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.isEmpty() || size_t(p.size()) >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, p.constData(), size_t(p.size()));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) return false;
      if (!waitFor(POLLOUT)) return false;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    return trustedPeer(fd_);
  }

  bool write(const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT)) continue;
      return false;
    }
    return true;
  }

  // The next line without its "\n"; none at the end, on an error, past the cap or the deadline.
  std::optional<QByteArray> readLine() {
    for (;;) {
      if (const qsizetype nl = buffer_.indexOf('\n'); nl >= 0) {
        QByteArray line = buffer_.left(nl);
        buffer_.remove(0, nl + 1);
        return line;
      }
      if (buffer_.size() > kMaxLine) return std::nullopt;
      // The deadline holds also while bytes keep coming (a peer that sends events without end).
      if (std::chrono::steady_clock::now() >= end_) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLIN)) continue;
      return std::nullopt;
    }
  }

private:
  bool waitFor(short events) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, int(left));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return false;
      return false;
    }
  }

  std::chrono::steady_clock::time_point end_;
  int fd_ = -1;
  QByteArray buffer_;
};

} // namespace

Reply exchange(const QString &socketPath, const QString &op, const QJsonObject &fields, int timeoutMs) {
  Wire w(timeoutMs);
  if (!w.open(socketPath)) return undelivered("no trusted service listens");
  const auto first = w.readLine();
  if (!first) return undelivered("no greeting");
  const auto hello = objectOf(*first);
  // A service past its connection cap answers with a refusal in the greeting's place.
  if (hello && hello->value(QStringLiteral("ok")) == QJsonValue(false)) return replyOf(*hello);
  if (!hello || !greetingOf(*hello)) return undelivered("not the service or another protocol");
  constexpr quint64 kId = 1;
  if (!w.write(lineOf(kId, op, fields))) return undelivered("the request could not be sent");
  for (;;) {
    const auto line = w.readLine();
    if (!line) return undelivered("no reply");
    const auto o = objectOf(*line);
    if (!o) return undelivered("a reply that is not JSON");
    if (o->contains(QStringLiteral("event"))) continue;
    if (o->value(QStringLiteral("id")).toDouble(-1) != double(kId)) return undelivered("a reply of another id");
    return replyOf(*o);
  }
}

} // namespace tunnelservice

using tunnelservice::Reply;

TunnelServiceClient::TunnelServiceClient(QString socketPath, Clock &clock, QObject *parent)
    : QObject(parent), path_(std::move(socketPath)), clock_(clock) {}

TunnelServiceClient::~TunnelServiceClient() {
  if (socket_) socket_->disconnect(this);
}

void TunnelServiceClient::start() {
  if (state_ == State::Idle) watchFolder();
  // Away: a caller asking now gets a fresh look rather than the wait for the next retry.
  if (state_ == State::Idle || state_ == State::Away) connectNow();
}

void TunnelServiceClient::setState(State s) {
  if (s == state_) return;
  state_ = s;
  Q_EMIT stateChanged(s);
}

void TunnelServiceClient::watchFolder() {
  // Without an application there is no loop to deliver what the watch sees; the backoff still retries.
  if (!QCoreApplication::instance()) return;
  if (!watcher_) {
    watcher_ = new QFileSystemWatcher(this);
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
      watchFolder();
      if (state_ == State::Away) connectNow();
    });
  }
  // The socket's folder, or the nearest folder above it that exists (the folder may come later).
  QString folder = QFileInfo(path_).absolutePath();
  while (!QFileInfo(folder).isDir() && folder != QDir::rootPath()) folder = QFileInfo(folder).absolutePath();
  const QStringList watched = watcher_->directories();
  if (watched == QStringList{folder}) return;
  if (!watched.isEmpty()) watcher_->removePaths(watched);
  watcher_->addPath(folder);
}

void TunnelServiceClient::connectNow() {
  const quint64 g = ++generation_;
  retryPending_ = false;
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
  }
  buffer_.clear();
  greeting_.reset();
  socket_ = new QLocalSocket(this);
  QLocalSocket *s = socket_;
  QObject::connect(s, &QLocalSocket::connected, this, [this, s] {
    if (s == socket_) onConnected();
  });
  QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] {
    if (s == socket_) onReadable();
  });
  QObject::connect(s, &QLocalSocket::disconnected, this, [this, s] {
    if (s == socket_) lost();
  });
  QObject::connect(s, &QLocalSocket::errorOccurred, this, [this, s](QLocalSocket::LocalSocketError) {
    if (s == socket_) lost();
  });
  setState(State::Connecting);
  // A service that takes the connection but never greets is as good as none.
  clock_.singleShot(kGreetingWait, this, [this, g] {
    if (g == generation_ && state_ == State::Connecting) lost();
  });
  s->connectToServer(path_);
}

void TunnelServiceClient::onConnected() {
  // The configuration sent to the service holds the private key: only root or this user may hear it.
  if (!tunnelservice::trustedPeer(int(socket_->socketDescriptor()))) lost();
}

void TunnelServiceClient::onReadable() {
  while (socket_ && socket_->bytesAvailable() > 0) {
    buffer_.append(socket_->readAll());
    qsizetype nl;
    while (socket_ && (nl = buffer_.indexOf('\n')) >= 0) {
      const QByteArray line = buffer_.left(nl);
      buffer_.remove(0, nl + 1);
      onLine(line);
    }
    if (socket_ && buffer_.size() > tunnelservice::kMaxLine) lost();
  }
}

void TunnelServiceClient::onLine(const QByteArray &line) {
  const auto o = tunnelservice::objectOf(line);
  if (state_ == State::Connecting) {
    const auto hello = o ? tunnelservice::greetingOf(*o) : std::nullopt;
    if (!hello) {
      lost();
      return;
    }
    greeting_ = hello;
    retry_ = kFirstRetry;
    setState(State::Ready);
    std::vector<Pending> queued;
    queued.swap(queued_);
    for (Pending &p : queued) {
      if (state_ != State::Ready) {
        deliverLater(this, std::move(p.done), Reply{});
        continue;
      }
      send(nextId_++, std::move(p));
    }
    return;
  }
  if (!o) {
    lost();
    return;
  }
  if (o->value(QStringLiteral("event")).toString() == QLatin1String("status")) {
    const QJsonValue v = o->value(QStringLiteral("status"));
    const int s = v.toInt(-1);
    if (v.isDouble() && s >= 0 && s <= 5 && v.toDouble() == double(s))
      Q_EMIT statusEvent(s, o->value(QStringLiteral("error")).toString());
    return;
  }
  if (o->contains(QStringLiteral("event"))) return;
  const double id = o->value(QStringLiteral("id")).toDouble(-1);
  if (id < 0) return;
  finish(quint64(id), tunnelservice::replyOf(*o));
}

void TunnelServiceClient::lost() {
  if (!socket_) return;
  ++generation_;
  socket_->disconnect(this);
  socket_->abort();
  socket_->deleteLater();
  socket_ = nullptr;
  buffer_.clear();
  greeting_.reset();
  auto inFlight = std::move(inFlight_);
  inFlight_.clear();
  std::vector<Pending> queued;
  queued.swap(queued_);
  for (auto &[id, done] : inFlight) deliverLater(this, std::move(done), Reply{});
  for (Pending &p : queued) deliverLater(this, std::move(p.done), Reply{});
  setState(State::Away);
  scheduleRetry();
}

void TunnelServiceClient::scheduleRetry() {
  if (retryPending_ || state_ != State::Away) return;
  retryPending_ = true;
  const quint64 g = generation_;
  const Clock::Duration delay = retry_;
  retry_ = std::min(retry_ * 2, kLastRetry);
  clock_.singleShot(delay, this, [this, g] {
    if (g != generation_ || state_ != State::Away) return;
    connectNow();
  });
}

void TunnelServiceClient::request(const QString &op, const QJsonObject &fields, std::function<void(const Reply &)> done,
                                  Clock::Duration wait) {
  if (state_ == State::Idle) start();
  Pending p{op, fields, std::move(done), wait};
  switch (state_) {
  case State::Ready: send(nextId_++, std::move(p)); return;
  case State::Connecting: queued_.push_back(std::move(p)); return;
  case State::Idle:
  case State::Away: deliverLater(this, std::move(p.done), Reply{}); return;
  }
}

void TunnelServiceClient::send(quint64 id, Pending p) {
  inFlight_[id] = std::move(p.done);
  socket_->write(tunnelservice::lineOf(id, p.op, p.fields));
  clock_.singleShot(p.wait, this, [this, id] {
    if (inFlight_.count(id)) finish(id, tunnelservice::undelivered("no reply in time"));
  });
}

void TunnelServiceClient::finish(quint64 id, const Reply &reply) {
  const auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;
  auto done = std::move(it->second);
  inFlight_.erase(it);
  if (done) done(reply);
}

void TunnelServiceClient::deliverLater(QObject *context, std::function<void(const Reply &)> done, Reply reply) {
  if (!done) return;
  postToMain(context, [done = std::move(done), reply = std::move(reply)] { done(reply); });
}

} // namespace tessel
