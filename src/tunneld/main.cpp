// tessel-tunneld: the tunnel service (docs/tunnel-service.md). Runs in the foreground as root; exit 0
// after SIGTERM or SIGINT, 1 when it cannot start, 2 for bad options or an unsafe program file.
#include "tunneld/conf.h"
#include "tunneld/selfcheck.h"
#include "tunneld/server.h"
#include "tunneld/service.h"
#include "tunneld/store.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#ifndef TESSEL_BUILD_NUMBER
#error "the build passes TESSEL_BUILD_NUMBER"
#endif

using namespace tessel::tunneld;

namespace {

constexpr const char *kUsage =
    "usage: tessel-tunneld [--socket PATH] [--state-dir DIR] [--interface NAME] [--config FILE]\n";

// One line each: control characters a client's text may carry (an entry's id) cannot start a new one.
void logLine(const std::string &line) {
  std::string clean = line;
  for (char &c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::fprintf(stderr, "tessel-tunneld: %s\n", clean.c_str());
}

bool validInterface(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

bool parseFd(const char *text, int &fd) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || !end || *end || end == text || v < 0 || v > 65535) return false;
  fd = static_cast<int>(v);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string socketPath = "/run/tesselvpn/tunnel.sock";
  std::string stateDir = "/var/lib/tesselvpn/tunnel";
  std::string interface = "tessel0";
  std::string configPath = "/etc/tesselvpn/tunneld.conf";
  int engineChildFd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--socket") ok = value(socketPath);
    else if (a == "--state-dir") ok = value(stateDir);
    else if (a == "--interface") ok = value(interface);
    else if (a == "--config") ok = value(configPath);
    else if (a == "--engine-child") ok = i + 1 < argc && parseFd(argv[++i], engineChildFd);
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else ok = false;
    if (!ok) {
      std::fprintf(stderr, "tessel-tunneld: bad option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  const std::string program = ownProgramPath();
  if (const std::string why = unsafeProgramPath(program); !why.empty()) {
    std::fprintf(stderr, "tessel-tunneld: refusing to run as root from a file others can change: %s\n", why.c_str());
    return 2;
  }
  if (engineChildFd >= 0) return runEngineChild(engineChildFd);

  if (!validInterface(interface)) {
    std::fprintf(stderr, "tessel-tunneld: bad interface name (1 to 15 of A-Z a-z 0-9 - _ .)\n");
    return 2;
  }
  if (socketPath.empty() || socketPath.front() != '/' || stateDir.empty() || stateDir.front() != '/') {
    std::fprintf(stderr, "tessel-tunneld: --socket and --state-dir take absolute paths\n");
    return 2;
  }

  // Signals arrive through the loop, never interrupting it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int sfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) {
    logLine(std::string("signalfd: ") + std::strerror(errno));
    return 1;
  }

  TunneldConf conf = readTunneldConf(configPath, {}, logLine);
  Failure failure;
  StateStore store(stateDir, failure);
  if (failure) {
    logLine(failure.text);
    return 1;
  }
  RouteSettings routeSettings;
  routeSettings.interface = interface;
  routeSettings.table = conf.routeTable;
  routeSettings.rulePriority = conf.rulePriority;
  routeSettings.mark = conf.fwmark;
  auto routes = makeNetlinkRoutes(routeSettings, failure);
  if (!routes) {
    logLine("routes: " + failure.text);
    return 1;
  }
  auto guard = makeNftGuard("tesselvpn", failure);
  if (!guard) {
    logLine("guard: " + failure.text);
    return 1;
  }
  Failure watchFailure;
  auto watch = makeRouteWatch(watchFailure);
  if (!watch) logLine("route watch: " + watchFailure.text + " (default-route changes go unseen)");

  const auto settingsOf = [&](const TunneldConf &c) {
    ServiceSettings s;
    s.interface = interface;
    s.handshakeWait = c.handshakeWait;
    s.engineUser = c.engineUser;
    s.mark = c.fwmark;
    s.bundleVersion = TESSEL_BUILD_NUMBER;
    s.shortVersion = TESSEL_SHORT_VERSION;
    return s;
  };
  SystemClock clock;
  ServicePorts ports{*routes,       *guard, watch.get(), [&] { return makeEngineDataplane(program); },
                     openTunDevice, clock,  store,       logLine};
  Service service(ports, settingsOf(conf));
  Server server(service);
  if (auto f = server.listen(socketPath)) {
    logLine(f.text);
    return 1;
  }
  service.restore();
  server.watch(sfd, [&] {
    signalfd_siginfo info{};
    while (::read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        conf = readTunneldConf(configPath, conf, logLine);
        service.updateSettings(settingsOf(conf));
        logLine("tunneld.conf read again");
      } else {
        server.stop();
      }
    }
  });
  logLine("listening on " + socketPath);
  server.run();
  service.shutdown();
  ::close(sfd);
  return 0;
}
