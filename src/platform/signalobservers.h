#pragma once
// The observers of named signals in this process, shared by the SystemSignals backends: registration,
// and delivery on the main thread to the handlers still registered whose context is still alive.
#include "systemsignals.h"

#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <map>
#include <memory>

namespace tessel {

class SignalObservers {
public:
  // Construct on the main thread.
  SignalObservers();
  ~SignalObservers();
  SignalObservers(const SignalObservers &) = delete;
  SignalObservers &operator=(const SignalObservers &) = delete;

  SystemSignals::Token add(const QString &name, QObject *context, std::function<void()> handler);
  void remove(SystemSignals::Token token);
  // Every observed name (once each).
  QStringList names() const;
  // Main thread: runs the handlers observing any of `names`. Handlers run without the lock, so they may
  // observe or stop observing, also for one another; one removed meanwhile is skipped.
  void fire(const QStringList &names);
  // Any thread: fire({name}) on a later main-loop turn; dropped when this registry is gone first.
  void fireLater(const QString &name);

private:
  struct Observer {
    QString name;
    QPointer<QObject> context;
    bool hasContext;
    std::function<void()> handler;
  };
  std::unique_ptr<QObject> home_; // context of queued deliveries: they are dropped once it is gone
  mutable QMutex m_;
  std::map<SystemSignals::Token, Observer> observers_;
  SystemSignals::Token next_ = 1;
};

} // namespace tessel
