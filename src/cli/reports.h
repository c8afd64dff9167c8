#pragma once
#include <QStringList>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tessel {
class VPNController;
}

namespace tessel::cli {

// How the command waits, within the command's bound: `finish` runs a task to its end, `until` runs
// the event loop until the condition holds; both say whether that happened in time.
struct ReportWaits {
  std::function<bool(std::function<QCoro::Task<>()>)> finish;
  std::function<bool(std::function<bool()>)> until;
};

// `tesselctl reports [send TEXT | refresh | close ID]`; `args` are the words after "reports". Every
// form prints {"reports": cards, "reportSlots": n, "reportError": text} at its end.
//   (none)      the stored cards; exit 0
//   send TEXT   sends a report (the words after "send", joined by spaces); exit 0 when the service
//               took it, 1 otherwise
//   refresh     fetches and acknowledges the answers; exit 0
//   close ID    closes the card and waits for its slot release to end; exit 0
// Exit 3 when a wait ran past the bound, 2 on a usage error.
int reportsCommand(VPNController &c, const QStringList &args, const ReportWaits &waits);

} // namespace tessel::cli
