#include "commands.h"

#include "cli/exclusions.h"
#include "cli/secretcheck.h"

#include "core/controller/statejson.h"
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <map>
#include <qcoro/qcorotask.h>

namespace tessel::cli {

namespace {

void out(const QByteArray &b) {
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

void err(const QString &s) {
  const QByteArray b = s.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

// Lets the start-up tasks that end by themselves finish before the command prints and exits.
void settle(VPNController &c) {
  QEventLoop loop;
  QObject::connect(&c, &VPNController::startupSettled, &loop, &QEventLoop::quit);
  QTimer::singleShot(0, &loop, [&] {
    if (c.runningStartupTasks() == 0) loop.quit();
  });
  loop.exec();
}

void usage() {
  err(QStringLiteral("usage: tesselctl <command>\n"
                     "  state                          print the controller's published state as JSON\n"
                     "  log                            print the exported event log\n"
                     "  prepare                        prepare the account, print the state (exit 1 on failure)\n"
                     "  refresh-lists                  refresh the block list, print the state\n"
                     "  exclusions                     print the user's exclusions\n"
                     "  exclusions add domain|cidr V   add one exclusion (exit 2 when V is not valid)\n"
                     "  secret-check                   check the shared device-secret folder"));
}

} // namespace

int run(const QStringList &arguments) {
  const QStringList args = arguments.mid(1);
  if (args.isEmpty()) {
    usage();
    return 2;
  }
  auto platform = makePlatform(QProcessEnvironment::systemEnvironment(), arguments);
  Platform::install(platform.get());
  const QString cmd = args.first();
  int rc = 0;
  if (cmd == QLatin1String("state")) {
    VPNController c;
    settle(c);
    out(json::encode(stateJson(c)) + '\n');
  } else if (cmd == QLatin1String("prepare")) {
    VPNController c;
    settle(c);
    QCoro::waitFor(c.ensureAccount());
    out(json::encode(stateJson(c)) + '\n');
    rc = (c.lastError() && !c.lastError()->isEmpty()) ? 1 : 0;
  } else if (cmd == QLatin1String("refresh-lists")) {
    VPNController c;
    settle(c);
    QCoro::waitFor(c.refreshBlockList());
    out(json::encode(stateJson(c)) + '\n');
  } else if (cmd == QLatin1String("exclusions")) {
    VPNController c;
    settle(c);
    rc = exclusionsCommand(c, args.mid(1));
  } else if (cmd == QLatin1String("secret-check")) {
    rc = secretCheckCommand(*platform);
  } else if (cmd == QLatin1String("log")) {
    // Reading the log needs no controller (and no start-up downloads).
    out(VPNLog::exportText().toUtf8());
  } else {
    err(QStringLiteral("tesselctl: unknown command \"%1\"").arg(cmd));
    usage();
    rc = 2;
  }
  Platform::install(nullptr);
  return rc;
}

} // namespace tessel::cli
