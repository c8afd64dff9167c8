#include "installer/installerservice.h"

#include <QDir>
#include <chrono>
#include <thread>

// Placeholder bodies: the operations are being written.
namespace tessel::installer {

qint64 SteadyWaiter::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void SteadyWaiter::sleepMs(qint64 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Service::Service(Environment env) : env_(std::move(env)) {}
std::optional<QString> Service::handle(const Request &, qint64) { return QStringLiteral("not built"); }
std::optional<qint64> Service::buildOf(const QString &) const { return std::nullopt; }
bool Service::gone(qint64, int) { return false; }
void Service::close(qint64) {}
void Service::removeOlder(qint64) {}
bool Service::genuine(const QString &) const { return false; }
void Service::dropQuarantine(const QString &) {}
files::Result Service::put(const QString &, const std::function<void()> &closing) {
  closing();
  return std::nullopt;
}
std::optional<QString> Service::open(const QString &) { return QStringLiteral("not built"); }
QString Service::target() const { return env_.applications + u'/' + targetName(); }
QString Service::sourceBundle() const { return QDir::cleanPath(env_.selfBundle + QStringLiteral("/../../..")); }

} // namespace tessel::installer
