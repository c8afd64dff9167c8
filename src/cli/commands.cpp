// The command table of tesselctl: each command says whether it needs a controller and with which
// start-up, and the usage text is made from the table.
#include "commands.h"

#include "cli/exclusions.h"
#include "cli/secretcheck.h"
#include "cli/sim.h"

#include "core/controller/statejson.h"
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/util/winddown.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tessel::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kOk = 0, kUsage = 2, kTimedOut = 3;

void out(const QByteArray &b) {
  std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
  std::fflush(stdout);
}

void err(const QString &s) {
  const QByteArray b = s.toUtf8() + '\n';
  std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

struct Context {
  Platform &platform;
  VPNController *controller = nullptr;
  QStringList args; // the words after the command's name
  std::chrono::milliseconds bound;
};

// Runs the event loop until `done()` holds or the bound has passed; true when done.
bool runUntil(Context &ctx, const std::function<bool()> &done) {
  bool timedOut = false;
  QObject guard;
  ctx.platform.clock->singleShot(ctx.bound, &guard, [&timedOut] { timedOut = true; });
  while (!done() && !timedOut) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Lets the start-up tasks that end by themselves finish, within the bound.
bool settle(Context &ctx) {
  VPNController &c = *ctx.controller;
  return runUntil(ctx, [&c] { return c.runningStartupTasks() == 0; });
}

// Runs one task to its end, within the bound.
bool finish(Context &ctx, std::function<QCoro::Task<>()> make) {
  auto done = std::make_shared<bool>(false);
  VPNController::startDetached([make = std::move(make), done]() -> QCoro::Task<> {
    co_await make();
    *done = true;
  });
  return runUntil(ctx, [done] { return *done; });
}

void printState(const VPNController &c) { out(json::encode(stateJson(c)) + '\n'); }

int stateCommand(Context &ctx) {
  const bool settled = settle(ctx);
  printState(*ctx.controller);
  return settled ? kOk : kTimedOut;
}

int prepareCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  const bool done = settle(ctx) && finish(ctx, [&c] { return c.ensureAccount(); });
  printState(c);
  if (!done) return kTimedOut;
  return (c.lastError() && !c.lastError()->isEmpty()) ? 1 : kOk;
}

int refreshListsCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  const bool done = settle(ctx) && finish(ctx, [&c] { return c.refreshBlockList(); });
  printState(c);
  return done ? kOk : kTimedOut;
}

int exclusionsCmd(Context &ctx) {
  if (!settle(ctx)) {
    out(json::encode(ctx.controller->overrides().toJson()) + '\n');
    return kTimedOut;
  }
  return exclusionsCommand(*ctx.controller, ctx.args);
}

int secretCheck(Context &ctx) { return secretCheckCommand(ctx.platform); }

int simCmd(Context &ctx) { return simCommand(ctx.platform, ctx.args); }

int logCommand(Context &) {
  out(VPNLog::exportText().toUtf8());
  return kOk;
}

struct Command {
  QString name;
  QString usage; // the rest of the command line
  QString summary;
  // The start-up the command's controller runs; none: the command needs no controller.
  std::function<std::optional<Startup>(const QStringList &args)> startup;
  std::function<int(Context &)> run;
};

std::optional<Startup> noController(const QStringList &) { return std::nullopt; }
std::optional<Startup> full(const QStringList &) { return Startup::Full; }

const std::vector<Command> &commands() {
  static const std::vector<Command> table{
      {QStringLiteral("state"), QString(), QStringLiteral("print the controller's published state as JSON"), full,
       stateCommand},
      {QStringLiteral("log"), QString(), QStringLiteral("print the exported event log"), noController, logCommand},
      {QStringLiteral("prepare"), QString(), QStringLiteral("prepare the account, print the state (exit 1 on failure)"),
       full, prepareCommand},
      {QStringLiteral("refresh-lists"), QString(), QStringLiteral("refresh the block list, print the state"), full,
       refreshListsCommand},
      {QStringLiteral("exclusions"), QStringLiteral("[add domain|cidr VALUE]"),
       QStringLiteral("print the user's exclusions; add one (exit 2 when VALUE is not valid, 1 when it was not saved)"),
       [](const QStringList &args) -> std::optional<Startup> {
         // Listing only reads; adding loads the tunnel configuration so a connected tunnel gets the entry.
         return args.isEmpty() ? Startup::ReadOnly : Startup::LocalChanges;
       },
       exclusionsCmd},
      {QStringLiteral("secret-check"), QString(), QStringLiteral("check the shared device-secret folder"), noController,
       secretCheck},
      {QStringLiteral("sim"), QStringLiteral("show | set FILE.KEY JSON"),
       QStringLiteral("print the simulated system, or script one of its knobs"), noController, simCmd},
  };
  return table;
}

} // namespace

QString usageText() {
  QString text = QStringLiteral("usage: tesselctl [--timeout SECONDS] <command>\n");
  for (const Command &c : commands()) {
    const QString line = (c.name + ' ' + c.usage).trimmed();
    text += QStringLiteral("  ") + line.leftJustified(38) + ' ' + c.summary + '\n';
  }
  text += QStringLiteral("  --timeout SECONDS: how long a command waits for its work (default 30)");
  return text;
}

int run(const QStringList &arguments) {
  QStringList args = arguments.mid(1);
  std::chrono::milliseconds bound = 30s;
  if (!args.isEmpty() && args.first() == QLatin1String("--timeout")) {
    bool ok = false;
    const double seconds = args.size() > 1 ? args.at(1).toDouble(&ok) : 0;
    if (!ok || !(seconds > 0) || seconds > 86400) {
      err(QStringLiteral("tesselctl: --timeout needs a number of seconds greater than 0"));
      err(usageText());
      return kUsage;
    }
    bound = std::chrono::milliseconds(qint64(seconds * 1000));
    args = args.mid(2);
  }
  if (args.isEmpty()) {
    err(usageText());
    return kUsage;
  }
  const QString name = args.first();
  const auto it = std::find_if(commands().begin(), commands().end(), [&](const Command &c) { return c.name == name; });
  if (it == commands().end()) {
    err(QStringLiteral("tesselctl: unknown command \"%1\"").arg(name));
    err(usageText());
    return kUsage;
  }
  auto platform = makePlatform(QProcessEnvironment::systemEnvironment(), arguments);
  Platform::install(platform.get());
  Context ctx{*platform, nullptr, args.mid(1), bound};
  int rc = 0;
  if (const auto startup = it->startup(ctx.args)) {
    {
      VPNController controller(*platform, *startup);
      ctx.controller = &controller;
      rc = it->run(ctx);
    }
    ctx.controller = nullptr;
    windDown();
  } else {
    rc = it->run(ctx);
  }
  Platform::install(nullptr);
  return rc;
}

} // namespace tessel::cli
