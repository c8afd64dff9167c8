#pragma once
// The user's problem reports as stored in "reports.json" (closed ones listed in "reports-closed.json"),
// and the four service requests around them: submit, list, acknowledge, dismiss.
//
// Every read and every read-modify-write of the two files by this process happens under one lock, so
// the report watcher and the report operations never see a half-written list; the read-modify-writes
// also hold the state lock against other processes. A file that is present but does not decode is
// never replaced by a read-modify-write: another process may be in the middle of writing it.
//
// Outcomes reach the controller as signals only (slotsReported, errorChanged, cardsRead,
// answersTaken); the controller turns them into its published fields.
#include "core/reports/reportcard.h"
#include "core/tunnel/vpnprofile.h"

#include <QObject>
#include <QStringList>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tessel {

struct Platform;

// One answered report as the service sends it (all keys required).
struct ReportReady {
  QString id;
  QString text;
  bool confirmed = false;
  QStringList domains;
  QString trace;
  static ReportReady fromJson(const Json &j);
};

// The answer to a new report (all keys required; `status` is not used).
struct ReportSubmit {
  QString id;
  QString status;
  qint64 slots = 0;
  static ReportSubmit fromJson(const Json &j);
};

// The answer to the list request.
struct ReportBox {
  qint64 slots = 0;
  std::vector<ReportReady> items;
  static ReportBox fromJson(const Json &j);
};

class ReportInbox : public QObject {
  Q_OBJECT
public:
  static inline const QString kFile = QStringLiteral("reports.json");
  static inline const QString kClosedFile = QStringLiteral("reports-closed.json");
  // The system-wide signal posted after every stored answer.
  static inline const QString kSignal = QStringLiteral("app.tesselvpn.reports");
  // How many closed ids are remembered.
  static constexpr int kClosedLimit = 24;
  // The service's limit of open reports per device.
  static constexpr int kSlotLimit = 3;
  // The most bytes of any report answer (the list with its traces the largest); a longer one ends its
  // transfer as a failed request.
  static constexpr qint64 kAnswerCap = qint64{1} << 20;

  explicit ReportInbox(Platform &platform, QObject *parent = nullptr);

  // The process-wide lock around the two report files.
  static std::mutex &lock();

  // The stored cards (read rule), empty when none is read. Takes the lock.
  std::vector<ReportCard> read() const;
  // The closed ids (read rule), empty when none is read. Takes the lock.
  QStringList closed() const;

  // The key of every report request: the profile's listToken when there is one, else the access key.
  static QString deviceKey(const std::optional<VPNProfile> &profile, const QString &accessKey);

  // `card.text`, then " · " and the day of `at` ("1 мая", local time) when `at` is above 0.
  static QString line(const ReportCard &card);

  // ---- operations (main thread) ----
  // Sends a new report; true when the service took it. Sets the error text (emits errorChanged).
  QCoro::Task<bool> submit(QString key, QString text);
  // Fetches answers, stores them and acknowledges each one whose card is safe on disk.
  QCoro::Task<> refresh(QString key);
  // Closes a card: off the cards, onto the closed list, its notification withdrawn; then reports the
  // lowered slot count and, with a key, releases the slot at the service in the background.
  void dismiss(QString key, QString id, int slotsInUse);
  // Up to three dismiss requests, one second apart on the platform clock; logs the outcome.
  QCoro::Task<> releaseSlot(QString key, QString id);
  // Dismiss runs started by dismiss() and not yet ended.
  int runningReleases() const { return releases_; }

  // ---- the files (any thread; each takes the lock) ----
  // Adds a pending card for a sent report, unless the id is closed or already carded.
  void stage(const QString &id, const QString &text);
  enum class Take {
    Stored,      // the card is written: announced, acknowledged
    Ignored,     // closed or already answered: acknowledged, nothing else
    WriteFailed, // the card could not be written: not announced, not acknowledged (it comes again)
  };
  Take take(const ReportReady &ready);
  // take() for every answer of one list reply, in order, with one read and one write of the cards.
  std::vector<Take> takeAll(const std::vector<ReportReady> &answers);
  // Removes every card with this id and adds the id to the closed list; withdraws its notification.
  void remove(const QString &id);
  // The user notification "report.<id>".
  void announce(const ReportReady &ready);

  // Acknowledge or dismiss one report ("ack", "dismiss"): true on an HTTP 200.
  QCoro::Task<bool> post(QString key, QString path, QString id);

Q_SIGNALS:
  // The service's count of slots in use (or the count the client now assumes).
  void slotsReported(int slots);
  void errorChanged(const QString &text);
  // The cards as just read from the file.
  void cardsRead(const std::vector<ReportCard> &cards);
  // Answers were stored: the exclusions file may have changed with them.
  void answersTaken();
  // A release run ended (with either outcome).
  void releaseEnded(const QString &id);

private:
  Platform &platform_;
  int releases_ = 0;
};

} // namespace tessel
