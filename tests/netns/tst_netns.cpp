// The namespace harness itself: commands and children inside a namespace, the veth, the resolver file,
// the capture, a wireguard-go tunnel through it all, and that nothing of a run is left behind.
#include "netns/capture.h"
#include "netns/netns.h"
#include "netns/qtestmacros.h"
#include "netns/wireguard.h"

#include <QtTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::netns;

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string readAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A pid no process has now, as the pid of a run that has ended.
pid_t deadPid() {
  long max = std::stol(readAll("/proc/sys/kernel/pid_max"));
  for (long p = max - 1; p > 1; --p) {
    if (kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH) return static_cast<pid_t>(p);
  }
  return -1;
}

// Namespaces a test makes by hand, deleted at its end whatever happens.
struct HandMade {
  std::vector<std::string> namespaces;
  std::vector<pid_t> children;
  ~HandMade() {
    for (pid_t p : children) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    for (const auto &n : namespaces) runIn("", {"ip", "netns", "delete", n});
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  std::mt19937 rng(20270104);
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  return d;
}

sockaddr_in inet(const char *addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

} // namespace

class TestNetns : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void addresses_data();
  void addresses();
  void names();
  void commands();
  void sweep();
  void tunnel();

private:
  void commandsBody();
  void sweepBody();
  void tunnelBody();
};

void TestNetns::addresses_data() {
  QTest::addColumn<QString>("address");
  QTest::addColumn<bool>("allowed");
  QTest::newRow("test-net-1") << "192.0.2.1/24" << true;
  QTest::newRow("test-net-2 host") << "198.51.100.7" << true;
  QTest::newRow("test-net-3") << "203.0.113.254/32" << true;
  QTest::newRow("benchmark, upper half") << "198.19.200.1/16" << true;
  QTest::newRow("benchmark, whole range") << "198.18.0.0/15" << true;
  QTest::newRow("profile range") << "10.97.0.1/24" << true;
  QTest::newRow("profile address, prefix too wide") << "10.97.0.1/8" << false;
  QTest::newRow("test-net-2, prefix too wide") << "198.51.100.1/23" << false;
  QTest::newRow("next to benchmark") << "198.20.0.1/24" << false;
  QTest::newRow("other private range") << "10.0.0.1/24" << false;
  QTest::newRow("public") << "8.8.8.8" << false;
  QTest::newRow("loopback") << "127.0.0.1" << false;
  QTest::newRow("ipv6") << "2001:db8::1/64" << false;
  QTest::newRow("garbage") << "198.51.100.1/24 dev eth0" << false;
  QTest::newRow("prefix past 32") << "198.51.100.1/33" << false;
}

void TestNetns::addresses() {
  QFETCH(QString, address);
  QFETCH(bool, allowed);
  const std::string a = address.toStdString();
  QCOMPARE(isTestAddress(a), allowed);
  if (allowed) requireTestAddress(a);
  else QVERIFY_THROWS_EXCEPTION(std::invalid_argument, requireTestAddress(a));
  requireTestAddress("127.0.0.1", true); // loopback only where asked (an endpoint inside a namespace)
}

void TestNetns::names() {
  const std::string a = uniqueName('n'), b = uniqueName('n');
  QVERIFY(a != b);
  QVERIFY(a.size() <= 15);
  QCOMPARE(runOfName(a), std::optional<pid_t>(getpid()));
  QCOMPARE(runOfName("tvn123w4"), std::optional<pid_t>(123));
  QVERIFY(!runOfName("tvn123"));
  QVERIFY(!runOfName("tvnx1n1"));
  QVERIFY(!runOfName("tvn12n3x"));
  QVERIFY(!runOfName("wg0"));
}

void TestNetns::commands() {
  SKIP_UNLESS_AVAILABLE("ip", "sleep", "cat");
  GUARDED(commandsBody());
}

void TestNetns::commandsBody() {
  const std::string hostResolver = readAll("/etc/resolv.conf");
  std::optional<Namespace> holder;
  holder.emplace();
  Namespace &ns = *holder;
  QVERIFY(exists("/run/netns/" + ns.name()));
  QCOMPARE(ns.links(), std::vector<std::string>{"lo"});
  RunResult r = ns.run({"ip", "-o", "addr", "show", "dev", "lo"});
  QVERIFY2(r.ok(), r.err.c_str());
  QVERIFY(r.out.find("127.0.0.1") != std::string::npos);
  QCOMPARE(ns.run({"false"}).exitCode, 1);
  QCOMPARE(ns.run({"sh", "-c", "exit 3"}).exitCode, 3);
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, ns.check({"ip", "link", "show", "dev", "nosuchdevice"}));
  QVERIFY_THROWS_EXCEPTION(std::runtime_error, ns.run({"no-such-program-here"}));

  RunOptions in;
  in.input = "through standard input";
  QCOMPARE(ns.check({"cat"}, in), in.input);
  RunOptions env;
  env.env = {"TVN_PROBE=set", "HOME=/nonexistent"};
  const std::string shown = ns.check({"env"}, env);
  QVERIFY(shown.find("TVN_PROBE=set\n") != std::string::npos);
  QVERIFY(shown.find("HOME=/nonexistent\n") != std::string::npos);
  QCOMPARE(QString::fromStdString(shown).split('\n').filter(QRegularExpression("^HOME=")).size(), 1);

  QElapsedTimer t;
  t.start();
  RunOptions quick;
  quick.timeout = Millis(200);
  r = ns.run({"sleep", "30"}, quick);
  QVERIFY(r.timedOut);
  QVERIFY(!r.ok());
  QVERIFY2(t.elapsed() < 3000, QByteArray::number(t.elapsed()));

  // The resolver file is the namespace's own; the host's stays as it is.
  ns.setResolver({"192.0.2.53", "198.51.100.53"});
  QCOMPARE(ns.check({"cat", "/etc/resolv.conf"}), std::string("nameserver 192.0.2.53\nnameserver 198.51.100.53\n"));
  QCOMPARE(readAll("/etc/resolv.conf"), hostResolver);
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ns.setResolver({"8.8.8.8"}));

  // A refused address creates nothing.
  Namespace other;
  QVERIFY_THROWS_EXCEPTION(std::invalid_argument, connectVeth(ns, "10.0.0.1/24", other, "198.51.100.2/24"));
  QCOMPARE(ns.links(), std::vector<std::string>{"lo"});
  QCOMPARE(other.links(), std::vector<std::string>{"lo"});
  Veth v = connectVeth(ns, "192.0.2.1/24", other, "192.0.2.2/24");
  QCOMPARE(ns.links().size(), size_t(2));
  QVERIFY(ns.check({"ping", "-c", "1", "-W", "2", "192.0.2.2"}).find("1 received") != std::string::npos);
  QVERIFY(!runIn("", {"ip", "link", "show", "dev", v.a}).ok()); // never in the host's namespace

  // A socket made inside stays there: it can bind the namespace's address.
  Fd s = other.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in a = inet("192.0.2.2", 0);
  QCOMPARE(bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  // A long-running child: inside, stopped and reaped.
  Process &p = ns.start({"sleep", "600"});
  QVERIFY(p.running());
  auto inside = ns.processes();
  QVERIFY(std::find(inside.begin(), inside.end(), p.pid()) != inside.end());
  QCOMPARE(p.stop(), -1);
  QCOMPARE(p.exitSignal(), SIGTERM);
  QVERIFY(!p.running());
  QVERIFY(ns.processes().empty());

  // The destructor removes what is left running, the namespace, the resolver folder, the work folder.
  const std::string name = ns.name(), folder = "/etc/netns/" + name, work = ns.workDir();
  const pid_t left = ns.start({"sleep", "600"}).pid();
  QVERIFY(exists(folder) && exists(work));
  holder.reset();
  QVERIFY(!exists("/run/netns/" + name));
  QVERIFY(!exists(folder));
  QVERIFY(!exists(work));
  QVERIFY(kill(left, 0) != 0 && errno == ESRCH);
}

void TestNetns::sweep() {
  SKIP_UNLESS_AVAILABLE("ip", "sleep");
  GUARDED(sweepBody());
}

// What a run that crashed leaves, under a pid no process has now, is swept; a live run's things and
// names of another prefix are not.
void TestNetns::sweepBody() {
  const pid_t dead = deadPid();
  QVERIFY(dead > 0);
  const std::string run = std::string(kPrefix) + std::to_string(dead);
  const std::string ns = run + "n1", socket = "/var/run/wireguard/" + run + "w2.sock", resolver = "/etc/netns/" + ns,
                    work = QDir::tempPath().toStdString() + "/" + ns + "-Ab12Cd";
  const std::string foreign = "keep" + std::to_string(getpid()), liveRun = std::string(kPrefix) + "1n7";
  HandMade made;
  for (const auto &n : {ns, foreign, liveRun}) {
    checkIn("", {"ip", "netns", "add", n});
    made.namespaces.push_back(n);
  }
  // A process left inside, without a death signal.
  const std::string sleepExe = QStandardPaths::findExecutable("sleep").toStdString();
  const std::string nsFile = "/run/netns/" + ns;
  pid_t child = fork();
  if (child == 0) {
    int fd = open(nsFile.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(127);
    execl(sleepExe.c_str(), "sleep", "600", static_cast<char *>(nullptr));
    _exit(127);
  }
  QVERIFY(child > 0);
  made.children.push_back(child);
  std::filesystem::create_directories("/var/run/wireguard");
  std::ofstream(socket) << "";
  std::filesystem::create_directories(resolver);
  std::ofstream(resolver + "/resolv.conf") << "nameserver 192.0.2.53\n";
  std::filesystem::create_directories(work);
  Namespace live;
  QTRY_VERIFY(leftoversOf(dead).size() == 5); // the process, the namespace, the socket, resolver, work folder

  const auto removed = sweepLeftovers();
  for (const auto &line : removed) qInfo("swept: %s", line.c_str());
  QVERIFY(leftoversOf(dead).empty());
  QVERIFY(!exists(nsFile));
  QVERIFY(!exists(socket));
  QVERIFY(!exists(resolver));
  QVERIFY(!exists(work));
  int status = 0;
  QCOMPARE(waitpid(child, &status, 0), child);
  made.children.clear();
  QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Not ours, or of a live run (pid 1): left alone.
  QVERIFY(exists("/run/netns/" + foreign));
  QVERIFY(exists("/run/netns/" + liveRun));
  QVERIFY(exists("/run/netns/" + live.name()));
  QVERIFY(exists(live.workDir()));
}

void TestNetns::tunnel() {
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "tcpdump", "ping", "iperf3");
  GUARDED(tunnelBody());
}

// wireguard-go to wireguard-go across a veth: a ping, a verified TCP transfer and an iperf3 run through
// the tunnel, and on the veth only WireGuard messages.
void TestNetns::tunnelBody() {
  QElapsedTimer total;
  total.start();
  const pid_t self = getpid();
  std::vector<pid_t> children;
  const size_t kBytes = 4 << 20;
  {
    Namespace responder, initiator;
    const Veth veth = connectVeth(responder, "198.51.100.1/24", initiator, "198.51.100.2/24");
    Capture capture(initiator, veth.b);
    const WgKeyPair kr = wgGenerateKeys(), ki = wgGenerateKeys();
    const std::string psk = wgGeneratePresharedKey();

    // The responder first: the initiator's first initiation then finds it listening.
    WgInterface r;
    r.privateKey = kr.privateKey;
    r.listenPort = 51820;
    r.address = "10.97.0.1/24";
    r.peers = {WgPeer{ki.publicKey, psk, "", {"10.97.0.2/32"}, 0}};
    WireGuardGo wr(responder, r);
    WgInterface i;
    i.privateKey = ki.privateKey;
    i.address = "10.97.0.2/24";
    i.peers = {WgPeer{kr.publicKey, psk, "198.51.100.1:51820", {"10.97.0.1/32"}, 0}};
    WireGuardGo wi(initiator, i);
    children = {wr.process().pid(), wi.process().pid(), capture.process().pid()};
    qInfo("set up in %lld ms", static_cast<long long>(total.elapsed()));

    QElapsedTimer t;
    t.start();
    RunOptions pingTime;
    pingTime.timeout = Millis(20000);
    RunResult ping = initiator.run({"ping", "-c", "3", "-i", "0.2", "-W", "5", "10.97.0.1"}, pingTime);
    QVERIFY2(ping.ok(), (ping.out + ping.err).c_str());
    QVERIFY(wi.latestHandshake(kr.publicKey) != 0);
    QVERIFY(wr.latestHandshake(ki.publicKey) != 0);
    qInfo("handshake and ping in %lld ms", static_cast<long long>(t.elapsed()));

    // A TCP transfer through the tunnel, its bytes checked at the far end.
    t.restart();
    const std::vector<uint8_t> data = pattern(kBytes);
    Fd listener = responder.socket(AF_INET, SOCK_STREAM);
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = inet("10.97.0.1", 5201);
    QCOMPARE(bind(listener.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    QCOMPARE(listen(listener.get(), 1), 0);
    std::vector<uint8_t> received;
    std::string serverError;
    std::thread server([&] {
      pollfd p{listener.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) {
        serverError = "no connection";
        return;
      }
      Fd c(accept(listener.get(), nullptr, nullptr));
      timeval tv{20, 0};
      setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          if (n < 0) serverError = strerror(errno);
          break;
        }
        received.insert(received.end(), buf, buf + n);
      }
    });
    Fd client = initiator.socket(AF_INET, SOCK_STREAM);
    timeval tv{20, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool sent = ::connect(client.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    for (size_t off = 0; sent && off < data.size();) {
      ssize_t n = send(client.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) sent = false;
      else off += static_cast<size_t>(n);
    }
    shutdown(client.get(), SHUT_WR);
    server.join();
    QVERIFY2(sent, strerror(errno));
    QVERIFY2(serverError.empty(), serverError.c_str());
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
    qInfo("%zu bytes through the tunnel in %lld ms", kBytes, static_cast<long long>(t.elapsed()));
    // iperf3 (the benchmarks' tool) through the tunnel as well: a one-shot server (its output flushed
    // line by line, as it goes to a file), a 2 MB client run.
    t.restart();
    Process &iperfServer = responder.start({"iperf3", "-s", "-1", "--forceflush", "-B", "10.97.0.1", "-p", "5202"});
    QVERIFY2(iperfServer.waitForOutput("Server listening", Millis(5000)), iperfServer.output().c_str());
    RunOptions iperfTime;
    iperfTime.timeout = Millis(20000);
    const std::string report =
        initiator.check({"iperf3", "-c", "10.97.0.1", "-p", "5202", "-n", "2M", "-J"}, iperfTime);
    const QJsonObject end = QJsonDocument::fromJson(QByteArray::fromStdString(report)).object()["end"].toObject();
    // With -n the server's count stops when the client has written its last byte: only the sent one is
    // the whole amount (the transfer above is the one whose bytes are checked).
    QVERIFY2(end["sum_sent"].toObject()["bytes"].toDouble() >= 2 << 20, report.c_str());
    QVERIFY2(end["sum_received"].toObject()["bytes"].toDouble() > 0, report.c_str());
    QCOMPARE(iperfServer.wait(Millis(5000)), std::optional<int>(0)); // it ends after its one test
    qInfo("iperf3 2 MB in %lld ms", static_cast<long long>(t.elapsed()));
    QVERIFY(wi.transfer(kr.publicKey).tx > kBytes);
    QVERIFY(wr.transfer(ki.publicKey).rx > kBytes);

    // On the veth: WireGuard messages (type 1-4, three zero bytes) between the two outer addresses,
    // with the handshake at its lengths; nothing of the inner addresses, no plain ICMP.
    const auto &packets = capture.stop();
    size_t initiations = 0, responses = 0, data4 = 0, other = 0;
    uint64_t dataBytes = 0;
    for (const auto &p : packets) {
      if (p.ipVersion == 0) {
        QCOMPARE(p.etherType, uint16_t(0x0806)); // ARP
        continue;
      }
      QVERIFY2(p.src.rfind("10.97.", 0) != 0 && p.dst.rfind("10.97.", 0) != 0, p.src.c_str());
      if (p.ipVersion == 6) {
        QCOMPARE(p.protocol, 58); // the link's own neighbour discovery
        continue;
      }
      QVERIFY2(p.udp(), (p.src + " > " + p.dst + " protocol " + std::to_string(p.protocol)).c_str());
      QVERIFY(p.srcPort == 51820 || p.dstPort == 51820);
      QVERIFY(p.payload.size() >= 16);
      QVERIFY2(p.payload[0] >= 1 && p.payload[0] <= 4, QByteArray::number(p.payload[0]));
      QVERIFY(p.payload[1] == 0 && p.payload[2] == 0 && p.payload[3] == 0);
      switch (p.payload[0]) {
      case 1:
        QCOMPARE(p.payload.size(), size_t(148));
        ++initiations;
        break;
      case 2:
        QCOMPARE(p.payload.size(), size_t(92));
        ++responses;
        break;
      case 4:
        ++data4;
        dataBytes += p.payload.size();
        break;
      default: ++other;
      }
    }
    qInfo("capture: %zu packets, %zu initiations, %zu responses, %zu data, %zu other, %ld dropped by kernel",
          packets.size(), initiations, responses, data4, other, capture.droppedByKernel());
    QCOMPARE(capture.droppedByKernel(), 0L); // the checks above saw every packet
    QVERIFY(initiations >= 1);
    QVERIFY(responses >= 1);
    QVERIFY(dataBytes > kBytes);
  }
  // Nothing of the run is left: namespaces, devices, sockets, resolver and work folders, processes.
  const auto left = leftoversOf(self);
  for (const auto &l : left) qWarning("left: %s", l.c_str());
  QVERIFY(left.empty());
  for (pid_t p : children) QVERIFY(kill(p, 0) != 0 && errno == ESRCH);
  qInfo("tunnel test in %lld ms", static_cast<long long>(total.elapsed()));
}

QTEST_GUILESS_MAIN(TestNetns)
#include "tst_netns.moc"
