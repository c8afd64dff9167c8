/*
 * Loads and saves the user's filter state by one blocking round trip per call, turning FilterState
 * into the protocol's JSON and back. A save sends the state, with the address lists when the
 * filter is enabled; a load decodes the `state` member of the reply. Either way `done` runs once,
 * before the call returns, and an unanswered request is kept apart from a refused one.
 */
#include "tunnelservicefilter.h"

#include "../paths.h"
#include "shared/fileops.h"
#include "tunnelserviceclient.h"

#include <QJsonObject>

namespace tessel {

using tunnelservice::Reply;

QJsonObject LinuxContentFilter::toJson(const FilterState &state) {
  const FilterConfiguration &c = state.configuration;
  // Null stands for no vendor configuration. An empty map goes as {} and so stays distinct from
  // none when read back.
  const QJsonValue vendor =
      c.vendorConfiguration ? QJsonValue(QJsonObject::fromVariantMap(*c.vendorConfiguration)) : QJsonValue::Null;
  return QJsonObject{{"enabled", state.enabled},
                     {"description", state.localizedDescription},
                     {"configuration", QJsonObject{{"present", c.present},
                                                   {"filterSockets", c.filterSockets},
                                                   {"filterPackets", c.filterPackets},
                                                   {"vendorConfiguration", vendor}}}};
}

// Missing members are tolerated: an absent or non-boolean flag reads as false, an absent
// description as empty. The whole state is rejected when the value is not an object, or when
// vendorConfiguration is something other than an object, null or absent.
std::optional<FilterState> LinuxContentFilter::fromJson(const QJsonValue &v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject o = v.toObject();
  FilterState s;
  s.enabled = o.value(QStringLiteral("enabled")).toBool();
  s.localizedDescription = o.value(QStringLiteral("description")).toString();
  const QJsonObject c = o.value(QStringLiteral("configuration")).toObject();
  s.configuration.present = c.value(QStringLiteral("present")).toBool();
  s.configuration.filterSockets = c.value(QStringLiteral("filterSockets")).toBool();
  s.configuration.filterPackets = c.value(QStringLiteral("filterPackets")).toBool();
  const QJsonValue vendor = c.value(QStringLiteral("vendorConfiguration"));
  if (vendor.isObject()) s.configuration.vendorConfiguration = vendor.toObject().toVariantMap();
  else if (!vendor.isNull() && !vendor.isUndefined()) return std::nullopt;
  return s;
}

void LinuxContentFilter::load(std::function<void(FilterState, std::optional<Error>)> done) {
  const Reply r = tunnelservice::exchange(path_, QStringLiteral("filter-load"), {}, kWaitMs);
  // Tested before ok(), which is false for Undelivered too: in the other order an absent service
  // would be reported as an internal error.
  if (r.kind == Reply::Kind::Undelivered) {
    done(FilterState{}, std::nullopt);
    return;
  }
  if (!r.ok()) {
    done(FilterState{}, Error{kErrorDomain, kInternalError, textFor(r)});
    return;
  }
  // A reply without `state` yields an undefined value, which fromJson rejects, so it ends in the
  // decode error and is not taken for a filter that is off.
  const auto state = fromJson(r.body.value(QStringLiteral("state")));
  if (!state) {
    done(FilterState{}, Error{kErrorDomain, kInternalError, QStringLiteral("The filter state does not decode.")});
    return;
  }
  done(*state, std::nullopt);
}

void LinuxContentFilter::save(const FilterState &state, std::function<void(std::optional<Error>)> done) {
  QJsonObject fields{{"state", toJson(state)}};
  // The guard holds the listed addresses too. The lists go whole, as with a start: the service keeps
  // them as this user's lists, so a part left out would read as emptied.
  const auto folder = paths_.groupContainer() ? paths_.groupContainer() : paths_.privateSupport();
  // A switch-off carries `state` alone, and the list files are not read for it.
  if (folder && state.enabled) {
    // 32 shifted left by 20 is 33,554,432 bytes, applied to each file separately.
    constexpr qint64 kCap = qint64(32) << 20;
    fields.insert(QStringLiteral("lists"),
                  tunnelservice::listsObject(files::readSmall(*folder + QStringLiteral("/ranges.txt"), kCap),
                                             files::readSmall(*folder + QStringLiteral("/addresses.txt"), kCap)));
  }
  const Reply r = tunnelservice::exchange(path_, QStringLiteral("filter-save"), fields, kWaitMs);
  if (r.ok()) {
    done(std::nullopt);
    return;
  }
  // Undelivered covers a timeout as well as a service that is not listening.
  const int code = r.kind == Reply::Kind::Undelivered ? kConfigurationInvalid : kInternalError;
  done(Error{kErrorDomain, code, textFor(r)});
}

} // namespace tessel
