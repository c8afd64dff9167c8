// The socket server on a real Unix socket in a temporary folder, with the service core on fakes: the
// socket's modes, the greeting, requests and replies in order, the caller's uid from SO_PEERCRED, an
// oversized line, a stale socket replaced and another service left alone.
#include "fakes.h"
#include "tunneld/server.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>

using namespace tessel::tunneld;
using namespace tessel::tunneld::test;

namespace {

class Client {
public:
  explicit Client(const std::string &path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    connected = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd); }
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // The next line, or nullopt at the end of the stream or after 5 s.
  std::optional<std::string> line() {
    while (true) {
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, std::size_t(n));
    }
  }
  json request(const json &r) {
    if (!sendAll(r.dump() + "\n")) return nullptr;
    const auto l = line();
    return l ? json::parse(*l) : json(nullptr);
  }
  int fd = -1;
  bool connected = false;

private:
  std::string buffer;
};

// The rig's service behind a server on its own thread.
class Running {
public:
  Running(Rig &rig, const std::string &path, std::size_t maxLine = kMaxLine) : server(*rig.service) {
    server.maxLine = maxLine;
    failure = server.listen(path);
    if (!failure) thread = std::thread([this] { server.run(); });
  }
  ~Running() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  Server server;
  Failure failure;
  std::thread thread;
};

} // namespace

class TestTunneldSocket : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void requestsOverTheSocket() {
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/run/tunnel.sock";
    {
      Running running(rig, path);
      QVERIFY2(!running.failure, running.failure.text.c_str());
      struct stat st {};
      QCOMPARE(::stat(path.c_str(), &st), 0);
      QVERIFY(S_ISSOCK(st.st_mode));
      QCOMPARE(st.st_mode & 0777, mode_t(0666));
      QCOMPARE(::stat((dir.path().toStdString() + "/run").c_str(), &st), 0);
      QCOMPARE(st.st_mode & 07777, mode_t(0755));

      Client c(path);
      QVERIFY(c.connected);
      const json greeting = json::parse(*c.line());
      QCOMPARE(greeting["service"], "tessel-tunneld");
      QCOMPARE(greeting["bundleVersion"], "321");
      QCOMPARE(c.request({{"id", 1}, {"op", "properties"}})["shortVersion"], "3.2");
      const json conf = configurationJson(profileJson());
      // Two requests in one write are answered in order.
      QVERIFY(c.sendAll(json({{"id", 2}, {"op", "save"}, {"configuration", conf}}).dump() + "\n" +
                        json({{"id", 3}, {"op", "load"}}).dump() + "\n"));
      const json saved = json::parse(*c.line());
      QCOMPARE(saved["id"], 2);
      QCOMPARE(saved["ok"], true);
      const json loaded = json::parse(*c.line());
      QCOMPARE(loaded["id"], 3);
      QCOMPARE(loaded["configuration"], conf);
      // Saved under the peer's own uid.
      QVERIFY(QFile::exists(QString::fromStdString(rig.folder + "/config-" + std::to_string(::geteuid()) + ".json")));
      // Bad JSON: a clear error, and the connection goes on.
      QCOMPARE(c.request(json("not an object"))["error"], "bad-request");
      QCOMPARE(c.request({{"id", 4}, {"op", "filter-load"}})["state"]["enabled"], false);
    }
    // The server gone, its socket is too.
    QVERIFY(!QFile::exists(QString::fromStdString(path)));
  }

  void oversizedLine() {
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    Running running(rig, path, 4096);
    QVERIFY(!running.failure);
    Client c(path);
    c.line();
    c.sendAll(std::string(5000, 'x'));
    const auto l = c.line();
    QVERIFY(l);
    QCOMPARE(json::parse(*l)["error"], "line-too-long");
    QVERIFY(!c.line()); // closed
    // The service stays up for the others.
    Client d(path);
    QVERIFY(d.line());
    QCOMPARE(d.request({{"id", 1}, {"op", "properties"}})["ok"], true);
  }

  // A peer that reads nothing and goes on sending after its line was refused: the refusal waits for
  // it, and the loop idles meanwhile instead of spinning on the input it will never look at.
  void refusedPeerThatReadsNothing() {
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    Running running(rig, path, 4096);
    QVERIFY(!running.failure);
    Client c(path);
    QVERIFY(c.line());
    // Replies pile up unread until the service has to hold them itself.
    std::string requests;
    for (int i = 0; i < 10000; ++i) requests += "{\"id\":" + std::to_string(i) + ",\"op\":\"properties\"}\n";
    QVERIFY(c.sendAll(requests));
    // A line past the cap, and more after it than one read takes.
    QVERIFY(c.sendAll(std::string(100000, 'x')));
    QVERIFY(c.sendAll("more"));
    QCOMPARE(::shutdown(c.fd, SHUT_WR), 0);
    clockid_t cpu{};
    QCOMPARE(pthread_getcpuclockid(running.thread.native_handle(), &cpu), 0);
    const auto used = [&] {
      timespec ts{};
      ::clock_gettime(cpu, &ts);
      return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t before = used();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    QVERIFY2(used() - before < 100, "the loop spins on a closing connection");
    // The service answers the others.
    Client d(path);
    QVERIFY(d.line());
    QCOMPARE(d.request({{"id", 1}, {"op", "properties"}})["ok"], true);
  }

  // A status event to the owner's clients, one of which can no longer be written to: that one is
  // dropped on the way, and the clients after it still get the event.
  void eventToAClientThatIsGone() {
    QTemporaryDir dir;
    Rig rig(dir);
    const uid_t me = ::geteuid();
    const ClientId setup = rig.client(me);
    rig.prepare(setup);
    QCOMPARE(rig.start(setup)["ok"], true);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    Running running(rig, path);
    QVERIFY(!running.failure);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>(path));
      QVERIFY(clients.back()->line());
      // Each one answered: the service knows it before the next connects.
      QCOMPARE(clients.back()->request({{"id", 1}, {"op", "properties"}})["ok"], true);
    }
    // Its peer reads no more: the next write to it fails, and nothing tells the loop before that.
    QCOMPARE(::shutdown(clients[1]->fd, SHUT_RD), 0);
    QCOMPARE(clients[0]->request({{"id", 2}, {"op", "stop"}})["ok"], true);
    for (const std::size_t i : {std::size_t(0), std::size_t(2), std::size_t(3)}) {
      for (const int status : {5, 1}) {
        const auto l = clients[i]->line();
        QVERIFY(l);
        QCOMPARE(json::parse(*l)["status"], status);
      }
    }
    QCOMPARE(clients[2]->request({{"id", 3}, {"op", "properties"}})["ok"], true);
  }

  // One client that sends requests as fast as it can (and reads its replies) takes its turn with the
  // others: another client's request is still answered.
  void floodingClientTakesTurns() {
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    Running running(rig, path);
    QVERIFY(!running.failure);
    Client flood(path);
    QVERIFY(flood.line());
    std::atomic<bool> done{false};
    std::string batch;
    while (batch.size() < 256 * 1024) batch += "{\"id\":1,\"op\":\"properties\"}\n";
    std::thread writer([&] {
      while (!done && flood.sendAll(batch)) {
      }
    });
    std::thread reader([&] {
      char chunk[65536];
      while (!done) {
        pollfd p{flood.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1 && ::read(flood.fd, chunk, sizeof chunk) <= 0) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client other(path);
    const auto greeting = other.line();
    const json r = greeting ? other.request({{"id", 7}, {"op", "properties"}}) : json(nullptr);
    done = true;
    ::shutdown(flood.fd, SHUT_RDWR);
    writer.join();
    reader.join();
    QVERIFY2(greeting, "no greeting while another client floods");
    QCOMPARE(r["id"], 7);
  }

  void fullSizeLineIsRead() {
    // A line of nearly the real cap goes through (a configuration of a few MiB is an ordinary save).
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    Running running(rig, path);
    Client c(path);
    c.line();
    json conf = configurationJson(profileJson());
    conf["protocol"]["providerConfiguration"]["blob"] = toBase64(std::string(std::size_t(12) << 20, 'a'));
    const json r = c.request({{"id", 9}, {"op", "save"}, {"configuration", conf}});
    QCOMPARE(r["ok"], true);
  }

  void staleSocketReplaced() {
    QTemporaryDir dir;
    Rig rig(dir);
    const std::string path = dir.path().toStdString() + "/tunnel.sock";
    {
      // A socket nobody listens on any more, as a crash leaves it.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size());
      QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    Running first(rig, path);
    QVERIFY2(!first.failure, first.failure.text.c_str());
    Client c(path);
    QVERIFY(c.line());
    // A second service on the same socket is refused while the first answers.
    QTemporaryDir other;
    Rig rig2(other);
    Server second(*rig2.service);
    const Failure f = second.listen(path);
    QVERIFY(f);
    QVERIFY(f.text.find("another service") != std::string::npos);
    // A file that is not a socket is never removed.
    const std::string plain = dir.path().toStdString() + "/plain";
    QVERIFY(QFile(QString::fromStdString(plain)).open(QIODevice::WriteOnly));
    QVERIFY(second.listen(plain));
    QVERIFY(QFile::exists(QString::fromStdString(plain)));
  }

  // The program refuses before it touches anything: bad options, and a copy that others could replace.
  void programRefuses() {
    QProcess bad;
    bad.start(QStringLiteral(TESSEL_TUNNELD_EXE), {"--bogus"});
    QVERIFY(bad.waitForFinished(10000));
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(bad.readAllStandardError().contains("usage:"));
    QProcess badName;
    badName.start(QStringLiteral(TESSEL_TUNNELD_EXE), {"--interface", "../x"});
    QVERIFY(badName.waitForFinished(10000));
    QCOMPARE(badName.exitCode(), 2);

    QTemporaryDir dir;
    const QString copy = dir.path() + "/tessel-tunneld";
    QVERIFY(QFile::copy(QStringLiteral(TESSEL_TUNNELD_EXE), copy));
    QVERIFY(QFile::setPermissions(copy, QFileDevice::Permissions(0x7777)));
    QProcess unsafe;
    unsafe.start(copy, {"--socket", dir.path() + "/s", "--state-dir", dir.path() + "/state"});
    QVERIFY(unsafe.waitForFinished(10000));
    QCOMPARE(unsafe.exitCode(), 2);
    QVERIFY(unsafe.readAllStandardError().contains("refusing to run"));
    QVERIFY(!QFile::exists(dir.path() + "/state"));
  }
};

QTEST_GUILESS_MAIN(TestTunneldSocket)
#include "tst_tunneldsocket.moc"
