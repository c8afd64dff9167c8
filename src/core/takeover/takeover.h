#pragma once
// Taking over from earlier installations at start: one copy runs, and it runs from the applications
// folder. closeOld (an installed copy) hands over to a newer installed copy or closes the other running
// copies; installIfNeeded (a copy anywhere else) opens the installed copy or offers to install this one.
// The work on the applications folder and on other processes is the installer service's, asked
// synchronously. Nothing here ends the process: an operation returns End and the front end exits with
// status 0. Main thread, during start, before any window exists.
//
// One application per user (shared/applock.h): closeOld first takes the application lock, which this
// object then holds for its whole life (the front end keeps it until the process ends). A start that
// finds the lock held by a running copy of the same or a newer build hands over to it (asks it to bring
// its window forward) and ends; one that finds an older build closes it as the closing of other copies
// does, then takes the lock. The deciding (and any closing) is done under the start lock, so two starts
// never close each other. Before asking the service to open a copy the lock is let go, and the start
// ends only once the opened copy holds it; a copy that never takes it leaves this one running.
#include "shared/applock.h"
#include "shared/installerprotocol.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace tessel {

struct Platform;
class Alerts;

class Takeover {
public:
  enum class Outcome {
    Continue, // this copy runs on
    End,      // the front end ends the process with kEndStatus
  };
  static constexpr int kEndStatus = 0;
  // Foreign Info.plist files are read only up to this size (anyone who can write the applications
  // folder could plant a huge one and stall the start).
  static constexpr qint64 kMaxInfoBytes = qint64{256} * 1024;
  static constexpr char kNoInstallArgument[] = "-no-install";
  // The start's waits, as pauses of kPauseMs: for another start's decisions (closing copies can take
  // the service 13 s each), for a holder to name itself in the lock file (it does so right after taking
  // the lock), for an opened copy to take the lock (early in its start), and for the lock of a closed
  // copy to come free.
  static constexpr int kPauseMs = 50;
  static constexpr int kStartWaitMs = 60000;
  static constexpr int kHolderWaitMs = 3000;
  static constexpr int kLaunchWaitMs = 10000;
  static constexpr int kCloseWaitMs = 5000;

  struct Candidate {
    QString path; // "<applications>/<name>.app"
    qint64 build = 0;
    bool operator==(const Candidate &) const = default;
  };
  // An alert as asked: the text keys, and the index chosen (-1: none).
  struct AlertShown {
    QString titleKey, textKey;
    QStringList buttonKeys;
    int chosen = -1;
  };

  // The alerts go to `alerts` when given, else to the platform's.
  explicit Takeover(Platform &platform, Alerts *alerts = nullptr);

  // Set by closeOld once it has asked the service to close the other copies; never cleared. The front
  // end opens the main window when it is set.
  bool tookOver() const { return tookOver_; }
  // Every alert shown so far, in order.
  const std::vector<AlertShown> &alertsShown() const { return shown_; }
  // Whether this start holds the application lock now.
  bool holdsLock() const { return appLock_.held(); }
  // The pauses of the waits (a blocking sleep of the given milliseconds unless replaced; tests replace it).
  void setPause(std::function<void(int)> pause) { pause_ = std::move(pause); }

  Outcome closeOld();
  Outcome installIfNeeded();

  // The steps.
  // Another copy with this copy's bundle identifier runs (not this process, not terminated).
  bool othersRunning() const;
  // The installed copy with the largest build among "<applications>/*.app" (names beginning with "."
  // skipped; Info.plist with this copy's identifier and a strict whole-number CFBundleVersion). The
  // folder is listed in the order of the names' bytes, and on equal builds the first listed wins.
  std::optional<Candidate> newest() const;
  // One call to the installer service: none on success, else the failure text (the reply's text, or
  // the connection's error; "no answer" when neither came).
  std::optional<QString> ask(const installer::Request &request) const;
  // A modal alert with the localized texts of the keys; true exactly when the first button was chosen.
  bool alert(const QString &titleKey, const QString &textKey, const QStringList &buttonKeys);

private:
  // A running copy of ours that the application lock names: its pid and its bundle's build (0 when
  // the build cannot be read).
  struct Holder {
    qint64 pid = 0;
    qint64 build = 0;
  };
  Outcome decide();
  // Takes the start lock, waiting for another start to finish deciding; End when this process is asked
  // to terminate meanwhile. Without a lock in time the start goes on.
  std::optional<Outcome> takeStartLock();
  // Takes the application lock (Taken), or finds the running copy that holds it (Holder, waiting a
  // moment for it to name itself). Unlocked: no lock can be had at all, and this copy runs without it;
  // Unknown: it is held by no running copy of ours.
  enum class Claim { Taken, Holder, Unlocked, Unknown };
  Claim claim(Holder *found);
  std::optional<Holder> holder() const;
  // The hand-over to an installed copy: the lock let go, the service asked to open the copy, and true
  // once another running copy holds the lock; else the lock is taken back when it can be.
  bool openAndHandOver(const QString &path);
  void pause(int ms) const;

  Platform &platform_;
  Alerts &alerts_;
  bool tookOver_ = false;
  std::vector<AlertShown> shown_;
  applock::Lock appLock_, startLock_;
  std::function<void(int)> pause_;
};

} // namespace tessel
