/*
 * Decides which HTTPS origin the service is reached at and builds its URLs and requests. A
 * configured origin goes through parse(), and text rejected there falls back to the built-in host.
 * TesselAPI stores the outcome at construction, so later changes to the settings do not reach it.
 */
#include "serviceorigin.h"

#include "platform/platform.h"

#include <QMutex>
#include <QSet>
#include <QtGlobal>

namespace tessel::ServiceOrigin {

namespace {
// Whether `setting` was not warned about yet (and is now).
bool firstWarning(const QString &setting) {
  static QMutex lock;
  static QSet<QString> warned;
  // Lookup and insert happen under one lock, so two threads cannot both be first for the same
  // text.
  QMutexLocker g(&lock);
  if (warned.contains(setting)) return false;
  warned.insert(setting);
  return true;
}
} // namespace

QString builtIn() { return QStringLiteral("https://" TESSEL_SERVICE_HOST); }

QString parse(const QString &text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return {};
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return {};
  if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return {};
  QUrl origin = url;
  origin.setPath(QString());
  return origin.toString(QUrl::FullyEncoded);
}

QString current(const RunSettings &settings) {
  if (settings.serviceOrigin.isEmpty()) return builtIn();
  QString origin = parse(settings.serviceOrigin);
  if (origin.isEmpty()) {
    if (firstWarning(settings.serviceOrigin))
      qWarning("TESSEL_SERVICE_ORIGIN is not an https origin; using the built-in service host");
    return builtIn();
  }
  return origin;
}

} // namespace tessel::ServiceOrigin

namespace tessel {

TesselAPI::TesselAPI(const RunSettings &settings)
    : origin_(ServiceOrigin::current(settings)), caFile_(settings.caFile) {}

QUrl TesselAPI::base() const { return QUrl(origin_ + QStringLiteral("/api/")); }

QUrl TesselAPI::config() const { return QUrl(origin_ + QStringLiteral("/config.json")); }

// Text concatenation, not URL resolution: "reports/ack" lands under "/api/", while a leading "/"
// in `path` would leave two slashes.
QUrl TesselAPI::at(const QString &path) const { return QUrl(base().toString() + path); }

API::Request TesselAPI::request(const QUrl &url, QByteArray method, QByteArray body) const {
  API::Request r(url, std::move(method), std::move(body));
  r.caFile = caFile_;
  return r;
}

} // namespace tessel
