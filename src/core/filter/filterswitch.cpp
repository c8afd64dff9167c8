#include "filterswitch.h"

#include "core/lists/routeranges.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "core/tunnel/vpnprofile.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>
#include <QPromise>
#include <QThread>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace tessel {

namespace {

// How often a write waiting for the gate looks whether its time has run out (the time-out itself is
// decided by the platform clock, so this only bounds how late the waiter notices).
constexpr int kGatePollMs = 10;

QString keyOf(bool enabled) { return enabled ? QStringLiteral("filter.save") : QStringLiteral("filter.off"); }

bool sameValue(const QVariant &a, const QVariant &b);

bool isList(const QVariant &v) {
  return v.metaType() == QMetaType::fromType<QVariantList>() || v.metaType() == QMetaType::fromType<QStringList>();
}

// The list's entry at i, held as it is: a QStringList's text without converting the whole list.
QVariant entryOf(const QVariant &list, qsizetype i) {
  if (list.metaType() == QMetaType::fromType<QStringList>())
    return static_cast<const QStringList *>(list.constData())->at(i);
  return static_cast<const QVariantList *>(list.constData())->at(i);
}

qsizetype sizeOf(const QVariant &list) {
  if (list.metaType() == QMetaType::fromType<QStringList>())
    return static_cast<const QStringList *>(list.constData())->size();
  return static_cast<const QVariantList *>(list.constData())->size();
}

// Equal as JSON values, as QJsonValue::fromVariant would make them, but texts, lists and maps are
// compared in place: converting 5,000 ranges to JSON twice at every start cost about 10 ms.
bool sameValue(const QVariant &a, const QVariant &b) {
  const QMetaType text = QMetaType::fromType<QString>();
  if (a.metaType() == text && b.metaType() == text)
    return *static_cast<const QString *>(a.constData()) == *static_cast<const QString *>(b.constData());
  if (isList(a) && isList(b)) {
    const qsizetype n = sizeOf(a);
    if (sizeOf(b) != n) return false;
    for (qsizetype i = 0; i < n; ++i)
      if (!sameValue(entryOf(a, i), entryOf(b, i))) return false;
    return true;
  }
  const QMetaType map = QMetaType::fromType<QVariantMap>();
  if (a.metaType() == map && b.metaType() == map) {
    const auto &x = *static_cast<const QVariantMap *>(a.constData());
    const auto &y = *static_cast<const QVariantMap *>(b.constData());
    if (x.size() != y.size()) return false;
    for (auto it = x.cbegin(), jt = y.cbegin(); it != x.cend(); ++it, ++jt)
      if (it.key() != jt.key() || !sameValue(it.value(), jt.value())) return false;
    return true;
  }
  return QJsonValue::fromVariant(a) == QJsonValue::fromVariant(b);
}

// Lists compare in order and by value, whatever list type they carry (a load gives QVariantList back).
bool sameVendor(const std::optional<QVariantMap> &a, const std::optional<QVariantMap> &b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return sameValue(QVariant(*a), QVariant(*b));
}

QVariantList textList(const QStringList &texts) {
  QVariantList out;
  out.reserve(texts.size());
  for (const QString &t : texts) out.push_back(t);
  return out;
}

} // namespace

bool FilterSwitch::Pending::finish(bool ok, bool timeout) {
  {
    QMutexLocker l(&lock);
    if (done) return false;
    done = true;
    result = ok;
    timedOut = timeout;
  }
  signal.release();
  return true;
}

bool FilterSwitch::Pending::isDone() {
  QMutexLocker l(&lock);
  return done;
}

FilterSwitch::FilterSwitch(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {
  // A patient switch-on and another switch-on may wait at the same time; the quit has its own thread.
  pool_.setMaxThreadCount(2);
  quitPool_.setMaxThreadCount(1);
}

FilterSwitch::~FilterSwitch() {
  // The clock that would end the waits runs on this (the main) thread: end them here, then wait.
  std::vector<std::weak_ptr<Pending>> live;
  {
    QMutexLocker l(&liveLock_);
    live.swap(live_);
  }
  for (const auto &w : live)
    if (auto p = w.lock()) expire(*p);
  pool_.waitForDone();
  quitPool_.waitForDone();
}

bool FilterSwitch::expire(Pending &pending) {
  if (!pending.finish(false, true)) return false;
  VPNLog::event(keyOf(pending.enabled), QStringLiteral("err=timeout"));
  return true;
}

bool FilterSwitch::closed() const {
  QMutexLocker l(&state_);
  return closed_;
}

namespace {
// The last profile bytes turned into a vendor configuration, and the result: decoding a profile with
// thousands of ranges costs milliseconds, and every switch-on reads the same file again.
struct VendorCache {
  QMutex lock;
  QByteArray bytes;
  QVariantMap vendor;
};
VendorCache &vendorCache() {
  static VendorCache cache;
  return cache;
}

QVariantMap vendorOf(const VPNProfile &profile, const QStringList &ranges) {
  QStringList entrances;
  const auto add = [&entrances](const QString &host) {
    if (!host.isEmpty() && !entrances.contains(host)) entrances.push_back(host);
  };
  add(profile.endpointHost());
  if (profile.servers)
    for (const VPNServer &s : *profile.servers) add(s.host);
  return QVariantMap{{FilterSwitch::kEntrances, textList(entrances)}, {FilterSwitch::kRanges, textList(ranges)}};
}
} // namespace

std::optional<QVariantMap> FilterSwitch::vendorConfiguration() {
  // The read rule of the state files: the first folder whose profile reads and decodes.
  for (const QString &folder : AppFiles::folders()) {
    const auto bytes = AppFiles::readBytesIn(folder, VPNProfile::kFile);
    if (!bytes) continue;
    VendorCache &cache = vendorCache();
    {
      QMutexLocker l(&cache.lock);
      if (!cache.bytes.isEmpty() && cache.bytes == *bytes) return cache.vendor;
    }
    const auto profile = json::decode<VPNProfile>(*bytes);
    if (!profile) continue;
    // Without ranges of its own the profile takes the address list, which is another file: not cached.
    if (!profile->ranges) return vendorOf(*profile, RouteRanges::read());
    QVariantMap vendor = vendorOf(*profile, *profile->ranges);
    QMutexLocker l(&cache.lock);
    cache.bytes = *bytes;
    cache.vendor = vendor;
    return vendor;
  }
  return std::nullopt;
}

QCoro::Task<> FilterSwitch::enable(bool patient) { co_await dispatch(true, patient ? kPatientWait : kWait, false); }

QCoro::Task<bool> FilterSwitch::switchOffForQuit() {
  if (closed()) co_return true;
  co_return co_await dispatch(false, kWait, true);
}

namespace {
// What the waiting caller is given, once: the write's outcome, or false at the time-out when that comes
// first (the write, started or not, then ends false by itself).
struct Outcome {
  QPromise<bool> promise;
  std::atomic<bool> given = false;
  void give(bool ok) {
    if (given.exchange(true)) return;
    promise.addResult(ok);
    promise.finish();
  }
};
} // namespace

QCoro::Task<bool> FilterSwitch::dispatch(bool enabled, Clock::Duration wait, bool quit) {
  auto pending = std::make_shared<Pending>(enabled);
  {
    QMutexLocker l(&liveLock_);
    std::erase_if(live_, [](const std::weak_ptr<Pending> &w) { return w.expired(); });
    live_.push_back(pending);
  }
  auto outcome = std::make_shared<Outcome>();
  QFuture<bool> future = outcome->promise.future();
  outcome->promise.start();
  // Armed before the write is dispatched, so the budget also covers waiting for a thread and the gate.
  platform_.clock->singleShot(wait, this, [pending, outcome] {
    if (expire(*pending)) outcome->give(false);
  });
  (quit ? quitPool_ : pool_).start([this, enabled, quit, pending, outcome] {
    outcome->give(gatedWrite(enabled, quit, pending));
  });
  co_return co_await future;
}

bool FilterSwitch::gatedWrite(bool enabled, bool quit, const std::shared_ptr<Pending> &pending) {
  Q_ASSERT(QThread::currentThread() != QCoreApplication::instance()->thread());
  // The gate is taken within the budget; a write that cannot start in time counts as timed out (the
  // time-out has logged it).
  bool held = false;
  if (quit) ++quitsWaiting_;
  while (!pending->isDone()) {
    if (!quit && quitsWaiting_.load() > 0) {
      QThread::msleep(kGatePollMs);
      continue;
    }
    if ((held = gate_.tryLock(kGatePollMs))) break;
  }
  if (quit) --quitsWaiting_;
  if (held && pending->isDone()) {
    gate_.unlock();
    held = false;
  }
  if (!held) return false;
  bool ok = false;
  if (enabled) {
    if (!closed()) ok = write(true, pending);
  } else {
    ok = write(false, pending);
    if (ok && quit) {
      QMutexLocker l(&state_);
      closed_ = true;
    }
  }
  gate_.unlock();
  // A switch-on skipped after closing wrote nothing: its time-out has nothing to report.
  pending->finish(ok);
  return ok;
}

bool FilterSwitch::write(bool enabled, const std::shared_ptr<Pending> &pending) const {
  ContentFilter *filter = platform_.filter.get();
  const QString key = keyOf(enabled);
  // The completions hold only what they own: a late one (after the time-out) finds the record done.
  auto saved = [pending, enabled, key](const std::optional<ContentFilter::Error> &e) {
    bool ok = true;
    if (e) {
      VPNLog::event(key, QStringLiteral("err=") + e->description);
      ok = !enabled && e->isConfigurationInvalid();
    } else {
      VPNLog::event(key);
    }
    pending->finish(ok);
  };
  // Switching on, the load's error is not looked at: the write goes on with what it gave.
  filter->load(
      [filter, pending, enabled, key, saved](FilterState s, const std::optional<ContentFilter::Error> &failed) {
        if (enabled) {
          const std::optional<QVariantMap> vendor = vendorConfiguration();
          if (s.enabled && s.configuration.present && sameVendor(s.configuration.vendorConfiguration, vendor)) {
            VPNLog::event(QStringLiteral("filter.same"));
            pending->finish(true);
            return;
          }
          FilterState next;
          next.enabled = true;
          next.localizedDescription = qtTrId("filter.description");
          next.configuration.present = true;
          next.configuration.filterSockets = true;
          next.configuration.filterPackets = false;
          next.configuration.vendorConfiguration = vendor;
          filter->save(next, saved);
        } else {
          // Without the system's state the filter may still be on: that is not a switch-off.
          if (failed) {
            VPNLog::event(key, QStringLiteral("err=") + failed->description);
            pending->finish(false);
            return;
          }
          if (!s.enabled) {
            pending->finish(true);
            return;
          }
          s.enabled = false;
          filter->save(s, saved);
        }
      });
  pending->signal.acquire();
  // Timed out: logged by the time-out, and the result stays false.
  QMutexLocker l(&pending->lock);
  return pending->result;
}

} // namespace tessel
