// tessel-wg: the tunnel engine as a program.
//
//   tessel-wg genkey                 a new private key on standard output (never onto a terminal)
//   tessel-wg pubkey                 the public key of the private key on standard input
//   tessel-wg up CONFIG [--interface NAME] [--threads N] [--control PATH] [--no-offloads]
//   tessel-wg show NAME [--control PATH]
//
// Exit codes: 0 done, 1 failure, 2 usage or invalid input (a bad configuration included).
#include "control.h"

#include "engine/config.h"
#include "engine/device.h"
#include "engine/io_offload.h"
#include "engine/io_tun.h"
#include "engine/io_udp.h"
#include "engine/keys.h"
#include "engine/loop.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tessel::engine;
using tessel::wg::ControlServer;

namespace {

constexpr int kFailure = 1, kUsage = 2;
// The short-timers setting, for tests against a separate peer: every protocol time divided by it.
constexpr const char *kShortTimersVariable = "TESSEL_WG_SHORT_TIMERS";

int usage() {
  std::fputs("usage: tessel-wg genkey\n"
             "       tessel-wg pubkey < private-key\n"
             "       tessel-wg up CONFIG [--interface NAME] [--threads N] [--control PATH] [--no-offloads]\n"
             "       tessel-wg show NAME [--control PATH]\n",
             stderr);
  return kUsage;
}

int fail(int code, const std::string &message) {
  std::fprintf(stderr, "tessel-wg: %s\n", message.c_str());
  return code;
}

// A device name the kernel takes and a path may be built from: 1-15 of [A-Za-z0-9_=+.-], not "." or "..".
bool validInterfaceName(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string defaultControl(const std::string &name) { return "/run/tessel-wg/" + name + ".sock"; }

bool parseCount(const char *text, int low, int high, int &out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

int genkey() {
  if (isatty(STDOUT_FILENO)) return fail(kUsage, "refusing to write a private key to a terminal");
  Secret key;
  if (!generatePrivateKey(key)) return fail(kFailure, "cannot generate a key");
  std::string text = formatKey(key.view());
  text += '\n';
  const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  OPENSSL_cleanse(text.data(), text.size());
  return ok ? 0 : fail(kFailure, "cannot write the key");
}

int pubkey() {
  char buf[256];
  std::size_t n = 0;
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
    if (n == sizeof buf) break;
  }
  std::string_view text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  auto key = parseSecretKey(text);
  OPENSSL_cleanse(buf, sizeof buf);
  PublicKey pub{};
  if (!key || !publicKeyOf(*key, pub)) return fail(kUsage, "not a private key");
  const std::string out = formatKey(pub) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kFailure;
}

// Reads the configuration; a file others may read or write gets a warning, as wg gives one.
bool readConfig(const std::string &path, std::string &text, std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + ": not a regular file";
    return false;
  }
  if (st.st_mode & 0007) std::fprintf(stderr, "Warning: `%s' is world accessible\n", path.c_str());
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigSize) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return true;
}

Loop *runningLoop = nullptr;
void onSignal(int) {
  if (runningLoop) runningLoop->stop();
}

InterfaceAddress toInterfaceAddress(const Prefix &p) {
  InterfaceAddress a;
  a.v6 = p.v6;
  a.address = p.address;
  a.prefixLength = p.length;
  return a;
}

int up(int argc, char **argv) {
  std::string configPath, name = "tessel0", control;
  int threads = 1;
  bool offloads = true;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--interface" && hasValue) name = argv[++i];
    else if (arg == "--control" && hasValue) control = argv[++i];
    else if (arg == "--no-offloads") offloads = false;
    else if (arg == "--threads" && hasValue) {
      if (!parseCount(argv[++i], 1, 256, threads)) return fail(kUsage, "--threads takes a number from 1 to 256");
    } else if (arg.rfind("--", 0) != 0 && configPath.empty()) configPath = arg;
    else return usage();
  }
  if (configPath.empty()) return usage();
  if (!validInterfaceName(name)) return fail(kUsage, "not a usable interface name: " + name);
  if (control.empty()) control = defaultControl(name);

  DeviceOptions deviceOptions;
  if (const char *s = std::getenv(kShortTimersVariable); s && *s) {
    if (!parseCount(s, 1, 100000, deviceOptions.timerDivisor))
      return fail(kUsage, std::string(kShortTimersVariable) + " takes a divisor from 1 to 100000");
  }

  // Everything that can be wrong with the file is found before anything is created.
  std::string text, error;
  if (!readConfig(configPath, text, error)) return fail(kUsage, error);
  ConfigError configError;
  auto config = parseConfig(text, configError);
  OPENSSL_cleanse(text.data(), text.size());
  if (!config) {
    if (configError.line > 0)
      return fail(kUsage, configPath + ":" + std::to_string(configError.line) + ": " + configError.message);
    return fail(kUsage, configPath + ": " + configError.message);
  }
  if (config->interface.mtu) deviceOptions.mtu = static_cast<std::size_t>(*config->interface.mtu);
  deviceOptions.wallOffset = wallOffsetNow();

  LoopOptions loopOptions;
  loopOptions.threads = static_cast<unsigned>(threads);
  Loop loop(loopOptions);
  SystemRandom random;
  auto device = Device::create(*config, random, loop, deviceOptions, error);
  if (!device) return fail(kUsage, configPath + ": " + error);

  runningLoop = &loop;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  UdpOptions udpOptions;
  udpOptions.fwmark = config->interface.fwmark;
  udpOptions.gso = udpOptions.gro = offloads;
  IoError ioError;
  auto bind = UdpBind::open(config->interface.listenPort, udpOptions, ioError);
  if (!bind) return fail(kFailure, ioError.message());
  bool haveV4 = false, haveV6 = false;
  for (std::size_t s = 0; s < bind->socketCount(); ++s) (bind->family(s) == AF_INET ? haveV4 : haveV6) = true;
  if (!resolveEndpoints(*config, *device, haveV4, haveV6, error)) return fail(kFailure, error);

  TunOptions tunOptions;
  tunOptions.name = name;
  tunOptions.vnetHeader = offloads;
  auto tun = TunDevice::open(tunOptions, ioError);
  if (!tun) return fail(kFailure, ioError.message());
  // The system hands over TCP runs of up to 64 KiB and leaves checksums to us: one read for many
  // packets. A kernel that refuses leaves plain packets behind the header.
  if (offloads) (void)tun->setOffloads(kTunOffloadChecksum | kTunOffloadTso4 | kTunOffloadTso6);
  if (config->interface.mtu || !config->interface.addresses.empty()) {
    TunConfig link;
    link.mtu = static_cast<int>(deviceOptions.mtu);
    for (const auto &a : config->interface.addresses) link.addresses.push_back(toInterfaceAddress(a));
    link.up = true;
    if (IoError e = tun->configure(link)) return fail(kFailure, e.message());
  }

  ControlServer server;
  if (!server.listen(control, error)) return fail(kFailure, error);
  server.start(*device, tun->name(), bind->port());

  std::printf("{\"ready\":true,\"interface\":%s,\"listenPort\":%u}\n", tessel::wg::jsonString(tun->name()).c_str(),
              static_cast<unsigned>(bind->port()));
  std::fflush(stdout);

  const int rc = loop.run(*device, *tun, *bind, error);
  runningLoop = nullptr;
  server.stop();
  tun->close();
  if (rc != 0) return fail(kFailure, error);
  return 0;
}

int show(int argc, char **argv) {
  std::string name, control;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--control" && i + 1 < argc) control = argv[++i];
    else if (arg.rfind("--", 0) != 0 && name.empty()) name = arg;
    else return usage();
  }
  if (name.empty()) return usage();
  if (!validInterfaceName(name)) return fail(kUsage, "not a usable interface name: " + name);
  if (control.empty()) control = defaultControl(name);
  std::string answer, error;
  if (!tessel::wg::queryControl(control, answer, error)) return fail(kFailure, error);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : kFailure;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "genkey" && argc == 2) return genkey();
  if (command == "pubkey" && argc == 2) return pubkey();
  if (command == "up") return up(argc - 2, argv + 2);
  if (command == "show") return show(argc - 2, argv + 2);
  return usage();
}
