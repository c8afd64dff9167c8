#pragma once
// SystemSignals port: machine-wide named signals (the Darwin notify center). A post reaches every
// observer of that name in every process, including the poster. No payload; several posts may coalesce.
#include <QObject>
#include <QString>
#include <functional>

namespace tessel {

class SystemSignals {
public:
  virtual ~SystemSignals() = default;
  using Token = int;
  virtual void post(const QString &name) = 0;
  // The handler runs on the main thread while `context` lives. Returns a token for stopObserving.
  virtual Token observe(const QString &name, QObject *context, std::function<void()> handler) = 0;
  virtual void stopObserving(Token token) = 0;
};

} // namespace tessel
