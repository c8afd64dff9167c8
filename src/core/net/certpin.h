#pragma once
// One pinned request's private connection: a QNetworkAccessManager of its own (no shared connection
// pool, cookies or cache), on which the server's leaf certificate must have the pinned SHA-256 digest.
// The pin alone decides: a matching leaf is accepted even when ordinary validation would refuse it
// (self-signed, expired, another host), a leaf that differs is refused even when the chain is valid —
// before any request byte is written.
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tessel {

class CertPin final : public QObject {
  Q_OBJECT
public:
  // `pin`: the expected digest, 64 lower-case hexadecimal digits (compared exactly).
  explicit CertPin(QString pin, QObject *parent = nullptr);
  ~CertPin() override;

  const QString &pin() const { return pin_; }
  // The connection manager, created on first use and then kept. Lives in the thread of this object.
  QNetworkAccessManager *session();
  // Guards `reply` (sent on session()): accepts certificate errors only for the pinned leaf, and hangs
  // up once the handshake is done if the leaf is not the pinned one.
  void watch(QNetworkReply *reply);
  // Whether a leaf was refused on any watched reply.
  bool refused() const { return refused_; }

  bool matches(const QSslCertificate &leaf) const;
  // SHA-256 of the certificate's DER bytes as 64 lower-case hex digits.
  static QString digestOf(const QSslCertificate &certificate);

private:
  QString pin_;
  std::unique_ptr<QNetworkAccessManager> session_;
  bool refused_ = false;
};

} // namespace tessel
