#pragma once
// GuideWindow port: the approval guide's one small floating window. The guide (core) decides what it
// shows and when; the port only shows it. Main thread.
//
// Contract:
// - open(step) shows the step ("before", "settings", "allow") in the window, creating the window when
//   none is open, and brings it to the front (raised and activated). It returns the id of the window
//   now showing the step: the same id while that window stays open, a new one after it was closed.
//   0 means that no window could be shown (a front end without windows): the step counts as seen and
//   the window as closed at once.
// - place(where) moves the open window: centred on its screen, at the left edge (vertically centred) or
//   at the bottom (horizontally centred). Without a window, or without a screen, nothing moves.
// - close() closes the open window, if any; harmless without one. It does not report closedByUser.
// - isOpen() tells whether a window is open.
// - The callbacks reach the guide: closedByUser(id) when the user closed window id (it is closed by
//   then), continuePressed / settingsPressed when the step's button was pressed. A port calls them only
//   from the main thread and never from inside open(), place() or close().
#include <QString>
#include <functional>

namespace tessel {

class GuideWindow {
public:
  enum class Placement { Center, LeftEdge, Bottom };

  struct Callbacks {
    std::function<void(quint64 window)> closedByUser;
    std::function<void()> continuePressed;
    std::function<void()> settingsPressed;
  };

  virtual ~GuideWindow() = default;
  virtual quint64 open(const QString &step) = 0;
  virtual void place(Placement where) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // Replaces the callbacks (empty ones: nothing is reported).
  void setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

  // "center", "leftEdge", "bottom".
  static QString placementName(Placement where) {
    switch (where) {
    case Placement::LeftEdge: return QStringLiteral("leftEdge");
    case Placement::Bottom: return QStringLiteral("bottom");
    case Placement::Center: break;
    }
    return QStringLiteral("center");
  }

protected:
  // Each call runs a copy: a callback may replace the callbacks.
  void reportClosedByUser(quint64 window) const {
    if (const auto f = callbacks_.closedByUser) f(window);
  }
  void reportContinue() const {
    if (const auto f = callbacks_.continuePressed) f();
  }
  void reportSettings() const {
    if (const auto f = callbacks_.settingsPressed) f();
  }

private:
  Callbacks callbacks_;
};

// The guide of a front end without windows (the command-line tool): every step is seen at once and no
// window ever opens, so explain() goes on at once.
class NoGuideWindow final : public GuideWindow {
public:
  quint64 open(const QString &) override { return 0; }
  void place(Placement) override {}
  void close() override {}
  bool isOpen() const override { return false; }
};

} // namespace tessel
