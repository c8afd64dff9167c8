#include "serviceorigin.h"

#include <QtGlobal>

namespace tessel::ServiceOrigin {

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

QString current() {
  const QString env = qEnvironmentVariable("TESSEL_SERVICE_ORIGIN");
  if (env.isEmpty()) return builtIn();
  const QString origin = parse(env);
  if (origin.isEmpty()) {
    qWarning("TESSEL_SERVICE_ORIGIN is not an https origin; using the built-in service host");
    return builtIn();
  }
  return origin;
}

} // namespace tessel::ServiceOrigin

namespace tessel::TesselAPI {

QUrl base() { return QUrl(ServiceOrigin::current() + QStringLiteral("/api/")); }
QUrl config() { return QUrl(ServiceOrigin::current() + QStringLiteral("/config.json")); }
QUrl at(const QString &path) { return QUrl(base().toString() + path); }

} // namespace tessel::TesselAPI
