// tessel-e2efixture: the end-to-end fixture (fixture.h) as a program, for scripts/run-dev.sh.
//
//   tessel-e2efixture --tessel-wg EXE --devservice EXE [--tunneld EXE] [--entries LIST] [--handshake-wait S]
//
// LIST is a comma-separated order of entries: tessel-wg, wireguard-go, dead (default
// "tessel-wg,wireguard-go"). As root. Sets everything up, prints "KEY=VALUE" lines describing it (names,
// paths, addresses; never a key) and then "READY", and holds it until SIGINT, SIGTERM or SIGHUP (or the
// death of its parent); then removes everything it made and exits 0. Exit 1 when the setup failed (what
// was made is removed), 2 on a usage error.
#include "fixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

int usage(const std::string &why) {
  if (!why.empty()) std::cerr << "tessel-e2efixture: " << why << "\n";
  std::cerr << "usage: tessel-e2efixture --tessel-wg EXE --devservice EXE [--tunneld EXE]"
               " [--entries tessel-wg,wireguard-go,dead] [--handshake-wait S]\n";
  return why.empty() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
  using namespace tessel::e2e;
  Programs programs;
  FixtureOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage("");
    if (i + 1 >= argc) return usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--tessel-wg") programs.tesselWg = value;
    else if (arg == "--devservice") programs.devService = value;
    else if (arg == "--tunneld") programs.tunneld = value;
    else if (arg == "--handshake-wait") {
      char *end = nullptr;
      options.handshakeWait = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end || !(options.handshakeWait > 0)) return usage("--handshake-wait needs seconds");
    } else if (arg == "--entries") {
      options.entries.clear();
      std::string rest = value + ",";
      for (auto comma = rest.find(','); comma != std::string::npos; comma = rest.find(',')) {
        const std::string kind = rest.substr(0, comma);
        rest.erase(0, comma + 1);
        if (kind == "tessel-wg") options.entries.push_back(EntryKind::tesselWg);
        else if (kind == "wireguard-go") options.entries.push_back(EntryKind::wireguardGo);
        else if (kind == "dead") options.entries.push_back(EntryKind::dead);
        else return usage("unknown entry " + kind);
      }
    } else return usage("unknown option " + arg);
  }
  if (programs.tesselWg.empty() || programs.devService.empty()) return usage("--tessel-wg and --devservice are needed");
  if (const std::string why = tessel::netns::unavailableReason({"ip", "nft", "wg", "wireguard-go"}); !why.empty()) {
    std::cerr << "tessel-e2efixture: " << why << "\n";
    return 1;
  }

  // Taken synchronously below; the children are started from this (the main) thread, so they end
  // with it.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1; // the parent is already gone

  try {
    Fixture fixture(programs, options);
    std::cout << fixture.describe() << "READY" << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception &e) {
    std::cerr << "tessel-e2efixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
