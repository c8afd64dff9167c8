#pragma once
// The user's own exclusions: reading "overrides.json", adding an entry, and the message that pushes
// them into a running tunnel. Other front ends (tesselctl beside the window) change the same file, so
// every change is a read-modify-write of the file under the state lock, and the file is watched.
#include "core/tunnel/overrides.h"
#include "core/util/error.h"

#include <QObject>
#include <optional>

class QFileSystemWatcher;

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
  // readStored() under the state lock, so a change another process is making is seen whole: what is
  // handed to the tunnel. None when the file is missing or unreadable.
  std::optional<Overrides> readLatest() const;
  // The exclusions as stored now (`current` when the file is missing or unreadable) without the domains
  // the stored block list covers. Read, drop and write are one step under the state lock, so an entry
  // another process added is kept, in the file and in the value returned.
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

  // Starts watching for changes of "overrides.json" made by anyone: each state folder (a file replaced
  // by a rename changes its folder's entries), the file in it (a write in place changes only the file)
  // and, for a folder not made yet, its nearest existing parent. The watch is set again after every
  // change it reports. Needs the application object (its main loop delivers the changes); a second
  // call does nothing. Changes can come in bursts or merged, and also for other files of the folders:
  // storedTouched() only says that the file may differ now, so the receiver reads it (readLatest()).
  void watchStored();
  bool watchingStored() const { return watcher_ != nullptr; }

Q_SIGNALS:
  void changed(const tessel::Overrides &next);
  // Something in the watched folders changed (watchStored()).
  void storedTouched();

private:
  // The read of "overrides.json" for an add (an undecodable copy is moved aside); the caller holds the
  // state lock.
  std::optional<Overrides> readForUpdate() const;
  // Points the watch at the paths of watchStored() as they are now.
  void rewatch();

  Platform &platform_;
  QFileSystemWatcher *watcher_ = nullptr;
};

} // namespace tessel
