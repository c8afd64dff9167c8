#include "urlerror.h"

#include <QCoreApplication>

namespace tessel::URLError {

QString describe(int code) {
  switch (code) {
  case cancelled: return qtTrId("url.cancelled");
  case badURL: return qtTrId("url.badURL");
  case timedOut: return qtTrId("url.timedOut");
  case unsupportedURL: return qtTrId("url.unsupportedURL");
  case cannotFindHost: return qtTrId("url.cannotFindHost");
  case cannotConnectToHost: return qtTrId("url.cannotConnectToHost");
  case networkConnectionLost: return qtTrId("url.networkConnectionLost");
  case notConnectedToInternet: return qtTrId("url.notConnectedToInternet");
  case badServerResponse: return qtTrId("url.badServerResponse");
  case dataLengthExceedsMaximum: return qtTrId("url.dataLengthExceedsMaximum");
  case appTransportSecurityRequiresSecureConnection: return qtTrId("url.ats");
  case secureConnectionFailed: return qtTrId("url.secureConnectionFailed");
  case serverCertificateHasBadDate: return qtTrId("url.certificateBadDate");
  case serverCertificateUntrusted: return qtTrId("url.certificateUntrusted");
  case serverCertificateNotYetValid: return qtTrId("url.certificateNotYetValid");
  default: return qtTrId("url.unknown");
  }
}

tessel::Error make(int code) { return tessel::Error(QString::fromLatin1(domain), code, describe(code)); }

int codeForCertificate(const QList<QSslError> &sslErrors) {
  for (const QSslError &e : sslErrors) {
    if (e.error() == QSslError::CertificateExpired) return serverCertificateHasBadDate;
    if (e.error() == QSslError::CertificateNotYetValid) return serverCertificateNotYetValid;
  }
  return serverCertificateUntrusted;
}

int codeFor(QNetworkReply::NetworkError error, const QList<QSslError> &sslErrors, bool timedOut) {
  if (!sslErrors.isEmpty()) return codeForCertificate(sslErrors);
  if (timedOut) return URLError::timedOut;
  switch (error) {
  case QNetworkReply::ConnectionRefusedError:
  case QNetworkReply::ProxyConnectionRefusedError:
  case QNetworkReply::ProxyNotFoundError: return cannotConnectToHost;
  case QNetworkReply::HostNotFoundError: return cannotFindHost;
  case QNetworkReply::TimeoutError:
  case QNetworkReply::ProxyTimeoutError: return URLError::timedOut;
  case QNetworkReply::OperationCanceledError: return cancelled;
  case QNetworkReply::RemoteHostClosedError:
  case QNetworkReply::ProxyConnectionClosedError:
  // Qt would have sent a request again because its connection closed before the answer, and was not
  // let to (see the transport's bodies that go out once).
  case QNetworkReply::ContentReSendError: return networkConnectionLost;
  case QNetworkReply::SslHandshakeFailedError: return secureConnectionFailed;
  case QNetworkReply::TemporaryNetworkFailureError:
  case QNetworkReply::NetworkSessionFailedError:
  case QNetworkReply::BackgroundRequestNotAllowedError: return notConnectedToInternet;
  case QNetworkReply::ProtocolUnknownError: return unsupportedURL;
  case QNetworkReply::InsecureRedirectError: return appTransportSecurityRequiresSecureConnection;
  case QNetworkReply::TooManyRedirectsError:
  case QNetworkReply::ProtocolFailure:
  case QNetworkReply::UnknownServerError: return badServerResponse;
  default: return unknown;
  }
}

} // namespace tessel::URLError
