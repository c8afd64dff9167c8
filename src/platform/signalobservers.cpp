/*
 * Keeps handlers under ascending tokens and runs the matching ones in order of registration,
 * working on copies so that a handler can change the registry, or remove itself, while it runs.
 */
#include "signalobservers.h"

#include "mainthread.h"

#include <vector>

namespace tessel {

SignalObservers::SignalObservers() : home_(std::make_unique<QObject>()) {}

SignalObservers::~SignalObservers() = default;

SystemSignals::Token SignalObservers::add(const QString &name, QObject *context, std::function<void()> handler) {
  QMutexLocker l(&m_);
  const SystemSignals::Token t = next_++;
  observers_[t] = Observer{name, context, context != nullptr, std::move(handler)};
  return t;
}

void SignalObservers::remove(SystemSignals::Token token) {
  QMutexLocker l(&m_);
  observers_.erase(token);
}

QStringList SignalObservers::names() const {
  QMutexLocker l(&m_);
  QStringList out;
  for (const auto &[t, o] : observers_)
    if (!out.contains(o.name)) out.append(o.name);
  return out;
}

void SignalObservers::fire(const QStringList &names) {
  std::vector<std::pair<SystemSignals::Token, Observer>> targets;
  {
    QMutexLocker l(&m_);
    // An observer added by a handler is not among these copies and first runs in a later round.
    for (const auto &[t, o] : observers_)
      if (names.contains(o.name)) targets.emplace_back(t, o);
  }
  for (const auto &[t, o] : targets) {
    {
      QMutexLocker l(&m_);
      if (!observers_.contains(t)) continue;
    }
    // A null pointer alone is ambiguous: hasContext separates a context that has died from one
    // that was not given.
    if (o.hasContext && !o.context) continue;
    o.handler();
  }
}

void SignalObservers::fireLater(const QString &name) {
  postToMain(home_.get(), [this, name] { fire({name}); });
}

} // namespace tessel
