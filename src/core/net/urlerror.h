#pragma once
// Transport failures: domain "NSURLErrorDomain", its negative codes, and a user-facing description
// (text id "url.<name>") that callers log or show.
#include "core/util/error.h"

#include <QList>
#include <QNetworkReply>
#include <QSslError>

namespace tessel::URLError {

inline constexpr char domain[] = "NSURLErrorDomain";

enum Code : int {
  unknown = -1,
  cancelled = -999,
  badURL = -1000,
  timedOut = -1001,
  unsupportedURL = -1002,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  notConnectedToInternet = -1009,
  badServerResponse = -1011,
  dataLengthExceedsMaximum = -1103,
  appTransportSecurityRequiresSecureConnection = -1022,
  secureConnectionFailed = -1200,
  serverCertificateHasBadDate = -1201,
  serverCertificateUntrusted = -1202,
  serverCertificateNotYetValid = -1204,
};

// The error for `code` with its description.
tessel::Error make(int code);
// The description of `code`: the text of "url.<name>" ("url.unknown" for any code not listed above).
QString describe(int code);

// The code for a failed Qt transfer. `sslErrors` are the certificate errors that were reported for it
// and not ignored; `timedOut` says the transfer's own time-out ended it. Any other abort is cancelled.
int codeFor(QNetworkReply::NetworkError error, const QList<QSslError> &sslErrors, bool timedOut);
// The code for refused certificate errors (expired, not yet valid, anything else untrusted).
int codeForCertificate(const QList<QSslError> &sslErrors);

} // namespace tessel::URLError
