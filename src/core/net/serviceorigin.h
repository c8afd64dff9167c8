#pragma once
// Where the service lives: "https://" + the build's service host, unless the run settings name another
// HTTPS origin (the local development service, tests).
#include "core/net/api.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace tessel {
struct RunSettings;
}

namespace tessel::ServiceOrigin {

// "https://" + TESSEL_SERVICE_HOST.
QString builtIn();
// The origin in effect: settings.serviceOrigin when it is an origin of the form https://host[:port][/]
// (no path, query, fragment or user), else builtIn(). A setting that is given but not such an origin
// is warned about once per process. Never ends with "/".
QString current(const RunSettings &settings);
// `text` normalised as an origin (trailing "/" dropped), or an empty text when it is not one.
QString parse(const QString &text);

} // namespace tessel::ServiceOrigin

namespace tessel {

// The service's URLs and requests for one set of run settings: the origin is worked out once, when the
// value is made, and every request it builds trusts the settings' extra CA file.
class TesselAPI {
public:
  explicit TesselAPI(const RunSettings &settings);

  // The origin in effect (ServiceOrigin::current), without a trailing "/".
  QString origin() const { return origin_; }
  // origin + "/api/": every service API path is appended to it ("domains", "session", ...).
  QUrl base() const;
  // origin + "/config.json": the gateway directory.
  QUrl config() const;
  // base() with `path` appended ("reports/ack").
  QUrl at(const QString &path) const;
  // A request for `url` that carries the settings' extra CA file.
  API::Request request(const QUrl &url, QByteArray method = QByteArrayLiteral("GET"), QByteArray body = {}) const;

private:
  QString origin_;
  QString caFile_;
};

} // namespace tessel
