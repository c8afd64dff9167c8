#include "netns/wireguard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace tessel::netns {
namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

void requireKey(const std::string &key, const char *what) {
  bool ok = key.size() == 44 && key[43] == '=' && std::all_of(key.begin(), key.begin() + 43, [](char c) {
              return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
            });
  if (!ok) throw std::invalid_argument(std::string("not a WireGuard key: ") + what); // the key itself stays out
}

void requireEndpoint(const std::string &endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || endpoint.find('[') != std::string::npos)
    throw std::invalid_argument("endpoint is not ADDRESS:PORT (IPv4): " + endpoint);
  std::string port = endpoint.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535)
    throw std::invalid_argument("bad endpoint port: " + endpoint);
  requireTestAddress(endpoint.substr(0, colon), true);
}

} // namespace

std::string wgPublicKey(const std::string &privateKey) {
  requireKey(privateKey, "private key");
  RunOptions o;
  o.input = privateKey + "\n";
  std::string pub = trimmed(checkIn("", {"wg", "pubkey"}, o));
  requireKey(pub, "public key");
  return pub;
}

WgKeyPair wgGenerateKeys() {
  RunOptions o;
  o.secretOutput = true;
  WgKeyPair k;
  k.privateKey = trimmed(checkIn("", {"wg", "genkey"}, o));
  requireKey(k.privateKey, "generated private key");
  k.publicKey = wgPublicKey(k.privateKey);
  return k;
}

std::string wgGeneratePresharedKey() {
  RunOptions o;
  o.secretOutput = true;
  std::string k = trimmed(checkIn("", {"wg", "genpsk"}, o));
  requireKey(k, "generated preshared key");
  return k;
}

std::string wgConfigText(const WgInterface &c) {
  requireKey(c.privateKey, "interface private key");
  if (c.listenPort < 0 || c.listenPort > 65535) throw std::invalid_argument("bad listen port");
  std::string t = "[Interface]\nPrivateKey = " + c.privateKey + "\n";
  if (c.listenPort) t += "ListenPort = " + std::to_string(c.listenPort) + "\n";
  for (const auto &p : c.peers) {
    requireKey(p.publicKey, "peer public key");
    t += "\n[Peer]\nPublicKey = " + p.publicKey + "\n";
    if (!p.presharedKey.empty()) {
      requireKey(p.presharedKey, "preshared key");
      t += "PresharedKey = " + p.presharedKey + "\n";
    }
    if (!p.endpoint.empty()) {
      requireEndpoint(p.endpoint);
      t += "Endpoint = " + p.endpoint + "\n";
    }
    if (!p.allowedIps.empty()) {
      t += "AllowedIPs = ";
      for (size_t i = 0; i < p.allowedIps.size(); ++i) {
        requireTestAddress(p.allowedIps[i]);
        t += (i ? ", " : "") + p.allowedIps[i];
      }
      t += "\n";
    }
    if (p.persistentKeepalive < 0 || p.persistentKeepalive > 65535) throw std::invalid_argument("bad keepalive");
    if (p.persistentKeepalive) t += "PersistentKeepalive = " + std::to_string(p.persistentKeepalive) + "\n";
  }
  return t;
}

WireGuardGo::WireGuardGo(Namespace &ns, const WgInterface &config) : ns_(ns), name_(uniqueName('w')) {
  (void)wgConfigText(config); // a refused configuration starts nothing
  if (!config.address.empty()) requireTestAddress(config.address);
  ns_.removeWithThis(controlSocket());
  process_ = &ns_.start({"wireguard-go", "-f", name_});
  // Its control socket appears once the device is made.
  auto deadline = Clock::now() + Millis(5000);
  while (access(controlSocket().c_str(), F_OK) != 0) {
    if (!process_->running() || Clock::now() > deadline) {
      std::string out = process_->output();
      process_->stop(SIGKILL);
      throw std::runtime_error("wireguard-go " + name_ + " did not start: " + out);
    }
    std::this_thread::sleep_for(Millis(5));
  }
  setconf(config);
  if (!config.address.empty()) ns_.addAddress(name_, config.address);
  if (config.mtu) ns_.check({"ip", "link", "set", name_, "mtu", std::to_string(config.mtu)});
  ns_.linkUp(name_);
}

WireGuardGo::~WireGuardGo() {
  if (process_) process_->stop(SIGTERM, Millis(3000));
}

std::string WireGuardGo::controlSocket() const { return "/var/run/wireguard/" + name_ + ".sock"; }

void WireGuardGo::setconf(const WgInterface &config) {
  static std::atomic<unsigned> counter{0};
  std::string text = wgConfigText(config);
  std::string path = ns_.workDir() + "/" + name_ + "-" + std::to_string(++counter) + ".conf";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(path + ": " + strerror(errno));
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::fill(text.begin(), text.end(), '\0');
  RunResult r;
  if (written) r = ns_.run({"wg", "setconf", name_, path});
  unlink(path.c_str()); // it holds the private key
  if (!written) throw std::runtime_error("cannot write " + path);
  if (!r.ok()) throw std::runtime_error("wg setconf " + name_ + ": " + r.err);
}

std::string WireGuardGo::show(const std::string &what, const std::string &peer) const {
  std::stringstream ss(ns_.check({"wg", "show", name_, what}));
  std::string line;
  while (std::getline(ss, line)) {
    if (line.compare(0, peer.size(), peer) == 0 && line.size() > peer.size() && line[peer.size()] == '\t')
      return line.substr(peer.size() + 1);
  }
  return {};
}

int64_t WireGuardGo::latestHandshake(const std::string &peer) const {
  std::string v = show("latest-handshakes", peer);
  return v.empty() ? 0 : std::stoll(v);
}

bool WireGuardGo::waitForHandshake(const std::string &peer, Millis timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (latestHandshake(peer) != 0) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(20));
  }
}

WireGuardGo::Transfer WireGuardGo::transfer(const std::string &peer) const {
  std::stringstream ss(show("transfer", peer));
  Transfer t;
  ss >> t.rx >> t.tx;
  return t;
}

} // namespace tessel::netns
