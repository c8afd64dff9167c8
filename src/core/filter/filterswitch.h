#pragma once
// The leak-guard content filter: switching the system filter on (with the entrances and ranges of the
// stored profile) and switching it off for good at quit.
//
// One instance per process (the controller owns it): it holds the gate that serialises every write,
// the state lock and the `closed` flag. Writes block on a semaphore, so they run on the service's own
// thread pool, never on the main thread and never on the global pool (a 300 s patient write plus the
// quit write must not starve work that other completions need). Every wait is bounded by the platform
// clock, armed on the main thread before the write is dispatched.
#include "platform/clock.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QThreadPool>
#include <QVariantMap>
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
  // The switch-off at quit: takes the gate within 7 s, writes "off" within what is left of the 7 s and,
  // when that succeeded, closes the filter for good. True when the filter is off (the application may
  // quit); false abandons this quit attempt. Main thread.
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
  // Starts a bounded write of `enabled` on the pool: the time-out is armed here, on the main thread.
  // `quit` also sets closed on success. Resolves with the write's outcome on the main thread.
  QCoro::Task<bool> dispatch(bool enabled, Clock::Duration wait, bool quit);
  // Blocking (worker thread): takes the gate unless `pending` times out first, then writes.
  bool gatedWrite(bool enabled, bool quit, const std::shared_ptr<Pending> &pending);
  // Blocking (worker thread, gate held): one load and save, waiting on `pending`.
  bool write(bool enabled, const std::shared_ptr<Pending> &pending) const;

  Platform &platform_;
  // The writes not yet ended, so that destruction can end their waits.
  QMutex liveLock_;
  std::vector<std::weak_ptr<Pending>> live_;
  QMutex gate_;
  mutable QMutex state_;
  bool closed_ = false;
  QThreadPool pool_;
};

} // namespace tessel
