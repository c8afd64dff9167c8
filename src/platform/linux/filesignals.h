#pragma once
// SystemSignals over a folder shared by the processes of this machine: each signal name has one file
// there, a post rewrites its one byte (changing its mtime), and every process watches the folder with
// inotify. See docs/signals.md for the folder's rules.
#include "../signalobservers.h"
#include "../systemsignals.h"

#include <atomic>
#include <memory>

class QSocketNotifier;

namespace tessel {

class FileSignals final : public SystemSignals {
public:
  // Opens (creating it sticky and world-writable when missing) and watches `folder`. Construct on the
  // main thread, with a QCoreApplication. A folder that is unsafe or cannot be watched leaves the
  // backend working within this process only.
  explicit FileSignals(const QString &folder);
  ~FileSignals() override;
  FileSignals(const FileSignals &) = delete;
  FileSignals &operator=(const FileSignals &) = delete;

  // Any thread. Names are limited to letters, digits, ".", "-" and "_" and may not start with ".";
  // other names are ignored.
  void post(const QString &name) override;
  // Main thread.
  Token observe(const QString &name, QObject *context, std::function<void()> handler) override;
  void stopObserving(Token token) override;

  // Whether signals reach other processes (the folder is open and watched).
  bool shared() const { return watching_; }
  static bool validName(const QString &name);

private:
  bool openFolder(const QString &folder);
  bool watchFolder(const QString &folder);
  bool touch(const QString &name) const;
  void readEvents();

  int dirFd_ = -1;
  int inotifyFd_ = -1;
  std::atomic<bool> watching_{false};
  SignalObservers observers_;
  std::unique_ptr<QObject> relay_; // main-thread home of the notifier
  QSocketNotifier *notifier_ = nullptr;
};

} // namespace tessel
