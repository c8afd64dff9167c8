// Stand-in for the app's window front end. When TESSEL_ROOT is set it appends one line
// {"pid":N,"args":[…]} to <root>/sim/placeholder.jsonl, then waits for SIGTERM and exits 0. While the
// file <root>/sim/placeholder-ignore-term exists when SIGTERM arrives, it records
// {"pid":N,"ignored":"SIGTERM"} instead and keeps running (SIGKILL still ends it).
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
  if (!sim.empty()) ::mkdir(sim.c_str(), 0700);

  // SIGTERM is taken synchronously, so what happens on it is decided here, not in a handler.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + quoted(argv[i]);
  append(record, line + "]}");

  for (;;) {
    int sig = 0;
    if (sigwait(&term, &sig) != 0) continue;
    struct stat st {};
    if (!sim.empty() && ::stat((sim + "/placeholder-ignore-term").c_str(), &st) == 0) {
      append(record, "{\"pid\":" + std::to_string(::getpid()) + ",\"ignored\":\"SIGTERM\"}");
      continue;
    }
    return 0;
  }
}
