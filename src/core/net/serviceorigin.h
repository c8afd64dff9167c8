#pragma once
// Where the service lives: "https://" + the build's service host, unless the environment variable
// TESSEL_SERVICE_ORIGIN names another HTTPS origin (the local dev service, tests).
#include <QString>
#include <QUrl>

namespace tessel::ServiceOrigin {

// "https://" + TESSEL_SERVICE_HOST.
QString builtIn();
// The origin in effect, read from the process environment on every call: TESSEL_SERVICE_ORIGIN when it
// is an origin of the form https://host[:port][/] (no path, query, fragment or user), else builtIn().
// Never ends with "/".
QString current();
// `text` normalised as an origin (trailing "/" dropped), or an empty text when it is not one.
QString parse(const QString &text);

} // namespace tessel::ServiceOrigin

namespace tessel::TesselAPI {

// current origin + "/api/": every service API path is appended to it ("domains", "session", ...).
QUrl base();
// current origin + "/config.json": the gateway directory.
QUrl config();
// base() with `path` appended ("reports/ack").
QUrl at(const QString &path);

} // namespace tessel::TesselAPI
