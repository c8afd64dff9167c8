#pragma once
// One problem report as the user sees it; "reports.json" is a list of these.
#include "core/util/json.h"

#include <QString>
#include <cmath>

namespace tessel {

struct ReportCard {
  QString id;
  QString text;
  bool confirmed = false;
  bool pending = false;
  double at = 0;
  QString note;

  static ReportCard fromJson(const Json &j) {
    json::requireObject(j);
    return ReportCard{json::req<QString>(j, "id"),
                      json::req<QString>(j, "text"),
                      json::opt<bool>(j, "confirmed").value_or(false),
                      json::opt<bool>(j, "pending").value_or(false),
                      usableAt(json::opt<double>(j, "at").value_or(0)),
                      json::opt<QString>(j, "note").value_or(QString())};
  }
  // All six keys, in the order id, text, note, confirmed, pending, at.
  Json toJson() const {
    Json j = Json::object();
    j["id"] = json::s(id);
    j["text"] = json::s(text);
    j["note"] = json::s(note);
    j["confirmed"] = confirmed;
    j["pending"] = pending;
    j["at"] = at;
    return j;
  }
  bool operator==(const ReportCard &) const = default;

  // Latest moment a card may carry: 9999-12-31T23:59:59Z. A non-finite, negative or later `at` (a
  // damaged or foreign file) counts as 0, no date, so no date arithmetic ever sees it.
  static constexpr double kLatestAt = 253402300799.0;
  static double usableAt(double at) { return (std::isfinite(at) && at >= 0 && at <= kLatestAt) ? at : 0; }
};

} // namespace tessel
