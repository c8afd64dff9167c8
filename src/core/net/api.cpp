#include "api.h"

#include "certpin.h"
#include "directrequest.h"
#include "urlerror.h"

#include "platform/mainthread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <coroutine>
#include <cstring>
#include <memory>

namespace tessel::API {

namespace {

constexpr int kDefaultTimeoutMs = 60000;
// Qt's buffer for an answer's body (taken out as it arrives).
constexpr qint64 kReadBuffer = qint64{256} * 1024;

QPointer<QNetworkAccessManager> &sharedSlot() {
  static QPointer<QNetworkAccessManager> manager;
  return manager;
}

void dropSharedManager() {
  QNetworkAccessManager *manager = sharedSlot().data();
  if (!manager) return;
  manager->clearConnectionCache(); // closes kept-alive connections before the manager goes
  delete manager;
}

QNetworkAccessManager *sharedManager() {
  // Lives on the main thread until the application object goes; it is deleted while that object still
  // exists, which Qt's network classes need on their way down.
  auto &manager = sharedSlot();
  if (!manager) {
    manager = new QNetworkAccessManager();
    qAddPostRoutine(dropSharedManager);
  }
  return manager;
}

// Transfers started and not yet finished (main thread only).
QSet<QNetworkReply *> &inFlight() {
  static QSet<QNetworkReply *> replies;
  return replies;
}

bool sendsBody(const QByteArray &method, const QByteArray &body) {
  return !body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// Whether sending the request twice may do more than sending it once (RFC 9110, 9.2.2).
bool idempotent(const QByteArray &method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// The body of a request that must go out at most once. When a connection closes before the answer,
// Qt's HTTP layer sends the request again by itself (up to three more times), whatever its method,
// after rewinding the body; when the body cannot be rewound it gives up with ContentReSendError
// instead. This body cannot be rewound, so the caller learns that the connection was lost and decides
// itself. It only ever moves forward, so a first send is unaffected. (Not a QBuffer: Qt reads a
// QBuffer's bytes directly and would rewind those.) Qt gives up the same way on a redirect that keeps
// the body (307, 308); start() follows those itself.
class OnceBody final : public QIODevice {
public:
  explicit OnceBody(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  bool isSequential() const override { return false; }
  qint64 size() const override { return bytes_.size(); }
  bool reset() override { return false; }
  bool seek(qint64 to) override { return to == pos() && QIODevice::seek(to); }

protected:
  qint64 readData(char *data, qint64 max) override {
    const qint64 n = std::min<qint64>(max, bytes_.size() - pos());
    if (n <= 0) return 0;
    std::memcpy(data, bytes_.constData() + pos(), size_t(n));
    return n;
  }
  qint64 writeData(const char *, qint64) override { return -1; }

private:
  const QByteArray bytes_;
};

// Ephemeral requests in flight (main thread only).
QSet<DirectRequest *> &directInFlight() {
  static QSet<DirectRequest *> requests;
  return requests;
}

// An ephemeral request: a connection of its own, opened for it, without Qt's HTTP stack (see
// directrequest.h); the same time-out, cap and failures as every other request.
void startDirect(Request request, int timeoutMs, const Completion &completion) {
  auto *direct = new DirectRequest(request.http, request.method, request.body, ordinaryTrust(request.caFile),
                                   request.maxBodyBytes);
  auto timedOut = std::make_shared<bool>(false);
  // Time without progress, as for the other requests: each byte either way starts the wait again.
  auto armed = std::make_shared<quint64>(0);
  std::function<void()> arm;
  if (Clock *clock = request.clock) {
    arm = [clock, direct, timedOut, armed, timeoutMs] {
      const quint64 mine = ++*armed;
      clock->singleShot(std::chrono::milliseconds(timeoutMs), direct, [direct, timedOut, armed, mine] {
        if (*armed != mine) return;
        *timedOut = true;
        direct->abort();
      });
    };
  } else {
    auto *timer = new QTimer(direct);
    timer->setSingleShot(true);
    timer->setInterval(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, direct, [direct, timedOut, armed] {
      if (*armed == 0) return;
      *timedOut = true;
      direct->abort();
    });
    arm = [timer, armed] {
      *armed = 1;
      timer->start();
    };
  }
  // A held request's time-out starts when it may be written; the handshake before is not timed.
  Hold *hold = request.hold.data();
  if (hold && !hold->isGoing()) {
    direct->hold();
    auto going = std::make_shared<bool>(false);
    QObject::connect(hold, &Hold::wentAhead, direct, [direct, arm, going] {
      *going = true;
      arm();
      direct->release();
    });
    QObject::connect(hold, &QObject::destroyed, direct, [direct, going] {
      if (!*going) direct->abort();
    });
  }
  QObject::connect(direct, &DirectRequest::progressed, direct, [arm] { arm(); });
  QObject::connect(direct, &DirectRequest::finished, direct, [=] {
    directInFlight().remove(direct);
    *armed = 0;
    std::optional<QByteArray> body;
    std::optional<Response> response;
    std::optional<tessel::Error> failure;
    if (direct->status()) response = Response{*direct->status(), direct->url(), direct->headers()};
    if (*timedOut) failure = URLError::make(URLError::timedOut);
    else if (direct->failure() != 0) failure = URLError::make(direct->failure());
    else body = direct->takeBody();
    // Only a body over the cap keeps the head it came with.
    if (failure && !direct->overCap()) response.reset();
    direct->deleteLater();
    completion(std::move(body), std::move(response), std::move(failure));
  });
  directInFlight().insert(direct);
  if (!direct->isHeld()) arm();
  direct->start();
}

void start(Request request, std::optional<QString> pin, const Completion &completion) {
  // As the caller made it: what a redirect that keeps the body sends again.
  const Request asMade = request;
  const QUrl url = request.http.url();
  if (!url.isValid() || url.host().isEmpty()) {
    completion(std::nullopt, std::nullopt, URLError::make(URLError::badURL));
    return;
  }
  // Every service request is HTTPS; a pin could not be checked on anything else.
  if (url.scheme() != QLatin1String("https")) {
    completion(std::nullopt, std::nullopt, URLError::make(URLError::appTransportSecurityRequiresSecureConnection));
    return;
  }
  // The time-out runs on a timer of its own: Qt ends a transfer that hit its own time-out as an abort,
  // which could not be told apart from any other abort.
  const int timeoutMs = request.http.transferTimeout() > 0 ? request.http.transferTimeout() : kDefaultTimeoutMs;
  request.http.setTransferTimeout(0);
  if (request.hold && !request.ephemeral) {
    completion(std::nullopt, std::nullopt, URLError::make(URLError::unknown));
    return;
  }
  if (request.ephemeral) {
    // Pinning would need the private connection of CertPin; an ephemeral request is never pinned.
    startDirect(std::move(request), timeoutMs, completion);
    return;
  }

  CertPin *certPin = nullptr;
  QNetworkAccessManager *manager = nullptr;
  if (pin) {
    certPin = new CertPin(pin->toLower());
    manager = certPin->session();
  } else {
    manager = sharedManager();
  }
  // The same trust for both: with a pin it only decides whether the leaf is checked in sslErrors (chain
  // refused) or once the handshake is done (chain accepted).
  request.http.setSslConfiguration(ordinaryTrust(request.caFile));

  QNetworkReply *reply = nullptr;
  const bool once = !idempotent(request.method);
  if (once) {
    auto *body = new OnceBody(request.body);
    reply = manager->sendCustomRequest(request.http, request.method, body);
    body->setParent(reply);
  } else if (sendsBody(request.method, request.body)) {
    reply = manager->sendCustomRequest(request.http, request.method, request.body);
  } else {
    reply = manager->sendCustomRequest(request.http, request.method);
  }
  auto refusedCertificate = std::make_shared<QList<QSslError>>();
  // Set only by the time-out below, just before it aborts the transfer.
  auto timedOut = std::make_shared<bool>(false);
  // Like a transfer time-out: it measures time without progress, so every transferred byte restarts it.
  // Each start arms a new one-shot; only the latest may fire (`armed` counts them), none after the end.
  auto armed = std::make_shared<quint64>(0);
  std::function<void()> arm;
  if (Clock *clock = request.clock) {
    arm = [clock, reply, timedOut, armed, timeoutMs] {
      const quint64 mine = ++*armed;
      clock->singleShot(std::chrono::milliseconds(timeoutMs), reply, [reply, timedOut, armed, mine] {
        if (*armed != mine) return;
        *timedOut = true;
        reply->abort();
      });
    };
  } else {
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut, armed] {
      if (*armed == 0) return;
      *timedOut = true;
      reply->abort();
    });
    arm = [timer, armed] {
      *armed = 1;
      timer->start();
    };
  }
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [arm](qint64, qint64) { arm(); });
  // The body is taken up to its cap only: a longer one (announced, or as it arrives) ends the transfer
  // at once. Qt's buffer for it is bounded, so its network thread stops reading the socket until the
  // body is taken out here; what is held never grows much past the cap.
  auto overCap = std::make_shared<bool>(false);
  auto taken = std::make_shared<QByteArray>();
  const qint64 cap = request.maxBodyBytes;
  auto refuse = [reply, overCap] {
    if (*overCap || reply->isFinished()) return;
    *overCap = true;
    reply->abort();
  };
  reply->setReadBufferSize(kReadBuffer);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, cap, refuse] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (cap >= 0 && length.isValid() && length.toLongLong() > cap) refuse();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cap, taken, overCap, refuse] {
    if (*overCap) return;
    if (cap >= 0 && taken->size() + reply->bytesAvailable() > cap) return refuse();
    taken->append(reply->readAll());
  });
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [arm](qint64, qint64) { arm(); });
  arm();
  if (certPin) {
    certPin->watch(reply);
  } else {
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [refusedCertificate](const QList<QSslError> &errors) { *refusedCertificate = errors; });
  }
  inFlight().insert(reply);
  QObject::connect(reply, &QNetworkReply::finished, reply, [=] {
    inFlight().remove(reply);
    *armed = 0; // disarmed: a one-shot still due finds a count that is no longer its own
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    auto release = [=] {
      reply->deleteLater();
      // The private connection ends with its one request.
      if (certPin) certPin->deleteLater();
    };
    if (once && error == QNetworkReply::ContentReSendError && (code == 307 || code == 308) && !*timedOut) {
      // The server asks for the same request at another address; it goes there as a request of its own.
      const QUrl target = QUrl::fromEncoded(reply->rawHeader("Location"));
      if (target.isValid() && !target.isEmpty()) {
        release();
        const int left = asMade.http.maximumRedirectsAllowed();
        if (left <= 0) {
          completion(std::nullopt, std::nullopt, URLError::make(URLError::badServerResponse));
          return;
        }
        Request next = asMade;
        next.http.setUrl(reply->url().resolved(target));
        next.http.setMaximumRedirectsAllowed(left - 1);
        start(std::move(next), pin, completion);
        return;
      }
    }
    const bool answered = error == QNetworkReply::NoError || (isStatusError(error) && status.isValid());
    if (answered && !*overCap) {
      // Whatever is still in Qt's buffer.
      taken->append(reply->readAll());
      if (cap >= 0 && taken->size() > cap) *overCap = true;
    }
    std::optional<QByteArray> body;
    std::optional<Response> response;
    std::optional<tessel::Error> failure;
    if (certPin && certPin->refused()) {
      failure = URLError::make(URLError::serverCertificateUntrusted);
    } else if (*overCap) {
      failure = URLError::make(URLError::dataLengthExceedsMaximum);
      // What the answer said of itself, for callers that log its status; never its body.
      if (status.isValid()) response = Response{code, reply->url(), reply->rawHeaderPairs()};
    } else if (!answered) {
      failure = URLError::make(URLError::codeFor(error, *refusedCertificate, *timedOut));
    } else {
      body = std::move(*taken);
      if (status.isValid()) response = Response{code, reply->url(), reply->rawHeaderPairs()};
    }
    release();
    completion(std::move(body), std::move(response), std::move(failure));
  });
}

// Resumes a suspended send on the thread that awaited it, once deliver's completion has arrived.
struct Delivery {
  struct State {
    QMutex lock;
    QPointer<QObject> resumeOn;
    std::optional<QByteArray> body;
    std::optional<Response> response;
    std::optional<tessel::Error> error;
  };

  Request request;
  std::optional<QString> pin;
  std::shared_ptr<State> state = std::make_shared<State>();

  Delivery(Request r, std::optional<QString> p) : request(std::move(r)), pin(std::move(p)) {}
  Delivery(Delivery &&) = default;
  Delivery &operator=(Delivery &&) = delete;
  ~Delivery() {
    if (!state) return; // moved from
    QMutexLocker g(&state->lock);
    delete state->resumeOn.data();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    state->resumeOn = new QObject(); // belongs to the awaiting thread
    deliver(std::move(request), std::move(pin),
            [s = state, waiter](std::optional<QByteArray> body, std::optional<Response> response,
                                std::optional<tessel::Error> error) {
              QMutexLocker g(&s->lock);
              s->body = std::move(body);
              s->response = std::move(response);
              s->error = std::move(error);
              // Queued even on the same thread, so the caller never continues inside Qt's signal.
              if (s->resumeOn)
                QMetaObject::invokeMethod(
                    s->resumeOn.data(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
            });
  }
  std::shared_ptr<State> await_resume() const { return state; }
};

} // namespace

Request::Request(const QUrl &url, QByteArray m, QByteArray b) : http(url), method(std::move(m)), body(std::move(b)) {}

Request &Request::setTimeout(std::chrono::milliseconds timeout) {
  http.setTransferTimeout(int(timeout.count()));
  return *this;
}

Request &Request::setHeader(const QByteArray &name, const QByteArray &value) {
  // Header values come from the service's own data (the list token); a line break would let them
  // write further headers into the request, so such a value is not sent at all.
  if (value.contains('\r') || value.contains('\n') || value.contains('\0')) {
    http.setRawHeader(name, QByteArray());
    return *this;
  }
  http.setRawHeader(name, value);
  return *this;
}

Request &Request::setReloadIgnoringCache() {
  http.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return *this;
}

std::optional<QByteArray> Response::header(QByteArrayView name) const {
  for (const auto &h : headers)
    if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0) return h.second;
  return std::nullopt;
}

std::optional<QString> pin(const Request &request, const std::optional<VPNProfile> &profile) {
  if (!profile || !profile->apiCertSHA256) return std::nullopt;
  const QString trimmed = profile->apiCertSHA256->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  if (request.url().host().isEmpty()) return std::nullopt;
  return trimmed;
}

void deliver(Request request, std::optional<QString> pin, const Completion &completion) {
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    completion(std::nullopt, std::nullopt, URLError::make(URLError::unknown));
    return;
  }
  if (QThread::currentThread() == app->thread()) {
    start(std::move(request), std::move(pin), completion);
    return;
  }
  postToMain(nullptr, [request, pin, completion] { start(request, pin, completion); });
}

QCoro::Task<Attempt> attempt(Request request, std::optional<QString> pin) {
  const auto outcome = co_await Delivery(std::move(request), std::move(pin));
  Attempt out;
  if (!outcome->error && outcome->body && outcome->response) {
    out.result = Result{std::move(*outcome->body), std::move(*outcome->response)};
    co_return out;
  }
  const tessel::Error error = outcome->error ? *outcome->error : URLError::make(URLError::badServerResponse);
  out.error = error.description();
  out.code = error.code();
  if (outcome->response) out.status = outcome->response->status;
  co_return out;
}

QCoro::Task<Result> send(Request request, std::optional<QString> pin) {
  const auto outcome = co_await Delivery(std::move(request), std::move(pin));
  if (outcome->error) throw *outcome->error;
  if (!outcome->body || !outcome->response) throw URLError::make(URLError::badServerResponse);
  co_return Result{std::move(*outcome->body), std::move(*outcome->response)};
}

int abortAll() {
  const QSet<QNetworkReply *> replies = inFlight();
  for (QNetworkReply *reply : replies)
    // A reply that has already failed (its error is on its way) finishes by itself; aborting it
    // would report a second error.
    if (inFlight().contains(reply) && !reply->isFinished() && reply->error() == QNetworkReply::NoError) reply->abort();
  const QSet<DirectRequest *> direct = directInFlight();
  for (DirectRequest *request : direct)
    if (directInFlight().contains(request)) request->abort();
  return int(replies.size() + direct.size());
}

void closeIdleConnections() {
  if (QNetworkAccessManager *manager = sharedSlot().data()) manager->clearConnectionCache();
}

QList<QSslCertificate> extraCertificates(const QString &caFile) {
  struct Cache {
    QString caFile;
    QDateTime modified;
    qint64 size = -1;
    QList<QSslCertificate> certificates;
  };
  static QMutex lock;
  static Cache cache;
  if (caFile.isEmpty()) return {};
  const QFileInfo info(caFile);
  QMutexLocker g(&lock);
  if (cache.caFile != caFile || cache.modified != info.lastModified() || cache.size != info.size()) {
    cache = Cache{caFile, info.lastModified(), info.size(), QSslCertificate::fromPath(caFile, QSsl::Pem)};
  }
  return cache.certificates;
}

QSslConfiguration ordinaryTrust(const QString &caFile) {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  const auto extra = extraCertificates(caFile);
  if (!extra.isEmpty()) conf.addCaCertificates(extra);
  return conf;
}

void isolate(QNetworkRequest &request) {
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
}

bool isStatusError(QNetworkReply::NetworkError e) {
  return (e >= QNetworkReply::ContentAccessDenied && e <= QNetworkReply::UnknownContentError) ||
         e == QNetworkReply::ProtocolInvalidOperationError ||
         (e >= QNetworkReply::InternalServerError && e <= QNetworkReply::UnknownServerError);
}

int testing::abortSharedTransfers() {
  QNetworkAccessManager *manager = sharedSlot().data();
  if (!manager) return 0;
  int aborted = 0;
  for (QNetworkReply *reply : manager->findChildren<QNetworkReply *>()) {
    if (reply->isFinished()) continue;
    reply->abort();
    ++aborted;
  }
  return aborted;
}

} // namespace tessel::API
