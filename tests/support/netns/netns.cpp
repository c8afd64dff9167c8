#include "netns/netns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace tessel::netns {
namespace {

const char *const kNetnsDir = "/run/netns/";
const char *const kResolverRoot = "/etc/netns/";
const char *const kWireGuardDir = "/var/run/wireguard/";

using Clock = std::chrono::steady_clock;

std::string nsPath(const std::string &ns) { return kNetnsDir + ns; }

std::string joinArgv(const Argv &argv) {
  std::string s;
  for (const auto &a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// PATH search in the parent: between fork and exec only async-signal-safe calls are made.
std::string findExecutable(const std::string &name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

void childFail(int statusFd, const char *what) {
  int e = errno;
  (void)!write(statusFd, &e, sizeof e);
  (void)!write(statusFd, what, strlen(what));
  _exit(127);
}

struct Spawn {
  std::string exe;
  std::vector<char *> argv;
  std::vector<std::string> envStore;
  std::vector<char *> env;
  int nsFd = -1;        // -1: the host's namespace
  std::string resolver; // bind-mounted over /etc/resolv.conf when not empty
  int in = -1, out = -1, err = -1;
};

// Forks a child that enters the namespace and execs. Throws when the exec fails.
pid_t spawn(const Spawn &s, const Argv &argv) {
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  const pid_t parent = getpid();
  const char *resolver = s.resolver.empty() ? nullptr : s.resolver.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    close(status[0]);
    close(status[1]);
    throw std::runtime_error("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0) {
    close(status[0]);
    setpgid(0, 0);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(status[1], "prctl");
    if (getppid() != parent) _exit(127);
    if (s.nsFd >= 0 && setns(s.nsFd, CLONE_NEWNET) != 0) childFail(status[1], "setns");
    if (resolver) {
      // As `ip netns exec` does: a mount namespace of its own, so the host's file stays as it is.
      if (unshare(CLONE_NEWNS) != 0) childFail(status[1], "unshare");
      if (mount("none", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) childFail(status[1], "mount slave");
      if (mount(resolver, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) childFail(status[1], "bind resolv");
    }
    if (dup2(s.in, 0) < 0 || dup2(s.out, 1) < 0 || dup2(s.err, 2) < 0) childFail(status[1], "dup2");
    // Nothing else of the test process leaks into the child (the status pipe closes at the exec).
    if (status[1] > 3) close_range(3, static_cast<unsigned>(status[1]) - 1, 0);
    close_range(static_cast<unsigned>(status[1]) + 1, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(s.exe.c_str(), s.argv.data(), s.env.data());
    childFail(status[1], "execve");
  }
  close(status[1]);
  int e = 0;
  std::string what;
  char buf[128];
  ssize_t n = read(status[0], &e, sizeof e);
  if (n == static_cast<ssize_t>(sizeof e)) {
    ssize_t m;
    while ((m = read(status[0], buf, sizeof buf)) > 0) what.append(buf, static_cast<size_t>(m));
  }
  close(status[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(joinArgv(argv) + ": " + what + ": " + strerror(e));
  }
  return pid;
}

// The test's environment with `extra` ("NAME=VALUE") set over it.
void setEnvironment(Spawn &s, const Argv &extra) {
  for (char **e = environ; *e; ++e) {
    std::string v = *e;
    std::string key = v.substr(0, v.find('=') + 1);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string &x) { return x.rfind(key, 0) == 0; });
    if (!replaced) s.envStore.push_back(v);
  }
  for (const auto &x : extra) {
    if (x.find('=') == std::string::npos || x.front() == '=') throw std::invalid_argument("not NAME=VALUE: " + x);
    s.envStore.push_back(x);
  }
  for (auto &v : s.envStore) s.env.push_back(v.data());
  s.env.push_back(nullptr);
}

Spawn prepare(const std::string &ns, const Argv &argv, const Argv &env, Fd &nsFd) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  Spawn s;
  setEnvironment(s, env);
  s.exe = findExecutable(argv[0]);
  if (s.exe.empty()) throw std::runtime_error(argv[0] + ": not found on PATH");
  if (!ns.empty()) {
    nsFd = Fd(open(nsPath(ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd) throw std::runtime_error("namespace " + ns + ": " + strerror(errno));
    s.nsFd = nsFd.get();
    std::string resolver = kResolverRoot + ns + "/resolv.conf";
    if (access(resolver.c_str(), R_OK) == 0) s.resolver = resolver;
  }
  return s;
}

std::vector<char *> cArgv(const Argv &argv) {
  std::vector<char *> v;
  for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

void decodeStatus(int status, int &code, int &sig) {
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    sig = 0;
  } else if (WIFSIGNALED(status)) {
    code = -1;
    sig = WTERMSIG(status);
  }
}

bool pidAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Namespace identity of a path (an nsfs file): device and inode.
std::optional<std::pair<dev_t, ino_t>> nsIdentity(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

std::vector<pid_t> processesIn(const std::string &ns) {
  std::vector<pid_t> out;
  auto id = nsIdentity(nsPath(ns));
  if (!id) return out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    auto pid_id = nsIdentity("/proc/" + std::string(e->d_name) + "/ns/net");
    if (pid_id && *pid_id == *id) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// SIGKILL to every process inside, and waits until none is left (a process that has ended has left
// its namespace). It reaps nothing: a child of ours found here belongs to whoever started it.
void killAllIn(const std::string &ns) {
  auto deadline = Clock::now() + Millis(3000);
  for (;;) {
    auto pids = processesIn(ns);
    if (pids.empty() || Clock::now() > deadline) return;
    for (pid_t p : pids) kill(p, SIGKILL);
    std::this_thread::sleep_for(Millis(10));
  }
}

void deleteNamespace(const std::string &ns) {
  bool deleted = false;
  try {
    deleted = runIn("", {"ip", "netns", "delete", ns}, {Millis(5000)}).ok();
  } catch (const std::exception &) {
  }
  if (!deleted) {
    umount2(nsPath(ns).c_str(), MNT_DETACH);
    unlink(nsPath(ns).c_str());
  }
}

std::vector<std::string> hostLinks() {
  std::vector<std::string> out;
  if (struct if_nameindex *ifs = if_nameindex()) {
    for (auto *i = ifs; i->if_index != 0; ++i) out.emplace_back(i->if_name);
    if_freenameindex(ifs);
  }
  return out;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The names of a folder's entries of our prefix, with their run's pid (a suffix such as ".sock" or a
// work folder's "-XXXXXX" after the name is allowed).
std::vector<std::pair<std::string, pid_t>> ours(const std::string &dir) {
  std::vector<std::pair<std::string, pid_t>> out;
  for (const auto &e : entries(dir)) {
    std::string base = e.substr(0, e.find_first_of(".-"));
    if (auto run = runOfName(base)) out.emplace_back(e, *run);
  }
  return out;
}

std::string tempRoot() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

// Either every leftover item (one line each) of `runs` or, with `remove`, removes them.
std::vector<std::string> leftovers(const std::function<bool(pid_t)> &runs, bool remove) {
  std::vector<std::string> out;
  for (const auto &[ns, run] : ours(kNetnsDir)) {
    if (!runs(run)) continue;
    for (pid_t p : processesIn(ns)) out.push_back("process " + std::to_string(p) + " in " + ns);
    out.push_back("namespace " + ns);
    if (remove) {
      killAllIn(ns);
      deleteNamespace(ns);
    }
  }
  for (const auto &link : hostLinks()) {
    auto run = runOfName(link);
    if (!run || !runs(*run)) continue;
    out.push_back("host device " + link);
    if (remove) runIn("", {"ip", "link", "delete", link}, {Millis(5000)});
  }
  const std::pair<std::string, const char *> dirs[] = {
      {kWireGuardDir, "control socket "}, {kResolverRoot, "resolver folder "}, {tempRoot() + "/", "work folder "}};
  for (const auto &[dir, what] : dirs) {
    for (const auto &[entry, run] : ours(dir)) {
      if (!runs(run)) continue;
      out.push_back(what + dir + entry);
      std::error_code ec;
      if (remove) fs::remove_all(dir + entry, ec);
    }
  }
  return out;
}

std::optional<std::pair<uint32_t, int>> parseCidr(std::string_view s) {
  std::string addr(s);
  int len = 32;
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    std::string l = addr.substr(slash + 1);
    addr.resize(slash);
    if (l.empty() || l.size() > 2 || !std::all_of(l.begin(), l.end(), ::isdigit)) return std::nullopt;
    len = std::stoi(l);
    if (len > 32) return std::nullopt;
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return std::nullopt;
  return std::make_pair(ntohl(a.s_addr), len);
}

bool inside(std::string_view s, const std::vector<std::pair<uint32_t, int>> &ranges) {
  auto c = parseCidr(s);
  if (!c) return false;
  for (const auto &[net, len] : ranges) {
    uint32_t mask = len == 0 ? 0 : ~uint32_t(0) << (32 - len);
    if (c->second >= len && (c->first & mask) == net) return true;
  }
  return false;
}

const std::vector<std::pair<uint32_t, int>> kTestRanges = {
    {0xC0000200, 24}, // 192.0.2.0/24
    {0xC6336400, 24}, // 198.51.100.0/24
    {0xCB007100, 24}, // 203.0.113.0/24
    {0xC6120000, 15}, // 198.18.0.0/15
    {0x0A610000, 16}, // 10.97.0.0/16
};

std::once_flag sweepOnce;

} // namespace

std::string unavailableReason(const std::vector<std::string> &tools) {
  if (geteuid() != 0) return "needs root";
  // Opening it makes no device; it fails where the node is missing or the device is not allowed.
  if (Fd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC)); !tun) return "no /dev/net/tun";
  for (const auto &t : tools)
    if (findExecutable(t).empty()) return t + " not installed (scripts/install-deps.sh)";
  return {};
}

std::string uniqueName(char kind) {
  static std::atomic<unsigned> counter{0};
  if (kind < 'a' || kind > 'z') throw std::invalid_argument("name kind must be a lower-case letter");
  std::string name = std::string(kPrefix) + std::to_string(getpid()) + kind + std::to_string(++counter);
  if (name.size() > 15) throw std::runtime_error("name too long: " + name);
  return name;
}

std::optional<pid_t> runOfName(std::string_view name) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < name.size() && isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  if (digits == 0 || digits > 9 || digits + 2 > name.size()) return std::nullopt;
  if (name[digits] < 'a' || name[digits] > 'z') return std::nullopt;
  auto rest = name.substr(digits + 1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, digits))));
}

std::vector<std::string> sweepLeftovers() {
  const pid_t self = getpid();
  return leftovers([self](pid_t run) { return run != self && !pidAlive(run); }, true);
}

std::vector<std::string> leftoversOf(pid_t run) {
  return leftovers([run](pid_t r) { return r == run; }, false);
}

bool isTestAddress(std::string_view s) { return inside(s, kTestRanges); }

void requireTestAddress(std::string_view s, bool loopbackToo) {
  if (isTestAddress(s) || (loopbackToo && inside(s, {{0x7F000000, 8}}))) return;
  throw std::invalid_argument("not a test address: " + std::string(s) +
                              " (allowed: 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 198.18.0.0/15, 10.97.0.0/16)");
}

RunResult runIn(const std::string &ns, const Argv &argv, const RunOptions &options) {
  Fd nsFd;
  Spawn s = prepare(ns, argv, options.env, nsFd);
  s.argv = cArgv(argv);
  int outP[2], errP[2], inP[2] = {-1, -1};
  if (pipe2(outP, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Fd outR(outP[0]), outW(outP[1]);
  if (pipe2(errP, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Fd errR(errP[0]), errW(errP[1]);
  Fd inR, inW;
  if (options.input.empty()) {
    inR = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  } else {
    // A socket pair rather than a pipe: send(MSG_NOSIGNAL) to a child that has gone raises no SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inP) != 0) throw std::runtime_error("socketpair");
    inR = Fd(inP[0]);
    inW = Fd(inP[1]);
  }
  s.in = inR.get();
  s.out = outW.get();
  s.err = errW.get();
  const auto deadline = Clock::now() + options.timeout;
  pid_t pid = spawn(s, argv);
  inR = Fd();
  outW = Fd();
  errW = Fd();

  RunResult r;
  size_t written = 0;
  if (inW) fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  auto closeInput = [&] {
    if (inW) shutdown(inW.get(), SHUT_WR);
    inW = Fd();
  };
  if (inW && options.input.empty()) closeInput();
  bool killed = false;
  while (outR || errR) {
    std::array<pollfd, 3> p{};
    nfds_t n = 0;
    int iOut = -1, iErr = -1, iIn = -1;
    if (outR) p[iOut = static_cast<int>(n++)] = {outR.get(), POLLIN, 0};
    if (errR) p[iErr = static_cast<int>(n++)] = {errR.get(), POLLIN, 0};
    if (inW) p[iIn = static_cast<int>(n++)] = {inW.get(), POLLOUT, 0};
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    int rc = poll(p.data(), n, static_cast<int>(std::min<long long>(left, 100)));
    if (rc < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int i, Fd &fd, std::string &into) {
      if (i < 0 || !(p[static_cast<size_t>(i)].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t m = read(fd.get(), buf, sizeof buf);
      if (m > 0) into.append(buf, static_cast<size_t>(m));
      else if (m == 0 || errno != EINTR) fd = Fd();
    };
    drain(iOut, outR, r.out);
    drain(iErr, errR, r.err);
    if (iIn >= 0 && (p[static_cast<size_t>(iIn)].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t m = send(inW.get(), options.input.data() + written, options.input.size() - written, MSG_NOSIGNAL);
      if (m > 0) written += static_cast<size_t>(m);
      if ((m < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) closeInput();
    }
  }
  closeInput();
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(Millis(2));
  }
  decodeStatus(status, r.exitCode, r.signal);
  if (killed) {
    r.timedOut = true;
    r.exitCode = -1;
  }
  return r;
}

std::string checkIn(const std::string &ns, const Argv &argv, const RunOptions &options) {
  RunResult r = runIn(ns, argv, options);
  if (r.ok()) return r.out;
  std::string why = r.timedOut ? "timed out"
                    : r.signal ? "signal " + std::to_string(r.signal)
                               : "exit " + std::to_string(r.exitCode);
  std::string msg = joinArgv(argv) + (ns.empty() ? "" : " (in " + ns + ")") + ": " + why;
  if (!r.err.empty()) msg += ": " + r.err;
  if (!options.secretOutput && !r.out.empty()) msg += " [stdout: " + r.out + "]";
  throw std::runtime_error(msg);
}

Fd &Fd::operator=(Fd &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Process::Process(const std::string &ns, const Argv &argv, const std::string &logPath, const Argv &env)
    : argv_(argv), logPath_(logPath) {
  Fd nsFd;
  Spawn s = prepare(ns, argv, env, nsFd);
  s.argv = cArgv(argv_);
  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) throw std::runtime_error(logPath + ": " + strerror(errno));
  s.in = in.get();
  s.out = log.get();
  s.err = log.get();
  pid_ = spawn(s, argv_);
}

Process::~Process() { stop(); }

void Process::reaped(int status) {
  int code = -1;
  decodeStatus(status, code, exitSignal_);
  exitCode_ = code;
}

bool Process::running() {
  if (exitCode_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped(status);
    return false;
  }
  return true;
}

std::string Process::output() const {
  std::ifstream f(logPath_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Process::waitForOutput(std::string_view text, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (!running() || Clock::now() > deadline) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(Millis(5));
  }
}

std::optional<int> Process::wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(2));
  }
  return exitCode_;
}

int Process::stop(int sig, Millis grace) {
  if (exitCode_ || !running()) return *exitCode_;
  kill(-pid_, sig);
  auto deadline = Clock::now() + grace;
  for (;;) {
    // Waits without reaping: until it is reaped its pid (and so its group's id) cannot be reused.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
    if (info.si_pid == pid_) break;
    if (Clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      deadline = Clock::now() + Millis(5000);
    }
    std::this_thread::sleep_for(Millis(2));
  }
  // What it started in its group goes with it.
  kill(-pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) reaped(status);
  else exitCode_ = -1;
  return *exitCode_;
}

Namespace::Namespace() {
  std::call_once(sweepOnce, [] { sweepLeftovers(); });
  name_ = uniqueName('n');
  checkIn("", {"ip", "netns", "add", name_});
  try {
    std::string tmpl = tempRoot() + "/" + name_ + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    workDir_ = tmpl;
    linkUp("lo");
  } catch (...) {
    std::error_code ec;
    if (!workDir_.empty()) fs::remove_all(workDir_, ec);
    deleteNamespace(name_);
    throw;
  }
}

Namespace::~Namespace() {
  try {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->stop(SIGTERM, Millis(2000));
    processes_.clear();
    killAllIn(name_);
    std::error_code ec;
    for (const auto &f : files_) fs::remove(f, ec);
    deleteNamespace(name_);
    fs::remove_all(kResolverRoot + name_, ec);
    if (!workDir_.empty()) fs::remove_all(workDir_, ec);
  } catch (...) {
    // A destructor must not throw; the next run's sweep removes what is left.
  }
}

Process &Namespace::start(const Argv &argv, const Argv &env) {
  std::string base = fs::path(argv.at(0)).filename().string();
  std::string log = workDir_ + "/" + base + "-" + std::to_string(++logCounter_) + ".log";
  processes_.push_back(std::make_unique<Process>(name_, argv, log, env));
  return *processes_.back();
}

std::string Namespace::resolverPath() const { return kResolverRoot + name_ + "/resolv.conf"; }

void Namespace::setResolver(const std::vector<std::string> &nameservers) {
  std::string text;
  for (const auto &s : nameservers) {
    requireTestAddress(s);
    text += "nameserver " + s + "\n";
  }
  fs::create_directories(kResolverRoot + name_);
  std::ofstream f(resolverPath(), std::ios::trunc);
  f << text;
  if (!f.flush()) throw std::runtime_error("cannot write " + resolverPath());
}

Fd Namespace::socket(int domain, int type, int protocol) const {
  int fd = -1, err = 0;
  std::string path = nsPath(name_);
  // setns in a thread of its own: only that thread changes namespace, and a socket keeps the
  // namespace it was made in.
  std::thread t([&] {
    int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      err = errno;
    } else {
      fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
      if (fd < 0) err = errno;
    }
    if (ns >= 0) close(ns);
  });
  t.join();
  if (fd < 0) throw std::runtime_error("socket in " + name_ + ": " + strerror(err));
  return Fd(fd);
}

void Namespace::addAddress(const std::string &dev, const std::string &cidr) const {
  requireTestAddress(cidr);
  check({"ip", "addr", "add", cidr, "dev", dev});
}

void Namespace::linkUp(const std::string &dev) const { check({"ip", "link", "set", dev, "up"}); }

std::vector<std::string> Namespace::links() const {
  std::vector<std::string> out;
  std::stringstream ss(check({"ip", "-o", "link", "show"}));
  std::string line;
  while (std::getline(ss, line)) {
    // "2: name@peer: <...>"
    auto a = line.find(": ");
    if (a == std::string::npos) continue;
    auto b = line.find_first_of(":@", a + 2);
    out.push_back(line.substr(a + 2, b - a - 2));
  }
  return out;
}

std::vector<pid_t> Namespace::processes() const { return processesIn(name_); }

Veth connectVeth(Namespace &na, const std::string &cidrA, Namespace &nb, const std::string &cidrB) {
  requireTestAddress(cidrA);
  requireTestAddress(cidrB);
  Veth v{uniqueName('v'), uniqueName('v')};
  na.check({"ip", "link", "add", v.a, "type", "veth", "peer", "name", v.b, "netns", nb.name()});
  na.addAddress(v.a, cidrA);
  nb.addAddress(v.b, cidrB);
  na.linkUp(v.a);
  nb.linkUp(v.b);
  return v;
}

} // namespace tessel::netns
