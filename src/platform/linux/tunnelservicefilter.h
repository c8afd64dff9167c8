#pragma once
// ContentFilter on Linux: the leak guard of the tunnel service, this user's FilterState kept by the
// service (`filter-load`, `filter-save` with the lists), docs/platform-linux.md.
//
// Each call is one bounded round trip on a connection of its own, on the caller's thread (the filter
// switch calls from a background thread); the completion comes inside the call. A service that does not
// answer has loaded nothing for this process: a load reads "off" with no error (a table it loaded
// earlier stays in the kernel and keeps failing closed), and a save fails with
// kConfigurationInvalid, which a switch-off counts as done. A service that answers and refuses fails
// with kInternalError and the code's text ("guard-failed": the guard could not be loaded). Any thread.
#include "../contentfilter.h"

namespace tessel {

class Paths;

class LinuxContentFilter final : public ContentFilter {
public:
  // NEFilterManagerError's "internal error": the service refused.
  static constexpr int kInternalError = 6;
  // The longest one call waits for the service.
  static constexpr int kWaitMs = 5000;

  LinuxContentFilter(QString socketPath, const Paths &paths) : path_(std::move(socketPath)), paths_(paths) {}
  void load(std::function<void(FilterState, std::optional<Error>)> done) override;
  void save(const FilterState &state, std::function<void(std::optional<Error>)> done) override;

  // The protocol's `state` object and back (docs/tunnel-service.md).
  static QJsonObject toJson(const FilterState &state);
  static std::optional<FilterState> fromJson(const QJsonValue &v);

private:
  const QString path_;
  const Paths &paths_;
};

} // namespace tessel
