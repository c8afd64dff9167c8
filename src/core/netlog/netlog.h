#pragma once
// The network record queue: the records the tunnel extension appends to "netlog-queue.json" (one per
// network observation), trimmed to the last thirty days and sent to the service one request each. A
// record leaves the queue once the service has taken it or refused it for good; any other outcome ends
// the run and the record waits for the next flush. Nothing is shown and nothing is logged.
//
// Records go one at a time, each on a new connection; the next record's connection is opened while the
// one before is answered (API::Hold: nothing is written on it until that one has settled), and a settled
// record's removal is written on a thread of the object's own meanwhile. A kill at any moment loses no
// record: at most the one answered last is sent again.
//
// The extension appends without this process's lock, so every change here re-reads the file right
// before writing it. A file that is present but does not decode is never overwritten: the change moves
// it aside (AppFiles::readForRewrite, its bytes kept) and goes on from the next copy or an empty queue.
#include "core/util/json.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {

struct Platform;

// One observation. All ten keys are required when read and written in this order; the client treats
// every field as opaque except `hour`.
struct NetRecord {
  qint64 v = 0;
  QString hour; // "yyyy-MM-dd'T'HH", UTC
  QString net;
  QString verdict;
  bool allowed = false;
  bool control = false;
  bool entry = false;
  QString platform;
  qint64 build = 0;
  QString ip;

  bool operator==(const NetRecord &) const = default;
  static NetRecord fromJson(const Json &j);
  Json toJson() const;

  // A whole queue file, read and written without building a JSON document (the queue may hold many
  // thousands of records). Decoding is as strict as fromJson: none when any record does not decode.
  static std::optional<std::vector<NetRecord>> decodeList(const QByteArray &bytes);
  static QByteArray encodeList(const std::vector<NetRecord> &records);
};

// What one read of the queue found.
struct NetQueue {
  std::vector<NetRecord> records;
  // A queue file is present that does not decode, where a write would land (before the folder the
  // records came from, or with no records at all). Such a file is never overwritten.
  bool undecodable = false;

  // Read rule: the records of the first state folder whose file decodes.
  static NetQueue read();
  // The read of a change, under the state lock: as read(), but a copy that does not decode is moved
  // aside first (AppFiles::readForRewrite); `undecodable` is then false.
  static NetQueue readForRewrite();
  // Write rule; false when no folder took the file.
  static bool write(const std::vector<NetRecord> &records);
};

namespace NetQueueFile {
inline const QString kName = QStringLiteral("netlog-queue.json");
} // namespace NetQueueFile

class NetLog : public QObject {
  Q_OBJECT
public:
  // The queue keeps thirty days of hours.
  static constexpr qint64 kKeepSeconds = 2'592'000;
  static constexpr std::chrono::seconds kTimeout{15};

  // `platform` must outlive the object.
  explicit NetLog(Platform &platform, QObject *parent = nullptr);
  // Waits for a removal from the queue that is still being written (a few milliseconds at most).
  ~NetLog() override;

  // Starts a run when the queue holds records and no run is going; returns at once (the run begins on a
  // later main-loop turn). Main thread; never fails.
  void flush();
  // A run is going.
  bool sending() const { return sending_; }

  // "yyyy-MM-dd'T'HH" in UTC; text order equals time order.
  static QString hourStamp(const QDateTime &t);
  // The records whose hour is at or after `cutoff` (text order), in their order.
  static std::vector<NetRecord> kept(const std::vector<NetRecord> &records, const QString &cutoff);
  // The trimming step under the state lock: reads the queue (NetQueue::readForRewrite) and writes the
  // kept records when something was dropped. True: the run goes on.
  static bool trim(const QString &cutoff);

Q_SIGNALS:
  // A run has ended (sending() is false again).
  void runEnded();

private:
  QCoro::Task<> run();

  Platform &platform_;
  bool sending_ = false;
  // The thread that writes a settled record's removal while the next request goes.
  QThreadPool writer_;
};

} // namespace tessel
