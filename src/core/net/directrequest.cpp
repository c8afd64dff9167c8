/*
 * Sends one HTTPS request over its own socket and parses the answer by hand as bytes arrive.
 * Socket signals drive it: the finished handshake writes the request unless it is still held, and
 * later reads collect in a buffer that the parser empties as far as it can, keeping its position
 * in members so that an answer may be split anywhere. The same buffer for the body first holds the
 * request's bytes and, once these are written, the answer's. Answers, errors, aborts and a close
 * by the server end in one finishing step, where the first outcome wins.
 */
#include "directrequest.h"

#include "urlerror.h"

#include <QSslSocket>
#include <algorithm>

namespace tessel::API {

namespace {

// A head longer than this is not an answer this client reads.
constexpr qsizetype kMaxHead = 64 * 1024;
// What the socket holds for us at most; the rest waits in the kernel until it is taken.
constexpr qint64 kSocketBuffer = qint64{256} * 1024;

// POST, PUT and PATCH count even with an empty body, so they announce "Content-Length: 0".
bool carriesBody(const QByteArray &method, const QByteArray &body) {
  return !body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// Header names the client writes itself.
bool ownHeader(const QByteArray &name) {
  // The caller's versions of these are skipped: the length is computed from the body, and a
  // second, differing value would make the message ambiguous.
  return name.compare("host", Qt::CaseInsensitive) == 0 || name.compare("content-length", Qt::CaseInsensitive) == 0 ||
         name.compare("connection", Qt::CaseInsensitive) == 0 ||
         name.compare("transfer-encoding", Qt::CaseInsensitive) == 0;
}

// Accepts digits only, so a sign or an empty text gives none. The limit of 18 digits keeps the
// value below 10^18, which cannot overflow qint64.
std::optional<qint64> decimal(QByteArrayView text) {
  text = text.trimmed();
  if (text.isEmpty() || text.size() > 18) return std::nullopt;
  qint64 v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads a chunk's size line: "1A;x=y" gives 26. At most 15 digits stay below 2^60, so the 2 that
// consume() adds for the line end cannot overflow either.
std::optional<qint64> hexadecimal(QByteArrayView text) {
  if (const qsizetype semi = text.indexOf(';'); semi >= 0) text = text.first(semi); // chunk extensions
  text = text.trimmed();
  if (text.isEmpty() || text.size() > 15) return std::nullopt;
  qint64 v = 0;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// Certificate errors come first because the socket itself reports them only as a failed handshake,
// which would hide the reason.
int codeForSocket(QAbstractSocket::SocketError error, const QList<QSslError> &sslErrors) {
  if (!sslErrors.isEmpty()) return URLError::codeForCertificate(sslErrors);
  switch (error) {
  case QAbstractSocket::ConnectionRefusedError:
  case QAbstractSocket::ProxyConnectionRefusedError:
  case QAbstractSocket::ProxyNotFoundError: return URLError::cannotConnectToHost;
  case QAbstractSocket::HostNotFoundError: return URLError::cannotFindHost;
  case QAbstractSocket::SocketTimeoutError:
  case QAbstractSocket::ProxyConnectionTimeoutError: return URLError::timedOut;
  case QAbstractSocket::RemoteHostClosedError:
  case QAbstractSocket::ProxyConnectionClosedError: return URLError::networkConnectionLost;
  case QAbstractSocket::SslHandshakeFailedError:
  case QAbstractSocket::SslInternalError:
  case QAbstractSocket::SslInvalidUserDataError: return URLError::secureConnectionFailed;
  case QAbstractSocket::NetworkError: return URLError::notConnectedToInternet;
  default: return URLError::unknown;
  }
}

} // namespace

DirectRequest::DirectRequest(QNetworkRequest http, QByteArray method, QByteArray body, QSslConfiguration tls,
                             qint64 cap, QObject *parent)
    : QObject(parent), http_(std::move(http)), method_(std::move(method)), body_(std::move(body)), tls_(std::move(tls)),
      cap_(cap) {}

DirectRequest::~DirectRequest() = default;

QByteArray DirectRequest::serialise(const QNetworkRequest &http, const QByteArray &method, const QByteArray &body) {
  const QUrl url = http.url();
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  // A host containing a colon is an IPv6 address and needs brackets, or its colons would run into
  // the port: "[::1]:8443". Port 443 is left out as the default of https.
  if (host.contains(':')) host = '[' + host + ']';
  if (url.port() != -1 && url.port() != 443) host += ':' + QByteArray::number(url.port());

  QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const QByteArray &name : http.rawHeaderList()) {
    if (ownHeader(name)) continue;
    const QByteArray value = http.rawHeader(name);
    if (value.isEmpty()) continue; // refused by the request builder
    out += name + ": " + value + "\r\n";
  }
  if (carriesBody(method, body)) out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

void DirectRequest::start() {
  socket_ = new QSslSocket(this);
  socket_->setSslConfiguration(tls_);
  socket_->setReadBufferSize(kSocketBuffer);
  connect(socket_, &QSslSocket::connected, this, [this] {
    // The request (and only it) goes out as soon as the handshake is done: without Nagle's delay it
    // does not wait for an acknowledgement of the handshake's last message.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  });
  // The errors are only remembered, not ignored, so the handshake still fails; onError() then uses
  // them to pick the failure code.
  connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) { sslErrors_ = errors; });
  connect(socket_, &QSslSocket::encrypted, this, &DirectRequest::onEncrypted);
  connect(socket_, &QSslSocket::readyRead, this, &DirectRequest::onReadyRead);
  connect(socket_, &QSslSocket::encryptedBytesWritten, this, [this](qint64) {
    if (!held_) Q_EMIT progressed();
  });
  connect(socket_, &QSslSocket::disconnected, this, &DirectRequest::onDisconnected);
  connect(socket_, &QSslSocket::errorOccurred, this, &DirectRequest::onError);
  const QUrl url = http_.url();
  socket_->connectToHostEncrypted(url.host(QUrl::FullyEncoded), quint16(url.port(443)));
}

void DirectRequest::abort() { finish(URLError::cancelled); }

void DirectRequest::release() {
  if (finished_ || !held_) return;
  held_ = false;
  // There is no socket when start() was never called or the held connection was dropped. As held_
  // is already false, the new connection writes as soon as its handshake is done.
  if (!socket_) start();
  else if (ready_) writeRequest();
  // Otherwise the handshake is still going; onEncrypted() writes.
}

void DirectRequest::dropConnection() {
  // Signals are cut before abort(), which would otherwise call back into onDisconnected().
  // Deletion is deferred because this runs inside one of the socket's own signals.
  socket_->disconnect(this);
  socket_->abort();
  socket_->deleteLater();
  socket_ = nullptr;
  ready_ = false;
  // Errors left from this connection would make a later, unrelated failure look like a refused
  // certificate.
  sslErrors_.clear();
}

void DirectRequest::onEncrypted() {
  if (finished_) return;
  if (held_) {
    ready_ = true;
    return;
  }
  writeRequest();
}

void DirectRequest::writeRequest() {
  // The request must be built before body_ is cleared, since it includes that body. Until here
  // body_ stays untouched, so a dropped held connection loses nothing.
  const QByteArray request = serialise(http_, method_, body_);
  body_.clear(); // from here on: the answer's
  socket_->write(request);
}

void DirectRequest::onReadyRead() {
  if (finished_ || held_) return;
  in_.append(socket_->readAll());
  Q_EMIT progressed();
  consume();
}

void DirectRequest::onDisconnected() {
  if (finished_) return;
  if (held_) return dropConnection();
  // Takes what is still buffered, as the end of the answer may arrive together with the close.
  in_.append(socket_->readAll());
  consume();
  if (finished_) return;
  // A body that runs until the connection closes is whole now; anything else was cut short.
  if (headDone_ && framing_ == Framing::close) finish(0);
  else finish(URLError::networkConnectionLost);
}

void DirectRequest::onError() {
  if (finished_) return;
  if (held_) return dropConnection();
  const QAbstractSocket::SocketError error = socket_->error();
  // With "Connection: close" the server hanging up is the normal end, so after the handshake the
  // parser decides whether the answer was whole. A close during the handshake stays an error.
  if (error == QAbstractSocket::RemoteHostClosedError && sslErrors_.isEmpty() && socket_->isEncrypted())
    return onDisconnected();
  finish(codeForSocket(error, sslErrors_));
}

// Parses as much of in_ as is complete and returns to wait for more. It may be entered again at
// any point of the answer; headDone_, remaining_ and chunkTrailer_ say where to go on.
void DirectRequest::consume() {
  while (!headDone_) {
    const qsizetype end = in_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (in_.size() > kMaxHead) finish(URLError::badServerResponse);
      return;
    }
    if (end > kMaxHead) return finish(URLError::badServerResponse);
    const QList<QByteArray> lines = in_.left(end).split('\n');
    in_.remove(0, end + 4);
    // "HTTP/1.x NNN reason"
    const QByteArray statusLine = lines.front().trimmed();
    // "HTTP/1.1 200" is exactly 12 characters: the space is at index 8 and the code at 9 to 11. A
    // reason is optional but needs a space before it.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine.at(8) != ' ')
      return finish(URLError::badServerResponse);
    const auto code = decimal(QByteArrayView(statusLine).sliced(9, 3));
    if (!code || *code < 100 || *code > 999 || (statusLine.size() > 12 && statusLine.at(12) != ' '))
      return finish(URLError::badServerResponse);
    if (*code >= 100 && *code < 200) continue; // an interim answer; the real one follows
    headers_.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines.at(i).trimmed();
      const qsizetype colon = line.indexOf(':');
      // Refuses a line without a colon (-1) as well as one with an empty name (0).
      if (colon <= 0) return finish(URLError::badServerResponse);
      headers_.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    status_ = int(*code);
    headDone_ = true;
    std::optional<QByteArray> length;
    bool chunked = false;
    for (const auto &[name, value] : headers_) {
      if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value;
      if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0 && value.toLower().contains("chunked"))
        chunked = true;
    }
    // Asked first because these answers have no body even when their headers announce a length;
    // waiting for it would never end.
    if (method_ == "HEAD" || *status_ == 204 || *status_ == 304) {
      framing_ = Framing::none;
    } else if (chunked) {
      framing_ = Framing::chunked;
    } else if (length) {
      const auto n = decimal(*length);
      if (!n) return finish(URLError::badServerResponse);
      framing_ = Framing::length;
      remaining_ = *n;
      // An announced length over the cap ends the transfer before any body byte is taken; a length
      // equal to the cap passes. Status and headers are already set and stay readable.
      if (cap_ >= 0 && *n > cap_) {
        overCap_ = true;
        return finish(URLError::dataLengthExceedsMaximum);
      }
    } else {
      framing_ = Framing::close;
    }
  }

  // Moves n bytes from in_ to the body. On false the request has already finished, so the caller
  // must return at once.
  auto take = [this](qsizetype n) {
    if (cap_ >= 0 && body_.size() + n > cap_) {
      overCap_ = true;
      finish(URLError::dataLengthExceedsMaximum);
      return false;
    }
    body_.append(in_.constData(), n);
    in_.remove(0, n);
    return true;
  };
  switch (framing_) {
  case Framing::none: return finish(0);
  case Framing::close: take(in_.size()); return;
  case Framing::length: {
    // Takes no more than is due. With a length of 0 nothing is taken and the answer finishes right
    // here.
    const qsizetype n = qsizetype(std::min<qint64>(remaining_, in_.size()));
    if (n > 0 && !take(n)) return;
    remaining_ -= n;
    if (remaining_ == 0) finish(0);
    return;
  }
  case Framing::chunked: break;
  }
  // Chunked: size line, data, CRLF, ... a zero size, trailer lines, an empty line.
  for (;;) {
    // Trailer lines are discarded one by one; the empty line, with its CRLF at index 0, ends the
    // answer.
    if (chunkTrailer_) {
      const qsizetype end = in_.indexOf("\r\n");
      if (end < 0) return;
      const bool last = end == 0;
      in_.remove(0, end + 2);
      if (last) return finish(0);
      continue;
    }
    if (remaining_ == 0) {
      const qsizetype end = in_.indexOf("\r\n");
      if (end < 0) {
        // A size line is short, so over 1024 bytes without a line end cannot be one; this also
        // bounds the buffering.
        if (in_.size() > 1024) finish(URLError::badServerResponse);
        return;
      }
      const auto size = hexadecimal(QByteArrayView(in_).first(end));
      if (!size) return finish(URLError::badServerResponse);
      in_.remove(0, end + 2);
      if (*size == 0) {
        chunkTrailer_ = true;
        continue;
      }
      // Counting the CRLF keeps 0 free to mean "a size line comes next". For "5" remaining_ is 7;
      // if only "hel" has arrived it drops to 4, "lo" brings it to 2, and the CRLF to 0.
      remaining_ = *size + 2; // the data and its CRLF
    }
    const qint64 data = remaining_ - 2;
    if (data > 0) {
      const qsizetype n = qsizetype(std::min<qint64>(data, in_.size()));
      if (n == 0) return;
      if (!take(n)) return;
      remaining_ -= n;
      continue;
    }
    if (in_.size() < 2) return;
    if (!in_.startsWith("\r\n")) return finish(URLError::badServerResponse);
    in_.remove(0, 2);
    remaining_ = 0;
  }
}

// Later calls do nothing, so finished() is emitted once. The socket's signals are cut before
// abort() to keep it from calling back, and the signal comes last so that receivers see the final
// state. A failure drops the partial body but keeps status and headers.
void DirectRequest::finish(int failure) {
  if (finished_) return;
  finished_ = true;
  failure_ = failure;
  if (failure != 0) body_.clear();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  Q_EMIT finished();
}

} // namespace tessel::API
