// The tunnel service's engine child in network namespaces: spawned by the service's side
// (makeEngineDataplane) in a "client" namespace, with a tun of the test's and the UDP socket the
// service's side opens, against a wireguard-go responder (neutral parameters) and a tessel-wg responder
// (an obfuscation set) in a "server" namespace: the handshake event, a ping through the tun, counters
// exact against the responder's, the child's ids and capabilities, a switch from a dead entry to a live
// one, a handshake on request, the session lost when the responder goes, SIGKILL, a hostile flood that
// only the unprivileged child reads, and the child's refusals.
#include "netns/capture.h"
#include "netns/netns.h"
#include "netns/qtestmacros.h"
#include "netns/wireguard.h"

#include "engine/io_fdpass.h"
#include "engine/io_tun.h"
#include "engine/keys.h"
#include "tunneld/enginechild.h"

#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace tessel::netns;
using tessel::tunneld::Dataplane;
using tessel::tunneld::EngineChildOptions;
using tessel::tunneld::EngineCounters;
using tessel::tunneld::EngineSetup;
using tessel::tunneld::Entry;
using Kind = Dataplane::Event::Kind;

namespace {

const std::string kWg = TESSEL_WG_EXE;
const std::string kChild = ENGINE_CHILD_EXE;
// A spare numeric user and group for the child: no account needed.
constexpr uid_t kUser = 61234;
constexpr gid_t kGroup = 61235;
constexpr std::uint32_t kClientUnderlay = 0xc6336402; // 198.51.100.2
constexpr std::uint32_t kServerUnderlay = 0xc6336401; // 198.51.100.1

// The calling thread inside a namespace until this goes (what the service's side opens is created
// there, and the child it forks starts there).
class Inside {
public:
  explicit Inside(const Namespace &ns) {
    saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = saved >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!ok) throw std::runtime_error("cannot enter " + ns.name());
  }
  ~Inside() {
    if (setns(saved, CLONE_NEWNET) != 0) std::abort(); // a test thread left in the wrong namespace
    ::close(saved);
  }
  Inside(const Inside &) = delete;
  Inside &operator=(const Inside &) = delete;

private:
  int saved = -1;
};

struct Obfs {
  std::uint32_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0, h1 = 1, h2 = 2, h3 = 3, h4 = 4;
  bool neutral() const { return jc == 0 && s1 == 0 && s2 == 0 && h1 == 1 && h2 == 2 && h3 == 3 && h4 == 4; }
};
const Obfs kSet{4, 40, 70, 23, 37, 0x5a3c1101, 0x5a3c1102, 0x5a3c1103, 0x5a3c1104};

// tessel-wg up in the server namespace as a responder (no endpoint for its peer).
class TesselWg {
public:
  TesselWg(Namespace &ns, const std::string &privateKey, int port, const std::string &peerKey, const Obfs &o)
      : ns_(ns), name_(uniqueName('t')) {
    control_ = ns.workDir() + "/" + name_ + ".sock";
    const std::string config = ns.workDir() + "/" + name_ + ".conf";
    std::string text = "[Interface]\nPrivateKey = " + privateKey + "\nListenPort = " + std::to_string(port) +
                       "\nAddress = 10.97.0.1/24\n";
    if (!o.neutral())
      text += "Jc = " + std::to_string(o.jc) + "\nJmin = " + std::to_string(o.jmin) +
              "\nJmax = " + std::to_string(o.jmax) + "\nS1 = " + std::to_string(o.s1) +
              "\nS2 = " + std::to_string(o.s2) + "\nH1 = " + std::to_string(o.h1) + "\nH2 = " + std::to_string(o.h2) +
              "\nH3 = " + std::to_string(o.h3) + "\nH4 = " + std::to_string(o.h4) + "\n";
    text += "\n[Peer]\nPublicKey = " + peerKey + "\nAllowedIPs = 10.97.0.2/32\n";
    {
      std::ofstream f(config);
      f << text;
    }
    chmod(config.c_str(), 0600);
    ns.removeWithThis(config);
    ns.removeWithThis(control_);
    process_ = &ns.start({kWg, "up", config, "--interface", name_, "--control", control_});
    if (!process_->waitForOutput("\"ready\":true", Millis(5000)))
      throw std::runtime_error("tessel-wg did not come up: " + process_->output());
  }
  QJsonObject peer() const {
    const std::string out = ns_.check({kWg, "show", name_, "--control", control_});
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["peers"].toArray().at(0).toObject();
  }

private:
  Namespace &ns_;
  std::string name_, control_;
  Process *process_ = nullptr;
};

Entry entryAt(std::uint32_t host, std::uint16_t port, const std::string &publicKey, const Obfs &o = {}) {
  Entry e;
  e.id = "srv-" + std::to_string(port);
  e.host = host;
  e.port = port;
  e.peerPublicKey = publicKey;
  if (!o.neutral()) {
    e.jc = o.jc, e.jmin = o.jmin, e.jmax = o.jmax, e.s1 = o.s1, e.s2 = o.s2;
    e.h1 = o.h1, e.h2 = o.h2, e.h3 = o.h3, e.h4 = o.h4;
  }
  return e;
}

// The two namespaces joined by a veth, and a tun in the client one with 10.97.0.2/24 on it.
struct Fixture {
  Namespace client, server;
  Veth veth;
  std::unique_ptr<tessel::engine::TunDevice> tun;
  WgKeyPair clientKeys = wgGenerateKeys();
  WgKeyPair serverKeys = wgGenerateKeys();

  Fixture() : veth(connectVeth(client, "198.51.100.2/24", server, "198.51.100.1/24")) {
    {
      Inside in(client);
      tessel::engine::TunOptions options;
      options.name = uniqueName('u');
      tessel::engine::IoError error;
      tun = tessel::engine::TunDevice::open(options, error);
      if (!tun) throw std::runtime_error("tun: " + error.message());
    }
    client.addAddress(tun->name(), "10.97.0.2/24");
    client.linkUp(tun->name());
  }
  EngineSetup setup() const {
    EngineSetup s;
    s.privateKey = clientKeys.privateKey;
    s.keepalive = 0;
    s.user = kUser;
    s.group = kGroup;
    return s;
  }
  std::unique_ptr<WireGuardGo> wireguardGo(int port = 51820) {
    WgInterface w;
    w.privateKey = serverKeys.privateKey;
    w.listenPort = port;
    w.address = "10.97.0.1/24";
    WgPeer p;
    p.publicKey = clientKeys.publicKey;
    p.allowedIps = {"10.97.0.2/32"};
    w.peers = {p};
    return std::make_unique<WireGuardGo>(server, w);
  }
  // The service's side started in the client namespace.
  std::unique_ptr<Dataplane> dataplane(const Entry &entry, const EngineChildOptions &options = {},
                                       const EngineSetup *custom = nullptr) {
    Inside in(client);
    auto d = tessel::tunneld::makeEngineDataplane(kChild, options);
    const auto failure = d->start(custom ? *custom : setup(), tun->fd(), entry);
    if (failure) throw std::runtime_error("start: " + failure.text);
    return d;
  }
};

// Waits for an event of `kind`; what came before it is appended to `seen`.
bool waitFor(Dataplane &d, Kind kind, Millis timeout, std::vector<Dataplane::Event> *seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto &e : d.readEvents()) {
      if (seen) seen->push_back(e);
      if (e.kind == kind) return true;
    }
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{d.eventFd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

RunResult ping(Namespace &ns, int count) {
  RunOptions o;
  o.timeout = Millis(20000);
  return ns.run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", "10.97.0.1"}, o);
}

// A /proc/PID/status field's values ("Uid", "CapEff", ...).
std::vector<std::string> statusField(pid_t pid, const std::string &name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream values(line.substr(name.size() + 1));
    std::vector<std::string> out;
    for (std::string v; values >> v;) out.push_back(v);
    return out;
  }
  return {};
}

// The inodes of the UDP sockets a process holds, with their local ports (from its namespace's table).
std::map<std::string, int> udpSockets(pid_t pid) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:[", 0) == 0)
      held.insert(target.string().substr(8, target.string().size() - 9));
  }
  std::map<std::string, int> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    s >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (held.count(inode)) out[inode] = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
  }
  return out;
}

// Every process holding the socket of this inode.
std::vector<pid_t> holdersOf(const std::string &inode) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string want = "socket:[" + inode + "]";
  for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code inner;
    for (const auto &e : std::filesystem::directory_iterator(p.path() / "fd", inner)) {
      std::error_code link;
      if (std::filesystem::read_symlink(e.path(), link).string() == want) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// The child's counters and the responder's ({rx, tx}) once nothing is in flight: the child's read
// twice around the responder's, the same both times.
template <typename Responder>
bool settledCounters(Dataplane &d, Responder responder, EngineCounters &child,
                     std::pair<std::uint64_t, std::uint64_t> &seen) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    const auto before = d.counters();
    seen = responder();
    const auto after = d.counters();
    if (!before || !after) return false;
    child = *after;
    if (before->rx == after->rx && before->tx == after->tx && after->rx == seen.second) return true;
    std::this_thread::sleep_for(Millis(200));
  }
  return false;
}

} // namespace

class TestTunneldEngine : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void againstResponder_data();
  void againstResponder();
  void switchFromDeadEntry();
  void rehandshakeAndSessionLost();
  void killedChild();
  void diesWithTheService();
  void hostileFlood();
  void refusals();
  void malformedFromService();
  void malformedRequest_data();
  void malformedRequest();

private:
  void malformedRequestBody(const std::string &request, int expected);
  void againstResponderBody(bool obfuscated);
  void switchFromDeadEntryBody();
  void rehandshakeAndSessionLostBody();
  void killedChildBody();
  void diesWithTheServiceBody();
  void hostileFloodBody();
  void refusalsBody();
};

void TestTunneldEngine::againstResponder_data() {
  QTest::addColumn<bool>("obfuscated");
  QTest::newRow("wireguard-go, neutral") << false;
  QTest::newRow("tessel-wg, an obfuscation set") << true;
}

void TestTunneldEngine::againstResponder() {
  QFETCH(bool, obfuscated);
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "ping", "tcpdump");
  GUARDED(againstResponderBody(obfuscated));
}

void TestTunneldEngine::againstResponderBody(bool obfuscated) {
  Fixture f;
  std::unique_ptr<WireGuardGo> go;
  std::unique_ptr<TesselWg> tessel;
  if (obfuscated)
    tessel = std::make_unique<TesselWg>(f.server, f.serverKeys.privateKey, 51820, f.clientKeys.publicKey, kSet);
  else go = f.wireguardGo();
  Capture capture(f.server, f.veth.b, {{"udp"}});
  // With a keepalive the engine's first keepalive starts the handshake; without, it is started at once.
  EngineSetup setup = f.setup();
  setup.keepalive = obfuscated ? 25 : 0;
  QElapsedTimer clock;
  clock.start();
  auto d = f.dataplane(entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey, obfuscated ? kSet : Obfs{}), {}, &setup);
  const qint64 started = clock.nsecsElapsed();
  QVERIFY(d->running());
  // The handshake starts at once, with no packet to carry.
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  // Timings for the record, not a check: spawn to "ready", and to the first handshake.
  qInfo("start to ready %.1f ms, to the handshake event %.1f ms", started / 1e6, clock.nsecsElapsed() / 1e6);
  const RunResult r = ping(f.client, 5);
  QVERIFY2(r.ok(), (r.out + r.err).c_str());
  EngineCounters c;
  std::pair<std::uint64_t, std::uint64_t> responder; // its rx, tx
  if (obfuscated) {
    QVERIFY(settledCounters(
        *d,
        [&] {
          const QJsonObject p = tessel->peer();
          return std::pair<std::uint64_t, std::uint64_t>(p["rx"].toInteger(), p["tx"].toInteger());
        },
        c, responder));
  } else {
    QVERIFY(settledCounters(
        *d,
        [&] {
          const auto t = go->transfer(f.clientKeys.publicKey);
          return std::pair<std::uint64_t, std::uint64_t>(t.rx, t.tx);
        },
        c, responder));
  }
  // Exact: what the child received is what the responder sent, and what it sent is every byte of
  // every datagram on the wire towards the responder.
  const auto &packets = capture.stop();
  QCOMPARE(capture.droppedByKernel(), 0L);
  std::uint64_t towards = 0, back = 0;
  for (const auto &p : packets) {
    if (!p.udp()) continue;
    if (p.dstPort == 51820 && p.src == "198.51.100.2") towards += p.payloadLength;
    if (p.srcPort == 51820 && p.dst == "198.51.100.2") back += p.payloadLength;
  }
  QCOMPARE(c.rx, responder.second);
  QCOMPARE(c.rx, back);
  QCOMPARE(c.tx, towards);
  if (obfuscated) {
    // The responder counts what authenticated: all but the junk before the one initiation.
    QVERIFY(c.tx - responder.first >= kSet.jc * kSet.jmin);
    QVERIFY(c.tx - responder.first <= kSet.jc * kSet.jmax);
  } else {
    QCOMPARE(c.tx, responder.first);
  }
  QVERIFY(c.rx > 5 * 84 && c.tx > 5 * 84);
  QVERIFY(std::abs(c.lastHandshake - static_cast<std::int64_t>(time(nullptr))) < 30);
  // The child: the unprivileged ids everywhere, no capability, no way back.
  const pid_t pid = d->pid();
  const std::string u = std::to_string(kUser), g = std::to_string(kGroup);
  QCOMPARE(statusField(pid, "Uid"), (std::vector<std::string>{u, u, u, u}));
  QCOMPARE(statusField(pid, "Gid"), (std::vector<std::string>{g, g, g, g}));
  QCOMPARE(statusField(pid, "Groups"), std::vector<std::string>{});
  QCOMPARE(statusField(pid, "CapEff"), std::vector<std::string>{"0000000000000000"});
  QCOMPARE(statusField(pid, "CapPrm"), std::vector<std::string>{"0000000000000000"});
  QCOMPARE(statusField(pid, "CapInh"), std::vector<std::string>{"0000000000000000"});
  QCOMPARE(statusField(pid, "NoNewPrivs"), std::vector<std::string>{"1"});
  // A termination signal meant for the service's whole group leaves the child running.
  QCOMPARE(::kill(pid, SIGTERM), 0);
  QTest::qWait(200);
  QVERIFY(d->running());
  QCOMPARE(::kill(pid, 0), 0);
  // A normal stop: the control socket closed, reaped at once, nothing left, no event for it.
  QElapsedTimer t;
  t.start();
  d->stop();
  QVERIFY(t.elapsed() < 1500);
  QVERIFY(!d->running());
  QCOMPARE(::kill(pid, 0), -1);
  QVERIFY(d->readEvents().empty());
}

void TestTunneldEngine::switchFromDeadEntry() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "ping");
  GUARDED(switchFromDeadEntryBody());
}

void TestTunneldEngine::switchFromDeadEntryBody() {
  Fixture f;
  auto go = f.wireguardGo(51820);
  // Nothing listens on 51999: no handshake.
  auto d = f.dataplane(entryAt(kServerUnderlay, 51999, f.serverKeys.publicKey));
  QVERIFY(!waitFor(*d, Kind::Handshake, Millis(1500)));
  auto c = d->counters();
  QVERIFY(c);
  QCOMPARE(c->lastHandshake, 0);
  QVERIFY(c->tx > 0); // initiations to nowhere
  QCOMPARE(c->rx, std::uint64_t(0));
  const pid_t pid = d->pid();
  QVERIFY(!d->switchEntry(entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey)));
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  QCOMPARE(d->pid(), pid); // the same child
  const RunResult r = ping(f.client, 3);
  QVERIFY2(r.ok(), (r.out + r.err).c_str());
  // The counters go on over the switch: what went to the dead entry stays counted.
  const std::uint64_t toDead = c->tx;
  c = d->counters();
  QVERIFY(c && c->lastHandshake != 0 && c->rx > 0);
  QVERIFY(c->tx > toDead + 3 * 84);
  // An entry the engine would refuse is refused here, before it is sent; the child keeps running.
  Entry bad = entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey);
  bad.jmin = 90;
  bad.jmax = 40;
  QVERIFY(d->switchEntry(bad));
  bad = entryAt(kServerUnderlay, 51820, "not a key");
  QVERIFY(d->switchEntry(bad));
  QVERIFY(d->running());
  QVERIFY(d->counters());
}

void TestTunneldEngine::rehandshakeAndSessionLost() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "ping");
  GUARDED(rehandshakeAndSessionLostBody());
}

void TestTunneldEngine::rehandshakeAndSessionLostBody() {
  Fixture f;
  auto go = f.wireguardGo();
  EngineChildOptions options;
  options.timerDivisor = 10; // rekey-attempt-time 9 s, rekey-timeout 0.5 s
  auto d = f.dataplane(entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey), options);
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  QVERIFY(go->waitForHandshake(f.clientKeys.publicKey, Millis(3000)));
  // A handshake at once on request (wireguard-go takes no initiation sooner than 20 ms after the last).
  std::this_thread::sleep_for(Millis(100));
  QVERIFY(!d->rehandshake());
  std::vector<Dataplane::Event> seen;
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(3000), &seen));
  QVERIFY(ping(f.client, 2).ok());
  // The responder goes: data finds no answer, the handshake that follows is given up.
  go.reset();
  ping(f.client, 1);
  seen.clear();
  QVERIFY(waitFor(*d, Kind::SessionLost, Millis(20000), &seen));
  for (const auto &e : seen) QVERIFY(e.kind != Kind::Exited);
  QVERIFY(d->running());
}

void TestTunneldEngine::killedChild() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg");
  GUARDED(killedChildBody());
}

void TestTunneldEngine::killedChildBody() {
  Fixture f;
  auto go = f.wireguardGo();
  auto d = f.dataplane(entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey));
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  const pid_t pid = d->pid();
  QCOMPARE(::kill(pid, SIGKILL), 0);
  std::vector<Dataplane::Event> seen;
  QVERIFY(waitFor(*d, Kind::Exited, Millis(5000), &seen));
  QCOMPARE(seen.back().exitStatus, 128 + SIGKILL);
  QVERIFY(!d->running());
  // Reaped: no process of that pid, none left in the namespace.
  QCOMPARE(::kill(pid, 0), -1);
  const auto inside = f.client.processes();
  QVERIFY(std::find(inside.begin(), inside.end(), pid) == inside.end());
  QVERIFY(!d->counters());
  QVERIFY(d->rehandshake());
  d->stop();
  // Started again on the same tun (wireguard-go takes no initiation sooner than 20 ms after the last).
  std::this_thread::sleep_for(Millis(100));
  {
    Inside in(f.client);
    QVERIFY(!d->start(f.setup(), f.tun->fd(), entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey)));
  }
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  QVERIFY(d->pid() != pid);
}

void TestTunneldEngine::diesWithTheService() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg");
  GUARDED(diesWithTheServiceBody());
}

// A service killed outright (SIGKILL: nothing of it runs) takes its engine child with it (its
// parent-death signal, and its socket's end).
void TestTunneldEngine::diesWithTheServiceBody() {
  Fixture f;
  auto go = f.wireguardGo();
  int report[2];
  QCOMPARE(::pipe2(report, O_CLOEXEC), 0);
  const pid_t service = fork();
  if (service == 0) {
    // A stand-in for the service: starts the child, tells its pid, waits to be killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t child = -1;
    try {
      Inside in(f.client);
      auto d = tessel::tunneld::makeEngineDataplane(kChild, {});
      if (!d->start(f.setup(), f.tun->fd(), entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey))) child = d->pid();
      [[maybe_unused]] ssize_t n = ::write(report[1], &child, sizeof child);
      d.release(); // never stopped: the service dies with it running
    } catch (...) {
    }
    for (;;) pause();
  }
  ::close(report[1]);
  pid_t child = -1;
  pollfd p{report[0], POLLIN, 0};
  QCOMPARE(poll(&p, 1, 10000), 1);
  QCOMPARE(::read(report[0], &child, sizeof child), ssize_t(sizeof child));
  ::close(report[0]);
  QVERIFY(child > 0);
  QCOMPARE(statusField(child, "Uid").at(0), std::to_string(kUser));
  QCOMPARE(::kill(service, SIGKILL), 0);
  int status = 0;
  QCOMPARE(waitpid(service, &status, 0), service);
  // Gone, or a zombie its new parent has yet to reap: never running on.
  const auto running = [&] {
    const auto state = statusField(child, "State");
    return !state.empty() && state[0] != "Z";
  };
  for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(Millis(10));
  QVERIFY(!running());
}

void TestTunneldEngine::hostileFlood() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "ping");
  GUARDED(hostileFloodBody());
}

void TestTunneldEngine::hostileFloodBody() {
  Fixture f;
  auto go = f.wireguardGo();
  auto d = f.dataplane(entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey));
  QVERIFY(waitFor(*d, Kind::Handshake, Millis(5000)));
  // The engine's one UDP socket is held by the child alone: not by the service's side (this process),
  // nor by any other process.
  const auto sockets = udpSockets(d->pid());
  QCOMPARE(sockets.size(), std::size_t(1));
  const std::string inode = sockets.begin()->first;
  const int port = sockets.begin()->second;
  QVERIFY(port > 0);
  QCOMPARE(holdersOf(inode), std::vector<pid_t>{d->pid()});
  QCOMPARE(statusField(d->pid(), "Uid").at(1), std::to_string(kUser));
  // A flood of junk and of messages shaped like the protocol's, from a stranger in the server namespace.
  Fd sock = f.server.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(kClientUnderlay);
  std::mt19937 rng(22);
  std::vector<std::uint8_t> buf(1500);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t sizes[] = {148, 92, 64, 32, 1, 1400};
    const std::size_t n = i % 2 ? sizes[rng() % 6] : 1 + rng() % 1472;
    for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<std::uint8_t>(rng());
    if (n >= 4) buf[0] = static_cast<std::uint8_t>(1 + rng() % 4), buf[1] = buf[2] = buf[3] = 0;
    ::sendto(sock.get(), buf.data(), n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // Still up, still carrying, still the only reader.
  const RunResult r = ping(f.client, 3);
  QVERIFY2(r.ok(), (r.out + r.err).c_str());
  QVERIFY(d->running());
  QCOMPARE(holdersOf(inode), std::vector<pid_t>{d->pid()});
  std::vector<Dataplane::Event> seen;
  waitFor(*d, Kind::Exited, Millis(200), &seen);
  for (const auto &e : seen) QVERIFY(e.kind != Kind::Exited);
  // The socket as the service's side made it: the mark (so that the engine's own datagrams never enter
  // the tunnel) and the large buffers, looked at through a copy taken from the child.
  int number = -1;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(d->pid()) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
      number = std::stoi(e.path().filename().string());
  QVERIFY(number >= 0);
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, d->pid(), 0)));
  QVERIFY(pidfd);
  Fd copy(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
  QVERIFY(copy);
  std::uint32_t mark = 0;
  int buffer = 0;
  socklen_t length = sizeof mark;
  QCOMPARE(getsockopt(copy.get(), SOL_SOCKET, SO_MARK, &mark, &length), 0);
  QCOMPARE(mark, std::uint32_t(0x7e55));
  length = sizeof buffer;
  QCOMPARE(getsockopt(copy.get(), SOL_SOCKET, SO_RCVBUF, &buffer, &length), 0);
  QVERIFY(buffer >= 8 << 20);
}

void TestTunneldEngine::refusals() {
  SKIP_UNLESS_AVAILABLE("ip", "wg");
  GUARDED(refusalsBody());
}

// What the service's side refuses before anything runs, and the child's refusal of root.
void TestTunneldEngine::refusalsBody() {
  Fixture f;
  Inside in(f.client);
  auto d = tessel::tunneld::makeEngineDataplane(kChild, {});
  const Entry good = entryAt(kServerUnderlay, 51820, f.serverKeys.publicKey);
  EngineSetup s = f.setup();
  s.user = 0;
  auto failure = d->start(s, f.tun->fd(), good);
  QVERIFY(failure);
  QVERIFY(!d->running());
  s = f.setup();
  s.privateKey = "not a key";
  failure = d->start(s, f.tun->fd(), good);
  QVERIFY(failure);
  Entry e = good;
  e.port = 0;
  QVERIFY(d->start(f.setup(), f.tun->fd(), e));
  e = good;
  e.h2 = 1; // the same as h1's neutral value
  QVERIFY(d->start(f.setup(), f.tun->fd(), e));
  QVERIFY(!d->running());
  QCOMPARE(d->pid(), pid_t(-1));
  QVERIFY(!d->counters());
  // A failure's text never holds the key.
  s = f.setup();
  s.user = 0;
  QVERIFY(d->start(s, f.tun->fd(), good).text.find(f.clientKeys.privateKey) == std::string::npos);
}

// The child itself: a setup it cannot read is answered with a refusal and ends it with 2, before
// anything else.
void TestTunneldEngine::malformedFromService() {
  int pair[2];
  QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pair[1], 3);
    execl(kChild.c_str(), kChild.c_str(), "--engine-child", "3", static_cast<char *>(nullptr));
    _exit(127);
  }
  ::close(pair[1]);
  const char junk[] = "{\"version\":1";
  QCOMPARE(::send(pair[0], junk, sizeof junk - 1, 0), ssize_t(sizeof junk - 1));
  char answer[4096];
  pollfd p{pair[0], POLLIN, 0};
  QCOMPARE(poll(&p, 1, 5000), 1);
  const ssize_t n = ::recv(pair[0], answer, sizeof answer, 0);
  QVERIFY(n > 0);
  QVERIFY(std::string(answer, static_cast<std::size_t>(n)).find("\"ready\":false") != std::string::npos);
  int status = 0;
  QCOMPARE(waitpid(pid, &status, 0), pid);
  QVERIFY(WIFEXITED(status));
  QCOMPARE(WEXITSTATUS(status), 2);
  ::close(pair[0]);
}

void TestTunneldEngine::malformedRequest_data() {
  QTest::addColumn<QString>("request");
  QTest::addColumn<int>("expected");
  QTest::newRow("good: counters, then the service's end closed") << R"({"id":1,"request":"counters"})" << 0;
  QTest::newRow("not JSON") << "{\"id\":1,\"request\"" << 2;
  QTest::newRow("unknown request") << R"({"id":1,"request":"shell","command":"id"})" << 2;
  QTest::newRow("no id") << R"({"request":"counters"})" << 2;
  QTest::newRow("a member too many") << R"({"id":1,"request":"counters","x":1})" << 2;
  QTest::newRow("switch to a bad key")
      << R"({"id":1,"request":"switch","entry":{"id":"a","host":3325256705,"port":51820,"publicKey":"AAAA"}})" << 2;
  QTest::newRow("switch with an unknown member")
      << R"({"id":1,"request":"switch","entry":{"id":"a","host":3325256705,"port":51820,"publicKey":"x","evil":1}})"
      << 2;
  QTest::newRow("a port out of range")
      << R"({"id":1,"request":"switch","entry":{"id":"a","host":3325256705,"port":70000,"publicKey":"x"}})" << 2;
}

void TestTunneldEngine::malformedRequest() {
  QFETCH(QString, request);
  QFETCH(int, expected);
  SKIP_UNLESS_AVAILABLE("ip", "wg");
  GUARDED(malformedRequestBody(request.toStdString(), expected));
}

// The child after a good start, driven by hand: a request it does not understand ends it with 2 at
// once; a good one is answered, and the service's end closing ends it with 0.
void TestTunneldEngine::malformedRequestBody(const std::string &request, int expected) {
  Fixture f;
  int pair[2];
  QCOMPARE(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]), theirs(pair[1]);
  Fd udp = f.client.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  QCOMPARE(::bind(udp.get(), reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
  pid_t pid = -1;
  {
    Inside in(f.client); // the child reads the tun's settings in its namespace
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(theirs.get(), 3);
      execl(kChild.c_str(), kChild.c_str(), "--engine-child", "3", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  theirs = Fd();
  auto key = tessel::engine::parseSecretKey(f.clientKeys.privateKey);
  QVERIFY(key);
  const std::string setup =
      R"({"version":1,"keepalive":0,"user":61234,"group":61235,"timerDivisor":1,"entry":)" +
      tessel::tunneld::entryToJson(entryAt(kServerUnderlay, 51999, f.serverKeys.publicKey)).dump() + "}";
  std::vector<std::uint8_t> payload(key->data(), key->data() + 32);
  payload.insert(payload.end(), setup.begin(), setup.end());
  const int fds[2] = {f.tun->fd(), udp.get()};
  QVERIFY(!tessel::engine::sendDescriptors(ours.get(), fds, payload));
  char answer[4096];
  pollfd p{ours.get(), POLLIN, 0};
  QCOMPARE(poll(&p, 1, 5000), 1);
  ssize_t n = ::recv(ours.get(), answer, sizeof answer, 0);
  QVERIFY(n > 0);
  QVERIFY2(std::string(answer, static_cast<std::size_t>(n)).find("\"ready\":true") != std::string::npos, answer);
  QCOMPARE(::send(ours.get(), request.data(), request.size(), 0), ssize_t(request.size()));
  if (expected == 0) {
    QCOMPARE(poll(&p, 1, 5000), 1);
    n = ::recv(ours.get(), answer, sizeof answer, 0);
    QVERIFY(n > 0);
    const std::string a(answer, static_cast<std::size_t>(n));
    QVERIFY2(a.find("\"ok\":true") != std::string::npos && a.find("\"rx\":0") != std::string::npos, a.c_str());
    ours = Fd();
  }
  int status = 0;
  for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(Millis(10));
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    QFAIL("the child did not end");
  }
  QVERIFY(WIFEXITED(status));
  QCOMPARE(WEXITSTATUS(status), expected);
}

QTEST_GUILESS_MAIN(TestTunneldEngine)
#include "tst_tunneldengine.moc"
