#pragma once
// The user's own exclusions: reading "overrides.json", adding an entry, and the message that pushes
// them into a running tunnel.
#include "core/tunnel/overrides.h"
#include "core/util/error.h"

#include <QObject>
#include <optional>

namespace tessel {

struct Platform;
class TunnelManager;

class UserExclusions : public QObject {
  Q_OBJECT
public:
  explicit UserExclusions(Platform &platform, QObject *parent = nullptr);

  // The stored exclusions without the domains the block list covers (the file is rewritten when
  // something was dropped); empty when none is stored.
  Overrides loadDroppingCovered() const;
  // The stored exclusions as they are; none when the file is missing or unreadable.
  std::optional<Overrides> readStored() const;
  // `current` without the domains the stored block list covers.
  Overrides droppingCovered(const Overrides &current) const;
  // Emits changed() with droppingCovered(current).
  void dropCovered(const Overrides &current);

  // Adds one enabled entry with a fresh identifier. The file is read, extended and written as one step
  // under the state lock, so an entry another process added meanwhile is kept; when the file cannot be
  // read the in-memory `current` is extended. Emits changed() with the new value in every case (an
  // unwritable file keeps the entry in memory only) and returns the write error, if any.
  std::optional<Error> add(const Overrides &current, const QString &kind, const QString &value, const QString &note);

  // Sends the exclusions to a connected tunnel-provider session as a TunnelMessage; a tunnel that is not
  // connected picks them up from its configuration at the next connect. The reply is not read.
  static void notifyTunnel(TunnelManager *manager, int status, const Overrides &overrides, bool routes);

Q_SIGNALS:
  void changed(const tessel::Overrides &next);

private:
  Platform &platform_;
};

} // namespace tessel
