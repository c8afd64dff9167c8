#include "tunneld/conf.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::tunneld {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> whole(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds with up to three decimals: "5", "0.5", "2.25".
std::optional<Millis> seconds(std::string_view s) {
  const auto dot = s.find('.');
  const auto intPart = whole(s.substr(0, dot));
  if (!intPart || s.substr(0, dot).starts_with("0x")) return std::nullopt;
  std::uint64_t ms = *intPart * 1000;
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 3) return std::nullopt;
    std::uint64_t f = 0;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      f = f * 10 + std::uint64_t(c - '0');
    }
    for (std::size_t i = frac.size(); i < 3; ++i) f *= 10;
    ms += f;
  }
  return Millis(ms);
}

} // namespace

TunneldConf parseTunneldConf(std::string_view text, TunneldConf base,
                             const std::function<void(const std::string &)> &note) {
  std::size_t start = 0;
  int lineNo = 0;
  const auto bad = [&](const std::string &why) {
    if (note) note("tunneld.conf line " + std::to_string(lineNo) + ": " + why + ", skipped");
  };
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      bad("not key = value");
      continue;
    }
    const std::string key(trim(line.substr(0, eq)));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "handshake-wait") {
      const auto v = seconds(value);
      if (!v || *v < Millis(100) || *v > Millis(60000)) bad("handshake-wait must be 0.1 to 60 seconds");
      else base.handshakeWait = *v;
    } else if (key == "engine-user") {
      const auto v = whole(value);
      if (!v || *v == 0 || *v > 0xfffffffeu) bad("engine-user must be a uid other than 0");
      else base.engineUser = static_cast<uid_t>(*v);
    } else if (key == "route-table") {
      const auto v = whole(value);
      // 0 and the kernel's own tables (253 default, 254 main, 255 local) are not ours to fill.
      if (!v || *v == 0 || (*v >= 253 && *v <= 255) || *v > 0xffffffffu) bad("route-table must be a free table number");
      else base.routeTable = static_cast<std::uint32_t>(*v);
    } else if (key == "rule-priority") {
      const auto v = whole(value);
      // One below is the mark's bypass rule; 32766 is the main table's own rule.
      if (!v || *v < 2 || *v > 32765) bad("rule-priority must be 2 to 32765");
      else base.rulePriority = static_cast<std::uint32_t>(*v);
    } else if (key == "fwmark") {
      const auto v = whole(value);
      if (!v || *v == 0 || *v > 0xffffffffu) bad("fwmark must be a non-zero 32-bit mark");
      else base.fwmark = static_cast<std::uint32_t>(*v);
    } else {
      bad("unknown key " + key.substr(0, 40));
    }
  }
  return base;
}

TunneldConf readTunneldConf(const std::string &path, TunneldConf base,
                            const std::function<void(const std::string &)> &note) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT && note) note("cannot read " + path + ": " + std::strerror(errno));
    return base;
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(65536);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += std::size_t(n);
    }
    text.resize(done);
  } else if (note) {
    note(path + " is not a regular file");
  }
  ::close(fd);
  return parseTunneldConf(text, base, note);
}

} // namespace tessel::tunneld
