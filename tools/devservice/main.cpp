// tessel-devservice: the local HTTPS stand-in for the VPN service (see docs/service.md).
//
//   tessel-devservice [--port N] [--ca-out FILE] [--version N] [--update-header auto|always|never]
//                     [--names FILE] [--request-log FILE] [--log-header NAME]... [--netlog-status N]
//                     [--update-build N] [--update-image FILE] [--fixture FILE]
//
// Generates a fresh CA and a leaf for 127.0.0.1/localhost, writes the CA certificate (never its key)
// to --ca-out, listens on 127.0.0.1, prints its origin on the first line of standard output and runs
// until SIGINT or SIGTERM. With --fixture its directory, sessions and lists are the fixture file's
// (docs/service.md, "Fixture mode").
#include "devservice.h"
#include "testcerts.h"
#include "testhttpsserver.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <vector>

namespace {

int usage(const char *why) {
  if (why) std::cerr << "tessel-devservice: " << why << "\n";
  std::cerr << "usage: tessel-devservice [--port N] [--ca-out FILE] [--version N]"
               " [--update-header auto|always|never] [--names FILE] [--request-log FILE] [--log-header NAME]..."
               " [--netlog-status N] [--update-build N] [--update-image FILE] [--fixture FILE]\n";
  return why ? 2 : 0;
}

bool toInt(const std::string &text, long long min, long long max, long long *out) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || v < min || v > max) return false;
  *out = v;
  return true;
}

} // namespace

int main(int argc, char **argv) {
  using namespace tessel;
  long long port = 8443;
  std::string caOut;
  std::string namesFile = TESSEL_DEVSERVICE_NAMES;
  std::string requestLog;
  std::vector<std::string> logHeaders;
  std::string updateImage;
  devservice::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(nullptr);
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    long long n = 0;
    if (arg == "--port") {
      if (!toInt(value, 0, 65535, &port)) return usage("--port needs 0..65535");
    } else if (arg == "--ca-out") {
      caOut = value;
    } else if (arg == "--version") {
      if (!toInt(value, INT64_MIN, INT64_MAX, &n)) return usage("--version needs a whole number");
      options.version = n;
    } else if (arg == "--update-header") {
      if (value == "auto") options.updateHeader = devservice::UpdateHeader::automatic;
      else if (value == "always") options.updateHeader = devservice::UpdateHeader::always;
      else if (value == "never") options.updateHeader = devservice::UpdateHeader::never;
      else return usage("--update-header is auto, always or never");
    } else if (arg == "--names") {
      namesFile = value;
    } else if (arg == "--request-log") {
      requestLog = value;
    } else if (arg == "--log-header") {
      logHeaders.push_back(value);
    } else if (arg == "--update-build") {
      if (!toInt(value, INT64_MIN, INT64_MAX, &n)) return usage("--update-build needs a whole number");
      options.updateBuild = n;
    } else if (arg == "--update-image") {
      updateImage = value;
    } else if (arg == "--fixture") {
      std::string why;
      options.fixture = devservice::Fixture::load(value, why);
      if (!options.fixture) return usage(why.c_str());
    } else if (arg == "--netlog-status") {
      if (!toInt(value, 100, 599, &n)) return usage("--netlog-status needs 100..599");
      options.netlogStatus = int(n);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (!updateImage.empty()) {
    std::ifstream in(updateImage, std::ios::binary);
    options.updateImage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return usage(("cannot read " + updateImage).c_str());
    if (options.updateImage.empty()) return usage(("empty image " + updateImage).c_str());
  }
  if (!options.fixture) {
    options.names = devservice::DevService::readNames(namesFile);
    if (options.names.empty()) return usage(("no names in " + namesFile).c_str());
  }

  // Signals are taken synchronously below; the server's threads inherit the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const standin::TestCerts certs;
  if (!caOut.empty()) {
    std::ofstream out(caOut, std::ios::trunc);
    out << certs.ca().certPem;
    if (!out.flush()) {
      std::cerr << "tessel-devservice: cannot write " << caOut << "\n";
      return 1;
    }
  }
  devservice::DevService service(options);
  standin::TestHttpsServer server(certs.local());
  service.install(server);
  // One "METHOD path" line per request, for black-box tests that count what the client asked for.
  std::ofstream log;
  std::mutex logLock;
  if (!requestLog.empty()) {
    log.open(requestLog, std::ios::app);
    if (!log) {
      std::cerr << "tessel-devservice: cannot write " << requestLog << "\n";
      return 1;
    }
    server.setFallback([&](const standin::HttpRequest &request) {
      {
        const std::lock_guard<std::mutex> g(logLock);
        log << request.method << ' ' << request.path << '\n';
        for (const auto &name : logHeaders)
          if (const auto value = request.headers.get(name)) log << "  " << name << ": " << *value << '\n';
        log.flush();
      }
      return service.answer(request);
    });
  }
  if (!server.start(std::uint16_t(port))) {
    std::cerr << "tessel-devservice: " << server.errorString() << "\n";
    return 1;
  }
  service.setOrigin(server.url());
  std::cout << server.url() << std::endl;
  std::cerr << "tessel-devservice: listening on " << server.url() << ", directory version " << service.version() << ", "
            << (options.fixture ? options.fixture->names.size() : options.names.size()) << " names"
            << (options.fixture ? ", fixture mode" : "") << (caOut.empty() ? "" : ", CA certificate in " + caOut)
            << "\n";

  // The server keeps a record of every request; a long-running service forgets them now and then.
  const timespec tick{30, 0};
  for (;;) {
    const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    server.clearRecords();
  }
  server.stop();
  return 0;
}
