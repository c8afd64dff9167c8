#pragma once
// One self-update run at a time: the update screen's button calls start(); while a run is under way a
// further start() does nothing. The holder keeps the busy flag and the last run's note. Main thread; the
// platform outlives every run started (a holder that goes first only drops the run's note).
#include <QObject>
#include <QString>
#include <optional>

namespace tessel {

struct Platform;

class UpdateRun : public QObject {
  Q_OBJECT
public:
  explicit UpdateRun(Platform &platform, QObject *parent = nullptr);

  bool busy() const { return busy_; }
  // The last finished run's text for the user (none: nothing to show).
  std::optional<QString> note() const { return note_; }

  // Starts MacUpdate::run() unless one is under way: sets busy, clears the note, and when the run
  // returns clears busy and keeps its note. False when a run was already under way.
  bool start();

Q_SIGNALS:
  void busyChanged();
  void finished();

private:
  Platform &platform_;
  bool busy_ = false;
  std::optional<QString> note_;
};

} // namespace tessel
