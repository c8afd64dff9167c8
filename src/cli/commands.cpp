// The command table of tesselctl: each command says whether it needs a controller and with which
// start-up, and the usage text is made from the table.
#include "commands.h"

#include "cli/exclusions.h"
#include "cli/installer.h"
#include "cli/lists.h"
#include "cli/loginitem.h"
#include "cli/netlog.h"
#include "cli/output.h"
#include "cli/reports.h"
#include "cli/secretcheck.h"
#include "cli/signature.h"
#include "cli/sim.h"
#include "cli/start.h"
#include "cli/update.h"

#include "core/controller/statejson.h"
#include "core/controller/vpncontroller.h"
#include "core/exclusions/exclusioninput.h"
#include "core/log/vpnlog.h"
#include "core/login/launchatlogin.h"
#include "core/shell/statusmenu.h"
#include "core/util/winddown.h"
#include "platform/platform.h"
#include "shared/buildnumber.h"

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

void errLine(const QString &s) { err(s.toUtf8() + '\n'); }

struct Context {
  Platform &platform;
  VPNController *controller = nullptr;
  QStringList args; // the words after the command's name
  // Every wait of the command ends by then.
  std::chrono::steady_clock::time_point deadline;
};

// Runs the event loop until `done()` holds or the command's deadline has passed; true when done.
bool runUntil(Context &ctx, const std::function<bool()> &done) {
  if (done()) return true;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return false;
  bool timedOut = false;
  QObject guard;
  ctx.platform.clock->singleShot(left, &guard, [&timedOut] { timedOut = true; });
  while (!done() && !timedOut) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

// Runs the event loop for a while, whatever happens.
void runFor(Context &ctx, std::chrono::milliseconds span) {
  bool over = false;
  QObject guard;
  ctx.platform.clock->singleShot(span, &guard, [&over] { over = true; });
  while (!over) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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

// The tunnel commands act once the start-up has read the tunnel configuration.
bool managerLoaded(Context &ctx) {
  VPNController &c = *ctx.controller;
  return runUntil(ctx, [&c] { return c.managerLoaded(); });
}

int connectCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  bool done = managerLoaded(ctx);
  if (done) {
    c.setConnected(true);
    // Settled: no pending wish, every connect run returned, no account preparation left running.
    done = runUntil(ctx, [&c] { return !c.intent() && c.runningConnects() == 0 && !c.accountTask(); });
  }
  printState(c);
  if (!done) return kTimedOut;
  return c.status() == 3 ? kOk : kFailed;
}

int disconnectCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  bool done = managerLoaded(ctx);
  if (done) {
    c.setConnected(false);
    done = runUntil(ctx, [&c] { return !c.intent(); });
  }
  printState(c);
  if (!done) return kTimedOut;
  return (c.status() == 0 || c.status() == 1) ? kOk : kFailed;
}

int trafficCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  const bool done = settle(ctx) && finish(ctx, [&c] { return c.refreshTraffic(); });
  printState(c);
  return done ? kOk : kTimedOut;
}

int whitelistCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  const bool done = settle(ctx) && finish(ctx, [&c] { return c.pollWhitelist(); });
  printState(c);
  return done ? kOk : kTimedOut;
}

int quitCommand(Context &ctx) {
  VPNController &c = *ctx.controller;
  auto off = std::make_shared<std::optional<bool>>();
  const bool done = finish(ctx, [&c, off]() -> QCoro::Task<> { *off = co_await c.filterSwitch().switchOffForQuit(); });
  const bool filterOff = done && off->value_or(false);
  out(json::encode(Json{{"filterOff", filterOff}, {"closed", c.filterSwitch().closed()}}) + '\n');
  if (!done) return kTimedOut;
  return filterOff ? kOk : kFailed;
}

// The span of `run --for SECONDS [--connect]`; none when the words are not that.
std::optional<double> runSeconds(const QStringList &a) {
  bool ok = false;
  const double seconds = a.size() >= 2 && a.at(0) == QLatin1String("--for") ? a.at(1).toDouble(&ok) : 0;
  const bool rest = a.size() == 2 || (a.size() == 3 && a.at(2) == QLatin1String("--connect"));
  if (!ok || !(seconds > 0) || seconds > 86400 || !rest) return std::nullopt;
  return seconds;
}

int runCommand(Context &ctx) {
  const auto seconds = runSeconds(ctx.args);
  if (!seconds) {
    errLine(QStringLiteral("usage: tesselctl run --for SECONDS [--connect]"));
    return kUsage;
  }
  runFor(ctx, std::chrono::milliseconds(qint64(*seconds * 1000)));
  printState(*ctx.controller);
  return kOk;
}

int secretCheck(Context &ctx) { return secretCheckCommand(ctx.platform); }

int simCmd(Context &ctx) { return simCommand(ctx.platform, ctx.args); }

// The status menu as the tray shows it now: [{"key","text","enabled","checked"}].
int menuCommand(Context &ctx) {
  const bool settled = settle(ctx);
  Json items = Json::array();
  for (const StatusMenuItem &item : StatusMenu::items(*ctx.controller, LaunchAtLogin::isOn(*ctx.platform.defaults)))
    items.push_back(Json{{"key", json::s(item.key)},
                         {"text", json::s(item.text)},
                         {"enabled", item.enabled},
                         {"checked", item.checked}});
  out(json::encode(items) + '\n');
  return settled ? kOk : kTimedOut;
}

// The lists screen's sections for the shared names the state files hold.
int listsCommand(Context &ctx) {
  out(listsJson(ctx.controller->sharedNames()) + '\n');
  return kOk;
}

int logCommand(Context &) {
  out(VPNLog::exportText().toUtf8());
  return kOk;
}

// Whether a command takes these words after its name. Checked before anything else happens: words it
// does not take are a usage error, and the command does nothing.
using Takes = std::function<bool(const QStringList &args)>;

bool nothing(const QStringList &args) { return args.isEmpty(); }

bool exclusionsWords(const QStringList &a) {
  return a.isEmpty() || (a.size() == 3 && a.at(0) == QLatin1String("add") &&
                         (a.at(1) == ExclusionInput::kDomain || a.at(1) == ExclusionInput::kCidr));
}

// A report's text is free, but a first word that starts with "--" is a flag (`reports send --help`), which
// would otherwise go to the service as a report.
bool reportsWords(const QStringList &a) {
  const QString verb = a.value(0);
  return a.isEmpty() || (verb == QLatin1String("send") && a.size() >= 2 && !a.at(1).startsWith(QLatin1String("--"))) ||
         (verb == QLatin1String("refresh") && a.size() == 1) || (verb == QLatin1String("close") && a.size() == 2);
}

bool netlogWords(const QStringList &a) { return a.isEmpty() || a == QStringList{QStringLiteral("flush")}; }

bool loginItemWords(const QStringList &a) {
  static const QStringList verbs{QStringLiteral("apply"), QStringLiteral("on"), QStringLiteral("off"),
                                 QStringLiteral("toggle")};
  return a.isEmpty() || (a.size() == 1 && verbs.contains(a.at(0)));
}

bool installerWords(const QStringList &a) {
  const QString verb = a.value(0);
  return (verb == QLatin1String("install") && a.size() == 1) || (verb == QLatin1String("open") && a.size() == 2) ||
         (verb == QLatin1String("close") && a.size() == 2 && parseBuild(a.at(1)));
}

bool simWords(const QStringList &a) {
  return (a.size() == 1 && a.at(0) == QLatin1String("show")) || (a.size() == 3 && a.at(0) == QLatin1String("set"));
}

struct Command {
  QString name;
  QString usage; // the rest of the command line
  Takes takes;   // the words it takes after its name, checked before anything is done
  QString summary;
  // The start-up the command's controller runs; none: the command needs no controller.
  std::function<std::optional<Startup>(const QStringList &args)> startup;
  std::function<int(Context &)> run;
};

std::optional<Startup> noController(const QStringList &) { return std::nullopt; }
std::optional<Startup> full(const QStringList &) { return Startup::Full; }

const std::vector<Command> &commands() {
  static const std::vector<Command> table{
      {QStringLiteral("state"), QString(), nothing, QStringLiteral("print the controller's published state as JSON"),
       full, stateCommand},
      {QStringLiteral("log"), QString(), nothing, QStringLiteral("print the exported event log"), noController,
       logCommand},
      // The connect item follows the tunnel status, so the tunnel configuration is read.
      {QStringLiteral("menu"), QString(), nothing,
       QStringLiteral("print the status menu's items as the tray shows them"),
       // The tunnel configuration is loaded: its status picks connect or disconnect, and a failed load
       // is the notice.
       [](const QStringList &) -> std::optional<Startup> { return Startup::LocalChanges; }, menuCommand},
      {QStringLiteral("lists"), QString(), nothing,
       QStringLiteral("print the lists screen's sections: the shared names grouped by the service catalog"),
       [](const QStringList &) -> std::optional<Startup> { return Startup::ReadOnly; }, listsCommand},
      {QStringLiteral("prepare"), QString(), nothing,
       QStringLiteral("prepare the account, print the state (exit 1 on failure)"), full, prepareCommand},
      {QStringLiteral("refresh-lists"), QString(), nothing, QStringLiteral("refresh the block list, print the state"),
       full, refreshListsCommand},
      {QStringLiteral("exclusions"), QStringLiteral("[add domain|cidr VALUE]"), exclusionsWords,
       QStringLiteral("print the user's exclusions; add one (exit 2 when VALUE is not valid, 1 when it was not saved)"),
       [](const QStringList &args) -> std::optional<Startup> {
         // Listing only reads; adding loads the tunnel configuration so a connected tunnel gets the entry.
         return args.isEmpty() ? Startup::ReadOnly : Startup::LocalChanges;
       },
       exclusionsCmd},
      {QStringLiteral("reports"), QStringLiteral("[send TEXT | refresh | close ID]"), reportsWords,
       QStringLiteral("print the problem reports; send one (exit 1 when not taken), fetch answers, close one"),
       [](const QStringList &) -> std::optional<Startup> { return Startup::ReadOnly; },
       [](Context &ctx) {
         return reportsCommand(*ctx.controller, ctx.args,
                               {[&ctx](std::function<QCoro::Task<>()> make) { return finish(ctx, std::move(make)); },
                                [&ctx](const std::function<bool()> &done) { return runUntil(ctx, done); }});
       }},
      {QStringLiteral("connect"), QString(), nothing,
       QStringLiteral("connect; wait until the wish settles, print the state (exit 0 when connected)"), full,
       connectCommand},
      {QStringLiteral("disconnect"), QString(), nothing,
       QStringLiteral("disconnect; wait until the tunnel is down, print the state"), full, disconnectCommand},
      {QStringLiteral("traffic"), QString(), nothing,
       QStringLiteral("ask the tunnel for its byte counters, print the state"), full, trafficCommand},
      {QStringLiteral("whitelist"), QString(), nothing,
       QStringLiteral("ask the tunnel about whitelist mode, print the state"), full, whitelistCommand},
      {QStringLiteral("quit"), QString(), nothing,
       QStringLiteral("switch the filter off as a quit does (exit 0 when off, 1 when the quit is abandoned)"),
       [](const QStringList &) -> std::optional<Startup> { return Startup::ReadOnly; }, quitCommand},
      {QStringLiteral("run"), QStringLiteral("--for SECONDS [--connect]"),
       [](const QStringList &a) { return runSeconds(a).has_value(); },
       QStringLiteral("keep the client running for a while, then print the state"), full, runCommand},
      {QStringLiteral("netlog"), QStringLiteral("[flush]"), netlogWords,
       QStringLiteral("print the network record queue; flush it first, then print what is left"), noController,
       [](Context &ctx) { return netlogCommand(ctx.platform, ctx.args, ctx.deadline); }},
      {QStringLiteral("update"), QString(), nothing,
       QStringLiteral("run the self-update: manifest, download, checks, open (exit 1 with a note for the user)"),
       noController, [](Context &ctx) { return updateCommand(ctx.platform, ctx.deadline); }},
      {QStringLiteral("secret-check"), QString(), nothing, QStringLiteral("check the shared device-secret folder"),
       noController, secretCheck},
      {QStringLiteral("login-item"), QStringLiteral("[apply|on|off|toggle]"), loginItemWords,
       QStringLiteral("set or flip the start-at-login setting, apply it, print setting and login item status"),
       noController, [](Context &ctx) { return loginItemCommand(ctx.platform, ctx.args); }},
      {QStringLiteral("start"),
       QStringLiteral("[--answer first|second] [-no-install] [-show-window] [-opened-at-login]"),
       [](const QStringList &a) { return startOptions(a).has_value(); },
       QStringLiteral("run the takeover and login-item steps of a start, print what they did"), noController,
       [](Context &ctx) { return startCommand(ctx.platform, ctx.args); }},
      {QStringLiteral("installer"), QStringLiteral("install | open PATH | close BUILD"), installerWords,
       QStringLiteral("one call of the installer service; exit 1 when it replies a text, 3 when not delivered"),
       noController, [](Context &ctx) { return installerCommand(ctx.platform, ctx.args); }},
      {QStringLiteral("signature"), QStringLiteral("PATH"),
       [](const QStringList &a) { return a.size() == 1 && !a.at(0).isEmpty(); },
       QStringLiteral("check the code signature of the bundle at PATH (exit 0 genuine, 1 not)"), noController,
       [](Context &ctx) { return signatureCommand(ctx.platform, ctx.args); }},
      {QStringLiteral("sim"), QStringLiteral("show | set FILE.KEY JSON"), simWords,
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
  text +=
      QStringLiteral("  --timeout SECONDS (before the command or right after its name): how long the command waits for "
                     "its work (default 60 for connect and disconnect, 30 otherwise)");
  return text;
}

int run(const QStringList &arguments) {
  QStringList args = arguments.mid(1);
  std::optional<std::chrono::milliseconds> bound;
  // "--timeout S" stands before the command or after its name.
  const qsizetype at = args.indexOf(QStringLiteral("--timeout"));
  if (at == 0 || at == 1) {
    bool ok = false;
    const double seconds = args.size() > at + 1 ? args.at(at + 1).toDouble(&ok) : 0;
    if (!ok || !(seconds > 0) || seconds > 86400) {
      errLine(QStringLiteral("tesselctl: --timeout needs a number of seconds greater than 0"));
      errLine(usageText());
      return kUsage;
    }
    bound = std::chrono::milliseconds(qint64(seconds * 1000));
    args.remove(at, 2);
  }
  if (args.isEmpty()) {
    errLine(usageText());
    return kUsage;
  }
  const QString name = args.first();
  const auto it = std::find_if(commands().begin(), commands().end(), [&](const Command &c) { return c.name == name; });
  if (it == commands().end()) {
    errLine(QStringLiteral("tesselctl: unknown command \"%1\"").arg(name));
    errLine(usageText());
    return kUsage;
  }
  const QStringList words = args.mid(1);
  if (!it->takes(words)) {
    errLine(words.isEmpty() ? QStringLiteral("tesselctl: \"%1\" needs more words").arg(name)
                            : QStringLiteral("tesselctl: \"%1\" does not take \"%2\"").arg(name, words.join(' ')));
    errLine((QStringLiteral("usage: tesselctl ") + name + ' ' + it->usage).trimmed());
    return kUsage;
  }
  auto platform = makePlatform(QProcessEnvironment::systemEnvironment(), arguments);
  Platform::install(platform.get());
  // Connecting may wait for the account, the extension and the filter: it gets longer by default.
  const bool tunnelCommand = name == QLatin1String("connect") || name == QLatin1String("disconnect");
  const auto wait = bound.value_or(tunnelCommand ? 60s : 30s);
  Context ctx{*platform, nullptr, words, std::chrono::steady_clock::now() + wait};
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
