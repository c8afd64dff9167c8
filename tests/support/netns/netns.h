#pragma once
// Network namespaces for tests that move real packets (as root; see docs/building.md, "Namespace tests").
//
// Everything a test makes is named kPrefix + the test process's pid + a kind letter + a counter
// ("tvn4021n3"): namespaces, devices, wireguard-go control sockets, resolver folders and work folders.
// The names are unique per run, at most 15 characters (the kernel's limit for a device name), and they
// let a later run find and remove what a crashed run left (sweepLeftovers), touching nothing else.
//
// A Namespace removes itself and everything it started in its destructor, also when the test fails.
// Commands run inside by argv (fork, setns(CLONE_NEWNET), execve), never through a shell. Addresses are
// checked against the test ranges (isTestAddress) before anything is created. Nothing here changes the
// host's own namespace. No Qt: the tunnel service's tests link this as well.
//
// Errors throw std::runtime_error (std::invalid_argument for a refused address), with the command and
// its standard error in the message; a command whose output is secret never has it in a message.
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tessel::netns {

using Argv = std::vector<std::string>;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kPrefix = "tvn";

// Why the namespace tests cannot run here, or "" when they can: not root, no /dev/net/tun, or one of
// `tools` not on PATH (e.g. {"ip", "wireguard-go", "wg", "tcpdump", "ping"}).
std::string unavailableReason(const std::vector<std::string> &tools);

// A fresh name of this run: kPrefix, the pid, `kind` (a lower-case letter: 'n' namespace, 'v' veth end,
// 'w' wireguard-go device, ...) and a counter. Thread-safe.
std::string uniqueName(char kind);

// The pid of the run that made `name`, or nullopt when it is not one of ours.
std::optional<pid_t> runOfName(std::string_view name);

// Removes what runs of this prefix left whose process is gone: processes inside their namespaces, the
// namespaces, host devices of our names, wireguard-go sockets, resolver folders and work folders.
// Names of another prefix, and those of a live run, are never touched. Returns one line per removal.
// The first Namespace of a process calls it.
std::vector<std::string> sweepLeftovers();
// What still exists of the run with this pid (same kinds as above; processes as "process PID in NAME").
std::vector<std::string> leftoversOf(pid_t run);

// Only TEST-NET-1/2/3 (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24), the benchmark range
// 198.18.0.0/15 and the profile's 10.97.0.0/16, as an address or a prefix inside one of them
// ("198.51.100.1/24" yes, "10.97.0.1/8" no). IPv4 only.
bool isTestAddress(std::string_view addressOrCidr);
// Throws std::invalid_argument unless isTestAddress (or, with `loopbackToo`, inside 127.0.0.0/8).
void requireTestAddress(std::string_view addressOrCidr, bool loopbackToo = false);

struct RunOptions {
  Millis timeout{10000};
  std::string input;         // written to standard input, which is then closed (empty: /dev/null)
  bool secretOutput = false; // standard output holds a secret: never put into an error message
  Argv env;                  // "NAME=VALUE" set for the child on top of the test's environment
};

struct RunResult {
  int exitCode = -1; // -1 when ended by a signal or killed at the time-out
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
  bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs argv in the namespace `ns` ("" for the host's, for commands that need no network such as
// `wg genkey`), waits for it (killing its process group at the time-out) and captures its output.
RunResult runIn(const std::string &ns, const Argv &argv, const RunOptions &options = {});
// The same, but throws std::runtime_error unless it exits 0; returns its standard output.
std::string checkIn(const std::string &ns, const Argv &argv, const RunOptions &options = {});

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// A long-running child inside a namespace (Namespace::start). It is in its own process group and gets
// SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG: start children from the test's
// main thread). Standard output and error go to one log file in the namespace's work folder.
class Process {
public:
  // `env`: "NAME=VALUE" set on top of the test's environment.
  Process(const std::string &ns, const Argv &argv, const std::string &logPath, const Argv &env = {});
  ~Process(); // stop()
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  const Argv &argv() const { return argv_; }
  // Reaps it when it has ended.
  bool running();
  // Standard output and error so far.
  std::string output() const;
  // Waits until `text` is in its output; false when it ended or the time ran out first.
  bool waitForOutput(std::string_view text, Millis timeout);
  // Waits for it to end by itself; its exit code (-1: by a signal), or nullopt at the time-out.
  std::optional<int> wait(Millis timeout);
  // Sends `sig` to its process group, SIGKILL after `grace`, reaps it. Returns its exit code (-1 when
  // ended by a signal). Calling it again returns the same.
  int stop(int sig = SIGTERM, Millis grace = Millis(3000));
  // The exit code once it has ended and been reaped (-1: by a signal).
  std::optional<int> exitCode() const { return exitCode_; }
  int exitSignal() const { return exitSignal_; }

private:
  void reaped(int status);
  Argv argv_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  int exitSignal_ = 0;
};

// A network namespace of its own with `lo` up, and a private work folder (0700) for files of the test.
class Namespace {
public:
  Namespace();
  // Stops its processes (SIGTERM, then SIGKILL), kills anything else left inside, deletes the
  // namespace and removes its resolver folder, its registered files and its work folder.
  ~Namespace();
  Namespace(const Namespace &) = delete;
  Namespace &operator=(const Namespace &) = delete;

  const std::string &name() const { return name_; }
  const std::string &workDir() const { return workDir_; }

  RunResult run(const Argv &argv, const RunOptions &options = {}) const { return runIn(name_, argv, options); }
  std::string check(const Argv &argv, const RunOptions &options = {}) const { return checkIn(name_, argv, options); }
  // A long-running child inside, owned here (stopped by the destructor, last started first).
  Process &start(const Argv &argv, const Argv &env = {});

  // Writes /etc/netns/NAME/resolv.conf with these name servers (test addresses only). Commands run in
  // this namespace see it as /etc/resolv.conf (as under `ip netns exec`).
  void setResolver(const std::vector<std::string> &nameservers);
  std::string resolverPath() const;

  // A socket created inside this namespace: it stays there whichever thread uses it.
  Fd socket(int domain, int type, int protocol = 0) const;

  // `ip addr add CIDR dev DEV` (test addresses only) and `ip link set DEV up`.
  void addAddress(const std::string &dev, const std::string &cidr) const;
  void linkUp(const std::string &dev) const;
  // The devices inside, by name (`lo` included).
  std::vector<std::string> links() const;
  // Every process inside, started here or not.
  std::vector<pid_t> processes() const;
  // A file to remove with the namespace (e.g. a control socket its child may leave behind).
  void removeWithThis(const std::string &path) { files_.push_back(path); }

private:
  std::string name_, workDir_;
  std::vector<std::unique_ptr<Process>> processes_;
  std::vector<std::string> files_;
  int logCounter_ = 0;
};

// A veth pair joining two namespaces: device `a` in the first, `b` in the second.
struct Veth {
  std::string a, b;
};
// Creates the pair (from inside `na`, so it never appears in the host's namespace), puts the addresses
// on the ends (checked first: nothing is created for a refused one) and brings both up.
Veth connectVeth(Namespace &na, const std::string &cidrA, Namespace &nb, const std::string &cidrB);

} // namespace tessel::netns
