#pragma once
// "notice.json": the last update verdict and whether the user was told.
#include "core/util/json.h"

namespace tessel {

struct NoticeStored {
  static inline const QString kFile = QStringLiteral("notice.json");
  bool updateRequired = false;
  bool announced = false;
  static NoticeStored fromJson(const Json &j) {
    json::requireObject(j);
    return NoticeStored{json::req<bool>(j, "updateRequired"), json::req<bool>(j, "announced")};
  }
  Json toJson() const {
    Json j = Json::object();
    j["updateRequired"] = updateRequired;
    j["announced"] = announced;
    return j;
  }
  bool operator==(const NoticeStored &) const = default;
};

} // namespace tessel
