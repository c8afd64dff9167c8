// The tunnel service's kernel backends in network namespaces of their own: the routes and rules in the
// service's table (read back with `ip`, and the kernel's route choice for listed, unlisted and marked
// packets), the leak guard (loaded, read back, adopted, removed, noticed when tampered with, and what
// it drops on a capture), and the route watch.
#include "netns/capture.h"
#include "netns/netns.h"
#include "netns/qtestmacros.h"

#include "tunneld/guard_nft.h"
#include "tunneld/seams.h"

#include <QtTest>

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <libmnl/libmnl.h>
#include <linux/if_tun.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tessel::netns;
using namespace tessel::tunneld;

namespace {

const char *const kTable = "tesselvpn";

// A thread inside a namespace: the backends are made and called there, so that their netlink and
// libnftables sockets belong to that namespace and nothing ever acts in the host's.
class NsThread {
public:
  explicit NsThread(const Namespace &ns) {
    std::promise<std::string> ready;
    auto entered = ready.get_future();
    thread_ = std::thread([this, path = "/run/netns/" + ns.name(), &ready] {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      const int err = errno;
      if (fd >= 0) close(fd);
      ready.set_value(ok ? "" : path + ": " + strerror(err));
      if (!ok) return;
      run();
    });
    const std::string why = entered.get();
    if (!why.empty()) {
      thread_.join();
      throw std::runtime_error("setns " + why);
    }
  }
  ~NsThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  template <typename F> auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

// The backends of one namespace, living on its thread.
struct Backends {
  explicit Backends(const Namespace &ns) : thread(ns) {}
  ~Backends() {
    thread.call([&] {
      routes.reset();
      guard.reset();
      watch.reset();
    });
  }
  Failure makeRoutes(const RouteSettings &s) {
    return thread.call([&] {
      Failure f;
      routes = makeNetlinkRoutes(s, f);
      return f;
    });
  }
  Failure makeGuard(const std::string &table = kTable) {
    return thread.call([&] {
      Failure f;
      guard = makeNftGuard(table, f);
      return f;
    });
  }
  Failure makeWatch() {
    return thread.call([&] {
      Failure f;
      watch = makeRouteWatch(f);
      return f;
    });
  }
  Failure apply(int ifindex, const std::vector<Prefix4> &p) {
    return thread.call([&] { return routes->apply(ifindex, p); });
  }
  Failure clear() {
    return thread.call([&] { return routes->clear(); });
  }
  Failure load(const GuardSets &s) {
    return thread.call([&] { return guard->load(s); });
  }
  bool intact() {
    return thread.call([&] { return guard->intact(); });
  }

  NsThread thread;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<Guard> guard;
  std::unique_ptr<NetworkWatch> watch;
};

#define CHECK_OK(expr)                                                                                                 \
  do {                                                                                                                 \
    const Failure f_ = (expr);                                                                                         \
    QVERIFY2(!f_, f_.text.c_str());                                                                                    \
  } while (0)

Prefix4 prefix(const std::string &text) {
  const auto p = parsePrefix4(text);
  if (!p) throw std::invalid_argument("bad prefix in the test: " + text);
  return *p;
}

// "a b c" into prefixes; "gen:N:K": N /32s in 198.18.0.0/15 from the K-th on (several batches' worth).
std::vector<Prefix4> prefixes(const QString &step) {
  std::vector<Prefix4> out;
  for (const QString &word : step.split(' ', Qt::SkipEmptyParts)) {
    if (word.startsWith("gen:")) {
      const QStringList p = word.split(':');
      const std::uint32_t base = 0xc6120000; // 198.18.0.0
      for (int i = 0; i < p[1].toInt(); ++i) out.push_back({base + std::uint32_t(p[2].toInt() + i) * 3, 32});
    } else {
      out.push_back(prefix(word.toStdString()));
    }
  }
  return out;
}

QJsonArray ipJson(const Namespace &ns, const Argv &argv) {
  Argv full{"ip", "-j"};
  full.insert(full.end(), argv.begin(), argv.end());
  return QJsonDocument::fromJson(QByteArray::fromStdString(ns.check(full))).array();
}

int ifindexOf(Backends &b, const std::string &dev) {
  return b.thread.call([&] { return static_cast<int>(if_nametoindex(dev.c_str())); });
}

// The table's routes as prefixes, each checked to go through `dev`.
std::set<Prefix4> tableRoutes(const Namespace &ns, const std::string &dev, std::string &odd) {
  std::set<Prefix4> out;
  // A table that never held a route does not exist: `ip` says so and fails.
  const RunResult shown = ns.run({"ip", "-j", "route", "show", "table", "51820"});
  if (!shown.ok() && shown.err.find("does not exist") != std::string::npos) return out;
  if (!shown.ok()) throw std::runtime_error("ip route show: " + shown.err);
  for (const QJsonValue v : QJsonDocument::fromJson(QByteArray::fromStdString(shown.out)).array()) {
    const QJsonObject r = v.toObject();
    const std::string dst = r["dst"].toString().toStdString();
    out.insert(dst == "default" ? Prefix4{0, 0} : prefix(dst));
    if (r["dev"].toString().toStdString() != dev || r.contains("gateway")) odd += dst + " ";
  }
  return out;
}

// How many rules are the bypass (mark, main) and the table's lookup, as the settings below make them.
std::pair<int, int> ruleCounts(const Namespace &ns) {
  int bypass = 0, lookup = 0;
  for (const QJsonValue v : ipJson(ns, {"rule", "show"})) {
    const QJsonObject r = v.toObject();
    if (r["priority"].toInt() == 10799 && r["fwmark"].toString() == "0x7e55" && r["table"].toString() == "main")
      ++bypass;
    if (r["table"].toString() == "51820") {
      if (r["priority"].toInt() == 10800 && !r.contains("fwmark")) ++lookup;
      else lookup += 100; // a lookup rule of another shape
    }
  }
  return {bypass, lookup};
}

// A tun device held open by the test, standing for the tunnel: its carrier is up, so packets routed
// to it are transmitted (and captured) like the engine's device. It goes with the descriptor.
struct TunDevice {
  std::string name;
  Fd fd;
};

TunDevice addTun(const Namespace &ns, const std::string &cidr) {
  TunDevice t{uniqueName('d'), Fd()};
  int err = 0;
  std::thread([&] {
    const int nsFd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      err = errno;
    } else {
      Fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, t.name.c_str(), IFNAMSIZ - 1);
      if (!fd || ioctl(fd.get(), TUNSETIFF, &ifr) != 0) err = errno;
      else t.fd = std::move(fd);
    }
    if (nsFd >= 0) close(nsFd);
  }).join();
  if (err) throw std::runtime_error("tun in " + ns.name() + ": " + strerror(err));
  ns.addAddress(t.name, cidr);
  ns.linkUp(t.name);
  return t;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

sockaddr_in inet(const char *addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// Sends `count` small UDP datagrams to addr:9 from a socket of `ns` (with SO_MARK when `mark`); the
// errno of the last send, 0 when all went.
int sendUdp(const Namespace &ns, const char *addr, int count, std::uint32_t mark = 0) {
  Fd s = ns.socket(AF_INET, SOCK_DGRAM);
  if (mark) setsockopt(s.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  const sockaddr_in to = inet(addr, 9);
  int err = 0;
  for (int i = 0; i < count; ++i) {
    const char data[] = "tessel";
    err = sendto(s.get(), data, sizeof data, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0 ? errno : 0;
    usleep(2000);
  }
  return err;
}

int packetsTo(const std::vector<Packet> &packets, const std::string &dst) {
  return int(std::count_if(packets.begin(), packets.end(), [&](const Packet &p) { return p.dst == dst; }));
}

// A client namespace joined to a server by a veth (client 203.0.113.1, server 203.0.113.2, the
// client's default route through it; the server holds 198.51.100.7 and .9 on its loopback), and a
// tun device in the client standing for the tunnel (10.97.0.2).
struct Fixture {
  Namespace client, server;
  Veth veth;
  TunDevice tun;
  std::string tunnel;
  Fixture() {
    veth = connectVeth(client, "203.0.113.1/24", server, "203.0.113.2/24");
    client.check({"ip", "route", "add", "default", "via", "203.0.113.2"});
    server.addAddress("lo", "198.51.100.7/32");
    server.addAddress("lo", "198.51.100.9/32");
    tun = addTun(client, "10.97.0.2/32");
    tunnel = tun.name;
  }
};

RouteSettings settingsFor(const std::string &dev) {
  RouteSettings s;
  s.interface = dev;
  return s; // table 51820, priorities 10800 and 10799, mark 0x7e55
}

} // namespace

class TestTunneldNet : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void device();
  void routes_data();
  void routes();
  void routeChoice_data();
  void routeChoice();
  void markedSocket();
  void guard();
  void guardRefused();
  void guardTampered_data();
  void guardTampered();
  void leak_data();
  void leak();
  void routeWatch_data();
  void routeWatch();
  void routeWatchAfterBurst();

private:
  void deviceBody();
  void routesBody();
  void routeChoiceBody();
  void markedSocketBody();
  void guardBody();
  void guardRefusedBody();
  void guardTamperedBody();
  void leakBody();
  void routeWatchBody();
  void routeWatchAfterBurstBody();
};

void TestTunneldNet::device() {
  SKIP_UNLESS_AVAILABLE("ip");
  GUARDED(deviceBody());
}

void TestTunneldNet::deviceBody() {
  Namespace ns;
  const TunDevice tun = addTun(ns, "10.97.9.9/24");
  const std::string &dev = tun.name;
  Backends b(ns);
  CHECK_OK(b.makeRoutes(settingsFor(dev)));
  const int index = ifindexOf(b, dev);
  ns.check({"ip", "link", "set", dev, "down"});
  for (const std::uint32_t host : {0x0a610002u, 0x0a610003u}) { // 10.97.0.2, then 10.97.0.3
    CHECK_OK(b.thread.call([&] { return b.routes->configureDevice(index, host, 32, 1380); }));
    const QJsonObject link = ipJson(ns, {"addr", "show", "dev", dev}).at(0).toObject();
    QCOMPARE(link["mtu"].toInt(), 1380);
    QVERIFY(link["flags"].toArray().contains("UP"));
    QStringList v4;
    for (const QJsonValue a : link["addr_info"].toArray())
      if (a["family"] == "inet") v4 << a["local"].toString() + "/" + QString::number(a["prefixlen"].toInt());
    // Only the address given: the earlier one (and the one the test put there) are gone.
    QCOMPARE(v4, QStringList{host == 0x0a610002u ? "10.97.0.2/32" : "10.97.0.3/32"});
  }
  QVERIFY(b.thread.call([&] { return b.routes->configureDevice(index, 0x0a610002u, 33, 1380); }));
  QVERIFY(b.thread.call([&] { return b.routes->configureDevice(index, 0x0a610002u, 32, 20); }));
}

void TestTunneldNet::routes_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::newRow("one set") << QStringList{"198.18.0.0/16 203.0.113.0/24 10.97.5.5"};
  QTest::newRow("changed set") << QStringList{"198.18.0.0/16 203.0.113.0/24",
                                              "198.18.0.0/16 198.51.100.0/25 198.19.4.0/22"};
  QTest::newRow("emptied") << QStringList{"198.18.0.0/16 203.0.113.0/24", ""};
  QTest::newRow("empty, then a set") << QStringList{"", "192.0.2.0/24"};
  QTest::newRow("overlapping") << QStringList{"198.18.0.0/15 198.18.0.0/16 198.18.7.0/24 198.18.7.9 198.18.7.9/32"};
  QTest::newRow("host bits, same again") << QStringList{"203.0.113.77/24", "203.0.113.0/24", "203.0.113.0/24"};
  QTest::newRow("everything") << QStringList{"0.0.0.0/0 198.18.0.0/15", "198.18.0.0/15"};
  // More than one send's worth each way, half of it shared.
  QTest::newRow("several batches") << QStringList{"gen:12000:0", "gen:12000:6000", ""};
}

void TestTunneldNet::routes() {
  SKIP_UNLESS_AVAILABLE("ip");
  GUARDED(routesBody());
}

void TestTunneldNet::routesBody() {
  QFETCH(QStringList, steps);
  Namespace ns;
  const TunDevice tun = addTun(ns, "10.97.0.2/32");
  const std::string &dev = tun.name;
  Backends b(ns);
  CHECK_OK(b.makeRoutes(settingsFor(dev)));
  const int index = ifindexOf(b, dev);
  for (const QString &step : steps) {
    const std::vector<Prefix4> set = prefixes(step);
    CHECK_OK(b.apply(index, set));
    std::set<Prefix4> expected;
    for (const Prefix4 &p : set) expected.insert(prefix(toString(p))); // host bits cleared
    std::string odd;
    const std::set<Prefix4> held = tableRoutes(ns, dev, odd);
    QVERIFY2(odd.empty(), odd.c_str());
    QCOMPARE(held.size(), expected.size());
    QVERIFY(held == expected);
    QCOMPARE(ruleCounts(ns), std::make_pair(1, 1));
  }
  // A rule selecting the table at another priority (an earlier setting's) is taken away.
  ns.check({"ip", "rule", "add", "priority", "10700", "table", "51820"});
  QCOMPARE(ruleCounts(ns).second, 101);
  CHECK_OK(b.apply(index, prefixes("192.0.2.0/24")));
  QCOMPARE(ruleCounts(ns), std::make_pair(1, 1));
  // A foreign route in the table (a gateway, another metric) is not the set: it goes.
  ns.check({"ip", "route", "add", "198.18.9.0/24", "dev", dev, "metric", "7", "table", "51820"});
  CHECK_OK(b.apply(index, prefixes("192.0.2.0/24")));
  std::string odd;
  QCOMPARE(tableRoutes(ns, dev, odd).size(), std::size_t(1));

  CHECK_OK(b.clear());
  std::string none;
  QVERIFY(tableRoutes(ns, dev, none).empty());
  QCOMPARE(ruleCounts(ns), std::make_pair(0, 0));
  CHECK_OK(b.clear()); // nothing there: fine
  // A device that is gone: the kernel's own words come back.
  const Failure gone = b.apply(index + 1000, prefixes("192.0.2.0/24"));
  QVERIFY(gone);
  QVERIFY2(gone.text.find("192.0.2.0/24") != std::string::npos && gone.text.find("device") != std::string::npos,
           gone.text.c_str());
}

void TestTunneldNet::routeChoice_data() {
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("mark");
  QTest::addColumn<bool>("tunnel");
  QTest::newRow("listed") << "198.51.100.7"
                          << "" << true;
  QTest::newRow("listed, the wider range") << "198.18.3.4"
                                           << "" << true;
  QTest::newRow("unlisted") << "192.0.2.9"
                            << "" << false;
  QTest::newRow("listed, the engine's mark") << "198.51.100.7"
                                             << "0x7e55" << false;
  QTest::newRow("listed, another mark") << "198.51.100.7"
                                        << "0x1" << true;
}

void TestTunneldNet::routeChoice() {
  SKIP_UNLESS_AVAILABLE("ip");
  GUARDED(routeChoiceBody());
}

void TestTunneldNet::routeChoiceBody() {
  QFETCH(QString, to);
  QFETCH(QString, mark);
  QFETCH(bool, tunnel);
  Fixture fx;
  Backends b(fx.client);
  CHECK_OK(b.makeRoutes(settingsFor(fx.tunnel)));
  CHECK_OK(b.apply(ifindexOf(b, fx.tunnel), prefixes("198.51.100.0/24 198.18.0.0/16")));
  Argv get{"route", "get", to.toStdString()};
  if (!mark.isEmpty()) get.insert(get.end(), {"mark", mark.toStdString()});
  const QJsonObject r = ipJson(fx.client, get).at(0).toObject();
  if (tunnel) {
    QCOMPARE(r["dev"].toString().toStdString(), fx.tunnel);
    QCOMPARE(r["prefsrc"].toString(), QString("10.97.0.2")); // the kernel picks the tunnel's address
  } else {
    QCOMPARE(r["dev"].toString().toStdString(), fx.veth.a);
    QCOMPARE(r["gateway"].toString(), QString("203.0.113.2"));
  }
}

void TestTunneldNet::markedSocket() {
  SKIP_UNLESS_AVAILABLE("ip", "tcpdump");
  GUARDED(markedSocketBody());
}

void TestTunneldNet::markedSocketBody() {
  // Real packets to a listed address: a marked socket's leave by the link, an unmarked one's by the
  // tunnel device.
  Fixture fx;
  Backends b(fx.client);
  CHECK_OK(b.makeRoutes(settingsFor(fx.tunnel)));
  CHECK_OK(b.apply(ifindexOf(b, fx.tunnel), prefixes("198.51.100.0/24")));
  CaptureOptions udp;
  udp.filter = {"udp", "port", "9"};
  Capture link(fx.client, fx.veth.a, udp), device(fx.client, fx.tunnel, udp);
  QCOMPARE(sendUdp(fx.client, "198.51.100.7", 3, 0x7e55), 0);
  QCOMPARE(sendUdp(fx.client, "198.51.100.9", 3), 0);
  const auto onLink = link.stop();
  const auto onDevice = device.stop();
  QCOMPARE(link.droppedByKernel(), 0L);
  QCOMPARE(device.droppedByKernel(), 0L);
  QCOMPARE(packetsTo(onLink, "198.51.100.7"), 3);
  QCOMPARE(packetsTo(onLink, "198.51.100.9"), 0);
  QCOMPARE(packetsTo(onDevice, "198.51.100.9"), 3);
  QCOMPARE(packetsTo(onDevice, "198.51.100.7"), 0);
}

void TestTunneldNet::guard() {
  SKIP_UNLESS_AVAILABLE("ip", "nft");
  GUARDED(guardBody());
}

void TestTunneldNet::guardBody() {
  Namespace ns;
  Backends b(ns);
  CHECK_OK(b.makeGuard());
  QVERIFY(!b.intact()); // nothing loaded yet
  QVERIFY(!b.thread.call([&] { return b.guard->adopt(); }));
  GuardSets sets;
  sets.tunnelInterface = "tessel0";
  sets.entrances = {*parseAddress4("198.51.100.9"), *parseAddress4("192.0.2.1"), *parseAddress4("192.0.2.1")};
  sets.guarded = {prefix("198.51.100.0/24"), prefix("203.0.113.0/25"), prefix("203.0.113.128/25"),
                  prefix("203.0.113.5"),     prefix("198.18.0.0/15"),  prefix("0.0.0.0/8"),
                  prefix("255.255.255.0/24")};
  CHECK_OK(b.load(sets));
  QVERIFY(b.intact());
  // The kernel's table, as nft lists it: neighbours and overlaps merged, the rules in order.
  const std::string listed = ns.check({"nft", "list", "table", "inet", kTable});
  QVERIFY2(listed.find("203.0.113.0/24") != std::string::npos, listed.c_str());
  QVERIFY2(listed.find("198.18.0.0/15") != std::string::npos, listed.c_str());
  // The ends of the space: from 0.0.0.0, and up to the last address (an interval open to the top).
  QVERIFY2(listed.find("0.0.0.0/8") != std::string::npos, listed.c_str());
  QVERIFY2(listed.find("255.255.255.0/24") != std::string::npos, listed.c_str());
  QVERIFY2(listed.find("auto-merge") != std::string::npos, listed.c_str());
  QVERIFY2(listed.find("type filter hook postrouting priority filter; policy accept;") != std::string::npos,
           listed.c_str());
  const auto a = listed.find("oifname \"tessel0\" accept"),
             e = listed.find("meta mark 0x00007e55 ip daddr @entrances accept"),
             d = listed.find("ip daddr @guarded drop");
  QVERIFY2(a != std::string::npos && e != std::string::npos && d != std::string::npos && a < e && e < d,
           listed.c_str());

  // Everything guarded, no entrance.
  sets.guarded = {prefix("0.0.0.0/0")};
  CHECK_OK(b.load(sets));
  QVERIFY(b.intact());
  QVERIFY(ns.check({"nft", "list", "set", "inet", kTable, "guarded"}).find("0.0.0.0/0") != std::string::npos);

  // Reloaded with other sets: replaced, not added to.
  sets.guarded = {prefix("192.0.2.128/25")};
  sets.entrances = {};
  CHECK_OK(b.load(sets));
  const std::string again = ns.check({"nft", "list", "table", "inet", kTable});
  QVERIFY2(again.find("203.0.113") == std::string::npos && again.find("198.51.100.9") == std::string::npos,
           again.c_str());
  QVERIFY(b.intact());

  // Another run takes it over and keeps it.
  {
    Backends later(ns);
    CHECK_OK(later.makeGuard());
    QVERIFY(later.thread.call([&] { return later.guard->adopt(); }));
    QVERIFY(later.intact());
    QVERIFY(ns.run({"nft", "list", "table", "inet", kTable}).ok());
  }
  // A bad interface name never reaches nftables; the loaded table stays.
  sets.tunnelInterface = "x\" accept; #";
  QVERIFY(b.load(sets));
  QVERIFY(ns.run({"nft", "list", "table", "inet", kTable}).ok());
  sets.tunnelInterface = "tessel0";
  CHECK_OK(b.load(sets));

  CHECK_OK(b.thread.call([&] { return b.guard->remove(); }));
  QVERIFY(!ns.run({"nft", "list", "table", "inet", kTable}).ok());
  QVERIFY(!b.intact());
  CHECK_OK(b.thread.call([&] { return b.guard->remove(); })); // absent: fine
  QVERIFY(!b.thread.call([&] { return b.guard->adopt(); }));
  // Nothing but the table was ever made.
  QCOMPARE(QString::fromStdString(ns.check({"nft", "list", "ruleset"})).trimmed(), QString());
  Failure bad;
  QVERIFY(!makeNftGuard("bad name;", bad) && bad);
}

// Another program's table of the guard's name, owned by its netlink socket (the kernel lets no one else
// change or delete it while that socket is open). Returns the socket; closing it removes the table.
static mnl_socket *ownedTable(const char *name) {
  mnl_socket *s = mnl_socket_open(NETLINK_NETFILTER);
  if (!s || mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) != 0) throw std::runtime_error("netfilter socket");
  std::vector<char> buffer(4096);
  mnl_nlmsg_batch *batch = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
  const auto put = [&](std::uint16_t type, std::uint16_t subsys, std::uint8_t family) {
    nlmsghdr *h = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(batch));
    h->nlmsg_type = type;
    h->nlmsg_flags = NLM_F_REQUEST | (subsys ? 0 : NLM_F_CREATE | NLM_F_ACK);
    auto *g = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(h, sizeof(nfgenmsg)));
    g->nfgen_family = family;
    g->res_id = htons(subsys);
    return h;
  };
  put(NFNL_MSG_BATCH_BEGIN, NFNL_SUBSYS_NFTABLES, AF_UNSPEC);
  mnl_nlmsg_batch_next(batch);
  nlmsghdr *t = put((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE, 0, NFPROTO_INET);
  mnl_attr_put_strz(t, NFTA_TABLE_NAME, name);
  mnl_attr_put_u32(t, NFTA_TABLE_FLAGS, htonl(NFT_TABLE_F_OWNER));
  mnl_nlmsg_batch_next(batch);
  put(NFNL_MSG_BATCH_END, NFNL_SUBSYS_NFTABLES, AF_UNSPEC);
  mnl_nlmsg_batch_next(batch);
  if (mnl_socket_sendto(s, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch)) < 0)
    throw std::runtime_error("netfilter send");
  mnl_nlmsg_batch_stop(batch);
  const ssize_t n = mnl_socket_recvfrom(s, buffer.data(), buffer.size()); // the acknowledgement
  const auto *h = reinterpret_cast<const nlmsghdr *>(buffer.data());
  if (n <= 0 || h->nlmsg_type != NLMSG_ERROR || static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(h))->error != 0)
    throw std::runtime_error("owned table refused");
  return s;
}

void TestTunneldNet::guardRefused() {
  SKIP_UNLESS_AVAILABLE("ip", "nft");
  GUARDED(guardRefusedBody());
}

void TestTunneldNet::guardRefusedBody() {
  // A load the kernel refuses fails with the kernel's words and leaves what was there alone.
  Namespace ns;
  Backends b(ns);
  CHECK_OK(b.makeGuard());
  // Closed also when a check below fails (an open socket would keep the namespace alive).
  std::unique_ptr<mnl_socket, int (*)(mnl_socket *)> owner(b.thread.call([] { return ownedTable(kTable); }),
                                                           mnl_socket_close);
  GuardSets sets;
  sets.tunnelInterface = "tessel0";
  sets.guarded = {prefix("198.51.100.0/24")};
  const Failure refused = b.load(sets);
  QVERIFY(refused);
  QVERIFY2(refused.text.find("guard load: ") == 0 && refused.text.find("not permitted") != std::string::npos,
           refused.text.c_str());
  QVERIFY(!b.intact());
  QVERIFY(ns.check({"nft", "list", "table", "inet", kTable}).find("guarded") == std::string::npos);
  QVERIFY(b.guard->changedFd() >= 0);
  // Once its owner is gone the table goes with it, and the guard loads.
  owner.reset();
  CHECK_OK(b.load(sets));
  QVERIFY(b.intact());
}

void TestTunneldNet::guardTampered_data() {
  QTest::addColumn<QStringList>("command");
  QTest::newRow("flush ruleset") << QStringList{"nft", "flush", "ruleset"};
  QTest::newRow("table deleted") << QStringList{"nft", "delete", "table", "inet", kTable};
  QTest::newRow("guarded element added") << QStringList{"nft",  "add",     "element",         "inet",
                                                        kTable, "guarded", "{ 192.0.2.0/24 }"};
  QTest::newRow("guarded element deleted")
      << QStringList{"nft", "delete", "element", "inet", kTable, "guarded", "{ 203.0.113.0/24 }"};
  QTest::newRow("entrance deleted") << QStringList{"nft",  "delete",    "element",         "inet",
                                                   kTable, "entrances", "{ 198.51.100.9 }"};
  QTest::newRow("rule inserted") << QStringList{"nft", "insert", "rule", "inet", kTable, "postrouting", "accept"};
  QTest::newRow("table made dormant") << QStringList{"nft", "add", "table", "inet", kTable, "{ flags dormant; }"};
  QTest::newRow("chain flushed") << QStringList{"nft", "flush", "chain", "inet", kTable, "postrouting"};
}

void TestTunneldNet::guardTampered() {
  SKIP_UNLESS_AVAILABLE("ip", "nft");
  GUARDED(guardTamperedBody());
}

void TestTunneldNet::guardTamperedBody() {
  QFETCH(QStringList, command);
  Namespace ns;
  Backends b(ns);
  CHECK_OK(b.makeGuard());
  GuardSets sets;
  sets.tunnelInterface = "tessel0";
  sets.entrances = {*parseAddress4("198.51.100.9")};
  sets.guarded = {prefix("198.51.100.0/24"), prefix("203.0.113.0/24")};
  CHECK_OK(b.load(sets));
  const int fd = b.guard->changedFd();
  QVERIFY(fd >= 0);
  b.thread.call([&] { b.guard->drainChanged(); });
  QVERIFY(!readable(fd, 0));
  QVERIFY(b.intact());
  Argv argv;
  for (const QString &w : command) argv.push_back(w.toStdString());
  ns.check(argv);
  QVERIFY(readable(fd, 2000));
  QVERIFY(!b.intact());
  b.thread.call([&] { b.guard->drainChanged(); });
  QVERIFY(!readable(fd, 0));
  CHECK_OK(b.load(sets)); // rebuilt
  QVERIFY(b.intact());
}

void TestTunneldNet::leak_data() {
  QTest::addColumn<bool>("guarded");  // the guard is loaded
  QTest::addColumn<bool>("byTunnel"); // 198.51.100.7 routed through the tunnel device
  QTest::addColumn<QString>("to");
  QTest::addColumn<int>("onLink");
  QTest::addColumn<int>("onTunnel");
  QTest::addColumn<uint>("mark"); // the sender's SO_MARK (0: none)
  QTest::newRow("guarded address, by the link: dropped") << true << false << "198.51.100.7" << 0 << 0 << 0u;
  QTest::newRow("guarded address, by the tunnel: passes") << true << true << "198.51.100.7" << 5 << 5 << 0u;
  QTest::newRow("entrance, the engine's packets by the link: pass")
      << true << false << "198.51.100.9" << 5 << 0 << 0x7e55u;
  // An entrance inside a guarded range (any user's filter may name one) opens it to the engine only.
  QTest::newRow("entrance, another sender by the link: dropped") << true << false << "198.51.100.9" << 0 << 0 << 0u;
  QTest::newRow("entrance, another mark by the link: dropped") << true << false << "198.51.100.9" << 0 << 0 << 0x7e56u;
  QTest::newRow("unguarded, by the link: passes") << true << false << "192.0.2.5" << 5 << 0 << 0u;
  QTest::newRow("no guard, by the link: passes") << false << false << "198.51.100.7" << 5 << 0 << 0u;
}

void TestTunneldNet::leak() {
  SKIP_UNLESS_AVAILABLE("ip", "nft", "tcpdump");
  GUARDED(leakBody());
}

void TestTunneldNet::leakBody() {
  QFETCH(bool, guarded);
  QFETCH(bool, byTunnel);
  QFETCH(QString, to);
  QFETCH(int, onLink);
  QFETCH(int, onTunnel);
  QFETCH(uint, mark);
  Fixture fx;
  Backends b(fx.client);
  CHECK_OK(b.makeRoutes(settingsFor(fx.tunnel)));
  CHECK_OK(b.makeGuard());
  CHECK_OK(b.apply(ifindexOf(b, fx.tunnel), byTunnel ? prefixes("198.51.100.7") : std::vector<Prefix4>{}));
  if (guarded) {
    GuardSets sets;
    sets.tunnelInterface = fx.tunnel;
    sets.entrances = {*parseAddress4("198.51.100.9")};
    sets.guarded = {prefix("198.51.100.0/24")};
    CHECK_OK(b.load(sets));
  }
  CaptureOptions udp;
  udp.filter = {"udp", "port", "9"};
  Capture link(fx.client, fx.veth.a, udp), tunnel(fx.client, fx.tunnel, udp);
  const int err = sendUdp(fx.client, to.toLatin1().constData(), 5, mark);
  const auto seenLink = link.stop();
  const auto seenTunnel = tunnel.stop();
  QCOMPARE(link.droppedByKernel(), 0L);
  QCOMPARE(tunnel.droppedByKernel(), 0L);
  // Through the tunnel the packets are on the device; with a link route, on the veth. The guard's
  // drop shows to the sender as EPERM and puts nothing on either.
  QCOMPARE(packetsTo(seenLink, to.toStdString()), byTunnel ? 0 : onLink);
  QCOMPARE(packetsTo(seenTunnel, to.toStdString()), byTunnel ? onTunnel : 0);
  QCOMPARE(err, onLink == 0 ? EPERM : 0);
}

void TestTunneldNet::routeWatch_data() {
  QTest::addColumn<QStringList>("change"); // "@tunnel" stands for the tun device's name
  QTest::addColumn<bool>("changed");
  QTest::newRow("another gateway") << QStringList{"route", "replace", "default", "via", "203.0.113.3"} << true;
  QTest::newRow("another device") << QStringList{"route", "replace", "default", "dev", "@tunnel"} << true;
  QTest::newRow("default removed") << QStringList{"route", "del", "default"} << true;
  QTest::newRow("unrelated route") << QStringList{"route", "add", "198.18.7.0/24", "via", "203.0.113.2"} << false;
  QTest::newRow("another table's default")
      << QStringList{"route", "add", "default", "via", "203.0.113.3", "table", "51820"} << false;
  QTest::newRow("a worse default beside")
      << QStringList{"route", "add", "default", "via", "203.0.113.3", "metric", "500"} << false;
  QTest::newRow("the same default again") << QStringList{"route", "replace", "default", "via", "203.0.113.2"} << false;
}

void TestTunneldNet::routeWatch() {
  SKIP_UNLESS_AVAILABLE("ip");
  GUARDED(routeWatchBody());
}

void TestTunneldNet::routeWatchBody() {
  QFETCH(QStringList, change);
  QFETCH(bool, changed);
  Fixture fx;
  Backends b(fx.client);
  CHECK_OK(b.makeWatch());
  const int fd = b.watch->fd();
  QVERIFY(!b.thread.call([&] { return b.watch->readChanged(); })); // nothing yet
  Argv argv{"ip"};
  for (const QString &w : change) argv.push_back(w == "@tunnel" ? fx.tunnel : w.toStdString());
  fx.client.check(argv);
  // A route event (the same default again may make none); only some move the default route.
  const bool woke = readable(fd, changed ? 2000 : 300);
  if (changed) QVERIFY(woke);
  QCOMPARE(b.thread.call([&] { return b.watch->readChanged(); }), changed);
  QVERIFY(!readable(fd, 0));
  QVERIFY(!b.thread.call([&] { return b.watch->readChanged(); }));
}

void TestTunneldNet::routeWatchAfterBurst() {
  SKIP_UNLESS_AVAILABLE("ip");
  GUARDED(routeWatchAfterBurstBody());
}

void TestTunneldNet::routeWatchAfterBurstBody() {
  // More route events than the monitor holds (the tunnel's own 30,000 routes going in, and out):
  // with events lost, the watch looks again and still tells a moved default route from none.
  Fixture fx;
  Backends b(fx.client);
  CHECK_OK(b.makeWatch());
  CHECK_OK(b.makeRoutes(settingsFor(fx.tunnel)));
  const int index = ifindexOf(b, fx.tunnel);
  CHECK_OK(b.apply(index, prefixes("gen:30000:0")));
  QVERIFY(readable(b.watch->fd(), 0));
  QVERIFY(!b.thread.call([&] { return b.watch->readChanged(); }));
  CHECK_OK(b.clear());
  fx.client.check({"ip", "route", "replace", "default", "via", "203.0.113.3"});
  QVERIFY(b.thread.call([&] { return b.watch->readChanged(); }));
  QVERIFY(!b.thread.call([&] { return b.watch->readChanged(); }));
}

QTEST_GUILESS_MAIN(TestTunneldNet)
#include "tst_tunneldnet.moc"
