#pragma once
// What the screens see instead of the running controller and shell: fixed values read from a state
// file, so that a picture shows exactly the state asked for and nothing moves behind it. The verbs do
// nothing.
#include "core/controller/controllerview.h"
#include "platform/sim/virtualclock.h"
#include "ui/backend/backend.h"

#include <QJsonObject>
#include <QString>

namespace tessel::uishots {

class StandInController final : public ControllerView {
  Q_OBJECT
public:
  using ControllerView::ControllerView;

  int status() const override { return status_; }
  QVariant profileVariant() const override { return profile_; }
  QString accessKey() const override { return accessKey_; }
  QVariant overridesVariant() const override { return overrides_; }
  QStringList sharedNames() const override { return sharedNames_; }
  QVariant lastErrorVariant() const override { return lastError_; }
  bool preparing() const override { return preparing_; }
  QVariant intentVariant() const override { return intent_; }
  QVariant accountVariant() const override { return account_; }
  bool updateRequired() const override { return updateRequired_; }
  QVariantList reportsVariant() const override { return reports_; }
  int reportSlots() const override { return reportSlots_; }
  QString reportError() const override { return reportError_; }
  quint64 received() const override { return received_; }
  quint64 sent() const override { return sent_; }
  bool whitelistActive() const override { return whitelistActive_; }
  bool hasKey() const override { return !profile_.isNull(); }
  void setConnected(bool) override {}
  Clock &clock() override { return clock_; }
  QCoro::Task<> becomeActive() override { co_return; }
  QCoro::Task<> refreshTraffic() override { co_return; }
  QCoro::Task<bool> submitReport(QString) override { co_return false; }
  QCoro::Task<> refreshReports() override { co_return; }
  void dismissReport(const QString &) override {}
  void clearReportError() override {}
  std::optional<Error> addMine(const QString &, const QString &, const QString &) override { return std::nullopt; }
  void composeSupport() override {}
  QCoro::Task<std::optional<QString>> runUpdate() override { co_return std::nullopt; }

private:
  friend struct StandIns;
  // Never advanced: nothing a view schedules ever fires in a picture.
  VirtualClock clock_;
  int status_ = 1;
  QVariant profile_;
  QString accessKey_;
  QVariant overrides_ = QVariantMap{{QStringLiteral("mine"), QVariantList{}}};
  QStringList sharedNames_;
  QVariant lastError_;
  bool preparing_ = false;
  QVariant intent_;
  QVariant account_;
  bool updateRequired_ = false;
  QVariantList reports_;
  int reportSlots_ = 0;
  QString reportError_;
  quint64 received_ = 0;
  quint64 sent_ = 0;
  bool whitelistActive_ = false;
};

class StandInShell final : public ui::ShellView {
  Q_OBJECT
public:
  using ui::ShellView::ShellView;
  bool trayAvailable() const override { return trayAvailable_; }
  bool launchAtLogin() const override { return launchAtLogin_; }
  void toggleLaunchAtLogin() override {}
  void quit() override {}
  bool windowClosing() override { return true; }

  void setTrayAvailable(bool on) {
    if (on == trayAvailable_) return;
    trayAvailable_ = on;
    Q_EMIT trayAvailableChanged();
  }

private:
  friend struct StandIns;
  bool trayAvailable_ = true;
  bool launchAtLogin_ = false;
};

// Both stand-ins, in the default state (disconnected, no profile, a tray) until a state is applied.
struct StandIns {
  StandInController vpn;
  StandInShell shell;

  // The main window's view-local state ("view" of the state; see ContentModel::apply), for the window's
  // viewPreset; keys of later states replace those of earlier ones.
  QJsonObject view;

  // Sets the fields the state object names (the controller's published fields as `tesselctl state`
  // prints them, without "build", plus the shell's trayAvailable and launchAtLogin, plus "view"); the
  // others keep their values. An unknown key or a value of the wrong kind is an error: its text, empty on
  // success.
  QString apply(const QJsonObject &state);
  // Reads a state file and applies it; the error text names the file.
  QString applyFile(const QString &path);
  // Reads a state file into `state` (not applied); the error text names the file.
  static QString readFile(const QString &path, QJsonObject &state);
};

} // namespace tessel::uishots
