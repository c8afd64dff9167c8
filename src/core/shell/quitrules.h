#pragma once
// The rules every way of quitting passes through: a confirmation (skipped when the session ends, after
// SIGTERM and once the user has agreed), then the traffic filter switched off within its bound; only
// then does the process end. A failed switch-off keeps the application running, silently (the filter
// logs its outcome); the next attempt asks nothing. Main thread.
#include <QObject>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;
class FilterSwitch;

class QuitRules : public QObject {
  Q_OBJECT
public:
  enum class Reason {
    User,       // the menu, the window, the application's own quit
    SessionEnd, // logout, restart, shutdown
    Terminate,  // SIGTERM (or SIGINT)
  };
  enum class Answer {
    Now,    // the filter is closed: the process ends now (quitNow was called)
    Cancel, // not now: refused, or the switch-off has started and quits by itself when it succeeds
  };

  // The confirmation goes to platform.alerts (looked up at each ask, so the front end may install its
  // own); `quitNow` ends the process and is called only once the filter is closed.
  QuitRules(Platform &platform, FilterSwitch &filter, std::function<void()> quitNow, QObject *parent = nullptr);

  Answer request(Reason reason);

  // A switch-off is under way.
  bool quitting() const { return quitting_; }
  // The user (or the system) has agreed to quit: the confirmation is not shown again.
  bool confirmed() const { return confirmed_; }

Q_SIGNALS:
  // A switch-off started by request() has ended; false: the application keeps running.
  void switchOffEnded(bool ok);

private:
  bool confirm();
  QCoro::Task<> switchOff(Reason reason);

  Platform &platform_;
  FilterSwitch &filter_;
  std::function<void()> quitNow_;
  bool quitting_ = false;
  bool confirmed_ = false;
  // The confirmation is on screen (its nested event loop runs): no second one.
  bool asking_ = false;
};

} // namespace tessel
