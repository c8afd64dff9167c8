#pragma once
// A watcher of one system-wide signal with one main-thread action.
#include <QObject>
#include <QString>
#include <functional>

namespace tessel {

class SystemSignals;

class SignalWatch : public QObject {
  Q_OBJECT
public:
  SignalWatch(SystemSignals &signalCenter, QString name, QObject *parent = nullptr)
      : QObject(parent), center_(signalCenter), name_(std::move(name)) {}
  ~SignalWatch() override;
  std::function<void()> onFire;
  const QString &name() const { return name_; }
  // Registers with the signal center; a second start does nothing.
  void start();

private:
  SystemSignals &center_;
  QString name_;
  int token_ = 0;
};

// "app.tesselvpn.update", "app.tesselvpn.whitelist", "app.tesselvpn.reports".
class UpdateWatch final : public SignalWatch {
  Q_OBJECT
public:
  explicit UpdateWatch(SystemSignals &signalCenter, QObject *parent = nullptr);
};
class WhitelistWatch final : public SignalWatch {
  Q_OBJECT
public:
  explicit WhitelistWatch(SystemSignals &signalCenter, QObject *parent = nullptr);
};
class ReportWatch final : public SignalWatch {
  Q_OBJECT
public:
  explicit ReportWatch(SystemSignals &signalCenter, QObject *parent = nullptr);
};

} // namespace tessel
