#include "statejson.h"

#include "core/util/buildnumber.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

namespace {

// A credential is shown as "…" in its place; an empty one stays empty (it says that there is none).
void mask(Json &record, const char *key, const QString &value) {
  if (!value.isEmpty()) record[key] = "…";
}

} // namespace

Json stateJson(const VPNController &c) {
  auto opt = [](const auto &o) -> Json { return o ? json::toJson(*o) : Json(nullptr); };
  Json j = Json::object();
  j["status"] = c.status();
  j["profile"] = opt(c.profile());
  if (const auto &p = c.profile()) {
    mask(j["profile"], "privateKey", p->privateKey);
    // The list key is the account's user id too (account preparation stores it in both).
    mask(j["profile"], "listToken", p->listToken);
  }
  j["accessKey"] = json::s(c.accessKey());
  j["overrides"] = c.overrides().toJson();
  j["sharedNames"] = json::strings(c.sharedNames());
  j["lastError"] = c.lastError() ? Json(json::s(*c.lastError())) : Json(nullptr);
  j["preparing"] = c.preparing();
  j["intent"] = c.intent() ? Json(*c.intent() == PowerIntent::Connect ? "connect" : "disconnect") : Json(nullptr);
  j["account"] = opt(c.account());
  if (const auto &a = c.account()) mask(j["account"], "userId", a->userId);
  j["updateRequired"] = c.updateRequired();
  j["reports"] = json::toJson(c.reports());
  j["reportSlots"] = c.reportSlots();
  j["reportError"] = json::s(c.reportError());
  j["received"] = c.received();
  j["sent"] = c.sent();
  j["whitelistActive"] = c.whitelistActive();
  j["hasKey"] = c.hasKey();
  j["build"] = ownBuild(*c.platform().bundle);
  return j;
}

} // namespace tessel
