// The engine child's side (enginechild.h): the descriptors and setup received, the privileges dropped,
// then the engine's Device and Loop over the handed tun and UDP socket, with a control thread for the
// service's requests.
#include "tunneld/enginechild.h"

#include "engine/config.h"
#include "engine/device.h"
#include "engine/io_fdpass.h"
#include "engine/io_tun.h"
#include "engine/io_udp.h"
#include "engine/loop.h"

#include <openssl/crypto.h>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace tessel::tunneld {

namespace {

constexpr int kFailure = 1, kMalformed = 2;

void log(const std::string &text) { std::fprintf(stderr, "tessel-tunneld engine: %s\n", text.c_str()); }

// To the unprivileged ids with nothing left: no supplementary group, every id changed (real, effective,
// saved), no way back through an exec (no_new_privs), not dumpable (its memory holds the key), and no
// capability in any set. Refuses root as the target and any state that is not exactly that.
bool dropPrivileges(uid_t uid, gid_t gid, std::string &error) {
  if (uid == 0 || gid == 0) {
    error = "refusing to run the engine as root";
    return false;
  }
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    error = std::string("cannot change to the engine's user: ") + std::strerror(errno);
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != uid || eu != uid || su != uid ||
      rg != gid || eg != gid || sg != gid || getgroups(0, nullptr) != 0) {
    error = "the ids did not change as asked";
    return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    error = std::string("prctl: ") + std::strerror(errno);
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    error = std::string("capget: ") + std::strerror(errno);
    return false;
  }
  for (const auto &d : data) {
    if (d.effective || d.permitted || d.inheritable) {
      error = "a capability is left after the change of user";
      return false;
    }
  }
  return true;
}

// The messages to the service: answers from the control thread, events from the loop's thread.
class Writer {
public:
  explicit Writer(int fd) : socket(fd) {}
  void send(const nlohmann::json &message) {
    const std::string text = message.dump();
    std::lock_guard lock(mutex);
    // Never blocks the data path: a service that reads nothing loses events, not packets.
    [[maybe_unused]] ssize_t n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

private:
  int socket;
  std::mutex mutex;
};

std::atomic<bool> quitting{false};

struct Engine {
  Engine(int fd, const engine::Secret &key, int keepaliveSeconds, int divisor)
      : controlFd(fd), writer(fd), privateKey(key), keepalive(keepaliveSeconds), timerDivisor(divisor) {}

  // A device with `entry` as its one peer (all of IPv4 through it), or nullptr with `error`.
  std::unique_ptr<engine::Device> makeDevice(const Entry &entry, std::string &error) {
    const auto checked = checkEntry(entry, error);
    if (!checked) return nullptr;
    engine::Config config;
    config.interface.privateKey = privateKey;
    config.interface.obfuscation = checked->obfuscation;
    engine::PeerConfig peer;
    peer.publicKey = checked->peerKey;
    engine::Endpoint endpoint;
    endpoint.kind = engine::Endpoint::Kind::IPv4;
    endpoint.host = std::to_string(entry.host >> 24) + "." + std::to_string((entry.host >> 16) & 255) + "." +
                    std::to_string((entry.host >> 8) & 255) + "." + std::to_string(entry.host & 255);
    endpoint.port = entry.port;
    peer.endpoint = endpoint;
    engine::Prefix all{};
    all.v6 = false;
    all.length = 0;
    peer.allowedIps.push_back(all);
    peer.persistentKeepalive = static_cast<std::uint16_t>(keepalive);
    config.peers.push_back(peer);
    engine::DeviceOptions options;
    options.timerDivisor = timerDivisor;
    options.wallOffset = engine::wallOffsetNow();
    options.onPeerEvent = [this](engine::PeerId, engine::PeerEvent e) {
      writer.send({{"event", e == engine::PeerEvent::SessionMade ? "handshake" : "sessionLost"}});
    };
    auto made = engine::Device::create(config, random, loop, options, error);
    config.interface.privateKey.clear();
    return made;
  }

  // The control thread: one request a message until the service closes its end or sends something
  // this side does not understand.
  void control() {
    std::vector<char> buffer(kEngineMessageMax + 1);
    for (;;) {
      ssize_t n;
      do n = ::recv(controlFd, buffer.data(), buffer.size(), MSG_TRUNC);
      while (n < 0 && errno == EINTR);
      if (n <= 0 || quitting) {
        finish(0);
        return;
      }
      if (static_cast<std::size_t>(n) > kEngineMessageMax || !handle(buffer.data(), static_cast<std::size_t>(n))) {
        log("a malformed request from the service");
        finish(kMalformed);
        return;
      }
    }
  }

  bool handle(const char *data, std::size_t size) {
    const auto message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!message.is_object()) return false;
    const auto id = message.find("id"), what = message.find("request");
    if (id == message.end() || !id->is_number_unsigned() || what == message.end() || !what->is_string()) return false;
    const std::string &request = what->get_ref<const std::string &>();
    nlohmann::json answer = {{"id", id->get<std::uint64_t>()}, {"ok", true}};
    if (request == "counters" && message.size() == 2) {
      std::lock_guard lock(mutex);
      const auto c = device->counters(0);
      answer["rx"] = base.rx + c.rxBytes;
      answer["tx"] = base.tx + c.txBytes;
      answer["lastHandshake"] = c.latestHandshake;
    } else if (request == "rehandshake" && message.size() == 2) {
      loop.post([](engine::Device &d, engine::Instant now) { d.initiateHandshake(0, now); });
    } else if (request == "switch" && message.size() == 3 && message.contains("entry")) {
      const auto entry = entryFromJson(message["entry"]);
      if (!entry) return false;
      std::string error;
      auto next = makeDevice(*entry, error);
      if (!next) return false; // the service checks an entry before it sends it
      {
        std::lock_guard lock(mutex);
        replacement = std::move(next);
        replacementAnswer = answer;
      }
      // run() returns, and the main thread puts the new device in and answers then: whatever the
      // service reads before the answer is the old entry's.
      loop.stop();
      return true;
    } else {
      return false;
    }
    writer.send(answer);
    return true;
  }

  void finish(int code) {
    {
      std::lock_guard lock(mutex);
      if (exitCode == 0) exitCode = code;
    }
    quitting = true;
    loop.stop();
  }

  int controlFd;
  Writer writer;
  engine::Secret privateKey;
  int keepalive;
  int timerDivisor;
  engine::SystemRandom random;
  engine::Loop loop;
  std::mutex mutex; // device, replacement, replacementAnswer, base, exitCode
  std::unique_ptr<engine::Device> device, replacement;
  nlohmann::json replacementAnswer;
  EngineCounters base; // what earlier devices (entries) counted
  int exitCode = 0;
};

template <typename T>
std::optional<T> number(const nlohmann::json &j, const char *name, std::int64_t low, std::int64_t high) {
  const auto v = j.find(name);
  if (v == j.end() || !v->is_number_integer()) return std::nullopt;
  const auto n = v->get<std::int64_t>();
  if (n < low || n > high) return std::nullopt;
  return static_cast<T>(n);
}

} // namespace

int runEngineChild(int controlFd) {
  // Ends with the service, whatever happens to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t parent = getppid();
  if (parent == 1) return kFailure;
  std::signal(SIGPIPE, SIG_IGN);

  int fds[2] = {-1, -1};
  std::vector<std::uint8_t> payload(kEngineMessageMax);
  engine::IoError ioError;
  const auto got = engine::receiveDescriptors(controlFd, fds, payload, ioError);
  engine::Secret key;
  if (got.payloadSize > engine::kKeySize) std::memcpy(key.data(), payload.data(), engine::kKeySize);
  const auto setup =
      ioError || got.count != 2 || got.payloadSize <= engine::kKeySize
          ? nlohmann::json()
          : nlohmann::json::parse(payload.begin() + engine::kKeySize,
                                  payload.begin() + static_cast<std::ptrdiff_t>(got.payloadSize), nullptr, false);
  OPENSSL_cleanse(payload.data(), payload.size());
  const auto refuse = [&](int code, const std::string &why) {
    log(why);
    nlohmann::json answer = {{"ready", false}, {"error", why}};
    const std::string text = answer.dump();
    [[maybe_unused]] ssize_t n = ::send(controlFd, text.data(), text.size(), MSG_NOSIGNAL);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    return code;
  };
  if (!setup.is_object()) return refuse(kMalformed, "no usable setup from the service");
  const auto version = number<int>(setup, "version", 1, 1);
  const auto user = number<uid_t>(setup, "user", 1, 0xfffffffe);
  const auto group = number<gid_t>(setup, "group", 1, 0xfffffffe);
  const auto keepalive = number<int>(setup, "keepalive", 0, 65535);
  const auto divisor = number<int>(setup, "timerDivisor", 1, 100000);
  const auto entry = setup.contains("entry") ? entryFromJson(setup["entry"]) : std::nullopt;
  if (!version || !user || !group || !keepalive || !divisor || !entry || setup.size() != 6)
    return refuse(kMalformed, "a malformed setup from the service");

  // Before the first datagram is read: no root, no capability, no way back.
  std::string error;
  if (!dropPrivileges(*user, *group, error)) return refuse(kFailure, error);
  // The change of user cleared the parent-death signal.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return refuse(kFailure, "the service is gone");

  auto tun = engine::TunDevice::adopt(fds[0], ioError);
  fds[0] = -1;
  if (!tun) return refuse(kFailure, "the tun device: " + ioError.message());
  engine::UdpOptions udpOptions; // the service set the buffers and the mark; nothing to change here
  udpOptions.receiveBuffer = udpOptions.sendBuffer = 0;
  const int udpFd[1] = {fds[1]};
  fds[1] = -1;
  auto bind = engine::UdpBind::adopt(udpFd, udpOptions, ioError);
  if (!bind) return refuse(kFailure, "the engine's socket: " + ioError.message());

  Engine state(controlFd, key, *keepalive, *divisor);
  key.clear();
  state.device = state.makeDevice(*entry, error);
  if (!state.device) return refuse(kMalformed, "the entry cannot be used: " + error);

  // The service alone ends the child: by closing its end of the control socket, or SIGKILL. A stop
  // signalled to the whole process group (a service manager stopping the service for an upgrade)
  // must not end the tunnel before the service has recorded it as up for its next start.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  state.writer.send({{"ready", true}, {"port", bind->port()}});
  std::thread control([&state] { state.control(); });
  // A handshake at once (with a keepalive, the engine's first keepalive starts it itself).
  const auto handshakeNow = [&state, keepalive] {
    if (*keepalive == 0) state.loop.post([](engine::Device &d, engine::Instant now) { d.initiateHandshake(0, now); });
  };
  handshakeNow();

  int code = 0;
  for (;;) {
    const int rc = state.loop.run(*state.device, *tun, *bind, error);
    if (rc != 0) {
      log(error);
      code = kFailure;
      break;
    }
    if (quitting) break;
    std::lock_guard lock(state.mutex);
    if (!state.replacement) continue; // a stop that was meant for a replacement already put in
    const auto c = state.device->counters(0);
    state.base.rx += c.rxBytes;
    state.base.tx += c.txBytes;
    state.device = std::move(state.replacement);
    state.writer.send(state.replacementAnswer);
    handshakeNow();
  }
  quitting = true;
  ::shutdown(controlFd, SHUT_RDWR); // wakes the control thread
  control.join();
  tun->close();
  std::lock_guard lock(state.mutex);
  return code != 0 ? code : state.exitCode;
}

} // namespace tessel::tunneld
