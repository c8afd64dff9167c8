// The tunnel service end to end, as root in namespaces of its own (fixture.h): tesselctl with
// TESSEL_PLATFORM=linux, run as spare numeric uids (setpriv, no users added) from installed copies of
// the bundle, against tessel-tunneld and the development service in the client namespace, with a real
// tunnel to the responders of the server namespace. What went where is seen from the server's side (the
// source address of a connection) and on captures of the client's underlying link.
#include "fixture.h"
#include "netns/capture.h"
#include "netns/qtestmacros.h"
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessel::netns;
using namespace tessel::e2e;

namespace {

namespace fs = std::filesystem;

const std::string kCtl = TESSELCTL_EXE;
const std::string kWg = TESSEL_WG_EXE;
const std::string kDevService = TESSEL_DEVSERVICE_EXE;
const std::string kTunneld = TESSEL_TUNNELD_EXE;
const char *const kGuardTable = "tesselvpn"; // the service's inet table

Programs programs() { return {kWg, kDevService, kTunneld}; }

#define SKIP_UNLESS_SERVICE()                                                                                          \
  do {                                                                                                                 \
    SKIP_UNLESS_AVAILABLE("ip", "nft", "wg", "wireguard-go", "tcpdump", "ping", "setpriv");                            \
    if (kTunneld.empty()) QSKIP("tessel-tunneld is not built in this tree");                                           \
  } while (0)

// A user of the client: a spare uid (or root) with a state root of its own that it owns, holding an
// installed copy of the bundle. Removed with the object: make it before the fixture, whose destructor
// ends the user's processes still running.
class User {
public:
  explicit User(uid_t uid) : uid_(uid) {
    std::string tmpl = (fs::temp_directory_path() / (uniqueName('u') + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    const QString bundle = QFileInfo(QString::fromStdString(kCtl)).absolutePath() + "/../..";
    const QString apps = QString::fromStdString(root_) + "/Applications";
    if (!QDir().mkpath(apps) || !tessel::test::copyTree(bundle, apps + "/TesselVPN.app"))
      throw std::runtime_error("cannot install the bundle under " + root_);
    ctl_ = apps.toStdString() + "/TesselVPN.app/Contents/MacOS/tesselctl";
    fs::create_directories(root_ + "/xdg-runtime");
    fs::permissions(root_ + "/xdg-runtime", fs::perms::owner_all);
    checkIn("", {"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), root_});
  }
  ~User() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  User(const User &) = delete;
  User &operator=(const User &) = delete;

  uid_t uid() const { return uid_; }
  const std::string &root() const { return root_; }

  // argv of tesselctl run as this user.
  Argv argv(const Argv &args) const {
    Argv a;
    if (uid_ != 0) {
      const std::string id = std::to_string(uid_);
      a = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    a.push_back(ctl_);
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  Argv env(const Fixture &f, const std::string &platform = "linux") const {
    return {"TESSEL_ROOT=" + root_,
            "TESSEL_PLATFORM=" + platform,
            "TESSEL_TUNNEL_SOCKET=" + f.socket(),
            "TESSEL_SERVICE_ORIGIN=" + f.origin(),
            "TESSEL_CA_FILE=" + f.caFile(),
            "QT_QPA_PLATFORM=offscreen",
            "XDG_RUNTIME_DIR=" + root_ + "/xdg-runtime",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root_ + "/no-bus"};
  }
  // One tesselctl command in the client namespace.
  RunResult ctl(Fixture &f, const Argv &args, int timeoutMs = 90000, const std::string &platform = "linux") const {
    RunOptions o;
    o.timeout = Millis(timeoutMs);
    o.env = env(f, platform);
    return f.client().run(argv(args), o);
  }
  // The same, left running (e.g. `run --for S`), owned by the client namespace.
  Process &start(Fixture &f, const Argv &args) const { return f.client().start(argv(args), env(f)); }

  // The client's tunnel status events (tun.state code=N) in order.
  std::vector<int> statusEvents() const {
    std::vector<int> out;
    const QString dir = QString::fromStdString(root_) + "/home/.local/share/TesselVPN/log";
    for (const QString &name : QDir(dir).entryList({"vpn-*.log"}, QDir::Files, QDir::Name)) {
      QFile file(dir + "/" + name);
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray &line : file.readAll().split('\n')) {
        const int at = line.indexOf("tun.state code=");
        if (at >= 0) out.push_back(line.mid(at + 15).trimmed().toInt());
      }
    }
    return out;
  }

private:
  uid_t uid_;
  std::string root_, ctl_;
};

// A text of the client's string table (the Russian one the client shows), by its id.
QString clientText(const char *id) {
  QFile ts(qEnvironmentVariable("TESSEL_SOURCE_DIR", TESSEL_SOURCE_DIR_DEFAULT) + "/resources/i18n/tessel_ru.ts");
  if (!ts.open(QIODevice::ReadOnly)) return {};
  const QString text = QString::fromUtf8(ts.readAll());
  const qsizetype at = text.indexOf(QString("<message id=\"%1\">").arg(id));
  const qsizetype from = text.indexOf("<translation>", at) + 13, to = text.indexOf("</translation>", from);
  return at < 0 || to < 0 ? QString() : text.mid(from, to - from);
}

QJsonObject json(const RunResult &r) { return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object(); }
std::string shown(const RunResult &r) { return "exit " + std::to_string(r.exitCode) + ": " + r.out + r.err; }

// Whether `events` holds `wanted` in this order (others may come between).
bool inOrder(const std::vector<int> &events, const std::vector<int> &wanted) {
  size_t at = 0;
  for (int e : events)
    if (at < wanted.size() && e == wanted[at]) ++at;
  return at == wanted.size();
}
std::string listed(const std::vector<int> &v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " ";
  return s;
}

sockaddr_in inet(const char *addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A TCP transfer of `bytes` from the client namespace to `to`:5201 in the server namespace. The source
// address the server saw, or "" with `error` set; the bytes are checked.
std::string tcpSource(Fixture &f, const char *to, size_t bytes, std::string &error) {
  Fd listener = f.server().socket(AF_INET, SOCK_STREAM);
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = inet(to, 5201);
  if (bind(listener.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener.get(), 1) != 0) {
    error = std::string("listen: ") + strerror(errno);
    return {};
  }
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(i * 131 + (i >> 9));
  std::string source, serverError;
  size_t matched = 0;
  std::thread server([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      serverError = "no connection";
      return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Fd c(accept(listener.get(), reinterpret_cast<sockaddr *>(&peer), &len));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    source = text;
    timeval tv{15, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    for (;;) {
      const ssize_t n = recv(c.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++got)
        if (got < bytes && buf[size_t(i)] == data[got]) ++matched;
    }
    if (got != bytes) serverError = "received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
  });
  Fd sock = f.client().socket(AF_INET, SOCK_STREAM);
  timeval tv{15, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string clientError;
  if (::connect(sock.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
    clientError = std::string("connect: ") + strerror(errno);
  } else {
    for (size_t off = 0; off < bytes;) {
      const ssize_t n = send(sock.get(), data.data() + off, bytes - off, MSG_NOSIGNAL);
      if (n <= 0) {
        clientError = std::string("send: ") + strerror(errno);
        break;
      }
      off += size_t(n);
    }
  }
  shutdown(sock.get(), SHUT_WR);
  if (!clientError.empty()) sock = Fd(); // the server's accept times out on its own
  server.join();
  error = !clientError.empty() ? clientError : serverError;
  if (error.empty() && matched != bytes) error = "the bytes differ";
  return error.empty() ? source : std::string();
}

RunResult ping(Fixture &f, const char *to, int count = 3, const char *wait = "1") {
  RunOptions o;
  o.timeout = Millis(20000);
  return f.client().run({"ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", wait, to}, o);
}

// Whether the client namespace routes `to` through the tunnel's device now.
bool routedThroughTunnel(Fixture &f, const char *to) {
  const RunResult r = f.client().run({"ip", "-o", "route", "get", to});
  return r.ok() && r.out.find(" dev " + f.interface() + " ") != std::string::npos;
}

bool waitFor(const std::function<bool()> &condition, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(Millis(50));
  }
}

bool guardLoaded(Fixture &f) { return f.client().run({"nft", "list", "table", "inet", kGuardTable}).ok(); }

// Pings `to` while a capture of the client's underlying link looks for it; the packets seen.
size_t leakedTo(Fixture &f, const char *to) {
  CaptureOptions co;
  co.filter = {"host", to};
  Capture capture(f.client(), f.link().a, co);
  ping(f, to, 3, "0.3");
  const auto &packets = capture.stop();
  if (capture.droppedByKernel() != 0) throw std::runtime_error("the capture dropped packets");
  return packets.size();
}

// One exchange with the tunnel service as uid `uid`: its greeting and the replies to `requests` (one
// JSON line each), from a thread that drops to that uid first. The raw system calls change only that
// thread's credentials (the C library's wrappers would change every thread's), and its socket carries
// them to the service (SO_PEERCRED).
std::vector<std::string> askService(const std::string &socketPath, uid_t uid,
                                    const std::vector<std::string> &requests) {
  std::vector<std::string> lines;
  std::thread t([&] {
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0)
      return;
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socketPath.c_str(), std::min(socketPath.size(), sizeof a.sun_path - 1));
    if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    timeval tv{5, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string pending;
    const auto readLine = [&]() -> bool {
      for (;;) {
        const auto nl = pending.find('\n');
        if (nl != std::string::npos) {
          lines.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          return true;
        }
        char buf[4096];
        const ssize_t n = ::read(s.get(), buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, size_t(n));
      }
    };
    if (!readLine()) return;
    for (const auto &r : requests) {
      const std::string line = r + "\n";
      if (::write(s.get(), line.data(), line.size()) != ssize_t(line.size()) || !readLine()) return;
    }
  });
  t.join();
  return lines;
}

// An nftables table named like the service's, created with the "owner" flag from a thread inside the
// client namespace: while this object holds its netlink socket, nobody else can replace or delete it,
// so the service's guard cannot be loaded.
class OwnedTable {
public:
  explicit OwnedTable(const std::string &ns) {
    std::string error;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) error = "setns";
      if (fd >= 0) ::close(fd);
      if (!error.empty()) return;
      ctx_ = nft_ctx_new(NFT_CTX_DEFAULT); // its netlink socket is made here, inside the namespace
      nft_ctx_buffer_error(ctx_);
      if (nft_run_cmd_from_buffer(ctx_, ("add table inet " + std::string(kGuardTable) + " { flags owner; }").c_str()))
        error = nft_ctx_get_error_buffer(ctx_);
    });
    t.join();
    if (!error.empty()) throw std::runtime_error("cannot hold the table: " + error);
  }
  ~OwnedTable() {
    if (ctx_) nft_ctx_free(ctx_); // the kernel removes the table with its owner's socket
  }

private:
  nft_ctx *ctx_ = nullptr;
};

} // namespace

Q_DECLARE_METATYPE(std::vector<EntryKind>)

namespace {
const pid_t kSelf = getpid();
}

class TestTunneldEnd2End : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void fixture();
  void connected_data();
  void connected();
  void failover();
  void networkChange();
  void guard();
  void guardCannotLoad();
  void twoUsers();
  void serviceRestart_data();
  void serviceRestart();
  void cleanupTestCase();

private:
  void fixtureBody();
  void connectedBody(const std::vector<EntryKind> &entries);
  void failoverBody();
  void networkChangeBody();
  void guardBody();
  void guardCannotLoadBody();
  void twoUsersBody();
  void serviceRestartBody(int sig);
};

void TestTunneldEnd2End::fixture() {
  SKIP_UNLESS_AVAILABLE("ip", "nft", "wg", "wireguard-go", "ping");
  GUARDED(fixtureBody());
}

// The fixture alone, with no tunnel service: `tesselctl prepare` in the client namespace gets the
// fixture's profile and lists from the development service, and a tessel-wg initiator made of that
// profile reaches the listed address through each entry (the server sees the tunnel address), while an
// unlisted one goes directly.
void TestTunneldEnd2End::fixtureBody() {
  Programs p = programs();
  p.tunneld.clear();
  const pid_t self = getpid();
  {
    User user(spareUids(1).front());
    Fixture f(p);
    // The simulated platform: there is no tunnel service to activate here.
    const RunResult prepared = user.ctl(f, {"prepare"}, 60000, "sim");
    QVERIFY2(prepared.ok(), shown(prepared).c_str());
    const QJsonObject profile = json(prepared)["profile"].toObject();
    QCOMPARE(profile["address"].toString(), QString("10.97.0.2/32"));
    QCOMPARE(profile["endpoint"].toString(), QString::fromStdString(Fixture::endpointOf(EntryKind::tesselWg)));
    QCOMPARE(profile["ranges"].toArray(), QJsonArray({kListedRange}));
    const QJsonArray servers = profile["servers"].toArray();
    QCOMPARE(servers.size(), 2);
    QCOMPARE(servers[0].toObject()["jc"].toInt(), 4);
    QCOMPARE(servers[1].toObject()["host"].toString(), QString(kOtherGateway));
    QCOMPARE(servers[1].toObject()["h1"].toInt(), 1);
    const std::string container = user.root() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
    std::ifstream addresses(container + "/addresses.txt"), profileFile(container + "/profile.json");
    std::string addressList((std::istreambuf_iterator<char>(addresses)), std::istreambuf_iterator<char>());
    QCOMPARE(QString::fromStdString(addressList).trimmed(), QString(kListedAddress));
    // The private key is read from the stored profile, never printed.
    const QJsonObject stored =
        QJsonDocument::fromJson(QByteArray::fromStdString(std::string((std::istreambuf_iterator<char>(profileFile)),
                                                                      std::istreambuf_iterator<char>())))
            .object();
    const std::string key = stored["privateKey"].toString().toStdString();
    QCOMPARE(key.size(), size_t(44));

    for (int i = 0; i < 2; ++i) {
      const QJsonObject s = servers[i].toObject();
      const std::string conf = f.client().workDir() + "/initiator.conf", name = uniqueName('t');
      std::string text = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.97.0.2/32\n";
      for (const char *k : {"Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4"})
        text += std::string(k) + " = " + std::to_string(s[QString(k).toLower()].toInteger()) + "\n";
      text += "\n[Peer]\nPublicKey = " + s["publicKey"].toString().toStdString() + "\nAllowedIPs = " + kListedRange +
              "\nEndpoint = " + s["host"].toString().toStdString() + ":" + std::to_string(s["port"].toInteger()) + "\n";
      { std::ofstream out(conf); }
      chmod(conf.c_str(), 0600);
      std::ofstream(conf) << text;
      Process &initiator = f.client().start({kWg, "up", conf, "--interface", name, "--control", conf + ".sock"});
      QVERIFY2(initiator.waitForOutput("\"ready\":true", Millis(5000)), initiator.output().c_str());
      f.client().check({"ip", "route", "replace", kListedRange, "dev", name});
      const RunResult pinged = ping(f, kListed);
      QVERIFY2(pinged.ok(), shown(pinged).c_str());
      std::string error;
      QCOMPARE(tcpSource(f, kListed, 1 << 20, error), std::string(kTunnelAddress));
      QVERIFY2(error.empty(), error.c_str());
      QVERIFY(i == 0 ? f.tesselWgHandshake() != 0 : f.wireGuardGoHandshake() != 0);
      QCOMPARE(tcpSource(f, kUnlisted, 4096, error), std::string(kClientAddress));
      QVERIFY2(error.empty(), error.c_str());
      QCOMPARE(initiator.stop(), 0);
      std::remove(conf.c_str());
    }
    QVERIFY(f.wireGuardGoHandshake() != 0);
  }
  const auto left = leftoversOf(self);
  for (const auto &l : left) qWarning("left: %s", l.c_str());
  QVERIFY(left.empty());
}

void TestTunneldEnd2End::connected_data() {
  QTest::addColumn<std::vector<EntryKind>>("entries");
  QTest::newRow("obfuscated entry (tessel-wg)") << std::vector<EntryKind>{EntryKind::tesselWg, EntryKind::wireguardGo};
  QTest::newRow("neutral entry (wireguard-go)") << std::vector<EntryKind>{EntryKind::wireguardGo, EntryKind::tesselWg};
}

void TestTunneldEnd2End::connected() {
  QFETCH(std::vector<EntryKind>, entries);
  SKIP_UNLESS_SERVICE();
  GUARDED(connectedBody(entries));
}

// Connect as a user: exit 0 and status 3 through the first entry, the engine child unprivileged. The
// listed range and the listed address go through the tunnel (the server sees the tunnel address; the
// counters rise), an unlisted address goes directly, and an exclusion added while connected routes at
// once. Disconnect ends at 1; quit removes the guard's table.
void TestTunneldEnd2End::connectedBody(const std::vector<EntryKind> &entries) {
  FixtureOptions o;
  o.entries = entries;
  User user(spareUids(1).front());
  Fixture f(programs(), o);
  QVERIFY(user.ctl(f, {"prepare"}).ok());
  const RunResult connected = user.ctl(f, {"connect"});
  QVERIFY2(connected.exitCode == 0, shown(connected).c_str());
  QCOMPARE(json(connected)["status"].toInt(), 3);
  if (entries.front() == EntryKind::tesselWg) QVERIFY(f.tesselWgHandshake() != 0);
  else QVERIFY(f.wireGuardGoHandshake() != 0);
  const auto engine = f.engineProcesses();
  QVERIFY2(!engine.empty(), "no engine child runs as the engine's user");

  const QJsonObject before = json(user.ctl(f, {"traffic"}));
  const RunResult pinged = ping(f, kListed);
  QVERIFY2(pinged.ok(), shown(pinged).c_str());
  std::string error;
  QCOMPARE(tcpSource(f, kListed, 1 << 20, error), std::string(kTunnelAddress));
  QVERIFY2(error.empty(), error.c_str());
  QCOMPARE(tcpSource(f, kListedAddress, 4096, error), std::string(kTunnelAddress));
  QVERIFY2(error.empty(), error.c_str());
  const RunResult traffic = user.ctl(f, {"traffic"});
  QVERIFY2(traffic.ok(), shown(traffic).c_str());
  const QJsonObject after = json(traffic);
  QVERIFY2(after["received"].toDouble() > before["received"].toDouble(), traffic.out.c_str());
  QVERIFY2(after["sent"].toDouble() > before["sent"].toDouble() + (1 << 20), traffic.out.c_str());

  QCOMPARE(tcpSource(f, kUnlisted, 4096, error), std::string(kClientAddress));
  QVERIFY2(error.empty(), error.c_str());
  QCOMPARE(tcpSource(f, kExclusionTarget, 4096, error), std::string(kClientAddress));
  const RunResult added = user.ctl(f, {"exclusions", "add", "cidr", std::string(kExclusionTarget) + "/32"});
  QVERIFY2(added.ok(), shown(added).c_str());
  QVERIFY(waitFor([&] { return routedThroughTunnel(f, kExclusionTarget); }, Millis(2000)));
  QCOMPARE(tcpSource(f, kExclusionTarget, 4096, error), std::string(kTunnelAddress));
  QVERIFY2(error.empty(), error.c_str());
  QVERIFY(!routedThroughTunnel(f, kUnlisted));

  const RunResult down = user.ctl(f, {"disconnect"});
  QVERIFY2(down.ok(), shown(down).c_str());
  QCOMPARE(json(down)["status"].toInt(), 1);
  QVERIFY(!routedThroughTunnel(f, kListed));
  QVERIFY(waitFor([&] { return f.engineProcesses().empty(); }, Millis(3000)));
  QVERIFY(guardLoaded(f)); // the filter stays on while the client runs
  const RunResult quit = user.ctl(f, {"quit"});
  QVERIFY2(quit.ok(), shown(quit).c_str());
  QVERIFY(!guardLoaded(f));
}

void TestTunneldEnd2End::failover() {
  SKIP_UNLESS_SERVICE();
  GUARDED(failoverBody());
}

// The first entry never answers: after the (short) handshake wait the second is tried and used. The
// order is read off a capture of the client's link.
void TestTunneldEnd2End::failoverBody() {
  FixtureOptions o;
  o.entries = {EntryKind::dead, EntryKind::tesselWg};
  o.handshakeWait = 0.5;
  User user(spareUids(1).front());
  Fixture f(programs(), o);
  QVERIFY(user.ctl(f, {"prepare"}).ok());
  CaptureOptions co;
  co.filter = {"udp", "and", "dst", "host", kGateway};
  Capture capture(f.client(), f.link().a, co);
  const RunResult connected = user.ctl(f, {"connect"});
  QVERIFY2(connected.exitCode == 0, shown(connected).c_str());
  QCOMPARE(json(connected)["status"].toInt(), 3);
  QVERIFY(f.tesselWgHandshake() != 0);
  std::vector<int> ports; // the entries' ports in the order first sent to
  for (const auto &p : capture.stop())
    if (p.udp() && std::find(ports.begin(), ports.end(), p.dstPort) == ports.end()) ports.push_back(p.dstPort);
  QCOMPARE(ports, (std::vector<int>{kDeadPort, kTesselWgPort}));
  const RunResult pinged = ping(f, kListed);
  QVERIFY2(pinged.ok(), shown(pinged).c_str());
}

void TestTunneldEnd2End::networkChange() {
  SKIP_UNLESS_SERVICE();
  GUARDED(networkChangeBody());
}

// A change of the default route inside the client namespace: the running client sees reasserting (4),
// then connected (3) again, and the tunnel carries traffic.
void TestTunneldEnd2End::networkChangeBody() {
  User user(spareUids(1).front());
  Fixture f(programs());
  QVERIFY(user.ctl(f, {"prepare"}).ok());
  QCOMPARE(user.ctl(f, {"connect"}).exitCode, 0);
  Process &running = user.start(f, {"run", "--for", "5"});
  std::this_thread::sleep_for(Millis(1500));
  f.client().check({"ip", "route", "replace", "default", "via", kOtherGateway});
  QVERIFY2(running.wait(Millis(20000)) == 0, running.output().c_str());
  const auto events = user.statusEvents();
  QVERIFY2(inOrder(events, {3, 4, 3}), listed(events).c_str());
  QCOMPARE(json(user.ctl(f, {"state"}))["status"].toInt(), 3);
  const RunResult pinged = ping(f, kListed);
  QVERIFY2(pinged.ok(), shown(pinged).c_str());
}

void TestTunneldEnd2End::guard() {
  SKIP_UNLESS_SERVICE();
  GUARDED(guardBody());
}

// The leak guard: with the engine child killed (SIGKILL) no packet to a guarded address leaves by the
// underlying link; nor after disconnect; after `nft flush ruleset` the table comes back within 10 s and
// holds again; quit removes it, and only then do such packets go out directly.
void TestTunneldEnd2End::guardBody() {
  User user(spareUids(1).front());
  Fixture f(programs());
  QVERIFY(user.ctl(f, {"prepare"}).ok());
  QCOMPARE(user.ctl(f, {"connect"}).exitCode, 0);
  QVERIFY(guardLoaded(f));
  const auto engine = f.engineProcesses();
  QVERIFY(!engine.empty());
  for (pid_t p : engine) kill(p, SIGKILL);
  QCOMPARE(leakedTo(f, kListed), size_t(0));
  QCOMPARE(leakedTo(f, kListedAddress), size_t(0));

  const RunResult down = user.ctl(f, {"disconnect"});
  QVERIFY2(down.ok(), shown(down).c_str());
  QCOMPARE(leakedTo(f, kListed), size_t(0));

  f.client().check({"nft", "flush", "ruleset"});
  QVERIFY(waitFor([&] { return guardLoaded(f); }, Millis(10000)));
  QCOMPARE(leakedTo(f, kListed), size_t(0));

  const RunResult quit = user.ctl(f, {"quit"});
  QVERIFY2(quit.ok(), shown(quit).c_str());
  QVERIFY(!guardLoaded(f));
  QVERIFY(leakedTo(f, kListed) > 0); // the capture would have seen them
}

void TestTunneldEnd2End::guardCannotLoad() {
  SKIP_UNLESS_SERVICE();
  GUARDED(guardCannotLoadBody());
}

// Another program holds a table of the guard's name that nobody else may change (from before the
// client's first start, which arms the filter): the guard cannot be loaded, so connect fails with the
// guard's text and no tunnel comes up.
void TestTunneldEnd2End::guardCannotLoadBody() {
  User user(spareUids(1).front());
  Fixture f(programs());
  OwnedTable held(f.client().name());
  user.ctl(f, {"prepare"});
  const RunResult connected = user.ctl(f, {"connect"});
  QVERIFY2(connected.exitCode == 1, shown(connected).c_str());
  const QJsonObject state = json(connected);
  QVERIFY(state["status"].toInt() != 3);
  // The filter's switch-on fails with the guard, and the start it leads to is refused for that.
  QCOMPARE(state["lastError"].toString(), clientText("tunnel.guard"));
  QVERIFY(!clientText("tunnel.guard").isEmpty());
  QVERIFY(f.engineProcesses().empty());
  QVERIFY(!routedThroughTunnel(f, kListed));
}

void TestTunneldEnd2End::twoUsers() {
  SKIP_UNLESS_SERVICE();
  GUARDED(twoUsersBody());
}

// Two users of one machine: while the first one's tunnel is up, the second reads only its own
// configuration, cannot stop the first one's tunnel and has its own start refused. Both have the filter
// on; the second quits, and the first one's guard still holds.
void TestTunneldEnd2End::twoUsersBody() {
  const auto uids = spareUids(3);
  User first(uids[0]), second(uids[1]);
  Fixture f(programs());
  QVERIFY(first.ctl(f, {"prepare"}).ok());
  QVERIFY(second.ctl(f, {"prepare"}).ok());
  QVERIFY(second.ctl(f, {"exclusions", "add", "domain", "second.example"}).ok()); // its configuration's own mark
  QCOMPARE(first.ctl(f, {"connect"}).exitCode, 0);

  const RunResult refused = second.ctl(f, {"connect", "--timeout", "20"});
  QVERIFY2(refused.exitCode == 1, shown(refused).c_str());
  QCOMPARE(json(refused)["lastError"].toString(), clientText("tunnel.busy"));
  // On the socket itself: the second user's load gives its own configuration and its status 1, its
  // stop and start are refused; a third user, who never saved one, gets none.
  const auto replies = askService(f.socket(), second.uid(),
                                  {R"({"id":1,"op":"load"})", R"({"id":2,"op":"stop"})", R"({"id":3,"op":"start"})"});
  QCOMPARE(replies.size(), size_t(4));
  const QJsonObject load = QJsonDocument::fromJson(QByteArray::fromStdString(replies[1])).object();
  QVERIFY2(load["ok"].toBool(), replies[1].c_str());
  QCOMPARE(load["status"].toInt(), 1);
  const QByteArray overrides = QByteArray::fromBase64(
      load["configuration"]["protocol"]["providerConfiguration"]["overrides"].toString().toLatin1());
  QVERIFY2(overrides.contains("second.example"), replies[1].c_str());
  const QJsonObject stop = QJsonDocument::fromJson(QByteArray::fromStdString(replies[2])).object();
  QCOMPARE(stop["error"].toString(), QString("not-owner"));
  const QJsonObject start = QJsonDocument::fromJson(QByteArray::fromStdString(replies[3])).object();
  QVERIFY2(!start["ok"].toBool(), replies[3].c_str());
  const auto third = askService(f.socket(), uids[2], {R"({"id":1,"op":"load"})"});
  QCOMPARE(third.size(), size_t(2));
  const QJsonObject none = QJsonDocument::fromJson(QByteArray::fromStdString(third[1])).object();
  QVERIFY2(none["ok"].toBool() && none["configuration"].isNull() && none["status"].toInt() == 1, third[1].c_str());
  second.ctl(f, {"disconnect", "--timeout", "20"}); // whatever it says, the first one's tunnel stays
  QCOMPARE(json(first.ctl(f, {"state"}))["status"].toInt(), 3);
  const RunResult pinged = ping(f, kListed);
  QVERIFY2(pinged.ok(), shown(pinged).c_str());

  const RunResult quit = second.ctl(f, {"quit"});
  QVERIFY2(quit.ok(), shown(quit).c_str());
  QVERIFY(guardLoaded(f));
  QVERIFY(first.ctl(f, {"disconnect"}).ok());
  QCOMPARE(leakedTo(f, kListed), size_t(0));
  QVERIFY(first.ctl(f, {"quit"}).ok());
  QVERIFY(!guardLoaded(f));
}

void TestTunneldEnd2End::serviceRestart_data() {
  QTest::addColumn<int>("sig");
  QTest::newRow("crash (SIGKILL)") << int(SIGKILL);
  QTest::newRow("stopped for an upgrade (SIGTERM)") << int(SIGTERM);
}

void TestTunneldEnd2End::serviceRestart() {
  QFETCH(int, sig);
  SKIP_UNLESS_SERVICE();
  GUARDED(serviceRestartBody(sig));
}

// The service goes away under a running client and comes back: the client's status goes 0, then 2,
// then 3 with no new connect, and the guard holds while the service is away. The entries' answers are
// held back from before the restart until the client has seen 2: a handshake here takes milliseconds,
// less than the client's reconnection, and the order is what is checked.
void TestTunneldEnd2End::serviceRestartBody(int sig) {
  FixtureOptions o;
  o.handshakeWait = 10;
  User user(spareUids(1).front());
  Fixture f(programs(), o);
  QVERIFY(user.ctl(f, {"prepare"}).ok());
  QCOMPARE(user.ctl(f, {"connect"}).exitCode, 0);
  Process &running = user.start(f, {"run", "--for", "30"});
  std::this_thread::sleep_for(Millis(1500));
  RunOptions hold;
  hold.input = "table inet tvnhold {\n chain in {\n  type filter hook input priority 0;\n  udp dport { " +
               std::to_string(kTesselWgPort) + ", " + std::to_string(kWireGuardGoPort) + " } drop\n }\n}\n";
  f.server().check({"nft", "-f", "-"}, hold);
  f.stopService(sig);
  QCOMPARE(leakedTo(f, kListed), size_t(0));
  f.startService();
  QVERIFY2(waitFor(
               [&] {
                 return inOrder(user.statusEvents(), {3, 0, 2});
               },
               Millis(5000)),
           listed(user.statusEvents()).c_str());
  QCOMPARE(leakedTo(f, kListed), size_t(0));
  f.server().check({"nft", "delete", "table", "inet", "tvnhold"});
  // The engine's next initiation (at most its 5 s retry time later) is answered.
  QVERIFY2(waitFor(
               [&] {
                 return inOrder(user.statusEvents(), {3, 0, 2, 3});
               },
               Millis(10000)),
           listed(user.statusEvents()).c_str());
  QVERIFY2(running.running(), running.output().c_str());
  running.stop();
  QCOMPARE(json(user.ctl(f, {"state"}))["status"].toInt(), 3);
  const RunResult pinged = ping(f, kListed);
  QVERIFY2(pinged.ok(), shown(pinged).c_str());
  QVERIFY(user.ctl(f, {"quit"}).ok());
}

// Nothing of any test is left: namespaces, processes, folders.
void TestTunneldEnd2End::cleanupTestCase() {
  const auto left = leftoversOf(kSelf);
  for (const auto &l : left) qWarning("left: %s", l.c_str());
  QVERIFY(left.empty());
}

QTEST_GUILESS_MAIN(TestTunneldEnd2End)
#include "tst_tunneldend2end.moc"
