#include "certpin.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace tessel {

CertPin::CertPin(QString pin, QObject *parent) : QObject(parent), pin_(std::move(pin)) {}

CertPin::~CertPin() = default;

QNetworkAccessManager *CertPin::session() {
  // A manager of its own has its own empty cookie jar and connection pool: nothing of this request
  // is kept, and no connection validated without the pin is ever reused for it.
  if (!session_) session_ = std::make_unique<QNetworkAccessManager>();
  return session_.get();
}

QString CertPin::digestOf(const QSslCertificate &certificate) {
  if (certificate.isNull()) return {};
  return QString::fromLatin1(QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toHex());
}

bool CertPin::matches(const QSslCertificate &leaf) const {
  const QString digest = digestOf(leaf);
  return !digest.isEmpty() && digest == pin_;
}

void CertPin::watch(QNetworkReply *reply) {
  // A chain the system rejects: accept it only for the pinned leaf.
  connect(reply, &QNetworkReply::sslErrors, this, [this, reply](const QList<QSslError> &) {
    if (matches(reply->sslConfiguration().peerCertificate())) reply->ignoreSslErrors();
    else refused_ = true;
  });
  // A chain the system accepts raises no errors, so the leaf is checked again once the handshake is
  // done; aborting here closes the connection before the request is written.
  connect(reply, &QNetworkReply::encrypted, this, [this, reply] {
    if (!matches(reply->sslConfiguration().peerCertificate())) {
      refused_ = true;
      reply->abort();
    }
  });
}

} // namespace tessel
