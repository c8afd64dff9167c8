#pragma once
// The one transport for the service's API requests. Without a pin a request goes over the process's
// shared connection manager with ordinary certificate validation; with a pin over a private, single-use
// connection whose server leaf must carry that SHA-256 digest (CertPin). Status codes are not
// interpreted here: a 404 or 500 answer is a normal result for the caller to read.
#include "core/tunnel/vpnprofile.h"
#include "core/util/error.h"
#include "platform/clock.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel::API {

// The cap of an answer's body unless its request names its own (docs/settings.md lists them all).
inline constexpr qint64 kDefaultMaxBody = qint64{1} << 20;

// Opens an ephemeral request's connection ahead of its turn: with a hold, the request's connection is
// opened and its TLS handshake done at once, but nothing is written until go(); the request's time-out
// starts then. A connection lost meanwhile (nothing was written) is opened again at go(). Destroying the
// hold without go() ends the request as cancelled (-999) with nothing written. Main thread.
class Hold final : public QObject {
  Q_OBJECT
public:
  explicit Hold(QObject *parent = nullptr) : QObject(parent) {}
  // Lets the request be written; later calls do nothing.
  void go();
  bool isGoing() const { return going_; }

Q_SIGNALS:
  void wentAhead();

private:
  bool going_ = false;
};

// One request: URL, headers, time-out and cache policy live in `http`, method and body beside it.
struct Request {
  QNetworkRequest http;
  QByteArray method = QByteArrayLiteral("GET");
  QByteArray body;
  // A PEM file of CA certificates trusted next to the system's (empty: none). Requests built by
  // TesselAPI carry the run settings' file.
  QString caFile;
  // Sent over a TLS connection of its own, opened for this request and closed after its answer, without
  // Qt's HTTP stack (directrequest.h): no connections, cookies, cache or credentials shared with any
  // other request, and redirects are not followed (a 3xx is the answer). Never with a pin.
  bool ephemeral = false;
  // Ephemeral requests only (any other fails at once with unknown, -1, without touching the network):
  // the request waits for this hold's go() before it is written. It must outlive the transfer or
  // release it (see Hold).
  QPointer<Hold> hold;
  // The clock that measures the time-out (none: real time); it must outlive the transfer.
  Clock *clock = nullptr;
  // The most bytes the answer's body may have (negative: no cap). A longer body, announced or as it
  // arrives, ends the transfer at once as dataLengthExceedsMaximum (-1103); none of it is returned.
  qint64 maxBodyBytes = kDefaultMaxBody;

  Request() = default;
  explicit Request(const QUrl &url, QByteArray method = QByteArrayLiteral("GET"), QByteArray body = {});

  QUrl url() const { return http.url(); }
  // Ends the request when nothing was transferred for this long (timedOut, -1001). Without one, 60
  // seconds apply.
  Request &setTimeout(std::chrono::milliseconds timeout);
  Request &setHeader(const QByteArray &name, const QByteArray &value);
  // Loads from the network, ignoring local cache data. Without it the protocol's default applies.
  Request &setReloadIgnoringCache();
};

// The HTTP answer (any status).
struct Response {
  int status = 0;
  QUrl url; // after redirects
  QList<QNetworkReply::RawHeaderPair> headers;

  // First value of a header, names compared without regard to case; none when absent.
  std::optional<QByteArray> header(QByteArrayView name) const;
};

struct Result {
  QByteArray body; // possibly empty
  Response response;
};

// Called exactly once, on the main thread: body and response on an answer, else the error
// (domain "NSURLErrorDomain", see urlerror.h), with the response (never a body) when the answer's head
// had arrived (a body over the cap).
using Completion = std::function<void(std::optional<QByteArray> body, std::optional<Response> response,
                                      std::optional<tessel::Error> error)>;

// The pin for a request: the profile's apiCertSHA256 trimmed, when there is a profile, that text is not
// empty, and the request's URL has a host. Case is kept (deliver lower-cases it).
std::optional<QString> pin(const Request &request, const std::optional<VPNProfile> &profile);

// Starts the request; may be called from any thread (the transfer is started on the main thread).
// Only https URLs are sent; anything else fails at once without touching the network.
void deliver(Request request, std::optional<QString> pin, const Completion &completion);

// Sends the request and returns body and response; throws tessel::Error (NSURLErrorDomain) on a failed
// transfer, a refused certificate or pin, a body over the cap, or an answer that is not HTTP
// (badServerResponse). A request whose method is not idempotent (POST, PATCH) goes out at most once:
// a connection lost before the answer is the caller's failure (networkConnectionLost), never sent again
// by the transport; a 307 or 308 answer sends it to the new address as a request of its own. Only the
// request's own time-out is timedOut (-1001); a transfer ended any other way before its answer (an
// abort) is cancelled (-999). Await it on a thread with an event loop; it resumes there (normally the
// main thread).
QCoro::Task<Result> send(Request request, std::optional<QString> pin = std::nullopt);
// send() with its failure kept as the description (describe()) instead of thrown.
struct Attempt {
  std::optional<Result> result;
  QString error;             // without a result: the failure's description
  int code = 0;              // without a result: its URLError code
  std::optional<int> status; // without a result: the status of an answer whose body was over the cap
};
QCoro::Task<Attempt> attempt(Request request, std::optional<QString> pin = std::nullopt);

// Closes the shared manager's kept-alive connections (main thread); the next request opens a new one.
void closeIdleConnections();

// Ends every transfer still in flight, pinned or not, as cancelled (-999), so the tasks awaiting them
// resume and end; front ends call it on their way out (main thread). Returns how many were ended.
int abortAll();

// The certificates added to ordinary validation: those of the PEM file `caFile` (none when empty or
// unreadable). Read again whenever the file changes.
QList<QSslCertificate> extraCertificates(const QString &caFile);
// The TLS configuration of every request: the system's ordinary validation plus extraCertificates(caFile).
QSslConfiguration ordinaryTrust(const QString &caFile);
// Marks a request as one that shares nothing with any other: no cookies loaded or saved, no
// credentials reused, nothing written to a cache (ephemeral requests, the update's transfers).
void isolate(QNetworkRequest &request);
// Whether Qt raised `error` for an HTTP status (4xx, 5xx) while the answer itself arrived whole.
bool isStatusError(QNetworkReply::NetworkError error);

namespace testing {
// Aborts every transfer in flight on the shared connection manager (main thread); returns how many.
int abortSharedTransfers();
} // namespace testing

} // namespace tessel::API
