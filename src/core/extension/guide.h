#pragma once
// The approval guide: a small window that tells the user, one step at a time, what the system is about
// to ask while the tunnel extension is activated, the filter switched on and the tunnel configuration
// saved, and which control to press. Activation, connect and filter arming drive it through this
// interface; the window is one implementation, HeadlessGuide (no window, steps recorded) the other.
// Main thread only.
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace tessel {

class ExtensionGuide {
public:
  enum class Step {
    // The system is about to ask for permission to activate the extension.
    Before,
    // The system waits for the user to switch the extension on in the system settings.
    Settings,
    // The system is about to ask about the content filter and the VPN configuration.
    Allow,
  };
  virtual ~ExtensionGuide() = default;
  // Shows the Before step and returns once the user goes on (next(), or the window closed). Never fails.
  virtual QCoro::Task<> explain() = 0;
  // Shows the Settings step, out of the way of the system settings.
  virtual void showSettings() = 0;
  // Shows the Allow step, below the system's dialogs.
  virtual void showAllow() = 0;
  // Ends a pending explain(); harmless when none is pending.
  virtual void next() = 0;
  // Whether the guide's window exists.
  virtual bool windowOpen() const = 0;
  // Closes the window, if there is one, and forgets it; the next step shown opens a new one.
  virtual void closeWindow() = 0;
  // The last step shown (Before until one is).
  virtual Step step() const = 0;

  // "before", "settings", "allow".
  static QString stepName(Step step);
};

// The guide of a front end without windows: explain() returns at once (as if the window had been
// closed), the window is never open, and every step shown is recorded, in memory and, with a record
// file, appended to its "steps" list ({"steps": ["before", …], "closes": n}, closeWindow() counted).
class HeadlessGuide final : public ExtensionGuide {
public:
  // recordFile: the JSON record (empty: memory only).
  explicit HeadlessGuide(QString recordFile = {});
  QCoro::Task<> explain() override;
  void showSettings() override;
  void showAllow() override;
  void next() override {}
  bool windowOpen() const override { return false; }
  void closeWindow() override;
  Step step() const override { return step_; }

  // The steps this guide has shown, in order, and how often it was asked to close its window.
  const QList<Step> &shown() const { return shown_; }
  int closes() const { return closes_; }

  // The record file under a sim state folder.
  static QString recordFileIn(const QString &simRoot);

private:
  void show(Step step);
  void record(bool closed);
  QString recordFile_;
  Step step_ = Step::Before;
  QList<Step> shown_;
  int closes_ = 0;
};

} // namespace tessel
