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
  // The provider's vendor configuration; none is not the same as an empty map. Values are JSON-like
  // (text, bool, number, list, map); a load gives lists back as QVariantList, whatever was saved.
  std::optional<QVariantMap> vendorConfiguration;
};

struct FilterState {
  bool enabled = false;
  QString localizedDescription;
  FilterConfiguration configuration;
};

class ContentFilter {
public:
  virtual ~ContentFilter() = default;
  // The error domain of the system's filter errors, and its code for an invalid configuration.
  static constexpr const char *kErrorDomain = "NEFilterErrorDomain";
  static constexpr int kConfigurationInvalid = 1;
  struct Error {
    QString domain;
    int code = 0;
    QString description;
    bool is(const char *d, int c) const { return code == c && domain == QLatin1String(d); }
    bool isConfigurationInvalid() const { return is(kErrorDomain, kConfigurationInvalid); }
  };
  // A completion is called at most once, on any thread (also the caller's, inside the call). A system
  // that does not answer never calls it, so callers bound their wait.
  virtual void load(std::function<void(FilterState, std::optional<Error>)> done) = 0;
  virtual void save(const FilterState &state, std::function<void(std::optional<Error>)> done) = 0;
};

} // namespace tessel
