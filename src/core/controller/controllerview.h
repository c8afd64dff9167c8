#pragma once
// What a view sees of the controller: the published fields (each with its change signal) and the verbs
// a view calls. VPNController implements it; screenshot tools implement it with a stand-in filled from a
// file, so views never need setters on the real controller. Main thread only.
//
// The records come as their file JSON forms (QVariant maps; null when absent), the way QML reads them.
#include "core/util/error.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

class Clock;

class ControllerView : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ status NOTIFY statusChanged)
  Q_PROPERTY(QVariant profile READ profileVariant NOTIFY profileChanged)
  Q_PROPERTY(QString accessKey READ accessKey NOTIFY accessKeyChanged)
  Q_PROPERTY(QVariant overrides READ overridesVariant NOTIFY overridesChanged)
  Q_PROPERTY(QStringList sharedNames READ sharedNames NOTIFY sharedNamesChanged)
  Q_PROPERTY(QVariant lastError READ lastErrorVariant NOTIFY lastErrorChanged)
  Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
  Q_PROPERTY(QVariant intent READ intentVariant NOTIFY intentChanged)
  Q_PROPERTY(QVariant account READ accountVariant NOTIFY accountChanged)
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY updateRequiredChanged)
  Q_PROPERTY(QVariantList reports READ reportsVariant NOTIFY reportsChanged)
  Q_PROPERTY(int reportSlots READ reportSlots NOTIFY reportSlotsChanged)
  Q_PROPERTY(QString reportError READ reportError NOTIFY reportErrorChanged)
  Q_PROPERTY(quint64 received READ received NOTIFY receivedChanged)
  Q_PROPERTY(quint64 sent READ sent NOTIFY sentChanged)
  Q_PROPERTY(bool whitelistActive READ whitelistActive NOTIFY whitelistActiveChanged)
  Q_PROPERTY(bool hasKey READ hasKey NOTIFY profileChanged)

public:
  using QObject::QObject;

  // The tunnel status: 0 invalid, 1 disconnected, 2 connecting, 3 connected, 4 reasserting,
  // 5 disconnecting.
  virtual int status() const = 0;
  virtual QVariant profileVariant() const = 0;
  virtual QString accessKey() const = 0;
  virtual QVariant overridesVariant() const = 0;
  virtual QStringList sharedNames() const = 0;
  // The last error's text; null when there is none.
  virtual QVariant lastErrorVariant() const = 0;
  virtual bool preparing() const = 0;
  // The pending wish ("connect"/"disconnect" and when), null when none.
  virtual QVariant intentVariant() const = 0;
  virtual QVariant accountVariant() const = 0;
  virtual bool updateRequired() const = 0;
  virtual QVariantList reportsVariant() const = 0;
  virtual int reportSlots() const = 0;
  virtual QString reportError() const = 0;
  virtual quint64 received() const = 0;
  virtual quint64 sent() const = 0;
  virtual bool whitelistActive() const = 0;
  virtual bool hasKey() const = 0;

  // The user's wish from a menu item or the power button: true connects, false disconnects.
  Q_INVOKABLE virtual void setConnected(bool on) = 0;

  // ---- what the main window calls (the stand-ins do nothing and answer at once) ----
  // The clock every delay of a view runs on (the platform's; virtual in tests).
  virtual Clock &clock() = 0;
  // The window became active: re-reads the update notice (updateRequired), then, one after another,
  // flushes the network record queue, refreshes the block list, the reports and the account. A call
  // while a run is under way joins that run.
  virtual QCoro::Task<> becomeActive() = 0;
  // Asks the running tunnel for its byte counters (received/sent).
  virtual QCoro::Task<> refreshTraffic() = 0;
  // Problem reports: sends one (true when the service took it), fetches answers, closes a card.
  virtual QCoro::Task<bool> submitReport(QString text) = 0;
  virtual QCoro::Task<> refreshReports() = 0;
  virtual void dismissReport(const QString &id) = 0;
  // Empties reportError (the composer is opened afresh).
  virtual void clearReportError() = 0;
  // Adds one exclusion of the user's (already cleaned and tested); the write error, none on success.
  virtual std::optional<Error> addMine(const QString &kind, const QString &value, const QString &note) = 0;
  // Support mail: the exported event log written into a private file, "support.mail" logged, the user's
  // mail composer opened with it (else the file shown in the file manager).
  virtual void composeSupport() = 0;
  // One self-update run; the text to show when it did not go through, none on success.
  virtual QCoro::Task<std::optional<QString>> runUpdate() = 0;

Q_SIGNALS:
  void statusChanged();
  void profileChanged();
  void accessKeyChanged();
  void overridesChanged();
  void sharedNamesChanged();
  void lastErrorChanged();
  void preparingChanged();
  void intentChanged();
  void accountChanged();
  void updateRequiredChanged();
  void reportsChanged();
  void reportSlotsChanged();
  void reportErrorChanged();
  void receivedChanged();
  void sentChanged();
  void whitelistActiveChanged();
};

} // namespace tessel
