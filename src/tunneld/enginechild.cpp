// The service's side of the engine child: spawn, hand-over, requests and events (enginechild.h).
#include "tunneld/enginechild.h"

#include "engine/io_fdpass.h"
#include "engine/io_udp.h"
#include "engine/keys.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

extern char **environ;

namespace tessel::tunneld {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kObfuscationNames[] = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};
constexpr std::size_t kMaxEntryId = 256;

std::optional<std::uint32_t> Entry::*const kObfuscationFields[] = {
    &Entry::jc, &Entry::jmin, &Entry::jmax, &Entry::s1, &Entry::s2, &Entry::h1, &Entry::h2, &Entry::h3, &Entry::h4};

template <typename T> std::optional<T> unsignedOf(const nlohmann::json &j, std::uint64_t high) {
  if (!j.is_number_unsigned()) return std::nullopt;
  const auto v = j.get<std::uint64_t>();
  if (v > high) return std::nullopt;
  return static_cast<T>(v);
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int release() { return std::exchange(fd, -1); }
};

// A member that is the JSON value true (json::value() would throw on another type).
bool isTrue(const nlohmann::json &object, const char *name) {
  if (!object.is_object()) return false;
  const auto v = object.find(name);
  return v != object.end() && v->is_boolean() && v->get<bool>();
}

// The child's text for the log: nothing that could start a line of its own or a terminal sequence.
std::string printable(std::string text) {
  for (char &c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return text;
}

int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class EngineDataplane final : public Dataplane {
public:
  EngineDataplane(std::string programPath, const EngineChildOptions &o) : program(std::move(programPath)), options(o) {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
  }
  ~EngineDataplane() override {
    stop();
    ::close(wakeFd);
    ::close(epollFd);
  }

  Failure start(const EngineSetup &setup, int tunFd, const Entry &entry) override;
  Failure switchEntry(const Entry &entry) override;
  Failure rehandshake() override;
  std::optional<EngineCounters> counters() override;
  void stop() override;
  bool running() const override { return child > 0 && !ended; }
  pid_t pid() const override { return child; }
  int eventFd() const override { return epollFd; }
  std::vector<Event> readEvents() override;

private:
  // A request and its answer (nullopt: none in time, or the child is gone).
  std::optional<nlohmann::json> request(nlohmann::json message, Failure &failure);
  bool sendMessage(const nlohmann::json &message);
  // One message from the child within `wait` (0: only what is there). False: none; `gone` set when the
  // socket ended or the child broke the protocol.
  bool receive(nlohmann::json &out, std::chrono::milliseconds wait, bool &gone);
  // An event or a late answer, as read: events are queued.
  bool queueEvent(const nlohmann::json &message);
  void childGone();
  void kill(); // a start that failed: killed, reaped, forgotten

  std::string program;
  EngineChildOptions options;
  pid_t child = -1;
  bool ended = false;
  int socket = -1;
  int epollFd = -1, wakeFd = -1;
  std::uint64_t nextId = 1;
  std::deque<Event> pending;
  std::vector<char> buffer = std::vector<char>(kEngineMessageMax + 1);
};

Failure EngineDataplane::start(const EngineSetup &setup, int tunFd, const Entry &entry) {
  if (child > 0) stop();
  std::string why;
  if (!checkEntry(entry, why)) return {"the entry cannot be used: " + why};
  if (setup.user == 0 || setup.group == 0) return {"the engine child's user and group must not be root"};
  if (setup.keepalive < 0 || setup.keepalive > 65535) return {"the keepalive is out of range"};
  if (tunFd < 0) return {"no tun device"};
  auto key = engine::parseSecretKey(setup.privateKey);
  if (!key) return {"the private key is not a key"};

  engine::UdpOptions udpOptions;
  udpOptions.fwmark = setup.mark;
  engine::IoError ioError;
  auto udp = engine::UdpSocket::open(engine::SocketAddress::ipv4({0, 0, 0, 0}, 0), udpOptions, ioError);
  if (!udp) return {"the engine's socket: " + ioError.message()};

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return {std::string("socketpair: ") + std::strerror(errno)};
  Fd ours(pair[0]), theirs(pair[1]);

  // Everything the child runs with is made before fork: after it only async-signal-safe calls.
  const std::string fdText = std::to_string(kEngineChildFd);
  std::vector<char *> argv{program.data(), const_cast<char *>("--engine-child"), const_cast<char *>(fdText.c_str()),
                           nullptr};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return {std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    // Never outlives the service, even if it was killed between fork and here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (theirs.fd == kEngineChildFd) {
      fcntl(kEngineChildFd, F_SETFD, 0);
    } else if (dup2(theirs.fd, kEngineChildFd) < 0) {
      _exit(127);
    }
    // Nothing else of the service's: no listening socket, no state file, no other descriptor.
    if (syscall(SYS_close_range, kEngineChildFd + 1, ~0U, 0) != 0)
      for (int fd = kEngineChildFd + 1; fd < 65536; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaction(s, &byDefault, nullptr);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  child = pid;
  ended = false;
  socket = ours.release();
  ::close(theirs.release());
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, socket, &ev);

  // The hand-over: the raw private key, then the setup's JSON; both descriptors. The buffer is wiped
  // whatever happens next, and the key never appears in a message or a log.
  nlohmann::json config = {
      {"version", 1},         {"keepalive", setup.keepalive},         {"user", setup.user},
      {"group", setup.group}, {"timerDivisor", options.timerDivisor}, {"entry", entryToJson(entry)}};
  const std::string text = config.dump();
  std::vector<std::uint8_t> payload(engine::kKeySize + text.size());
  std::memcpy(payload.data(), key->data(), engine::kKeySize);
  key->clear();
  std::memcpy(payload.data() + engine::kKeySize, text.data(), text.size());
  const int fds[2] = {tunFd, udp->fd()};
  const engine::IoError sent = engine::sendDescriptors(socket, fds, payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  // The child holds the only copy of the socket from here: no datagram is ever read as root.
  udp.reset();
  if (sent) {
    kill();
    return {"the hand-over to the engine child failed: " + sent.message()};
  }

  nlohmann::json ready;
  bool gone = false;
  if (!receive(ready, options.readyWait, gone) || !isTrue(ready, "ready")) {
    std::string detail = "no answer in time";
    if (ready.is_object() && ready.contains("error") && ready["error"].is_string())
      detail = printable(ready["error"].get<std::string>().substr(0, 300));
    else if (gone) detail = "it ended";
    kill();
    return {"the engine child did not start: " + detail};
  }
  return {};
}

Failure EngineDataplane::switchEntry(const Entry &entry) {
  std::string why;
  if (!checkEntry(entry, why)) return {"the entry cannot be used: " + why};
  Failure failure;
  if (request({{"request", "switch"}, {"entry", entryToJson(entry)}}, failure)) {
    // The child answers once the new entry is in: a handshake or a lost session told before is the
    // old entry's, and must not be taken for the new one's.
    std::erase_if(pending, [](const Event &e) { return e.kind != Event::Kind::Exited; });
  }
  return failure;
}

Failure EngineDataplane::rehandshake() {
  Failure failure;
  request({{"request", "rehandshake"}}, failure);
  return failure;
}

std::optional<EngineCounters> EngineDataplane::counters() {
  Failure failure;
  const auto answer = request({{"request", "counters"}}, failure);
  if (!answer) return std::nullopt;
  const auto rx = answer->find("rx"), tx = answer->find("tx"), last = answer->find("lastHandshake");
  if (rx == answer->end() || tx == answer->end() || last == answer->end() || !rx->is_number_unsigned() ||
      !tx->is_number_unsigned() || !last->is_number_integer()) {
    childGone();
    return std::nullopt;
  }
  EngineCounters c;
  c.rx = rx->get<std::uint64_t>();
  c.tx = tx->get<std::uint64_t>();
  c.lastHandshake = last->get<std::int64_t>();
  return c;
}

std::optional<nlohmann::json> EngineDataplane::request(nlohmann::json message, Failure &failure) {
  if (!running()) {
    failure = {"the engine child is not running"};
    return std::nullopt;
  }
  const std::uint64_t id = nextId++;
  message["id"] = id;
  if (!sendMessage(message)) {
    childGone();
    failure = {"the engine child is gone"};
    return std::nullopt;
  }
  const auto deadline = Clock::now() + options.requestWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    nlohmann::json answer;
    bool gone = false;
    if (left.count() < 0 || !receive(answer, std::max(left, 0ms), gone)) {
      if (gone) {
        childGone();
        failure = {"the engine child is gone"};
      } else {
        failure = {"the engine child did not answer in time"};
      }
      return std::nullopt;
    }
    if (queueEvent(answer)) continue;
    const auto got = answer.find("id");
    if (got == answer.end() || !got->is_number_unsigned()) {
      childGone();
      failure = {"the engine child broke the protocol"};
      return std::nullopt;
    }
    if (got->get<std::uint64_t>() != id) continue; // an answer that came too late for an earlier request
    if (!isTrue(answer, "ok")) {
      failure = {"the engine child refused the request"};
      return std::nullopt;
    }
    return answer;
  }
}

bool EngineDataplane::sendMessage(const nlohmann::json &message) {
  const std::string text = message.dump();
  for (;;) {
    const ssize_t n = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(text.size());
  }
}

bool EngineDataplane::receive(nlohmann::json &out, std::chrono::milliseconds wait, bool &gone) {
  gone = false;
  if (socket < 0) {
    gone = true;
    return false;
  }
  pollfd p{socket, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, static_cast<int>(wait.count()));
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  ssize_t r;
  do r = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (r <= 0 || static_cast<std::size_t>(r) > kEngineMessageMax) {
    gone = true;
    return false;
  }
  out = nlohmann::json::parse(buffer.data(), buffer.data() + r, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    gone = true;
    return false;
  }
  return true;
}

bool EngineDataplane::queueEvent(const nlohmann::json &message) {
  const auto e = message.find("event");
  if (e == message.end()) return false;
  if (*e == "handshake") pending.push_back({Event::Kind::Handshake});
  else if (*e == "sessionLost") pending.push_back({Event::Kind::SessionLost});
  else return true; // an event this side does not know: ignored (a newer child)
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  return true;
}

std::vector<Dataplane::Event> EngineDataplane::readEvents() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
  while (running()) {
    nlohmann::json message;
    bool gone = false;
    if (!receive(message, 0ms, gone)) {
      if (gone) childGone();
      break;
    }
    if (!queueEvent(message) && !message.contains("id")) {
      childGone(); // neither an event nor an answer: a broken child
      break;
    }
  }
  std::vector<Event> out(pending.begin(), pending.end());
  pending.clear();
  return out;
}

void EngineDataplane::childGone() {
  if (child <= 0 || ended) return;
  // Its socket ended or it broke the protocol: whatever it still does, it is of no use.
  ::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ended = true;
  epoll_ctl(epollFd, EPOLL_CTL_DEL, socket, nullptr);
  ::close(socket);
  socket = -1;
  pending.push_back({Event::Kind::Exited, statusCode(status)});
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

void EngineDataplane::kill() {
  childGone();
  child = -1;
  ended = false;
  pending.clear();
}

void EngineDataplane::stop() {
  if (child <= 0) return;
  if (!ended) {
    // The child ends when its control socket does (it ignores SIGTERM); SIGKILL after the wait.
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
    const auto deadline = Clock::now() + options.stopWait;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
      const pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) reaped = true;
      else if (Clock::now() >= deadline) break;
      else std::this_thread::sleep_for(5ms);
    }
    if (!reaped) {
      ::kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    epoll_ctl(epollFd, EPOLL_CTL_DEL, socket, nullptr);
    ::close(socket);
    socket = -1;
  }
  child = -1;
  ended = false;
  pending.clear();
  std::uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
}

} // namespace

std::optional<CheckedEntry> checkEntry(const Entry &entry, std::string &error) {
  if (entry.id.size() > kMaxEntryId) {
    error = "its id is too long";
    return std::nullopt;
  }
  if (entry.host == 0 || entry.host == 0xffffffff || (entry.host >> 28) == 0xe) {
    error = "not a usable IPv4 address";
    return std::nullopt;
  }
  if (entry.port == 0) {
    error = "no port";
    return std::nullopt;
  }
  const auto key = engine::parsePublicKey(entry.peerPublicKey);
  if (!key) {
    error = "the public key is not a key";
    return std::nullopt;
  }
  CheckedEntry c;
  c.peerKey = *key;
  engine::Obfuscation &o = c.obfuscation;
  o.jc = entry.jc.value_or(0);
  o.jmin = entry.jmin.value_or(0);
  o.jmax = entry.jmax.value_or(0);
  o.s1 = entry.s1.value_or(0);
  o.s2 = entry.s2.value_or(0);
  o.headers.initiation = entry.h1.value_or(1);
  o.headers.response = entry.h2.value_or(2);
  o.headers.cookie = entry.h3.value_or(3);
  o.headers.data = entry.h4.value_or(4);
  if (const auto why = engine::validate(o, engine::Underlay::IPv4)) {
    error = *why;
    return std::nullopt;
  }
  return c;
}

nlohmann::json entryToJson(const Entry &entry) {
  nlohmann::json j = {{"id", entry.id}, {"host", entry.host}, {"port", entry.port}, {"publicKey", entry.peerPublicKey}};
  for (std::size_t i = 0; i < std::size(kObfuscationNames); ++i)
    if (const auto &v = entry.*kObfuscationFields[i]) j[kObfuscationNames[i]] = *v;
  return j;
}

std::optional<Entry> entryFromJson(const nlohmann::json &j) {
  if (!j.is_object()) return std::nullopt;
  Entry e;
  std::size_t known = 0;
  const auto id = j.find("id"), host = j.find("host"), port = j.find("port"), key = j.find("publicKey");
  if (id == j.end() || !id->is_string() || id->get_ref<const std::string &>().size() > kMaxEntryId) return std::nullopt;
  if (key == j.end() || !key->is_string() || key->get_ref<const std::string &>().size() > engine::kKeyTextSize)
    return std::nullopt;
  if (host == j.end() || port == j.end()) return std::nullopt;
  const auto h = unsignedOf<std::uint32_t>(*host, 0xffffffffu);
  const auto p = unsignedOf<std::uint16_t>(*port, 65535);
  if (!h || !p) return std::nullopt;
  e.id = id->get<std::string>();
  e.host = *h;
  e.port = *p;
  e.peerPublicKey = key->get<std::string>();
  known = 4;
  for (std::size_t i = 0; i < std::size(kObfuscationNames); ++i) {
    const auto v = j.find(kObfuscationNames[i]);
    if (v == j.end()) continue;
    const auto n = unsignedOf<std::uint32_t>(*v, 0xffffffffu);
    if (!n) return std::nullopt;
    e.*kObfuscationFields[i] = *n;
    ++known;
  }
  if (known != j.size()) return std::nullopt;
  return e;
}

std::unique_ptr<Dataplane> makeEngineDataplane(const std::string &program, const EngineChildOptions &options) {
  return std::make_unique<EngineDataplane>(program, options);
}

std::unique_ptr<Dataplane> makeEngineDataplane(const std::string &program) {
  return makeEngineDataplane(program, EngineChildOptions{});
}

} // namespace tessel::tunneld
