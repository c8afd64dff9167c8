#pragma once
// The leak-guard content filter: switching the system filter on (with the entrances and ranges of the
// stored profile) and switching it off for good at quit.
//
// One instance per process (the controller owns it): it holds the gate that serialises every write,
// the state lock and the `closed` flag. Writes block on a semaphore, so they run on the service's own
// threads, never on the main thread and never on the global pool (a 300 s patient write plus the
// quit write must not starve work that other completions need). Every wait is bounded by the platform
// clock, armed on the main thread before the write is dispatched, and the caller is answered at its
// time-out even when the write has not started. The quit's switch-off has a thread of its own and goes
// before switch-ons waiting for the gate, so patient writes never hold it back for a thread.
#include "platform/clock.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QThreadPool>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {

struct Platform;

class FilterSwitch : public QObject {
  Q_OBJECT
public:
  static constexpr Clock::Duration kWait = std::chrono::seconds(7);
  static constexpr Clock::Duration kPatientWait = std::chrono::seconds(300);
  // The vendor configuration's keys.
  static inline const QString kEntrances = QStringLiteral("entrances");
  static inline const QString kRanges = QStringLiteral("ranges");

  explicit FilterSwitch(Platform &platform, QObject *parent = nullptr);
  // Waits for the writes still running (each ends by its clock-driven time-out at the latest).
  ~FilterSwitch() override;
  FilterSwitch(const FilterSwitch &) = delete;
  FilterSwitch &operator=(const FilterSwitch &) = delete;

  // Switches the filter on unless closed; waits up to 300 s for the system when `patient`, else 7 s.
  // Never fails: the outcome is logged. Main thread.
  QCoro::Task<> enable(bool patient);
  // The switch-off at quit: takes the gate within 7 s (ahead of switch-ons waiting for it), writes "off"
  // within what is left of the 7 s and, when that succeeded, closes the filter for good. True when the
  // filter is off (the application may quit); false abandons this quit attempt, and is given at the
  // latest when the 7 s are over: also when the system's state cannot be loaded (the filter may still be
  // on). Main thread.
  QCoro::Task<bool> switchOffForQuit();
  // Whether the filter has been switched off for good in this process (read under the state lock).
  bool closed() const;

  // The vendor configuration built from the stored profile, read now: {"entrances", "ranges"}; none
  // when no profile.json decodes. Entrances are the distinct non-empty hosts in first-seen order
  // (endpoint host, then the servers in order), so an unchanged profile gives an unchanged list.
  static std::optional<QVariantMap> vendorConfiguration();

  // One write's completion record, released by the system's completion or by the time-out, whichever
  // comes first; the later one changes nothing.
  struct Pending {
    explicit Pending(bool on) : enabled(on) {}
    const bool enabled; // switching on (the log key "filter.save") or off ("filter.off")
    QMutex lock;
    QSemaphore signal;
    bool done = false;
    bool result = false;
    bool timedOut = false;
    // Records the outcome once and wakes the writer; false when it was already recorded.
    bool finish(bool ok, bool timeout = false);
    bool isDone();
  };

private:
  // Starts a bounded write of `enabled` on a worker (the quit's own pool for `quit`): the time-out is
  // armed here, on the main thread. `quit` also sets closed on success. Resolves on the main thread
  // with the write's outcome, or false at the time-out, whichever comes first.
  QCoro::Task<bool> dispatch(bool enabled, Clock::Duration wait, bool quit);
  // Ends `pending` as timed out, unless it has ended already; logs it then. True when it ended it.
  static bool expire(Pending &pending);
  // Blocking (worker thread): takes the gate unless `pending` times out first, then writes. A write
  // that is not the quit's leaves the gate to a quit waiting for it.
  bool gatedWrite(bool enabled, bool quit, const std::shared_ptr<Pending> &pending);
  // Blocking (worker thread, gate held): one load and save, waiting on `pending`.
  bool write(bool enabled, const std::shared_ptr<Pending> &pending) const;

  Platform &platform_;
  // The writes not yet ended, so that destruction can end their waits.
  QMutex liveLock_;
  std::vector<std::weak_ptr<Pending>> live_;
  QMutex gate_;
  // Quit switch-offs waiting for the gate: the other writes leave it to them.
  std::atomic<int> quitsWaiting_ = 0;
  mutable QMutex state_;
  bool closed_ = false;
  QThreadPool pool_;
  // The quit's switch-off: never queued behind the switch-ons that may fill `pool_` for 300 s. Quits
  // come one at a time, and an abandoned one's worker ends with its time-out.
  QThreadPool quitPool_;
};

} // namespace tessel
