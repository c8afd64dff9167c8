#include "control.h"

#include "engine/keys.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessel::wg {

using namespace tessel::engine;

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string stateJson(const Device &device, const std::string &interface, std::uint16_t listenPort) {
  std::string out = "{\"interface\":" + jsonString(interface) +
                    ",\"publicKey\":" + jsonString(formatKey(device.publicKey())) +
                    ",\"listenPort\":" + std::to_string(listenPort) + ",\"peers\":[";
  for (PeerId p = 0; p < device.peerCount(); ++p) {
    const PeerCounters c = device.counters(p);
    if (p) out += ',';
    out += "{\"publicKey\":" + jsonString(formatKey(device.peerKey(p))) +
           ",\"endpoint\":" + (c.endpoint ? jsonString(c.endpoint->toString()) : std::string("null")) +
           ",\"latestHandshake\":" + std::to_string(c.latestHandshake) + ",\"rx\":" + std::to_string(c.rxBytes) +
           ",\"tx\":" + std::to_string(c.txBytes) + ",\"rxPackets\":" + std::to_string(c.rxPackets) +
           ",\"txPackets\":" + std::to_string(c.txPackets) + "}";
  }
  return out + "]}";
}

namespace {

bool fillAddress(const std::string &path, sockaddr_un &a, std::string &error) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    error = "control socket path too long: " + path;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const std::string &s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

ControlServer::~ControlServer() { stop(); }

bool ControlServer::listen(const std::string &path, std::string &error) {
  sockaddr_un a;
  if (!fillAddress(path, a, error)) return false;
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  // A socket left by an engine that is gone is replaced; one that answers belongs to a running engine.
  std::string ignored;
  std::string answer;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return false;
    }
    if (queryControl(path, answer, ignored)) {
      error = "an engine already answers on " + path;
      return false;
    }
    ::unlink(path.c_str());
  }
  listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Created 0600 from the start: no moment in which another user could connect.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::umask(old);
  if (rc != 0 || ::listen(listenFd, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(listenFd);
    listenFd = -1;
    return false;
  }
  ::chmod(path.c_str(), 0600);
  socketPath = path;
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakeFd >= 0;
}

void ControlServer::start(const Device &device, const std::string &interface, std::uint16_t listenPort) {
  thread = std::thread([this, &device, interface, listenPort] {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid()) {
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        writeAll(c, stateJson(device, interface, listenPort) + "\n");
      }
      ::close(c);
    }
  });
}

void ControlServer::stop() {
  if (thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    thread.join();
  }
  if (listenFd >= 0) {
    ::close(listenFd);
    listenFd = -1;
    ::unlink(socketPath.c_str());
  }
  if (wakeFd >= 0) {
    ::close(wakeFd);
    wakeFd = -1;
  }
}

bool queryControl(const std::string &path, std::string &answer, std::string &error) {
  sockaddr_un a;
  if (!fillAddress(path, a, error)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  answer.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > (4u << 20)) break;
  }
  ::close(fd);
  if (answer.empty()) {
    error = "no answer on " + path;
    return false;
  }
  return true;
}

} // namespace tessel::wg
