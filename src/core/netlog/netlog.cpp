#include "netlog.h"

#include "core/net/api.h"
#include "core/net/serviceorigin.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QLocale>
#include <QPointer>
#include <QTimeZone>
#include <algorithm>

namespace tessel {

NetRecord NetRecord::fromJson(const Json &j) {
  json::requireObject(j);
  NetRecord r;
  r.v = json::req<qint64>(j, "v");
  r.hour = json::req<QString>(j, "hour");
  r.net = json::req<QString>(j, "net");
  r.verdict = json::req<QString>(j, "verdict");
  r.allowed = json::req<bool>(j, "allowed");
  r.control = json::req<bool>(j, "control");
  r.entry = json::req<bool>(j, "entry");
  r.platform = json::req<QString>(j, "platform");
  r.build = json::req<qint64>(j, "build");
  r.ip = json::req<QString>(j, "ip");
  return r;
}

Json NetRecord::toJson() const {
  using json::s;
  return Json{{"v", v},
              {"hour", s(hour)},
              {"net", s(net)},
              {"verdict", s(verdict)},
              {"allowed", allowed},
              {"control", control},
              {"entry", entry},
              {"platform", s(platform)},
              {"build", build},
              {"ip", s(ip)}};
}

NetQueue NetQueue::read() {
  NetQueue q;
  bool present = false;
  for (const QString &folder : AppFiles::folders()) {
    const auto bytes = AppFiles::readBytesIn(folder, NetQueueFile::kName);
    if (!bytes) continue;
    if (auto list = json::decode<ListOf<NetRecord>>(*bytes)) {
      q.records = std::move(list->items);
      q.undecodable = present;
      return q;
    }
    present = true;
  }
  q.undecodable = present;
  return q;
}

bool NetQueue::write(const std::vector<NetRecord> &records) {
  try {
    AppFiles::write(ListOf<NetRecord>{records}, NetQueueFile::kName);
    return true;
  } catch (const Error &) {
    return false;
  }
}

namespace {

// Taken (2xx) or refused for good (400, 413): either way the record leaves the queue.
bool settles(int status) { return (status >= 200 && status <= 299) || status == 400 || status == 413; }

// Removes every record equal to `sent` from the latest read, under the state lock. False when that read
// found a file that does not decode: it is left alone and the run ends.
bool remove(const NetRecord &sent) {
  AppFiles::Exclusive held;
  NetQueue q = NetQueue::read();
  if (q.undecodable) return false;
  const auto before = q.records.size();
  std::erase(q.records, sent);
  // A failed write leaves the record queued; a later run sends it again.
  if (q.records.size() != before) (void)NetQueue::write(q.records);
  return true;
}

} // namespace

NetLog::NetLog(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

QString NetLog::hourStamp(const QDateTime &t) {
  return QLocale::c().toString(t.toUTC(), QStringLiteral("yyyy-MM-dd'T'HH"));
}

std::vector<NetRecord> NetLog::kept(const std::vector<NetRecord> &records, const QString &cutoff) {
  std::vector<NetRecord> out;
  out.reserve(records.size());
  for (const NetRecord &r : records)
    if (r.hour.compare(cutoff) >= 0) out.push_back(r);
  return out;
}

bool NetLog::trim(const QString &cutoff) {
  AppFiles::Exclusive held;
  // One read right before the write: the filter works on the latest successful read, so nothing the
  // extension appended before it can be lost, and an undecodable file is never replaced.
  const NetQueue q = NetQueue::read();
  if (q.undecodable) return false;
  std::vector<NetRecord> keep = kept(q.records, cutoff);
  if (keep.size() != q.records.size()) (void)NetQueue::write(keep);
  return true;
}

void NetLog::flush() {
  if (NetQueue::read().records.empty()) return;
  if (sending_) return;
  sending_ = true;
  QMetaObject::invokeMethod(this, [this] { (void)run(); }, Qt::QueuedConnection);
}

QCoro::Task<> NetLog::run() {
  QPointer<NetLog> self(this);
  Platform &platform = platform_;
  const QString cutoff = hourStamp(platform.clock->now().addSecs(-kKeepSeconds));
  std::vector<NetRecord> batch;
  if (trim(cutoff)) {
    NetQueue q = NetQueue::read();
    if (!q.undecodable) batch = std::move(q.records);
  }
  const TesselAPI api(platform.settings);
  const QUrl url = api.at(QStringLiteral("netlog"));
  // Records settled in this run: a copy of one later in the batch left the queue with it.
  std::vector<NetRecord> settled;
  for (const NetRecord &record : batch) {
    if (std::find(settled.begin(), settled.end(), record) != settled.end()) continue;
    API::Request request = api.request(url, QByteArrayLiteral("POST"), json::encode(record.toJson()));
    request.setHeader("Content-Type", "application/json");
    request.setTimeout(kTimeout);
    request.ephemeral = true;
    request.clock = platform.clock.get();
    std::optional<int> status;
    try {
      status = (co_await API::send(std::move(request))).response.status;
    } catch (const Error &) {
      // Transport failure, time-out or an answer that is not HTTP: the record stays.
    }
    if (!self) co_return;
    if (!status || !settles(*status) || !remove(record)) break;
    settled.push_back(record);
  }
  sending_ = false;
  Q_EMIT runEnded();
}

} // namespace tessel
