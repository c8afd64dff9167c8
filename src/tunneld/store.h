#pragma once
// The state folder (made 0700, root's): per uid the saved tunnel configuration (it holds the private
// key), the filter state and the last lists; and the running tunnel's owner, so that a restarted
// service brings that tunnel back. Every file is 0600 and written atomically (a temporary file in the
// same folder, fsync, rename, fsync of the folder), so a crash leaves the old or the new copy. Files are
// opened relative to the folder's descriptor, never following a link; an unreadable or undecodable file
// counts as absent.
//
// Layout: config-<uid>.json, filter-<uid>.json, ranges-<uid>.txt, addresses-<uid>.txt, running.json.
#include "tunneld/protocol.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace tessel::tunneld {

struct RunningRecord {
  uid_t uid = 0;
  // The exclusions a tunnel message brought after the start (nullopt: the configuration's own).
  std::optional<std::vector<Prefix4>> exclusions;
};

class StateStore {
public:
  // Makes the folder (parents 0755 as needed) 0700 and opens it; `failure` says why it cannot be used.
  StateStore(const std::string &folder, Failure &failure);
  ~StateStore();
  StateStore(const StateStore &) = delete;
  StateStore &operator=(const StateStore &) = delete;

  Failure saveConfiguration(uid_t uid, const TunnelConfiguration &c);
  std::optional<TunnelConfiguration> loadConfiguration(uid_t uid) const;
  Failure saveFilter(uid_t uid, const FilterState &s);
  std::optional<FilterState> loadFilter(uid_t uid) const;
  std::vector<uid_t> filterUids() const; // the uids that have a filter file
  // Removes the temporary files that writes cut short by a kill left behind (a configuration's holds
  // the private key). Only while no other service can be writing here: after the socket is taken.
  void removeTemporaries();
  Failure saveLists(uid_t uid, const Lists &lists);
  Lists loadLists(uid_t uid) const;
  Failure saveRunning(const RunningRecord &r);
  std::optional<RunningRecord> loadRunning() const;
  Failure clearRunning();

  // The raw file operations, relative to the folder (names without a slash).
  Failure write(const std::string &name, std::string_view bytes);
  std::optional<std::string> read(const std::string &name, std::size_t cap) const;
  Failure remove(const std::string &name);

private:
  int dir = -1;
};

} // namespace tessel::tunneld
