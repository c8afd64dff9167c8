/*
 * Brings up a client and a server network namespace joined by a veth pair, with two WireGuard
 * responders on the server side and the development service and tunnel service on the client side.
 * The constructor fixes the order: keys first, then namespaces and addresses, the responders, the
 * shared folder, and last the two client-side services, because each step uses names, keys or
 * files of those before it. The device key made there ties the sides together: both responders
 * accept it as their peer, and the development service hands out its private half. Afterwards a
 * test can stop and start the tunnel service and read each responder's last handshake.
 */
#include "fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessel::e2e {

using netns::Argv;
using netns::Millis;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tessel-wg responder's obfuscation: every value non-neutral, the headers distinct.
struct Obfuscation {
  std::int64_t jc = 4, jmin = 40, jmax = 90, s1 = 17, s2 = 23;
  std::int64_t h1 = 1593410232, h2 = 2051271483, h3 = 1462853047, h4 = 860117282;
};
// The one source for both ends: startResponders() writes these values into the responder's
// configuration and startDevService() puts the same ones in the directory entry, so a changed
// value stays in step.
constexpr Obfuscation kObfuscation{};

// Strips the end only; text made up of nothing but these characters becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A key pair made by the engine's program; the private key stays in memory and 0600 files.
void tesselKeys(const std::string &exe, std::string &privateKey, std::string &publicKey) {
  netns::RunOptions secret;
  secret.secretOutput = true;
  privateKey = trimmed(netns::checkIn("", {exe, "genkey"}, secret));
  // The private key goes in on standard input, never as an argument, since a command line can be
  // read by other processes.
  netns::RunOptions in;
  in.input = privateKey + "\n";
  publicKey = trimmed(netns::checkIn("", {exe, "pubkey"}, in));
}

// Writes `text` to a new file of mode `mode` (set before anything is written).
void writeFile(const std::string &path, const std::string &text, mode_t mode) {
  {
    // Creates or empties the file and closes it again, so that it holds nothing while it still has
    // the mode the umask gave it.
    std::ofstream f(path, std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path + ": " + strerror(errno));
  // Opening with trunc keeps the mode just set on the existing file.
  std::ofstream f(path, std::ios::trunc);
  f << text;
  // Flushing here brings a failed write, such as a full disk, to light; the stream's destructor
  // would swallow it.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

// True once something listens on `path`. A socket file alone is not enough: with no listener,
// connect() is refused.
bool socketAnswers(const std::string &path) {
  netns::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero that the cleared structure supplies: with
  // Linux's 108-byte sun_path, 107 characters fit and 108 do not.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return ::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// The Uid line lists several ids and stoul() stops after the first, the real uid:
// "Uid:\t61007\t61007..." gives 61007.
uid_t uidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) return uid_t(std::stoul(line.substr(4)));
  // The process has gone or its status cannot be read; this value matches no spare uid.
  return uid_t(-1);
}

} // namespace

// Found uids are kept in order for the whole run, so a shorter request is a prefix of a longer
// one: spareUids(3) returns the first three of spareUids(8). A later, larger request only appends.
std::vector<uid_t> spareUids(int n) {
  static std::mutex lock;
  static std::vector<uid_t> found;
  std::lock_guard<std::mutex> g(lock);
  for (uid_t u = 61000; int(found.size()) < n && u < 65000; ++u) {
    if (std::find(found.begin(), found.end(), u) != found.end()) continue;
    if (!getpwuid(u)) found.push_back(u);
  }
  if (int(found.size()) < n) throw std::runtime_error("no spare uids");
  return {found.begin(), found.begin() + n};
}

std::string Fixture::endpointOf(EntryKind kind) {
  switch (kind) {
  case EntryKind::tesselWg: return std::string(kGateway) + ":" + std::to_string(kTesselWgPort);
  case EntryKind::wireguardGo: return std::string(kOtherGateway) + ":" + std::to_string(kWireGuardGoPort);
  case EntryKind::dead: return std::string(kGateway) + ":" + std::to_string(kDeadPort);
  }
  // Reached only with a value outside the enum.
  return {};
}

Fixture::Fixture(const Programs &programs, const FixtureOptions &options) : programs_(programs), options_(options) {
  // The engine's user: a spare uid of its own (past those a test takes for its users), so that its
  // processes are found by it.
  engineUser_ = spareUids(8).back();
  // The keys have to exist before startResponders(), which names the device's public key as the
  // peer of both responders.
  tesselKeys(programs_.tesselWg, devicePrivate_, devicePublic_);
  tesselKeys(programs_.tesselWg, tesselPrivate_, tesselPublic_);
  goKeys_ = netns::wgGenerateKeys();

  client_ = std::make_unique<netns::Namespace>();
  server_ = std::make_unique<netns::Namespace>();
  veth_ = netns::connectVeth(*client_, std::string(kClientAddress) + "/24", *server_, std::string(kGateway) + "/24");
  server_->addAddress(veth_.b, std::string(kOtherGateway) + "/24");
  client_->check({"ip", "route", "add", "default", "via", kGateway});
  client_->setResolver({kGateway});

  // The far addresses on the server's loopback (the kernel may have no dummy devices).
  for (const char *a : {kListed, kListedAddress, kUnlisted, kExclusionTarget})
    server_->addAddress("lo", std::string(a) + "/32");
  startResponders();

  // The shared folder: the socket and the CA, reachable by every user of a test.
  std::string tmpl = (fs::temp_directory_path() / (netns::uniqueName('s') + "-XXXXXX")).string();
  // mkdtemp() replaces the X's in `tmpl` itself, so the string holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  sharedDir_ = tmpl;
  try {
    // mkdtemp() makes the folder 0700, which would keep a test's other users out.
    chmod(sharedDir_.c_str(), 0755);
    caFile_ = sharedDir_ + "/dev-ca.pem";
    socket_ = sharedDir_ + "/tunnel.sock";
    stateDir_ = client_->workDir() + "/state";
    configFile_ = client_->workDir() + "/tunneld.conf";
    interface_ = netns::uniqueName('i');
    // This must come before startService(), as must writeConfig(), whose file is passed to the
    // service on its command line.
    startDevService();
    writeConfig();
    if (!programs_.tunneld.empty() && options_.startService) startService();
  } catch (...) {
    // The members go by themselves; this folder is the constructor's own.
    std::error_code ec;
    // The error_code form does not throw, so a failed removal cannot take the place of the error
    // being passed on.
    fs::remove_all(sharedDir_, ec);
    throw;
  }
}

Fixture::~Fixture() {
  try {
    // service_ points to a process that client_ started, so it is stopped while client_ still
    // exists. An exception leaving a destructor would end the program, hence the catch.
    if (service_) stopService();
  } catch (...) {
  }
  // go_ was built on *server_, so it goes before it.
  go_.reset();
  client_.reset();
  server_.reset();
  std::error_code ec;
  if (!sharedDir_.empty()) fs::remove_all(sharedDir_, ec);
}

void Fixture::startResponders() {
  const Obfuscation &o = kObfuscation;
  tesselName_ = netns::uniqueName('t');
  tesselControl_ = server_->workDir() + "/" + tesselName_ + ".sock";
  const std::string conf = server_->workDir() + "/" + tesselName_ + ".conf";
  writeFile(conf,
            "[Interface]\nPrivateKey = " + tesselPrivate_ + "\nListenPort = " + std::to_string(kTesselWgPort) +
                "\nAddress = " + kTesselWgTunnelAddress + "/32\nJc = " + std::to_string(o.jc) +
                "\nJmin = " + std::to_string(o.jmin) + "\nJmax = " + std::to_string(o.jmax) +
                "\nS1 = " + std::to_string(o.s1) + "\nS2 = " + std::to_string(o.s2) + "\nH1 = " + std::to_string(o.h1) +
                "\nH2 = " + std::to_string(o.h2) + "\nH3 = " + std::to_string(o.h3) + "\nH4 = " + std::to_string(o.h4) +
                "\n\n[Peer]\nPublicKey = " + devicePublic_ + "\nAllowedIPs = " + kTunnelAddress + "/32\n",
            0600);
  // Registered before the start, so that the file with the private key is covered even when the
  // responder does not come up.
  server_->removeWithThis(conf);
  server_->removeWithThis(tesselControl_);
  netns::Process &t =
      server_->start({programs_.tesselWg, "up", conf, "--interface", tesselName_, "--control", tesselControl_});
  // The wait also matters for the routes below, which need the responder's device to exist.
  if (!t.waitForOutput("\"ready\":true", Millis(5000)))
    throw std::runtime_error("the tessel-wg responder did not come up: " + t.output());

  netns::WgInterface g;
  g.privateKey = goKeys_.privateKey;
  g.listenPort = kWireGuardGoPort;
  g.address = std::string(kWireGuardGoTunnelAddress) + "/32";
  // The same device key and tunnel address as in the other responder's [Peer] section.
  g.peers = {netns::WgPeer{devicePublic_, "", "", {std::string(kTunnelAddress) + "/32"}, 0}};
  go_ = std::make_unique<netns::WireGuardGo>(*server_, g);

  // Replies leave by the responder their connection came in by: the packet's and the connection's
  // mark (set on the way in) select a table that routes the client's address through that
  // responder's device. The kernel's own replies (ICMP, TCP handshakes) take the incoming packet's
  // mark for their route; later packets get the connection's before they are routed again. The main
  // table's route through the tessel-wg responder is only the first look-up's.
  const std::pair<const std::string *, int> devices[] = {{&tesselName_, 1}, {&go_->interface(), 2}};
  server_->check({"sysctl", "-q", "-w", "net.ipv4.fwmark_reflect=1"});
  server_->check({"sysctl", "-q", "-w", "net.ipv4.tcp_fwmark_accept=1"});
  // An unmarked packet to the client needs some route to get as far as the output chain, which can
  // only then have it routed again.
  server_->check({"ip", "route", "add", "10.97.0.0/16", "dev", tesselName_});
  std::string rules = "table inet tvnfixture {\n chain in {\n  type filter hook prerouting priority -150;\n";
  for (const auto &[dev, mark] : devices)
    rules += "  iifname \"" + *dev + "\" meta mark set " + std::to_string(mark) + " ct mark set meta mark\n";
  // Priority -150 comes after connection tracking (-200), so the connection's mark is available in
  // both chains. A chain of type route repeats the look-up when the mark changes. Connections that
  // came in by neither responder have mark 0 and keep their route.
  rules += " }\n chain out {\n  type route hook output priority -150;\n  ct mark != 0 meta mark set ct mark\n }\n}\n";
  netns::RunOptions nft;
  nft.input = rules;
  server_->check({"nft", "-f", "-"}, nft);
  for (const auto &[dev, mark] : devices) {
    // Mark 1 gives table 101 with rule priority 1001, mark 2 gives table 102 with 1002; both rules
    // are consulted before the main table's, at 32766.
    const std::string table = std::to_string(100 + mark);
    server_->check({"ip", "route", "add", "10.97.0.0/16", "dev", *dev, "table", table});
    server_->check({"ip", "rule", "add", "fwmark", std::to_string(mark), "lookup", table, "priority",
                    std::to_string(1000 + mark)});
  }
}

void Fixture::startDevService() {
  using Json = nlohmann::ordered_json;
  const Obfuscation &o = kObfuscation;
  Json entries = Json::array();
  int n = 0;
  for (EntryKind kind : options_.entries) {
    const std::string endpoint = endpointOf(kind);
    const std::string ip = endpoint.substr(0, endpoint.find(':'));
    const int port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
    Json e{{"name", "Fixture " + std::to_string(++n)}, {"ip", ip}, {"ports", {port}}};
    if (kind == EntryKind::wireguardGo) {
      e["publicKey"] = goKeys_.publicKey;
    } else {
      // The dead entry comes through here too, so it differs from the live one only in its port.
      e["publicKey"] = tesselPublic_;
      e.update(Json{{"jc", o.jc},
                    {"jmin", o.jmin},
                    {"jmax", o.jmax},
                    {"s1", o.s1},
                    {"s2", o.s2},
                    {"h1", o.h1},
                    {"h2", o.h2},
                    {"h3", o.h3},
                    {"h4", o.h4}});
    }
    entries.push_back(e);
  }
  const Json fixture{{"privateKey", devicePrivate_},
                     {"address", std::string(kTunnelAddress) + "/32"},
                     {"entries", entries},
                     {"ranges", {kListedRange}},
                     {"addresses", {kListedAddress}},
                     {"names", {kName}}};
  const std::string file = client_->workDir() + "/fixture.json";
  // Mode 0600 because the file holds the device's private key.
  writeFile(file, fixture.dump(), 0600);
  // Port 0 lets the kernel pick a free one; the program's output then tells which.
  netns::Process &p = client_->start({programs_.devService, "--port", "0", "--ca-out", caFile_, "--fixture", file});
  if (!p.waitForOutput("listening on https://127.0.0.1:", Millis(10000)))
    throw std::runtime_error("the development service did not come up: " + p.output());
  const std::string out = p.output();
  const auto at = out.find("https://127.0.0.1:");
  // The prefix searched for is 18 characters long, so the scan starts at the port's first digit
  // and stops after its last. If the output ends there, `end` is npos and substr() takes the rest.
  const auto end = out.find_first_not_of("0123456789", at + 18);
  origin_ = out.substr(at, end - at);
  chmod(caFile_.c_str(), 0644);
}

void Fixture::writeConfig() {
  char wait[32];
  std::snprintf(wait, sizeof wait, "%g", options_.handshakeWait);
  // engine-user is the uid engineProcesses() looks for, so the two must agree.
  writeFile(configFile_,
            "# The end-to-end fixture's service\nhandshake-wait = " + std::string(wait) +
                "\nengine-user = " + std::to_string(engineUser_) + "\n",
            0644);
}

void Fixture::startService() {
  if (programs_.tunneld.empty()) throw std::runtime_error("no tunnel service program");
  // service_ stays set after a stop, so running() decides whether a new start is allowed.
  if (service_ && service_->running()) throw std::runtime_error("the tunnel service is running");
  service_ = &client_->start({programs_.tunneld, "--socket", socket_, "--state-dir", stateDir_, "--interface",
                              interface_, "--config", configFile_});
  const auto deadline = Clock::now() + Millis(10000);
  while (!socketAnswers(socket_)) {
    // A service that exits early is reported at once with its output, without waiting out the 10
    // s.
    if (!service_->running() || Clock::now() > deadline)
      throw std::runtime_error("the tunnel service did not come up: " + service_->output());
    std::this_thread::sleep_for(Millis(5));
  }
}

// Returns -1 when no service was ever started. service_ is kept, so the ended process can still be
// inspected, and the destructor calls this again even after a test has stopped the service.
int Fixture::stopService(int sig) {
  if (!service_) return -1;
  const int code = service_->stop(sig);
  return code;
}

std::vector<pid_t> Fixture::engineProcesses() const {
  std::vector<pid_t> out;
  // A snapshot: a process that ends between the listing and uidOf() is simply left out.
  for (pid_t p : client_->processes())
    if (uidOf(p) == engineUser_) out.push_back(p);
  return out;
}

std::int64_t Fixture::tesselWgHandshake() const {
  const std::string out = server_->check({programs_.tesselWg, "show", tesselName_, "--control", tesselControl_});
  // Parsing without exceptions turns bad output into a value that is not an object, which counts
  // as no handshake. The configuration has one peer, so the first is the device.
  const auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("peers") || !j["peers"].is_array() || j["peers"].empty()) return 0;
  return j["peers"][0].value("latestHandshake", std::int64_t(0));
}

std::int64_t Fixture::wireGuardGoHandshake() const { return go_->latestHandshake(devicePublic_); }

std::string Fixture::describe() const {
  std::string out;
  const auto line = [&](const char *key, const std::string &value) { out += std::string(key) + "=" + value + "\n"; };
  line("CLIENT_NS", client_->name());
  line("SERVER_NS", server_->name());
  line("CLIENT_LINK", veth_.a);
  line("ORIGIN", origin_);
  line("CA_FILE", caFile_);
  line("SOCKET", socket_);
  line("INTERFACE", interface_);
  line("SHARED_DIR", sharedDir_);
  line("LISTED", kListed);
  line("LISTED_ADDRESS", kListedAddress);
  line("UNLISTED", kUnlisted);
  line("TUNNEL_ADDRESS", kTunnelAddress);
  return out;
}

} // namespace tessel::e2e
