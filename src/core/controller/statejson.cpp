/*
 * Builds a snapshot of the controller's state by reading its getters once, in a fixed sequence,
 * and masking the private key on the way.
 */
#include "statejson.h"

#include "core/util/buildnumber.h"
#include "platform/platform.h"
#include "vpncontroller.h"

namespace tessel {

Json stateJson(const VPNController &c) {
  // Keeps the key present for an empty optional, with null as its value.
  auto opt = [](const auto &o) -> Json { return o ? json::toJson(*o) : Json(nullptr); };
  Json j = Json::object();
  j["status"] = c.status();
  j["profile"] = opt(c.profile());
  // Has to follow the line above: it overwrites the real key just copied into j, so j must not be
  // used between the two.
  if (c.profile() && !c.profile()->privateKey.isEmpty()) j["profile"]["privateKey"] = "…";
  j["accessKey"] = json::s(c.accessKey());
  j["overrides"] = c.overrides().toJson();
  j["sharedNames"] = json::strings(c.sharedNames());
  j["lastError"] = c.lastError() ? Json(json::s(*c.lastError())) : Json(nullptr);
  j["preparing"] = c.preparing();
  j["intent"] = c.intent() ? Json(*c.intent() == PowerIntent::Connect ? "connect" : "disconnect") : Json(nullptr);
  j["account"] = opt(c.account());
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
