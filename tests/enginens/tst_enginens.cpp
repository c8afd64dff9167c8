// tessel-wg across a veth in network namespaces: against wireguard-go with neutral parameters both
// ways (ping, a verified TCP transfer, `show`'s counters, a rekey under the short-timers setting),
// against itself with the obfuscation on (checked on a capture of the veth), mismatched parameters,
// and the program's own refusals.
#include "netns/capture.h"
#include "netns/netns.h"
#include "netns/qtestmacros.h"
#include "netns/wireguard.h"

#include <QtTest>

#include <fstream>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::netns;

namespace {

const std::string kExe = TESSEL_WG_EXE;

// A key pair made by the program itself (the private key never leaves the test's memory and files).
WgKeyPair tesselKeys() {
  RunOptions secret;
  secret.secretOutput = true;
  WgKeyPair k;
  k.privateKey = checkIn("", {kExe, "genkey"}, secret);
  while (!k.privateKey.empty() && k.privateKey.back() == '\n') k.privateKey.pop_back();
  RunOptions in;
  in.input = k.privateKey + "\n";
  k.publicKey = checkIn("", {kExe, "pubkey"}, in);
  while (!k.publicKey.empty() && k.publicKey.back() == '\n') k.publicKey.pop_back();
  return k;
}

struct Obfs {
  int jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
  bool neutral() const { return jc == 0 && s1 == 0 && s2 == 0 && h1 == 1 && h2 == 2 && h3 == 3 && h4 == 4; }
};

struct TesselPeer {
  std::string publicKey, endpoint, allowedIps;
};

// tessel-wg up in a namespace, with its configuration written 0600 into the namespace's work folder.
class TesselWg {
public:
  TesselWg(Namespace &ns, const std::string &privateKey, int listenPort, const std::string &address,
           const TesselPeer &peer, const Obfs &o = {}, const Argv &env = {}, int threads = 1, bool offloads = true)
      : ns_(ns), name_(uniqueName('t')) {
    control_ = ns.workDir() + "/" + name_ + ".sock";
    config_ = ns.workDir() + "/" + name_ + ".conf";
    std::string text = "[Interface]\nPrivateKey = " + privateKey + "\n";
    if (listenPort) text += "ListenPort = " + std::to_string(listenPort) + "\n";
    text += "Address = " + address + "\n";
    if (!o.neutral()) {
      text += "Jc = " + std::to_string(o.jc) + "\nJmin = " + std::to_string(o.jmin) +
              "\nJmax = " + std::to_string(o.jmax) + "\nS1 = " + std::to_string(o.s1) +
              "\nS2 = " + std::to_string(o.s2) + "\nH1 = " + std::to_string(o.h1) + "\nH2 = " + std::to_string(o.h2) +
              "\nH3 = " + std::to_string(o.h3) + "\nH4 = " + std::to_string(o.h4) + "\n";
    }
    text += "\n[Peer]\nPublicKey = " + peer.publicKey + "\nAllowedIPs = " + peer.allowedIps + "\n";
    if (!peer.endpoint.empty()) text += "Endpoint = " + peer.endpoint + "\n";
    {
      std::ofstream f(config_);
      f << text;
    }
    chmod(config_.c_str(), 0600);
    ns.removeWithThis(config_);
    ns.removeWithThis(control_);
    Argv argv{kExe, "up", config_, "--interface", name_, "--control", control_};
    if (threads != 1) argv.insert(argv.end(), {"--threads", std::to_string(threads)});
    if (!offloads) argv.push_back("--no-offloads");
    process_ = &ns.start(argv, env);
    if (!process_->waitForOutput("\"ready\":true", Millis(5000)))
      throw std::runtime_error("tessel-wg did not come up: " + process_->output());
    // The ready line: the device's name and the port bound (the one asked for, or the one chosen).
    const std::string out = process_->output();
    const auto start = out.find("{\"ready\"");
    const QJsonObject ready =
        QJsonDocument::fromJson(QByteArray::fromStdString(out.substr(start, out.find('\n', start) - start))).object();
    if (ready["interface"].toString().toStdString() != name_ || ready["listenPort"].toInt() <= 0 ||
        (listenPort && ready["listenPort"].toInt() != listenPort))
      throw std::runtime_error("unexpected ready line: " + out);
  }
  const std::string &control() const { return control_; }

  const std::string &name() const { return name_; }
  Process &process() { return *process_; }

  QJsonObject show() const {
    const std::string out = ns_.check({kExe, "show", name_, "--control", control_});
    return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
  }
  QJsonObject peer() const { return show()["peers"].toArray().at(0).toObject(); }
  qint64 latestHandshake() const { return peer()["latestHandshake"].toInteger(); }

private:
  Namespace &ns_;
  std::string name_, control_, config_;
  Process *process_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> d(n);
  std::mt19937_64 rng(20270104);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(d.data() + i, &v, 8);
  }
  return d;
}

sockaddr_in inet(const char *addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// Sends `data` over TCP from `client` to `server`'s `address`:5201 and returns what arrived ("" error).
std::string transfer(Namespace &server, Namespace &client, const char *address, const std::vector<uint8_t> &data,
                     std::vector<uint8_t> &received) {
  Fd listener = server.socket(AF_INET, SOCK_STREAM);
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = inet(address, 5201);
  if (bind(listener.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener.get(), 1) != 0)
    return std::string("listen: ") + strerror(errno);
  received.clear();
  received.reserve(data.size());
  std::string serverError;
  std::thread serverThread([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      serverError = "no connection";
      return;
    }
    Fd c(accept(listener.get(), nullptr, nullptr));
    timeval tv{20, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(c.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (n < 0) serverError = strerror(errno);
        break;
      }
      received.insert(received.end(), buf.begin(), buf.begin() + n);
    }
  });
  Fd sock = client.socket(AF_INET, SOCK_STREAM);
  timeval tv{20, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string clientError;
  bool sent = ::connect(sock.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
  if (!sent) clientError = std::string("connect: ") + strerror(errno);
  for (size_t off = 0; sent && off < data.size();) {
    ssize_t n = send(sock.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      sent = false;
      clientError = std::string("send: ") + strerror(errno);
    } else off += static_cast<size_t>(n);
  }
  shutdown(sock.get(), SHUT_WR);
  serverThread.join();
  if (!clientError.empty()) return clientError;
  return serverError;
}

uint32_t le32(const std::vector<uint8_t> &p, size_t at) {
  return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
}

RunResult ping(Namespace &ns, const char *to, int count, const char *interval = "0.2") {
  RunOptions o;
  o.timeout = Millis(30000);
  return ns.run({"ping", "-c", std::to_string(count), "-i", interval, "-W", "3", to}, o);
}

} // namespace

class TestEngineNs : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void program();
  void interop_data();
  void interop();
  void obfuscated_data();
  void obfuscated();
  void mismatched();
  void hostile();

private:
  void programBody();
  void interopBody(bool tesselInitiates, bool rekey, int threads);
  void obfuscatedBody();
  void mismatchedBody();
  void hostileBody();
};

void TestEngineNs::program() {
  SKIP_UNLESS_AVAILABLE("ip", "wg");
  GUARDED(programBody());
}

// The program's keys as wg makes them, its usage errors, and a bad configuration refused with its
// file and line before anything is created.
void TestEngineNs::programBody() {
  const WgKeyPair k = tesselKeys();
  QCOMPARE(k.privateKey.size(), size_t(44));
  QCOMPARE(wgPublicKey(k.privateKey), k.publicKey);
  const WgKeyPair w = wgGenerateKeys();
  RunOptions in;
  in.input = w.privateKey + "\n";
  QCOMPARE(checkIn("", {kExe, "pubkey"}, in), w.publicKey + "\n");
  in.input = "not a key\n";
  RunResult bad = runIn("", {kExe, "pubkey"}, in);
  QCOMPARE(bad.exitCode, 2);
  QVERIFY(bad.out.empty());
  // genkey onto a terminal: refused, and nothing but the refusal reaches the terminal.
  {
    int master = -1, slave = -1;
    QCOMPARE(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      execl(kExe.c_str(), kExe.c_str(), "genkey", static_cast<char *>(nullptr));
      _exit(127);
    }
    ::close(slave);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 2);
    std::string shown;
    char buf[512];
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 200) == 1;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    ::close(master);
    QVERIFY2(shown.find("terminal") != std::string::npos, shown.c_str());
    QVERIFY(shown.find('=') == std::string::npos); // no base64 key
  }
  QCOMPARE(runIn("", {kExe}).exitCode, 2);
  QCOMPARE(runIn("", {kExe, "frobnicate"}).exitCode, 2);
  QCOMPARE(runIn("", {kExe, "up"}).exitCode, 2);
  QCOMPARE(runIn("", {kExe, "show"}).exitCode, 2);
  QCOMPARE(runIn("", {kExe, "show", "../../etc"}).exitCode, 2);
  QCOMPARE(runIn("", {kExe, "up", "x.conf", "--threads", "0"}).exitCode, 2);

  Namespace ns;
  // A bad value on line 5, a key of the file in it nowhere in the message.
  const std::string conf = ns.workDir() + "/bad.conf";
  {
    std::ofstream f(conf);
    f << "[Interface]\nPrivateKey = " << k.privateKey << "\nListenPort = 51820\n\nMTU = lots\n"
      << "[Peer]\nPublicKey = " << w.publicKey << "\nAllowedIPs = 10.97.0.2/32\n";
  }
  chmod(conf.c_str(), 0644);
  const std::string name = uniqueName('t');
  const RunResult r = ns.run({kExe, "up", conf, "--interface", name, "--control", ns.workDir() + "/c.sock"});
  QCOMPARE(r.exitCode, 2);
  QVERIFY2(r.err.find(conf + ":5:") != std::string::npos, r.err.c_str());
  QVERIFY2(r.err.find("world accessible") != std::string::npos, r.err.c_str()); // readable by others
  QVERIFY(r.err.find(k.privateKey) == std::string::npos);
  QVERIFY(r.out.empty());
  const auto links = ns.links();
  QVERIFY(std::find(links.begin(), links.end(), name) == links.end());
  QVERIFY(access((ns.workDir() + "/c.sock").c_str(), F_OK) != 0);
  // An obfuscation set that makes classification ambiguous, refused before anything is created.
  {
    std::ofstream f(conf);
    f << "[Interface]\nPrivateKey = " << k.privateKey << "\nJmin = 90\nJmax = 40\n";
  }
  chmod(conf.c_str(), 0600);
  const RunResult j = ns.run({kExe, "up", conf, "--interface", name, "--control", ns.workDir() + "/c.sock"});
  QCOMPARE(j.exitCode, 2);
  // Named at the set's last key given (Jmax, line 4).
  QVERIFY2(j.err.find(conf + ":4:") != std::string::npos && j.err.find("Jmin") != std::string::npos, j.err.c_str());
  QVERIFY2(j.err.find("world accessible") == std::string::npos, j.err.c_str()); // 0600: no warning
  QVERIFY(ns.links().size() == links.size());
  // A missing file is a usage error too; a show of an engine that is not running fails.
  QCOMPARE(ns.run({kExe, "up", ns.workDir() + "/none.conf", "--interface", name}).exitCode, 2);
  QCOMPARE(ns.run({kExe, "show", name, "--control", ns.workDir() + "/c.sock"}).exitCode, 1);
}

void TestEngineNs::interop_data() {
  QTest::addColumn<bool>("tesselInitiates");
  QTest::addColumn<bool>("rekey");
  QTest::addColumn<int>("threads");
  QTest::newRow("tessel-wg initiates") << true << false << 1;
  QTest::newRow("wireguard-go initiates") << false << false << 1;
  QTest::newRow("tessel-wg initiates, short timers: rekey") << true << true << 1;
  // The data crypto on the worker pool.
  QTest::newRow("tessel-wg initiates, threads 4") << true << false << 4;
  QTest::newRow("wireguard-go initiates, threads 4") << false << false << 4;
  QTest::newRow("tessel-wg initiates, short timers: rekey, threads 4") << true << true << 4;
}

void TestEngineNs::interop() {
  QFETCH(bool, tesselInitiates);
  QFETCH(bool, rekey);
  QFETCH(int, threads);
  SKIP_UNLESS_AVAILABLE("ip", "wireguard-go", "wg", "ping");
  GUARDED(interopBody(tesselInitiates, rekey, threads));
}

// tessel-wg and wireguard-go with neutral parameters, the responder set up first: a ping and a TCP
// transfer whose bytes are checked, both ways, and the counters `show` gives after it. With the
// short-timers setting (times divided by 24: rekey after 5 s), traffic goes on across a new handshake.
void TestEngineNs::interopBody(bool tesselInitiates, bool rekey, int threads) {
  QElapsedTimer total;
  total.start();
  const pid_t self = getpid();
  const size_t kBytes = rekey ? (1 << 20) : (100 << 20);
  {
    Namespace responder, initiator;
    connectVeth(responder, "198.51.100.1/24", initiator, "198.51.100.2/24");
    const WgKeyPair kt = tesselKeys(), kw = wgGenerateKeys();
    Namespace &tesselNs = tesselInitiates ? initiator : responder;
    Namespace &goNs = tesselInitiates ? responder : initiator;
    const char *tesselAddress = tesselInitiates ? "10.97.0.2" : "10.97.0.1";
    const char *goAddress = tesselInitiates ? "10.97.0.1" : "10.97.0.2";

    WgInterface g;
    g.privateKey = kw.privateKey;
    g.address = std::string(goAddress) + "/24";
    WgPeer gp{kt.publicKey, "", "", {std::string(tesselAddress) + "/32"}, 0};
    if (!tesselInitiates) gp.endpoint = "198.51.100.1:51820";
    else g.listenPort = 51820;
    g.peers = {gp};
    const TesselPeer tp{kw.publicKey, tesselInitiates ? "198.51.100.1:51820" : "", std::string(goAddress) + "/32"};
    const Argv env = rekey ? Argv{"TESSEL_WG_SHORT_TIMERS=24"} : Argv{};
    std::unique_ptr<WireGuardGo> go;
    std::unique_ptr<TesselWg> tessel;
    if (tesselInitiates) {
      go = std::make_unique<WireGuardGo>(goNs, g);
      tessel = std::make_unique<TesselWg>(tesselNs, kt.privateKey, 0, std::string(tesselAddress) + "/24", tp, Obfs{},
                                          env, threads);
    } else {
      tessel = std::make_unique<TesselWg>(tesselNs, kt.privateKey, 51820, std::string(tesselAddress) + "/24", tp,
                                          Obfs{}, env, threads);
      go = std::make_unique<WireGuardGo>(goNs, g);
    }
    const QJsonObject shown = tessel->show();
    QCOMPARE(shown["interface"].toString().toStdString(), tessel->name());
    QCOMPARE(shown["publicKey"].toString().toStdString(), kt.publicKey);
    QVERIFY(!shown.contains("privateKey"));
    QVERIFY(shown.toVariantMap().size() == 4);
    qInfo("set up in %lld ms", static_cast<long long>(total.elapsed()));

    QElapsedTimer t;
    t.start();
    Namespace &pinger = initiator;
    const char *far = tesselInitiates ? goAddress : tesselAddress;
    RunResult p = ping(pinger, far, 3);
    QVERIFY2(p.ok(), (p.out + p.err).c_str());
    QVERIFY(go->latestHandshake(kt.publicKey) != 0);
    const qint64 first = tessel->latestHandshake();
    QVERIFY(first != 0);
    QVERIFY(std::llabs(first - static_cast<qint64>(time(nullptr))) < 30);
    qInfo("handshake and ping in %lld ms", static_cast<long long>(t.elapsed()));

    // Both directions: the initiator's side sends, then the responder's side.
    const std::vector<uint8_t> data = pattern(kBytes);
    std::vector<uint8_t> received;
    t.restart();
    std::string e = transfer(tesselNs, goNs, tesselAddress, data, received);
    QVERIFY2(e.empty(), e.c_str());
    QVERIFY(received == data);
    qInfo("%zu bytes wireguard-go -> tessel-wg in %lld ms", kBytes, static_cast<long long>(t.elapsed()));
    t.restart();
    e = transfer(goNs, tesselNs, goAddress, data, received);
    QVERIFY2(e.empty(), e.c_str());
    QVERIFY(received == data);
    qInfo("%zu bytes tessel-wg -> wireguard-go in %lld ms", kBytes, static_cast<long long>(t.elapsed()));

    const QJsonObject peer = tessel->peer();
    QCOMPARE(peer["publicKey"].toString().toStdString(), kw.publicKey);
    // The endpoint configured, or the one wireguard-go's datagrams came from (its port chosen by it).
    const QString endpoint = peer["endpoint"].toString();
    if (tesselInitiates) QCOMPARE(endpoint, QString("198.51.100.1:51820"));
    else QVERIFY2(endpoint.startsWith("198.51.100.2:"), qPrintable(endpoint));
    QVERIFY(peer["rx"].toDouble() > double(kBytes));
    QVERIFY(peer["tx"].toDouble() > double(kBytes));
    QVERIFY(peer["rxPackets"].toDouble() > double(kBytes) / 1500);
    QVERIFY(peer["txPackets"].toDouble() > double(kBytes) / 1500);
    const WireGuardGo::Transfer seen = go->transfer(kt.publicKey);
    // wireguard-go counts the same datagrams the other way round.
    QVERIFY(seen.rx >= uint64_t(kBytes) && seen.tx >= uint64_t(kBytes));

    if (rekey) {
      // Pings for 8 s: past the scaled rekey time (5 s) tessel-wg starts a new handshake as it sends,
      // and the pings carry on across it.
      t.restart();
      RunResult during = ping(pinger, far, 40);
      QVERIFY2(during.ok(), (during.out + during.err).c_str());
      const qint64 second = tessel->latestHandshake();
      QVERIFY2(second > first, QByteArray::number(second - first));
      QVERIFY(go->latestHandshake(kt.publicKey) > first);
      qInfo("rekeyed %lld s after the first handshake, pings for %lld ms", static_cast<long long>(second - first),
            static_cast<long long>(t.elapsed()));
    }
    // SIGTERM: the device goes and the program exits 0.
    const std::string name = tessel->name();
    QCOMPARE(tessel->process().stop(SIGTERM), 0);
    const auto links = tesselNs.links();
    QVERIFY(std::find(links.begin(), links.end(), name) == links.end());
    QVERIFY(access(tessel->control().c_str(), F_OK) != 0); // the control socket went with it
    go.reset();
  }
  const auto left = leftoversOf(self);
  for (const auto &l : left) qWarning("left: %s", l.c_str());
  QVERIFY(left.empty());
  qInfo("interop in %lld ms", static_cast<long long>(total.elapsed()));
}

void TestEngineNs::obfuscated_data() {
  QTest::addColumn<bool>("offloads");
  // A capture on the veth sees a segmented send as the one large datagram it was handed down as, so
  // the wire format's datagram-by-datagram checks run on plain sends; with the offloads, the transfer
  // and "never a plain header" still hold.
  QTest::newRow("plain sends") << false;
  QTest::newRow("offloads") << true;
}

void TestEngineNs::obfuscated() {
  SKIP_UNLESS_AVAILABLE("ip", "tcpdump", "ping");
  GUARDED(obfuscatedBody());
}

// tessel-wg to tessel-wg with the obfuscation on, checked on a capture of the veth: no datagram begins
// as a plain WireGuard message, the handshake messages have their prefixed lengths and replaced
// headers, and jc junk datagrams of [jmin, jmax] bytes come before each initiation.
void TestEngineNs::obfuscatedBody() {
  QFETCH(bool, offloads);
  const size_t kBytes = 4 << 20;
  Obfs o;
  o.jc = 4;
  o.jmin = 40;
  o.jmax = 90;
  o.s1 = 17;
  o.s2 = 23;
  o.h1 = 0x5f3a91c2;
  o.h2 = 0x1b7e44d0;
  o.h3 = 0x7c0d2e19;
  o.h4 = 0x2a9f6b83;
  Namespace responder, initiator;
  const Veth veth = connectVeth(responder, "198.51.100.1/24", initiator, "198.51.100.2/24");
  CaptureOptions co;
  co.filter = {"udp"};
  Capture capture(initiator, veth.b, co);
  const WgKeyPair kr = tesselKeys(), ki = tesselKeys();
  TesselWg r(responder, kr.privateKey, 51820, "10.97.0.1/24", {ki.publicKey, "", "10.97.0.2/32"}, o, {}, 1, offloads);
  TesselWg i(initiator, ki.privateKey, 0, "10.97.0.2/24", {kr.publicKey, "198.51.100.1:51820", "10.97.0.1/32"}, o, {},
             1, offloads);
  RunResult p = ping(initiator, "10.97.0.1", 3);
  QVERIFY2(p.ok(), (p.out + p.err).c_str());
  const std::vector<uint8_t> data = pattern(kBytes);
  std::vector<uint8_t> received;
  const std::string e = transfer(responder, initiator, "10.97.0.1", data, received);
  QVERIFY2(e.empty(), e.c_str());
  QVERIFY(received == data);
  QVERIFY(i.peer()["tx"].toDouble() > double(kBytes));
  QVERIFY(r.peer()["rx"].toDouble() > double(kBytes));

  const auto &packets = capture.stop();
  QCOMPARE(capture.droppedByKernel(), 0L);
  size_t initiations = 0, responses = 0, data4 = 0, junk = 0;
  std::vector<size_t> sinceInitiation; // per source: datagrams since its last handshake message
  std::map<std::string, std::vector<size_t>> junkRun;
  for (const auto &pk : packets) {
    if (!pk.udp()) continue;
    const auto &d = pk.payload;
    QVERIFY(pk.srcPort == 51820 || pk.dstPort == 51820);
    if (d.size() >= 4) {
      const uint32_t head = le32(d, 0);
      QVERIFY2(head < 1 || head > 4, QByteArray::number(head)); // never a plain type 1-4
    }
    if (offloads) continue;
    auto &run = junkRun[pk.src];
    if (d.size() == size_t(148 + o.s1) && le32(d, o.s1) == o.h1) {
      ++initiations;
      QVERIFY2(run.size() >= size_t(o.jc), QByteArray::number(qulonglong(run.size())));
      for (size_t k = run.size() - o.jc; k < run.size(); ++k) {
        QVERIFY(run[k] >= size_t(o.jmin) && run[k] <= size_t(o.jmax));
      }
      run.clear();
    } else if (d.size() == size_t(92 + o.s2) && le32(d, o.s2) == o.h2) {
      ++responses;
      run.clear();
    } else if (d.size() >= 32 && le32(d, 0) == o.h4) {
      ++data4;
      run.clear();
    } else {
      ++junk;
      QVERIFY2(d.size() >= size_t(o.jmin) && d.size() <= size_t(o.jmax), QByteArray::number(qulonglong(d.size())));
      run.push_back(d.size());
    }
  }
  if (offloads) return;
  qInfo("capture: %zu initiations, %zu responses, %zu data, %zu junk", initiations, responses, data4, junk);
  QVERIFY(initiations >= 1);
  QVERIFY(responses >= 1);
  QCOMPARE(junk, initiations * size_t(o.jc));
  QVERIFY(data4 > kBytes / 1500);
}

void TestEngineNs::mismatched() {
  SKIP_UNLESS_AVAILABLE("ip", "ping");
  GUARDED(mismatchedBody());
}

// Ends whose parameters differ (the responder expects another initiation header) make no session;
// both keep running and answer `show`.
void TestEngineNs::mismatchedBody() {
  Obfs a;
  a.jc = 2;
  a.jmin = 30;
  a.jmax = 60;
  a.s1 = 11;
  a.s2 = 13;
  a.h1 = 0x11223344;
  a.h2 = 0x22334455;
  a.h3 = 0x33445566;
  a.h4 = 0x44556677;
  Obfs b = a;
  b.h1 = 0x11223345;
  Namespace responder, initiator;
  connectVeth(responder, "198.51.100.1/24", initiator, "198.51.100.2/24");
  const WgKeyPair kr = tesselKeys(), ki = tesselKeys();
  TesselWg r(responder, kr.privateKey, 51820, "10.97.0.1/24", {ki.publicKey, "", "10.97.0.2/32"}, b);
  TesselWg i(initiator, ki.privateKey, 0, "10.97.0.2/24", {kr.publicKey, "198.51.100.1:51820", "10.97.0.1/32"}, a);
  RunResult p = ping(initiator, "10.97.0.1", 3, "0.5");
  QVERIFY(!p.ok());
  QCOMPARE(i.latestHandshake(), qint64(0));
  QCOMPARE(r.latestHandshake(), qint64(0));
  QVERIFY(i.peer()["tx"].toDouble() > 0); // it tried
  QCOMPARE(r.peer()["rx"].toDouble(), 0.0);
  QVERIFY(i.process().running());
  QVERIFY(r.process().running());
}

void TestEngineNs::hostile() {
  SKIP_UNLESS_AVAILABLE("ip", "tcpdump", "ping");
  GUARDED(hostileBody());
}

// Datagrams of a stranger (another port of the initiator's address) at a running responder: empty, one
// byte, each kind's size with the wrong content and cut short or too long, data for an unknown index,
// random lengths 1-1500, a captured data message replayed and a flood of a captured initiation. The
// session's counters do not move, the responder keeps running and the tunnel still works.
void TestEngineNs::hostileBody() {
  Namespace responder, initiator;
  const Veth veth = connectVeth(responder, "198.51.100.1/24", initiator, "198.51.100.2/24");
  CaptureOptions co;
  co.filter = {"udp", "dst", "port", "51820"};
  Capture capture(responder, veth.a, co);
  const WgKeyPair kr = tesselKeys(), ki = tesselKeys();
  TesselWg r(responder, kr.privateKey, 51820, "10.97.0.1/24", {ki.publicKey, "", "10.97.0.2/32"});
  TesselWg i(initiator, ki.privateKey, 0, "10.97.0.2/24", {kr.publicKey, "198.51.100.1:51820", "10.97.0.1/32"});
  RunResult p = ping(initiator, "10.97.0.1", 2);
  QVERIFY2(p.ok(), (p.out + p.err).c_str());
  std::vector<uint8_t> initiation, data;
  for (const auto &pk : capture.stop()) {
    if (!pk.udp() || pk.payload.size() < 4) continue;
    if (pk.payload[0] == 1 && pk.payload.size() == 148) initiation = pk.payload;
    if (pk.payload[0] == 4 && pk.payload.size() > 32) data = pk.payload;
  }
  QVERIFY(!initiation.empty() && !data.empty());

  std::vector<std::vector<uint8_t>> hostile = {{}, {1}, {4}};
  std::mt19937 rng(1501);
  auto randomBytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (uint8_t type = 1; type <= 4; ++type) {
    for (size_t n : {size_t(4), size_t(31), size_t(63), size_t(64), size_t(65), size_t(91), size_t(92), size_t(93),
                     size_t(147), size_t(148), size_t(149)}) {
      auto v = randomBytes(n);
      v[0] = type;
      v[1] = v[2] = v[3] = 0;
      hostile.push_back(v);
    }
  }
  for (int k = 0; k < 200; ++k) hostile.push_back(randomBytes(1 + rng() % 1500));
  for (int k = 0; k < 5; ++k) hostile.push_back(data);         // replayed
  for (int k = 0; k < 300; ++k) hostile.push_back(initiation); // a flood of one initiation

  const QJsonObject before = r.peer();
  Fd stranger = initiator.socket(AF_INET, SOCK_DGRAM);
  sockaddr_in from = inet("198.51.100.2", 40000), to = inet("198.51.100.1", 51820);
  QCOMPARE(bind(stranger.get(), reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
  for (const auto &h : hostile) {
    QCOMPARE(sendto(stranger.get(), h.data(), h.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
             ssize_t(h.size()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const QJsonObject after = r.peer();
  for (const char *field : {"rx", "rxPackets", "latestHandshake", "endpoint"})
    QVERIFY2(after[field] == before[field], field);
  QVERIFY(r.process().running());
  p = ping(initiator, "10.97.0.1", 2);
  QVERIFY2(p.ok(), (p.out + p.err).c_str());
  QVERIFY(r.peer()["rxPackets"].toDouble() > before["rxPackets"].toDouble());
}

QTEST_GUILESS_MAIN(TestEngineNs)
#include "tst_enginens.moc"
