#pragma once
// ContentFilter port: the system content-filter configuration (one per app).
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace tessel {

struct FilterConfiguration {
  bool present = false; // a provider configuration exists
  bool filterSockets = false;
  bool filterPackets = false;
  QVariantMap vendorConfiguration;
};

struct FilterState {
  bool enabled = false;
  QString localizedDescription;
  FilterConfiguration configuration;
};

class ContentFilter {
public:
  virtual ~ContentFilter() = default;
  // Each completion is called exactly once, on any thread. Errors are (domain code, description).
  struct Error {
    int code = 0;
    QString description;
  };
  virtual void load(std::function<void(FilterState, std::optional<Error>)> done) = 0;
  virtual void save(const FilterState &state, std::function<void(std::optional<Error>)> done) = 0;
};

} // namespace tessel
