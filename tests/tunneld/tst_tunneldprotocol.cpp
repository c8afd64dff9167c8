// The tunnel service's decoders of outside input: base64, request lines, list files, the profile and
// the exclusions; tunneld.conf; the state folder's files; and the program file's safety check.
#include "fakes.h"
#include "tunneld/conf.h"
#include "tunneld/profile.h"
#include "tunneld/protocol.h"
#include "tunneld/selfcheck.h"
#include "tunneld/store.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace tessel::tunneld;
using namespace tessel::tunneld::test;

// Lets std::string be a test column; the macro has to stand outside a namespace.
Q_DECLARE_METATYPE(std::string)

namespace {

// Keeps the order of the entries, so a comparison checks the choice and the order at once.
std::vector<std::string> ids(const TunnelProfile &p) {
  std::vector<std::string> out;
  for (const auto &e : p.entries) out.push_back(e.id);
  return out;
}

} // namespace

// Qt Test runs the private slots as tests; a slot named like another plus _data fills the table
// whose rows the other one is run on. Most tests pair input that must decode with input that must
// be refused, and they check the error code as well, since the client is told it. The class needs
// no shared state, so the slots can run in whatever order.
class TestTunneldProtocol : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // One byte string has exactly one accepted text: padded to a multiple of four, in the standard
  // alphabet, with nothing around it.
  void base64_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("one byte") << QByteArray("QQ==") << true;
    QTest::newRow("two bytes") << QByteArray("QUI=") << true;
    QTest::newRow("three bytes") << QByteArray("QUJD") << true;
    QTest::newRow("no padding") << QByteArray("QQ") << false;
    // Q is 010000 and R is 010001. A single byte takes the first eight bits, 01000001, which
    // leaves 0000 in "QQ==" but 0001 in "QR==". Both would decode to "A", so the second is
    // refused.
    QTest::newRow("unused bits set") << QByteArray("QR==") << false;
    QTest::newRow("padding inside") << QByteArray("QQ==QUJD") << false;
    QTest::newRow("url alphabet") << QByteArray("-_-_") << false;
    QTest::newRow("white space") << QByteArray("QUJD\n") << false;
    QTest::newRow("all padding") << QByteArray("====") << false;
  }
  void base64() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const auto bytes = fromBase64(text.toStdString());
    QCOMPARE(bytes.has_value(), valid);
    if (valid) {
      // Encoding back must give the same text, which proves the accepted form is the canonical
      // one.
      QCOMPARE(toBase64(*bytes), text.toStdString());
      // Qt's decoder serves as a second opinion on valid rows alone, as by default it skips
      // characters it does not know instead of refusing.
      QCOMPARE(QByteArray::fromStdString(*bytes), QByteArray::fromBase64(text));
    }
  }

  void requests() {
    const auto r =
        decodeRequest("{\"id\":7,\"op\":\"start\",\"lists\":{\"ranges\":\"" + toBase64("10.0.0.0/8\n") + "\"}}");
    // decodeRequest() returns either a Request or a RequestError, so the kind is checked before
    // std::get, which would throw on the other.
    QVERIFY(std::holds_alternative<Request>(r));
    const Request &q = std::get<Request>(r);
    QCOMPARE(q.id, std::uint64_t(7));
    QVERIFY(q.op == Op::Start);
    QCOMPARE(q.lists->ranges, std::vector<Prefix4>{*parsePrefix4("10.0.0.0/8")});
    // A list left out of "lists" decodes as empty; it is not an error.
    QVERIFY(q.lists->addresses.empty());
    // A configuration goes back out as it came.
    const json conf = configurationJson(profileJson());
    const auto s = decodeRequest(json({{"id", 1}, {"op", "save"}, {"configuration", conf}}).dump());
    QCOMPARE(toJson(std::get<Request>(s).configuration), conf);
    // Unknown keys are ignored, as the client's decoders do.
    QVERIFY(std::holds_alternative<Request>(decodeRequest("{\"id\":0,\"op\":\"load\",\"later\":true}")));
  }

  // The hasId column tells whether the error still carries the request's id. It does when the id
  // could be read before the refusal, so that the sender can match the answer to its request.
  void refusedRequests_data() {
    QTest::addColumn<std::string>("line");
    QTest::addColumn<std::string>("code");
    QTest::addColumn<bool>("hasId");
    // One byte past the limit. The spaces are no JSON either, so the code "line-too-long" shows
    // that the length is checked before parsing.
    QTest::newRow("oversized line") << std::string(kMaxLine + 1, ' ') << std::string("line-too-long") << false;
    QTest::newRow("not JSON") << std::string("hello") << std::string("bad-request") << false;
    // A fraction is not taken as an id, so the error has none to give back.
    QTest::newRow("a number id of another kind")
        << std::string("{\"id\":1.5,\"op\":\"load\"}") << std::string("bad-request") << false;
    QTest::newRow("op missing") << std::string("{\"id\":3}") << std::string("bad-request") << true;
    QTest::newRow("op not a text") << std::string("{\"id\":3,\"op\":1}") << std::string("bad-request") << true;
    // The lists are required for a start even when they would be empty.
    QTest::newRow("start without lists") << std::string("{\"id\":3,\"op\":\"start\"}") << std::string("bad-request")
                                         << true;
    QTest::newRow("lists not an object") << std::string("{\"id\":3,\"op\":\"lists\",\"lists\":[]}")
                                         << std::string("bad-request") << true;
    QTest::newRow("message without data")
        << std::string("{\"id\":3,\"op\":\"message\"}") << std::string("bad-request") << true;
    // The description is a number here; it is refused and not converted to text.
    QTest::newRow("configuration field of a wrong type")
        << std::string(
               "{\"id\":3,\"op\":\"save\",\"configuration\":{\"protocol\":null,\"description\":1,\"enabled\":true}}")
        << std::string("bad-request") << true;
    QTest::newRow("provider value not base64")
        << std::string(
               "{\"id\":3,\"op\":\"save\",\"configuration\":{\"protocol\":{\"providerBundleIdentifier\":\"a\",\"serverAddress\":\"b\",\"providerConfiguration\":{\"profile\":\"!\"},\"disconnectOnSleep\":false,\"includeAllNetworks\":false,\"excludeLocalNetworks\":true,\"enforceRoutes\":false},\"description\":\"\",\"enabled\":true}}")
        << std::string("bad-request") << true;
    QTest::newRow("state without configuration")
        << std::string("{\"id\":3,\"op\":\"filter-save\",\"state\":{\"enabled\":true,\"description\":\"\"}}")
        << std::string("bad-request") << true;
    QTest::newRow("entrance not a text")
        << std::string(
               "{\"id\":3,\"op\":\"filter-save\",\"state\":{\"enabled\":true,\"description\":\"\",\"configuration\":{\"present\":true,\"filterSockets\":true,\"filterPackets\":false,\"vendorConfiguration\":{\"entrances\":[1]}}}}")
        << std::string("bad-request") << true;
    // Unknown keys are ignored elsewhere, so the forty levels alone cause this refusal. No id
    // comes back although the line has one: depth is judged before the fields are read.
    QTest::newRow("deep nesting") << std::string("{\"id\":3,\"op\":\"load\",\"x\":") + std::string(40, '[') +
                                         std::string(40, ']') + "}"
                                  << std::string("bad-request") << false;
  }
  void refusedRequests() {
    QFETCH(std::string, line);
    QFETCH(std::string, code);
    QFETCH(bool, hasId);
    const auto r = decodeRequest(line);
    QVERIFY(std::holds_alternative<RequestError>(r));
    const auto &e = std::get<RequestError>(r);
    QCOMPARE(e.code, code);
    QCOMPARE(e.id.has_value(), hasId);
    // A refusal must say something readable besides its code.
    QVERIFY(!e.detail.empty());
  }

  // Lines that are no IPv4 address or prefix are skipped, not refused, and the order of the rest
  // is kept.
  void listText_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<QStringList>("prefixes");
    QTest::newRow("addresses and prefixes")
        << std::string("192.0.2.1\n10.0.0.0/8\n") << QStringList{"192.0.2.1/32", "10.0.0.0/8"};
    QTest::newRow("host bits cleared") << std::string("192.0.2.7/24") << QStringList{"192.0.2.0/24"};
    QTest::newRow("CRLF and blanks") << std::string(" 192.0.2.1 \r\n\r\n") << QStringList{"192.0.2.1/32"};
    // Seven lines, one survivor. Skipped are the comment, the name, an octet past 255, an octet
    // with a leading zero, a length past 32 and an IPv6 prefix.
    QTest::newRow("other lines skipped")
        << std::string("# comment\nexample.com\n192.0.2.256\n010.0.0.1\n10.0.0.0/33\n2001:db8::/32\n198.51.100.0/24\n")
        << QStringList{"198.51.100.0/24"};
  }
  void listText() {
    QFETCH(std::string, text);
    QFETCH(QStringList, prefixes);
    const auto parsed = parseListText(text, 100);
    QVERIFY(parsed);
    QStringList got;
    for (const auto &p : *parsed) got << QString::fromStdString(toString(p));
    QCOMPARE(got, prefixes);
    // The limit refuses the whole text: two prefixes against a limit of 1 give no result, not a
    // list cut to one.
    QVERIFY(!parseListText("1.1.1.1\n2.2.2.2\n", 1));
  }

  // A server the service cannot use is left out with a note, and the profile as a whole still
  // decodes.
  void profileEntries() {
    json other = awgServer("entry-x", "198.51.100.9");
    other["transport"] = "vless";
    json sameHeaders = awgServer("entry-h", "192.0.2.3");
    // Equal to h1, which awgServer() sets to 101; the four headers have to differ.
    sameHeaders["h2"] = 101;
    json noKey = awgServer("entry-k", "192.0.2.4");
    // Without a key of its own the entry stays and takes the profile's peerPublicKey. A key that
    // is present but malformed, as in the next case, drops the entry instead.
    noKey.erase("publicKey");
    json badKey = awgServer("entry-b", "192.0.2.5");
    badKey["publicKey"] = "not a key";
    json bigJunk = awgServer("entry-j", "192.0.2.6");
    // entry-0 passes with 50, so the size of this value is what drops the entry.
    bigJunk["jmax"] = 2000;
    json negative = awgServer("entry-n", "192.0.2.7");
    negative["s1"] = -1;
    const json servers = {awgServer("entry-0", "192.0.2.1"),
                          other,
                          awgServer("entry-name", "gw.example"),
                          sameHeaders,
                          noKey,
                          badKey,
                          bigJunk,
                          negative};
    std::vector<std::string> notes;
    ProfileError error;
    const auto p = decodeProfile(profileJson(servers).dump(), error, [&](const std::string &n) { notes.push_back(n); });
    QVERIFY2(p, error.detail.c_str());
    // Of eight servers two are kept, in their order, and the profile's own endpoint follows as the
    // last entry.
    QCOMPARE(ids(*p), (std::vector<std::string>{"entry-0", "entry-k", "endpoint"}));
    // One note for each server left out: 8 - 2 = 6.
    QCOMPARE(notes.size(), std::size_t(6));
    QCOMPARE(p->entries[0].h1, std::optional<std::uint32_t>(101));
    QCOMPARE(p->entries[0].port, std::uint16_t(51820));
    QCOMPARE(p->entries[1].peerPublicKey, key('\x22')); // the primary entry's key
    QCOMPARE(p->entries[2].host, *parseAddress4("203.0.113.7"));
    // The endpoint entry carries no junk settings, and absent is kept apart from 0.
    QVERIFY(!p->entries[2].jc);
    QCOMPARE(p->address, *parseAddress4("10.97.0.2"));
    QCOMPARE(p->prefixLength, 32);
    QCOMPARE(p->ranges, std::optional<std::vector<Prefix4>>(std::vector<Prefix4>{*parsePrefix4("198.51.100.0/24")}));
    // Notes may name an entry but must not quote its key; 0x33 is the fill awgServer() uses.
    for (const auto &n : notes) QVERIFY(n.find(key('\x33')) == std::string::npos);
    // Without ranges the profile says nothing of them (the list then serves).
    QVERIFY(!decodeProfile(profileJson(nullptr, nullptr).dump(), error)->ranges);
  }

  void refusedProfiles_data() {
    // Names the change that refusedProfiles() makes to a valid profile. A name without a matching
    // branch there leaves the profile valid, and the row then fails.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<std::string>("code");
    QTest::newRow("mtu missing") << "drop mtu" << std::string("bad-profile");
    QTest::newRow("mtu a text") << "mtu text" << std::string("bad-profile");
    QTest::newRow("mtu too small") << "mtu 100" << std::string("bad-profile");
    QTest::newRow("mtu past the underlay") << "mtu 1460" << std::string("bad-profile");
    QTest::newRow("private key not a key") << "key" << std::string("bad-profile");
    QTest::newRow("address a name") << "address" << std::string("bad-profile");
    QTest::newRow("dns not a list") << "dns" << std::string("bad-profile");
    QTest::newRow("bad range") << "range" << std::string("bad-profile");
    // A name is no usable endpoint, and with no servers given nothing is left to connect to.
    QTest::newRow("endpoint a name and no servers") << "endpoint" << std::string("bad-profile");
    QTest::newRow("endpoint port 0") << "port" << std::string("bad-profile");
    // Stricter than for the unusable servers in profileEntries(): a missing host refuses the whole
    // profile.
    QTest::newRow("server without a host") << "server" << std::string("bad-profile");
    // The one row with a code of its own, so that too many servers can be told from malformed
    // input.
    QTest::newRow("65 servers") << "servers" << std::string("too-large");
    QTest::newRow("not JSON") << "garbage" << std::string("bad-profile");
    QTest::newRow("nested too deeply") << "deep" << std::string("bad-profile");
  }
  void refusedProfiles() {
    QFETCH(QString, edit);
    QFETCH(std::string, code);
    json p = profileJson();
    if (edit == "drop mtu") p.erase("mtu");
    if (edit == "mtu text") p["mtu"] = "1280";
    if (edit == "mtu 100") p["mtu"] = 100;
    if (edit == "mtu 1460") p["mtu"] = 1460;
    // Valid base64, but it decodes to 3 bytes and a key has 32.
    if (edit == "key") p["privateKey"] = "AAAA";
    if (edit == "address") p["address"] = "tunnel.example";
    if (edit == "dns") p["dns"] = "10.97.0.53";
    // The first range is good and the second is past 32 bits. One bad range refuses the profile,
    // whereas a bad line of a list file is skipped.
    if (edit == "range") p["ranges"] = {"198.51.100.0/24", "198.51.100.0/40"};
    if (edit == "endpoint") p["endpoint"] = "gw.example:51820";
    if (edit == "port") p["endpoint"] = "203.0.113.7:0";
    if (edit == "server") p["servers"] = json::array({{{"id", "a"}, {"transport", "awg"}, {"port", 1}}});
    if (edit == "servers") {
      p["servers"] = json::array();
      // Each server is valid and has its own id, so the count is what gets refused.
      for (int i = 0; i < 65; ++i) p["servers"].push_back(awgServer("s" + std::to_string(i), "192.0.2.1"));
    }
    // An unknown key would be ignored, so the depth must be the reason here.
    if (edit == "deep") p["extra"] = json::parse(std::string(40, '[') + std::string(40, ']'));
    ProfileError error;
    // The other rows edit JSON; this one needs text that does not parse, which dump() cannot
    // produce.
    const auto decoded = decodeProfile(edit == "garbage" ? std::string("{") : p.dump(), error);
    QVERIFY(!decoded);
    QCOMPARE(error.code, code);
    // The error text must not quote the private key, which profileJson() fills with 0x11.
    QVERIFY(error.detail.find(key('\x11')) == std::string::npos);
  }

  void exclusionCidr_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("prefix"); // empty: refused
    QTest::newRow("plain") << "10.0.0.0/8"
                           << "10.0.0.0/8";
    QTest::newRow("zero length") << "10.0.0.0/0"
                                 << "0.0.0.0/0";
    QTest::newRow("empty pieces") << "10.0.0.0//8"
                                  << "10.0.0.0/8";
    QTest::newRow("past 32") << "10.0.0.0/33"
                             << "";
    // Unlike a line of a list file, where a bare address means /32, an exclusion must give its
    // length.
    QTest::newRow("no length") << "10.0.0.0"
                               << "";
    QTest::newRow("three pieces") << "10.0.0.0/8/1"
                                  << "";
    QTest::newRow("bad address") << "10.0.0/8"
                                 << "";
  }
  void exclusionCidr() {
    QFETCH(QString, value);
    QFETCH(QString, prefix);
    const auto p = parseExclusionCidr(value.toStdString());
    // A refusal turns into an empty QString, which equals the empty text in the table.
    QCOMPARE(p ? QString::fromStdString(toString(*p)) : QString(), prefix);
  }

  void overrides() {
    ProfileError error;
    // The second value is no prefix. It is skipped and does not spoil the first.
    json o = overridesJson({"10.1.0.0/16", "bad"});
    o["mine"].push_back({{"id", "X"}, {"kind", "domain"}, {"value", "example.com"}, {"note", ""}, {"enabled", true}});
    // A well-formed prefix, left out because it is switched off; the domain above is left out for
    // its kind.
    o["mine"].push_back({{"id", "Y"}, {"kind", "cidr"}, {"value", "10.2.0.0/16"}, {"note", ""}, {"enabled", false}});
    const auto ex = decodeOverrides(o.dump(), error);
    QVERIFY(ex);
    QCOMPARE(*ex, std::vector<Prefix4>{*parsePrefix4("10.1.0.0/16")});
    // No "mine" at all means no exclusions: the result is present and empty, not a refusal.
    QVERIFY(decodeOverrides("{}", error)->empty());
    json missing = overridesJson({"10.1.0.0/16"});
    // A missing field breaks the structure and refuses the whole document, while a bad value skips
    // one item.
    missing["mine"][0].erase("note");
    QVERIFY(!decodeOverrides(missing.dump(), error));
    // Nesting no overrides have is refused before it is parsed (unknown keys are ignored otherwise).
    json deep = overridesJson({"10.1.0.0/16"});
    deep["extra"] = json::parse(std::string(40, '[') + std::string(40, ']'));
    QVERIFY(!decodeOverrides(deep.dump(), error));
    QCOMPARE(error.code, std::string("bad-profile"));
    json many = {{"mine", json::array()}};
    // The <= makes one item more than the limit. The items share one value, so repeats count
    // towards it too.
    for (std::size_t i = 0; i <= kMaxExclusions; ++i)
      many["mine"].push_back({{"id", "i"}, {"kind", "cidr"}, {"value", "10.0.0.0/8"}, {"note", ""}, {"enabled", true}});
    QVERIFY(!decodeOverrides(many.dump(), error));
    QCOMPARE(error.code, std::string("too-large"));
  }

  void conf() {
    std::vector<std::string> notes;
    // Six good lines, then five that must each leave a note. A later bad value does not undo an
    // earlier good one: handshake-wait stays 0.25 after 99 is refused, and engine-user and
    // route-table keep theirs likewise.
    const auto c = parseTunneldConf("# comment\nhandshake-wait = 0.25\nengine-user = 1234\nroute-table=100\n"
                                    "rule-priority = 9000\nfwmark = 0x1234\nhandshake-wait = 99\nengine-user = 0\n"
                                    "route-table = 254\nsurprise = 1\nno equals\n",
                                    {}, [&](const std::string &n) { notes.push_back(n); });
    // The file gives seconds and the setting is in milliseconds: 0.25 becomes 250.
    QCOMPARE(c.handshakeWait, Millis(250));
    QCOMPARE(c.engineUser, uid_t(1234));
    QCOMPARE(c.routeTable, std::uint32_t(100));
    QCOMPARE(c.rulePriority, std::uint32_t(9000));
    QCOMPARE(c.fwmark, std::uint32_t(0x1234));
    QCOMPARE(notes.size(), std::size_t(5));
    // A file that is not there yields the settings passed in, here the defaults.
    QCOMPARE(readTunneldConf("/nonexistent/tunneld.conf", {}, {}).handshakeWait, Millis(5000));
  }

  void storeFiles() {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/a/b/state";
    Failure failure;
    // None of a, b and state exists yet; the store makes the whole path.
    StateStore store(folder, failure);
    QVERIFY2(!failure, failure.text.c_str());
    struct stat st {};
    QCOMPARE(::stat(folder.c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    // A Failure is true when something failed, so the ! reads as success. The second write
    // replaces the content and does not append.
    QVERIFY(!store.write("x.json", "one"));
    QVERIFY(!store.write("x.json", "two"));
    QCOMPARE(*store.read("x.json", 100), std::string("two"));
    QCOMPARE(::stat((folder + "/x.json").c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    // The file holds three bytes. Too long counts as absent, so a caller never gets a truncated
    // record.
    QVERIFY(!store.read("x.json", 2)); // past the cap: absent
    // Nothing is left of the temporary files.
    QCOMPARE(QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"x.json"});
    // A link is not followed.
    QVERIFY(QFile::link(QString::fromStdString(folder + "/x.json"), QString::fromStdString(folder + "/link.json")));
    QVERIFY(!store.read("link.json", 100));
    // Lists, filter states and the running record come back as they went.
    const Lists lists{{*parsePrefix4("10.0.0.0/8")}, {*parsePrefix4("192.0.2.1")}};
    QVERIFY(!store.saveLists(1500, lists));
    QCOMPARE(store.loadLists(1500), lists);
    // A user without a saved file gets empty lists and no error.
    QVERIFY(store.loadLists(1600).ranges.empty());
    FilterState s;
    s.enabled = true;
    QVERIFY(!store.saveFilter(1500, s));
    // The users are found from the saved filter files; saving lists for 1500 is not what lists it.
    QCOMPARE(store.filterUids(), std::vector<uid_t>{1500});
    QVERIFY(!store.saveRunning({1500, std::vector<Prefix4>{*parsePrefix4("10.1.0.0/16")}}));
    const auto r = store.loadRunning();
    QVERIFY(r);
    QCOMPARE(r->uid, uid_t(1500));
    QCOMPARE(*r->exclusions, std::vector<Prefix4>{*parsePrefix4("10.1.0.0/16")});
    QVERIFY(!store.clearRunning());
    QVERIFY(!store.loadRunning());
    // uid_t is unsigned on Linux, so -1 taken over blindly would become 4294967295. The record
    // must be refused instead.
    QVERIFY(!store.write("running.json", "{\"uid\":-1,\"up\":true}"));
    QVERIFY(!store.loadRunning());
  }

  void programFileCheck() {
    // Giving files to other owners needs root, so without it the test is skipped, not failed.
    if (::geteuid() != 0) QSKIP("the owner checks need root's files");
    QTemporaryDir dir; // under the sticky /tmp (or TMPDIR)
    const std::string folder = dir.path().toStdString();
    ::chmod(folder.c_str(), 0755);
    const std::string program = folder + "/tessel-tunneld";
    // The temporary QFile creates the file and closes it at the end of the statement; the chmod
    // after it makes the mode independent of the umask.
    QVERIFY(QFile(QString::fromStdString(program)).open(QIODevice::WriteOnly));
    ::chmod(program.c_str(), 0755);
    // An empty text means no objection; otherwise the text says what is wrong, and the checks
    // below look for the reason in it.
    QCOMPARE(unsafeProgramPath(program), std::string());
    ::chmod(program.c_str(), 0757);
    // Mode 0757 gives others the write bit while the group has none.
    QVERIFY(unsafeProgramPath(program).find("writable by everyone") != std::string::npos);
    ::chmod(program.c_str(), 0775);
    ::chown(program.c_str(), 0, 100);
    // Mode 0775 is refused because group 100 may write.
    QVERIFY(unsafeProgramPath(program).find("writable by group 100") != std::string::npos);
    ::chown(program.c_str(), 0, 0);
    // The mode is still 0775: with group 0 the group's write bit is accepted.
    QCOMPARE(unsafeProgramPath(program), std::string());
    ::chown(program.c_str(), 1500, 0);
    // The owner matters whatever the mode says, since an owner can change the mode.
    QVERIFY(unsafeProgramPath(program).find("owned by uid 1500") != std::string::npos);
    ::chown(program.c_str(), 0, 0);
    // A folder above that everyone may write, without the sticky bit.
    ::chmod(folder.c_str(), 0777);
    // The file itself is in order again, so the objection comes from its folder: whoever may write
    // there can put another file in the program's place.
    QVERIFY(unsafeProgramPath(program).find("writable by everyone") != std::string::npos);
    ::chmod(folder.c_str(), 01777);
    // With the sticky bit a user cannot rename or delete entries owned by others, so the same
    // folder passes. /tmp above it depends on this rule too.
    QCOMPARE(unsafeProgramPath(program), std::string());
    ::chmod(folder.c_str(), 0700);
    // A relative path is refused whether or not the file exists.
    QVERIFY(!unsafeProgramPath("relative/path").empty());
    QVERIFY(!ownProgramPath().empty());
  }
};

// Supplies main() without a GUI, so no display is needed. The .moc include has to follow, because
// the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestTunneldProtocol)
#include "tst_tunneldprotocol.moc"
