#include "quitrules.h"

#include "core/filter/filterswitch.h"
#include "platform/platform.h"

#include <QPointer>

namespace tessel {

QuitRules::QuitRules(Platform &platform, FilterSwitch &filter, std::function<void()> quitNow, QObject *parent)
    : QObject(parent), platform_(platform), filter_(filter), quitNow_(std::move(quitNow)) {}

QuitRules::Answer QuitRules::request(Reason reason) {
  if (filter_.closed()) {
    if (quitNow_) quitNow_();
    return Answer::Now;
  }
  if (quitting_) return Answer::Cancel;
  if (reason == Reason::Terminate) confirmed_ = true;
  if (reason != Reason::SessionEnd && !confirmed_) {
    if (asking_) return Answer::Cancel;
    const bool agreed = confirm();
    // The dialog's event loop may have let another request (SIGTERM, session end) start the quit.
    if (quitting_ || filter_.closed()) return Answer::Cancel;
    if (!agreed) return Answer::Cancel;
  }
  confirmed_ = true;
  quitting_ = true;
  (void)switchOff(reason);
  return Answer::Cancel;
}

bool QuitRules::confirm() {
  Alerts *alerts = platform_.alerts.get();
  if (!alerts) return false;
  asking_ = true;
  const int chosen =
      alerts->run(qtTrId("quit.title"), qtTrId("quit.text"), {qtTrId("quit.cancel"), qtTrId("quit.close")});
  asking_ = false;
  // Only the second button, "close", confirms; the first is the default one.
  return chosen == 1;
}

QCoro::Task<> QuitRules::switchOff(Reason reason) {
  QPointer<QuitRules> self(this);
  const bool ok = co_await filter_.switchOffForQuit();
  if (!self) co_return;
  if (!ok) quitting_ = false;
  Q_EMIT switchOffEnded(ok);
  // On success the filter is closed, so this quits now.
  if (ok) request(reason);
}

} // namespace tessel
