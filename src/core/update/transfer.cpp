#include "transfer.h"

#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "platform/platform.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <array>
#include <coroutine>
#include <memory>

namespace tessel::update {

namespace {

// Qt's own buffer for the answer; reading pauses the socket when it is full.
constexpr qint64 kReadBuffer = 1 << 20;
// One piece taken out of that buffer at a time.
constexpr qint64 kPiece = qint64{64} * 1024;

QSet<QNetworkReply *> &inFlight() {
  static QSet<QNetworkReply *> replies;
  return replies;
}

struct State {
  bool ended = false;
  QString why; // set by whatever ended the transfer early
  std::optional<int> refusedStatus;
  QUrl at; // the address asked for last (the request's, then each redirect followed)
  QByteArray body;
  qint64 received = 0; // body bytes taken
  std::optional<qint64> announced;
  quint64 armed = 0;
};

// Resumes the awaiting coroutine on a later main-loop turn once the reply has finished, never inside
// Qt's finished signal (which an abort() emits synchronously).
struct Finished {
  QNetworkReply *reply;
  QObject *resumeOn;
  bool await_ready() const noexcept { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> waiter) const {
    QObject::connect(
        reply, &QNetworkReply::finished, resumeOn,
        [waiter, ctx = resumeOn] {
          QMetaObject::invokeMethod(
              ctx, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        },
        Qt::SingleShotConnection);
  }
  void await_resume() const noexcept {}
};

void stop(QNetworkReply *reply, State &state, const QString &why) {
  if (state.ended || reply->isFinished()) return;
  if (state.why.isEmpty()) state.why = why;
  reply->abort();
}

} // namespace

QCoro::Task<TransferResult> get(Platform &platform, TransferOptions options) {
  TransferResult result;
  result.url = options.url;
  if (!options.url.isValid() || options.url.scheme() != QLatin1String("https") || options.url.host().isEmpty()) {
    result.why = QStringLiteral("not an https address");
    co_return result;
  }

  QNetworkRequest request(options.url);
  API::isolate(request);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setRawHeader("Cache-Control", "no-cache");
  ClientBuild::stamp(*platform.bundle, request);
  request.setSslConfiguration(API::ordinaryTrust(platform.settings.caFile));
  // The limits below run on the platform's clock; Qt's own time-out would end the transfer unseen.
  request.setTransferTimeout(0);

  auto manager = std::make_unique<QNetworkAccessManager>();
  QNetworkReply *reply = manager->get(request);
  reply->setReadBufferSize(kReadBuffer);
  inFlight().insert(reply);
  auto state = std::make_shared<State>();
  state->at = options.url;
  Clock *clock = platform.clock.get();
  const Clock::Duration idle = options.idle;

  // Time without progress: every piece received arms a new one-shot; only the latest may fire.
  auto arm = [clock, reply, state, idle] {
    const quint64 mine = ++state->armed;
    clock->singleShot(idle, reply, [reply, state, mine] {
      if (state->armed == mine) stop(reply, *state, QStringLiteral("idle"));
    });
  };
  clock->singleShot(options.whole, reply, [reply, state] { stop(reply, *state, QStringLiteral("timeout")); });
  arm();

  const qint64 cap = options.cap;
  QIODevice *sink = options.sink;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, cap] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid()) return;
    state->announced = length.toLongLong();
    if (cap >= 0 && *state->announced > cap) stop(reply, *state, QStringLiteral("cap"));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, cap, sink, arm] {
    arm();
    std::array<char, kPiece> piece;
    while (!state->ended && !reply->isFinished() && reply->bytesAvailable() > 0) {
      const qint64 n = reply->read(piece.data(), kPiece);
      if (n <= 0) break;
      if (cap >= 0 && state->received + n > cap) {
        state->received += n; // counted, never kept
        return stop(reply, *state, QStringLiteral("cap"));
      }
      if (sink) {
        if (sink->write(piece.data(), n) != n) return stop(reply, *state, QStringLiteral("write"));
      } else {
        state->body.append(piece.data(), n);
      }
      state->received += n;
    }
  });
  const auto allowed = options.redirectAllowed;
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, state, allowed](const QUrl &target) {
    const QUrl absolute = state->at.resolved(target);
    if (allowed && allowed(absolute)) {
      state->at = absolute;
      state->announced.reset(); // the redirect's own length; the next answer brings its own
      Q_EMIT reply->redirectAllowed();
      return;
    }
    // Refused: the transfer ends with the redirect answer itself.
    state->refusedStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    stop(reply, *state, QStringLiteral("redirect refused"));
  });

  co_await Finished{reply, manager.get()};
  state->ended = true;
  inFlight().remove(reply);

  // Whatever is left in Qt's buffer once the answer is complete.
  if (reply->error() == QNetworkReply::NoError || API::isStatusError(reply->error())) {
    const QByteArray rest = reply->readAll();
    if (cap >= 0 && state->received + rest.size() > cap) {
      state->why = QStringLiteral("cap");
      state->received += rest.size();
    } else if (sink && !rest.isEmpty() && sink->write(rest) != rest.size()) {
      state->why = QStringLiteral("write");
    } else {
      if (!sink) state->body.append(rest);
      state->received += rest.size();
    }
  }

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  result.received = state->received;
  result.announced = state->announced;
  if (state->refusedStatus) {
    result.failed = false;
    result.status = state->refusedStatus;
    result.url = state->at;
  } else if (!state->why.isEmpty()) {
    result.why = state->why;
  } else if (reply->error() != QNetworkReply::NoError && !(API::isStatusError(reply->error()) && status.isValid())) {
    result.why = reply->errorString();
  } else {
    result.failed = false;
    if (status.isValid()) result.status = status.toInt();
    result.url = reply->url();
    result.body = std::move(state->body);
  }
  // The reply goes with its manager; neither is deleted inside one of its own signals.
  reply->disconnect();
  manager.release()->deleteLater();
  co_return result;
}

int abortAll() {
  const QSet<QNetworkReply *> replies = inFlight();
  for (QNetworkReply *reply : replies)
    if (inFlight().contains(reply) && !reply->isFinished()) reply->abort();
  return int(replies.size());
}

} // namespace tessel::update
