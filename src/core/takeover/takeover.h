#pragma once
// Taking over from earlier installations at start: one copy runs, and it runs from the applications
// folder. closeOld (an installed copy) hands over to a newer installed copy or closes the other running
// copies; installIfNeeded (a copy anywhere else) opens the installed copy or offers to install this one.
// The work on the applications folder and on other processes is the installer service's, asked
// synchronously. Nothing here ends the process: an operation returns End and the front end exits with
// status 0. Main thread, during start, before any window exists.
#include "shared/installerprotocol.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace tessel {

struct Platform;
class Alerts;

class Takeover {
public:
  enum class Outcome {
    Continue, // this copy runs on
    End,      // the front end ends the process with kEndStatus
  };
  static constexpr int kEndStatus = 0;
  // Foreign Info.plist files are read only up to this size (anyone who can write the applications
  // folder could plant a huge one and stall the start).
  static constexpr qint64 kMaxInfoBytes = qint64{256} * 1024;
  static constexpr char kNoInstallArgument[] = "-no-install";

  struct Candidate {
    QString path; // "<applications>/<name>.app"
    qint64 build = 0;
    bool operator==(const Candidate &) const = default;
  };
  // An alert as asked: the text keys, and the index chosen (-1: none).
  struct AlertShown {
    QString titleKey, textKey;
    QStringList buttonKeys;
    int chosen = -1;
  };

  // The alerts go to `alerts` when given, else to the platform's.
  explicit Takeover(Platform &platform, Alerts *alerts = nullptr);

  // Set by closeOld once it has asked the service to close the other copies; never cleared. The front
  // end opens the main window when it is set.
  bool tookOver() const { return tookOver_; }
  // Every alert shown so far, in order.
  const std::vector<AlertShown> &alertsShown() const { return shown_; }

  Outcome closeOld();
  Outcome installIfNeeded();

  // The steps.
  // Another copy with this copy's bundle identifier runs (not this process, not terminated).
  bool othersRunning() const;
  // The installed copy with the largest build among "<applications>/*.app" (names beginning with "."
  // skipped; Info.plist with this copy's identifier and a strict whole-number CFBundleVersion). The
  // folder is listed in the order of the names' bytes, and on equal builds the first listed wins.
  std::optional<Candidate> newest() const;
  // One call to the installer service: none on success, else the failure text (the reply's text, or
  // the connection's error; "no answer" when neither came).
  std::optional<QString> ask(const installer::Request &request) const;
  // A modal alert with the localized texts of the keys; true exactly when the first button was chosen.
  bool alert(const QString &titleKey, const QString &textKey, const QStringList &buttonKeys);

private:
  Platform &platform_;
  Alerts &alerts_;
  bool tookOver_ = false;
  std::vector<AlertShown> shown_;
};

} // namespace tessel
