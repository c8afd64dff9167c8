// Stand-in for the app's window front end. When TESSEL_ROOT is set it appends one line
// {"pid":N,"args":[…]} to <root>/sim/placeholder.jsonl, then waits for SIGTERM and exits 0. While the
// file <root>/sim/placeholder-ignore-term exists when SIGTERM arrives, it records
// {"pid":N,"ignored":"SIGTERM"} instead and keeps running (SIGKILL still ends it).
// Like the app it takes the one-application lock (shared/applock.h) and holds it until it ends: it
// waits for the lock and appends {"pid":N,"locked":true} to <root>/sim/placeholder-lock.jsonl once it
// holds it, and {"pid":N,"shown":true} there for every show request (applock::kShowSignal). While the file
// <root>/sim/placeholder-exit-at-once exists at its start it records its line and exits 1 at once,
// before taking the lock (a copy that dies at once).
#include "shared/applock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string quoted(const char *s) {
  std::string out = "\"";
  for (const unsigned char c : std::string(s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void append(const std::string &file, const std::string &line) {
  if (file.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\n";
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
  const char *root = std::getenv("TESSEL_ROOT");
  const std::string sim = root && *root ? std::string(root) + "/sim" : std::string();
  const std::string record = sim.empty() ? std::string() : sim + "/placeholder.jsonl";
  const std::string lockRecord = sim.empty() ? std::string() : sim + "/placeholder-lock.jsonl";
  if (!sim.empty()) ::mkdir(sim.c_str(), 0700);

  // SIGTERM is taken synchronously, so what happens on it is decided here, not in a handler.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, tessel::applock::kShowSignal);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  const std::string pid = std::to_string(::getpid());
  std::string line = "{\"pid\":" + pid + ",\"args\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + quoted(argv[i]);
  append(record, line + "]}");
  struct stat st {};
  if (!sim.empty() && ::stat((sim + "/placeholder-exit-at-once").c_str(), &st) == 0) return 1;

  const auto env = [](const char *name) {
    const char *v = std::getenv(name);
    return std::string(v ? v : "");
  };
  tessel::applock::Lock lock(tessel::applock::folderFor(root && *root ? root : "", env("XDG_RUNTIME_DIR"),
                                                        env("XDG_STATE_HOME"), env("HOME")) +
                             "/" + tessel::applock::kAppLockName);
  bool announced = false;
  for (;;) {
    if (!lock.held() && lock.tryTake(long(::getpid())) == tessel::applock::Lock::Take::Taken && !announced) {
      append(lockRecord, "{\"pid\":" + pid + ",\"locked\":true}");
      announced = true;
    }
    int sig = 0;
    if (lock.held()) {
      if (sigwait(&term, &sig) != 0) continue;
    } else {
      // Not held yet: look again shortly.
      const timespec wait{0, 20 * 1000 * 1000};
      sig = sigtimedwait(&term, nullptr, &wait);
      if (sig < 0) continue;
    }
    if (sig == tessel::applock::kShowSignal) {
      append(lockRecord, "{\"pid\":" + pid + ",\"shown\":true}");
      continue;
    }
    if (!sim.empty() && ::stat((sim + "/placeholder-ignore-term").c_str(), &st) == 0) {
      append(record, "{\"pid\":" + std::to_string(::getpid()) + ",\"ignored\":\"SIGTERM\"}");
      continue;
    }
    return 0;
  }
}
