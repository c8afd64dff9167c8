#include "urlerror.h"

namespace tessel::URLError {

QString describe(int code) {
  switch (code) {
  case cancelled: return QStringLiteral("отменено");
  case badURL: return QStringLiteral("Неверный URL.");
  case timedOut: return QStringLiteral("Превышен лимит времени на запрос.");
  case unsupportedURL: return QStringLiteral("Неподдерживаемый URL.");
  case cannotFindHost: return QStringLiteral("Не удалось найти сервер с указанным именем узла.");
  case cannotConnectToHost: return QStringLiteral("Не удалось подключиться к серверу.");
  case networkConnectionLost: return QStringLiteral("Сетевое соединение было потеряно.");
  case notConnectedToInternet: return QStringLiteral("Похоже, нет подключения к Интернету.");
  case badServerResponse: return QStringLiteral("Неверный ответ сервера.");
  case appTransportSecurityRequiresSecureConnection:
    return QStringLiteral("Ресурс не может быть загружен: требуется защищённое соединение.");
  case secureConnectionFailed:
    return QStringLiteral("Произошла ошибка SSL, и безопасное соединение с сервером невозможно.");
  case serverCertificateHasBadDate: return QStringLiteral("Срок действия сертификата этого сервера истёк.");
  case serverCertificateUntrusted: return QStringLiteral("Сертификат этого сервера недействителен.");
  case serverCertificateNotYetValid: return QStringLiteral("Сертификат этого сервера ещё не действителен.");
  default: return QStringLiteral("Произошла неизвестная ошибка сети.");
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
  case QNetworkReply::ProxyNotFoundError:
    return cannotConnectToHost;
  case QNetworkReply::HostNotFoundError: return cannotFindHost;
  case QNetworkReply::TimeoutError:
  case QNetworkReply::ProxyTimeoutError:
    return URLError::timedOut;
  case QNetworkReply::OperationCanceledError: return cancelled;
  case QNetworkReply::RemoteHostClosedError:
  case QNetworkReply::ProxyConnectionClosedError:
    return networkConnectionLost;
  case QNetworkReply::SslHandshakeFailedError: return secureConnectionFailed;
  case QNetworkReply::TemporaryNetworkFailureError:
  case QNetworkReply::NetworkSessionFailedError:
  case QNetworkReply::BackgroundRequestNotAllowedError:
    return notConnectedToInternet;
  case QNetworkReply::ProtocolUnknownError: return unsupportedURL;
  case QNetworkReply::InsecureRedirectError: return appTransportSecurityRequiresSecureConnection;
  case QNetworkReply::TooManyRedirectsError:
  case QNetworkReply::ProtocolFailure:
  case QNetworkReply::UnknownServerError:
    return badServerResponse;
  default: return unknown;
  }
}

} // namespace tessel::URLError
