#pragma once
// Downloads of the service's domain list and address list, and the names shown on the lists screen.
// All silent towards the user: outcomes go to the event log only, and a failed download leaves the
// stored files alone.
#include "core/lists/namelist.h"
#include "core/tunnel/vpnprofile.h"

#include <QObject>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;

class ListRefresh : public QObject {
  Q_OBJECT
public:
  // The most bytes of the address list's answer; a longer one ends its transfer ("addr.fail err=").
  // The domain list's answer may have ListURL::kMaxBytes ("list.fail http=" and its status past it).
  static constexpr qint64 kAddressesCap = qint64{8} << 20;

  explicit ListRefresh(Platform &platform, QObject *parent = nullptr);

  // Shares and seeds "blocked.txt", downloads "domains" with the profile's list token and stores an
  // accepted list (with the update verdict of its answer); then emits namesChanged(). The address list
  // is the caller's next step.
  QCoro::Task<> refreshBlockList(std::optional<VPNProfile> profile);
  // Downloads "addresses" and stores a non-empty 200 answer as "addresses.txt".
  QCoro::Task<> refreshAddresses(std::optional<VPNProfile> profile);

  // The names for the lists screen: the first folder's own "blocked.txt" when it is UTF-8 (even when it
  // holds no names: it is what the extension reads), else the stored list by the read rule.
  BlockList::NameList sharedNames() const;

Q_SIGNALS:
  // A list with an update verdict was stored.
  void verdictStored();
  // The names to show may have changed (sharedNames() tells them).
  void namesChanged();

private:
  Platform &platform_;
};

} // namespace tessel
