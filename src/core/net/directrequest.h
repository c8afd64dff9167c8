#pragma once
// One HTTPS/1.1 request on a TLS connection of its own, opened for it and closed after its answer,
// without Qt's HTTP stack: the transport's ephemeral requests (one new connection per request).
//
// Why not a QNetworkAccessManager per request: its sockets never set TCP_NODELAY, so on a new TLS 1.3
// connection the request waits behind the client's unacknowledged Finished message until the server's
// delayed acknowledgement (about 40 ms on Linux) unless the server happens to send data first; and each
// manager brings its own HTTP thread and TLS context. Here the request goes out in one write as soon as
// the handshake is done, on a socket without Nagle's delay.
//
// Nothing is shared with any other request: no cookies, cache, credentials or connections. The request
// is written exactly once; it is never sent again. Redirects are not followed (a 3xx is the answer).
// Main thread (or the thread the object lives in); every result is read after finished().
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>
#include <optional>

class QSslSocket;

namespace tessel::API {

class DirectRequest final : public QObject {
  Q_OBJECT
public:
  // `http`: URL (https), raw headers; `cap`: the most body bytes taken (negative: no cap).
  DirectRequest(QNetworkRequest http, QByteArray method, QByteArray body, QSslConfiguration tls, qint64 cap,
                QObject *parent = nullptr);
  ~DirectRequest() override;

  // Connects and sends; finished() follows exactly once (also after abort()).
  void start();
  // Ends the request at once as aborted (no-op once finished).
  void abort();
  // Holds the request back (call before start()): start() opens the connection and completes the
  // handshake, but the request is written only after release(). Until then nothing is read, no
  // progressed() is signalled, and a connection that fails or closes is dropped without a finish; the
  // release opens a new one (nothing had been written on it).
  void hold() { held_ = true; }
  void release();
  bool isHeld() const { return held_; }

  bool isFinished() const { return finished_; }
  // After finished(): 0 on a whole answer, else the URLError code of the failure.
  int failure() const { return failure_; }
  // Whether the answer's body went past the cap (failure() is then dataLengthExceedsMaximum).
  bool overCap() const { return overCap_; }
  // The answer's status and headers, once its head has arrived (also with a body over the cap).
  std::optional<int> status() const { return status_; }
  const QList<QNetworkReply::RawHeaderPair> &headers() const { return headers_; }
  // The whole body (only when failure() is 0).
  QByteArray takeBody() { return std::move(body_); }
  QUrl url() const { return http_.url(); }

  // The request as written: head and body.
  static QByteArray serialise(const QNetworkRequest &http, const QByteArray &method, const QByteArray &body);

Q_SIGNALS:
  // Bytes went either way (for a time-out that measures time without progress).
  void progressed();
  void finished();

private:
  void onEncrypted();
  void writeRequest();
  // While held: forgets the connection, to be opened again at the release.
  void dropConnection();
  void onReadyRead();
  void onDisconnected();
  void onError();
  // Parses what has arrived; finishes when the answer is whole.
  void consume();
  void finish(int failure);

  QNetworkRequest http_;
  QByteArray method_;
  QByteArray body_; // the request's, then the answer's
  QSslConfiguration tls_;
  qint64 cap_;
  QSslSocket *socket_ = nullptr;
  QList<QSslError> sslErrors_;

  QByteArray in_; // received, not yet parsed
  bool headDone_ = false;
  std::optional<int> status_;
  QList<QNetworkReply::RawHeaderPair> headers_;
  enum class Framing { none, length, chunked, close } framing_ = Framing::none;
  qint64 remaining_ = 0; // length: body bytes still due; chunked: bytes left of the current chunk
  bool chunkTrailer_ = false;
  bool overCap_ = false;
  bool finished_ = false;
  int failure_ = 0;
  bool held_ = false;
  bool ready_ = false; // held, and the handshake is done
};

} // namespace tessel::API
