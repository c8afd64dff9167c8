/*
 * Runs one report action on the controller, waits for it through the caller's `ReportWaits` and
 * prints the resulting state. The print sits between the wait and the choice of exit code, so a
 * time-out still shows the state reached.
 */
#include "reports.h"

#include "cli/output.h"
#include "core/controller/vpncontroller.h"

#include <cstdio>
#include <memory>

namespace tessel::cli {

namespace {

void print(const VPNController &c) {
  Json cards = Json::array();
  for (const ReportCard &card : c.reports()) cards.push_back(card.toJson());
  const Json state{{"reports", cards}, {"reportSlots", c.reportSlots()}, {"reportError", json::s(c.reportError())}};
  out(json::encode(state) + '\n');
}

int reportsUsage() {
  err(QByteArrayLiteral("usage: tesselctl reports\n"
                        "       tesselctl reports send TEXT\n"
                        "       tesselctl reports refresh\n"
                        "       tesselctl reports close ID\n"));
  return kUsage;
}

} // namespace

int reportsCommand(VPNController &c, const QStringList &args, const ReportWaits &waits) {
  const QString verb = args.value(0);
  if (args.isEmpty()) {
    print(c);
    return kOk;
  }
  if (verb == QLatin1String("send") && args.size() >= 2) {
    // Shared with the task, because one still pending after a time-out could write the flag once
    // this function has returned.
    auto sent = std::make_shared<bool>(false);
    const QString text = args.mid(1).join(QLatin1Char(' '));
    const bool done = waits.finish([&c, sent, text]() -> QCoro::Task<> { *sent = co_await c.submitReport(text); });
    print(c);
    // Tested before the flag, which is still false after a time-out and would give 1 instead of 3.
    if (!done) return kTimedOut;
    return *sent ? kOk : kFailed;
  }
  if (verb == QLatin1String("refresh") && args.size() == 1) {
    const bool done = waits.finish([&c] { return c.refreshReports(); });
    print(c);
    return done ? kOk : kTimedOut;
  }
  if (verb == QLatin1String("close") && args.size() == 2) {
    c.dismissReport(args.at(1));
    // The release goes on after `dismissReport` returns, so its end is seen by the running count
    // falling to zero.
    const bool done = waits.until([&c] { return c.reportInbox().runningReleases() == 0; });
    print(c);
    return done ? kOk : kTimedOut;
  }
  return reportsUsage();
}

} // namespace tessel::cli
