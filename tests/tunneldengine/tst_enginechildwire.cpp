// The engine child's entry on the wire between service and child, the checks both sides make before an
// entry reaches the engine, and the service's side against a child that breaks the protocol (a child
// that parsed a hostile datagram may be anyone's): no namespace (also in the sanitizer build).
#include "tunneld/enginechild.h"

#include "engine/keys.h"

#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using tessel::tunneld::checkEntry;
using tessel::tunneld::Entry;
using tessel::tunneld::entryFromJson;
using tessel::tunneld::entryToJson;

namespace {

const std::string kKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

Entry plain() {
  Entry e;
  e.id = "srv-1";
  e.host = 0xc6336401;
  e.port = 51820;
  e.peerPublicKey = kKey;
  return e;
}

// Compares field by field, so a field added to Entry must be added here too, or roundTrip would
// not notice it being lost.
bool sameEntry(const Entry &a, const Entry &b) {
  return a.id == b.id && a.host == b.host && a.port == b.port && a.peerPublicKey == b.peerPublicKey && a.jc == b.jc &&
         a.jmin == b.jmin && a.jmax == b.jmax && a.s1 == b.s1 && a.s2 == b.s2 && a.h1 == b.h1 && a.h2 == b.h2 &&
         a.h3 == b.h3 && a.h4 == b.h4;
}

using Kind = tessel::tunneld::Dataplane::Event::Kind;

// No child of this process is left, running or unreaped.
bool noChildren() {
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for a zombie; both count as a
  // child left. Only -1 with ECHILD proves there is none. A zombie found here is reaped by the
  // call, so a second call could pass where the first failed.
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

} // namespace

class TestEngineChildWire : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void roundTrip() {
    Entry e = plain();
    QVERIFY(entryFromJson(entryToJson(e)));
    QVERIFY(sameEntry(*entryFromJson(entryToJson(e)), e));
    QVERIFY(!entryToJson(e).contains("jc")); // absent stays absent: neutral
    e.jc = 4, e.jmin = 40, e.jmax = 70, e.s1 = 23, e.s2 = 37;
    // Values at the top of the 32-bit range, which a signed 32-bit step on the way would turn
    // negative. 0xffffffff is 4294967295, one below the h1 that strictDecoding expects to be
    // refused.
    e.h1 = 0xfffffff1, e.h2 = 0xfffffff2, e.h3 = 0xfffffff3, e.h4 = 0xffffffff;
    QVERIFY(sameEntry(*entryFromJson(entryToJson(e)), e));
  }

  // The numeric limits are probed one past the end: 65536 and 4294967296 would both become 0 if
  // cut to 16 and 32 bits. The long key has 45 characters, one more than the base64 text of 32
  // bytes.
  void strictDecoding_data() {
    QTest::addColumn<QString>("json");
    QTest::newRow("not an object") << "[1]";
    QTest::newRow("no host") << R"({"id":"a","port":1,"publicKey":"k"})";
    QTest::newRow("negative port") << R"({"id":"a","host":1,"port":-1,"publicKey":"k"})";
    QTest::newRow("port too large") << R"({"id":"a","host":1,"port":65536,"publicKey":"k"})";
    QTest::newRow("host too large") << R"({"id":"a","host":4294967296,"port":1,"publicKey":"k"})";
    QTest::newRow("host as text") << R"({"id":"a","host":"198.51.100.1","port":1,"publicKey":"k"})";
    QTest::newRow("fractional port") << R"({"id":"a","host":1,"port":1.5,"publicKey":"k"})";
    QTest::newRow("unknown member") << R"({"id":"a","host":1,"port":1,"publicKey":"k","path":"/etc"})";
    QTest::newRow("jc negative") << R"({"id":"a","host":1,"port":1,"publicKey":"k","jc":-1})";
    QTest::newRow("h1 too large") << R"({"id":"a","host":1,"port":1,"publicKey":"k","h1":4294967296})";
    QTest::newRow("key too long") << QString(R"({"id":"a","host":1,"port":1,"publicKey":"%1"})").arg(QString(45, 'A'));
    QTest::newRow("id too long") << QString(R"({"id":"%1","host":1,"port":1,"publicKey":"k"})").arg(QString(257, 'a'));
  }
  void strictDecoding() {
    QFETCH(QString, json);
    const auto j = nlohmann::json::parse(json.toStdString(), nullptr, false);
    // Parsing without exceptions gives a discarded value for bad JSON. Ruling that out here means
    // a row passes because entryFromJson refused it, not because the row has a typo.
    QVERIFY(!j.is_discarded());
    QVERIFY(!entryFromJson(j));
  }

  // The number in "change" picks the case in checked() below; 0 reaches the default there and
  // leaves the plain entry as it is.
  void checked_data() {
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << 0 << true;
    QTest::newRow("an obfuscation set") << 1 << true;
    QTest::newRow("host 0") << 2 << false;
    QTest::newRow("broadcast") << 3 << false;
    QTest::newRow("multicast") << 4 << false;
    QTest::newRow("port 0") << 5 << false;
    QTest::newRow("not a key") << 6 << false;
    QTest::newRow("jmin above jmax") << 7 << false;
    QTest::newRow("equal headers") << 8 << false;
    QTest::newRow("an initiation past the IPv4 limit") << 9 << false;
    QTest::newRow("one header given, equal to another's default") << 10 << false;
    QTest::newRow("an id longer than the child takes") << 11 << false;
  }
  void checked() {
    QFETCH(int, change);
    QFETCH(bool, usable);
    Entry e = plain();
    switch (change) {
    case 1: e.jc = 4, e.jmin = 40, e.jmax = 70, e.s1 = 23, e.s2 = 37, e.h1 = 5, e.h2 = 6, e.h3 = 7, e.h4 = 8; break;
    case 2: e.host = 0; break;
    case 3: e.host = 0xffffffff; break;
    case 4: e.host = 0xe0000001; break;
    case 5: e.port = 0; break;
    // kKey without its final "=": 43 characters instead of 44.
    case 6: e.peerPublicKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw"; break;
    case 7: e.jmin = 90, e.jmax = 40; break;
    case 8: e.h1 = 9, e.h2 = 9; break;
    // A WireGuard initiation is 148 bytes, so with this padding it comes to 1548 before the UDP
    // and IP headers.
    case 9: e.s1 = 1400; break;
    // h1 is left unset and so stands for its default 1, which h4 now repeats: headers have to be
    // compared after the defaults are filled in.
    case 10: e.h4 = 1; break;
    case 11: e.id = std::string(257, 'a'); break;
    default: break;
    }
    std::string error;
    const auto c = checkEntry(e, error);
    QCOMPARE(bool(c), usable);
    // A refusal must come with a text and a success without one.
    QCOMPARE(error.empty(), usable);
    QVERIFY(error.find(kKey) == std::string::npos);
    if (c && change == 1) QCOMPARE(c->obfuscation.headers.data, 8u);
  }

  void hostileChild_data();
  void hostileChild();
};

// The modes are the strings hostilechild.cpp compares with. One it doesn't know still gets "ready"
// and ends with 12 at the first request.
void TestEngineChildWire::hostileChild_data() {
  QTest::addColumn<QString>("mode");
  QTest::newRow("ready with a wrong type") << "ready-wrong-type";
  QTest::newRow("never ready") << "silent";
  QTest::newRow("ignores SIGTERM") << "ignores-term";
  QTest::newRow("ok with a wrong type") << "answers-bad-ok";
  QTest::newRow("a message past the bound") << "huge";
  QTest::newRow("not JSON") << "garbage";
  QTest::newRow("counters of a wrong type") << "counters-wrong-type";
  QTest::newRow("late and early answers") << "late-answers";
  QTest::newRow("events, then its end") << "events";
  QTest::newRow("the old entry's events around a switch") << "stale-events";
}

void TestEngineChildWire::hostileChild() {
  QFETCH(QString, mode);
  if (geteuid() != 0) QSKIP("the engine's socket is marked: root only");
  // Checked first, so that a child found at the end of the row is this row's own.
  QVERIFY(noChildren());
  // The child inherits the environment when start() spawns it, so this has to be set before and
  // can be removed once start() has returned.
  qputenv("TESSEL_TEST_HOSTILE_CHILD", mode.toUtf8());
  tessel::tunneld::EngineChildOptions options;
  options.readyWait = std::chrono::milliseconds(300);
  options.requestWait = std::chrono::milliseconds(500);
  options.stopWait = std::chrono::milliseconds(300);
  auto d = tessel::tunneld::makeEngineDataplane(HOSTILE_CHILD_EXE, options);
  tessel::engine::Secret key;
  QVERIFY(tessel::engine::generatePrivateKey(key));
  tessel::tunneld::EngineSetup setup;
  setup.privateKey = tessel::engine::formatKey(key.view());
  int pipe[2];
  QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0); // the tun's stand-in: this child never reads it
  const auto failure = d->start(setup, pipe[0], plain());
  ::close(pipe[0]);
  ::close(pipe[1]);
  qunsetenv("TESSEL_TEST_HOSTILE_CHILD");
  QVERIFY(failure.text.find(setup.privateKey) == std::string::npos);
  // Neither mode sends a usable "ready". A failed start() must have ended and reaped the child
  // itself, as no stop() follows here.
  if (mode == "ready-wrong-type" || mode == "silent") {
    QVERIFY(failure);
    QVERIFY(!d->running());
    QVERIFY(noChildren());
    return;
  }
  QVERIFY2(!failure, failure.text.c_str());
  QVERIFY(d->running());
  // Reads the events before each poll, so an exit already queued is found without waiting. Gives
  // up after 50 polls of at most 100 ms, about 5 s; events of other kinds are dropped.
  const auto exited = [&] {
    for (int i = 0; i < 50; ++i) {
      for (const auto &e : d->readEvents())
        if (e.kind == Kind::Exited) return true;
      pollfd p{d->eventFd(), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return false;
  };
  // This child ignores SIGTERM and never reads its socket, so neither ends it and stop() has to go
  // further. The 2 s bound leaves room for a few waits of 300 ms.
  if (mode == "ignores-term") {
    QElapsedTimer t;
    t.start();
    d->stop();
    QVERIFY(t.elapsed() < 2000);
  } else if (mode == "answers-bad-ok") {
    // An "ok" that is not a boolean counts as a refusal of that one request: both calls report a
    // failure, yet the child stays up.
    QVERIFY(d->switchEntry(plain()));
    QVERIFY(d->rehandshake());
    QVERIFY(d->running());
    d->stop();
  } else if (mode == "huge" || mode == "garbage" || mode == "counters-wrong-type") {
    // Here the answer itself can't be used, and that costs the child its life: running() is
    // already false when counters() returns, and the exit is still reported as an event.
    QVERIFY(!d->counters());
    QVERIFY(!d->running());
    QVERIFY(exited());
  } else if (mode == "late-answers") {
    // The child first answers an id 1000 too high, then sends an event, then the real answer.
    // counters() must pass over the first, keep the event for readEvents() and return the third.
    const auto c = d->counters();
    QVERIFY(c);
    // 18446744073709551615, the largest 64-bit value, which a signed integer or a double could not
    // hold exactly.
    QCOMPARE(c->rx, ~std::uint64_t(0));
    QCOMPARE(c->tx, std::uint64_t(7));
    QCOMPARE(c->lastHandshake, std::int64_t(1700000000));
    const auto events = d->readEvents();
    QCOMPARE(events.size(), std::size_t(1));
    QVERIFY(events[0].kind == Kind::Handshake);
    d->stop();
  } else if (mode == "stale-events") {
    // The child sends sessionLost and handshake before the switch's answer and one handshake after
    // it. The first two belong to the old entry and must not come out of readEvents().
    QVERIFY(!d->switchEntry(plain()));
    std::vector<Kind> kinds;
    for (int i = 0; i < 10 && kinds.empty(); ++i) {
      pollfd p{d->eventFd(), POLLIN, 0};
      poll(&p, 1, 100);
      for (const auto &e : d->readEvents()) kinds.push_back(e.kind);
    }
    QCOMPARE(kinds, std::vector<Kind>{Kind::Handshake}); // the new entry's alone
    d->stop();
  } else if (mode == "events") {
    std::vector<Kind> kinds;
    int status = -1;
    // Stops at the exit, which must come last. Each event overwrites status, so it ends as the
    // exit's own.
    for (int i = 0; i < 50 && (kinds.empty() || kinds.back() != Kind::Exited); ++i) {
      pollfd p{d->eventFd(), POLLIN, 0};
      poll(&p, 1, 100);
      for (const auto &e : d->readEvents()) {
        kinds.push_back(e.kind);
        status = e.exitStatus;
      }
    }
    // The child also sent "somethingNew" between these two: an unknown event is skipped and does
    // not end the child. 3 is what the child returns from main.
    QCOMPARE(kinds, (std::vector<Kind>{Kind::Handshake, Kind::SessionLost, Kind::Exited}));
    QCOMPARE(status, 3);
    QVERIFY(!d->running());
  }
  QVERIFY(!d->running());
  QVERIFY(noChildren());
}

QTEST_GUILESS_MAIN(TestEngineChildWire)
#include "tst_enginechildwire.moc"
