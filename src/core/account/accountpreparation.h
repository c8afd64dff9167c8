#pragma once
// Account preparation: the gateway directory and the service's update verdict, the device identifier,
// the device session, then the account, session and profile records and the two routing lists. One
// run at a time is the caller's business (the controller keeps it single-flight).
#include "core/account/accountfiles.h"
#include "core/tunnel/vpnprofile.h"

#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel {

struct Platform;

// "session.json" with the key, then "profile.json". Throws the write error; when the second write
// fails the first has already happened.
namespace AccountStore {
void save(const QString &key, const VPNProfile &profile);
}

class AccountPreparation : public QObject {
  Q_OBJECT
public:
  struct Outcome {
    // The service demands an update: nothing else was done, the profile must be withdrawn.
    bool updateRequired = false;
    // Written to "account.json" (published even when a later step fails).
    std::optional<AccountFile> account;
    // Key and profile written by AccountStore::save.
    std::optional<QString> key;
    std::optional<VPNProfile> profile;
    // The text the user is shown for a failure; none when the run succeeded (or stopped for an update).
    std::optional<QString> error;
    bool succeeded() const { return key.has_value() && !error; }
  };

  explicit AccountPreparation(Platform &platform, QObject *parent = nullptr);

  // One whole run. Emits verdictStored() as soon as the update verdict is stored, and finished() once
  // at the end. Errors never escape: they end in the outcome and in the event "sub.down".
  QCoro::Task<> run();

  // The device identifier remembered in the keychain, or "".
  QString rememberedInstallId() const;

Q_SIGNALS:
  void verdictStored();
  void finished(const tessel::AccountPreparation::Outcome &outcome);

private:
  QCoro::Task<Outcome> prepare();
  Platform &platform_;
};

} // namespace tessel
