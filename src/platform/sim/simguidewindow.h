#pragma once
// The approval guide's window, simulated: "guide.json" records what was shown, and a test plays the
// user (closes the window, presses its button).
//
// {"mode": "closeAtOnce" | "stayOpen" (knob, read at each open; default "closeAtOnce": no window opens
//  and every step counts as seen at once, as on a front end without windows),
//  "steps": ["before", …] every step shown, in order, by every process,
//  "placements": ["center" | "leftEdge" | "bottom", …] every move of an open window, in order,
//  "opens": windows created, "closes": closings asked for by a caller, "userCloses": closings by the user}
// The open window itself lives in this process only. Main thread.
#include "../guidewindow.h"
#include "simstore.h"

#include <QStringList>

namespace tessel {

class SimGuideWindow final : public GuideWindow {
public:
  explicit SimGuideWindow(const QString &root) : store_(root, QStringLiteral("guide")) {}
  quint64 open(const QString &step) override;
  void place(Placement where) override;
  void close() override;
  bool isOpen() const override { return window_ != 0; }

  // Scripting: whether the next windows stay open (else each step counts as seen at once).
  void setStaysOpen(bool stays);
  // The user acts on the open window: closes it, or presses its button (only a step that has the
  // button: "before" continues, "settings" opens the settings). False when there was nothing to act on.
  bool userClose();
  bool pressContinue();
  bool pressSettings();

  // Inspection. The open window's id (0: none) and step; the records of every process.
  quint64 window() const { return window_; }
  QString step() const { return step_; }
  QStringList steps() const;
  QStringList placements() const;
  int opens() const;
  int closes() const;
  int userCloses() const;

private:
  void count(const QString &key) const;
  void append(const QString &key, const QString &value) const;
  SimStore store_;
  quint64 window_ = 0;
  quint64 lastWindow_ = 0;
  QString step_;
};

} // namespace tessel
