#include "gateclient.h"

#include "core/identity/shareddevicesecret.h"
#include "core/log/vpnlog.h"
#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "core/net/serviceorigin.h"
#include "platform/platform.h"

#include <QCoreApplication>

namespace tessel::GateClient {

namespace {

template <class T> T decodeOrThrow(const QByteArray &body) {
  auto value = json::decode<T>(body);
  if (!value) throw decodeError();
  return std::move(*value);
}

// The "error" text of a refusal body; empty unless the body is a JSON object with a text there.
QString refusalText(const QByteArray &body) {
  const auto j = json::parse(body);
  if (!j || !j->is_object()) return {};
  const auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

} // namespace

Error decodeError() { return Error(QStringLiteral("NSCocoaErrorDomain"), 4864, qtTrId("error.decode")); }

QString refusedFallback() { return qtTrId("gate.refused.fallback"); }

QByteArray sessionBody(const QString &id, const std::optional<QString> &secret) {
  Json body{{"id", json::s(id)}};
  if (secret) body["secret"] = json::s(*secret);
  return json::encode(body);
}

QCoro::Task<GateObject> load(const Platform &platform) {
  const TesselAPI api(platform.settings);
  API::Request request = api.request(api.config());
  request.setTimeout(kTimeout).setReloadIgnoringCache();
  request.maxBodyBytes = kDirectoryCap;
  ClientBuild::stamp(*platform.bundle, request.http);
  const API::Result result = co_await API::send(std::move(request));
  if (result.response.status != 200) throw GateError::down();
  co_return decodeOrThrow<GateObject>(result.body);
}

QCoro::Task<GateSession> post(const Platform &platform, GateEntry /*entry*/, QString id) {
  const auto secret = SharedDeviceSecret::read(platform, QString::fromLatin1(SharedDeviceSecret::kDeviceKey));
  const TesselAPI api(platform.settings);
  API::Request request =
      api.request(api.at(QStringLiteral("session")), QByteArrayLiteral("POST"), sessionBody(id, secret));
  request.setTimeout(kTimeout).setHeader("Content-Type", "application/json");
  request.maxBodyBytes = kSessionCap;
  const API::Result result = co_await API::send(std::move(request));
  const int status = result.response.status;
  if (status == 200) co_return decodeOrThrow<GateSession>(result.body);
  if (status == 403 || status == 429) {
    QString message = refusalText(result.body);
    VPNLog::event(QStringLiteral("session.refused"), QStringLiteral("http=%1").arg(status));
    if (message.isEmpty()) message = refusedFallback();
    throw GateError::refused(message);
  }
  throw GateError::down();
}

QCoro::Task<Opened> session(const Platform &platform, GateObject directory, QString id) {
  if (directory.entries.empty()) throw GateError::down();
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    const bool last = i + 1 == directory.entries.size();
    try {
      GateSession opened = co_await post(platform, directory.entries[i], id);
      std::vector<GateEntry> entries = directory.entries;
      GateEntry chosen = entries[i];
      entries.erase(entries.begin() + std::ptrdiff_t(i));
      entries.insert(entries.begin(), chosen);
      co_return Opened{std::move(chosen), std::move(entries), std::move(opened)};
    } catch (const GateError &e) {
      if (e.isRefused() || last) throw;
    } catch (...) {
      if (last) throw;
    }
  }
  throw GateError::down(); // not reached: the last attempt returns or throws
}

} // namespace tessel::GateClient
