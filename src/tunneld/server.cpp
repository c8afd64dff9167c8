/*
 * Runs one epoll loop that carries bytes between Unix-socket clients and the Service. Input goes
 * from accept() to readFrom(), which cuts it into lines for Service::handleLine(); answers come
 * back through the service.send callback into a connection's `out`, which flush() writes. flush()
 * and readFrom() may end in drop(), which frees the Connection, so a reference to it is dead
 * afterwards unless the descriptor is looked up again. listen() comes before run(), and whatever
 * is queued before the loop starts is written when it does.
 */
#include "tunneld/server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessel::tunneld {

namespace {

std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

// A connect that succeeds means a live listener; any failure counts as no answer. The copy below
// is not bounded, so the caller must have checked the path's length, as listen() does first.
bool socketAnswers(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

} // namespace

Server::Server(Service &s) : maxLine(kMaxLine), service(s) {
  epoll = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
  // The callback captures `this`, which is why the destructor clears it. A line for a client
  // without a connection is dropped.
  service.send = [this](ClientId id, const std::string &line) {
    const auto it = fdOfClient.find(id);
    // The greeting comes from inside connect(), before the id is known here.
    const int fd = it != fdOfClient.end() ? it->second : accepting;
    if (fd < 0 || !connections.contains(fd)) return;
    Connection &c = connections.at(fd);
    c.out += line;
    // During accept() the line only waits in `out`: a flush here could drop the connection that
    // accept() still holds by reference, before its id is recorded. accept() flushes it itself.
    if (running && fd != accepting) flush(c);
  };
}

Server::~Server() {
  for (auto &[fd, c] : connections) {
    service.disconnect(c.id);
    ::close(fd);
  }
  service.send = nullptr;
  if (listener >= 0) {
    ::close(listener);
    // The path is removed only while it still names the socket bound here, by device and inode;
    // another service may have put its own there since.
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0 && st.st_dev == socketDev && st.st_ino == socketIno)
      ::unlink(socketPath.c_str());
  }
  if (wake >= 0) ::close(wake);
  if (epoll >= 0) ::close(epoll);
}

Failure Server::listen(const std::string &path) {
  sockaddr_un addr{};
  // The size limit leaves room for the ending zero byte: with a 108-byte sun_path the longest path
  // is 107 bytes.
  if (path.empty() || path.front() != '/' || path.size() >= sizeof addr.sun_path)
    return {"the socket path must be absolute and shorter than " + std::to_string(sizeof addr.sun_path)};
  // "/run/x/s.sock" gives "/run/x"; for "/s.sock" the slash is at 0 and the max keeps one
  // character, "/".
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  // Makes the folders from the top down. For "/run/x", `at` goes 1, 4 (makes "/run"), 5, then
  // npos, where substr gives the whole "/run/x" and the loop ends.
  for (std::size_t at = 1; at != std::string::npos && at <= folder.size();) {
    at = folder.find('/', at);
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return {errnoText("cannot make " + part)};
    if (at != std::string::npos) ++at;
  }
  struct stat st {};
  // lstat, so a link in the folder's place is refused even when it leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {"the socket's folder " + folder + " is not a folder"};
  if (folder != "/" && st.st_uid != ::geteuid())
    return {"the socket's folder " + folder + " is not this service's own"};
  // The mode is set explicitly because mkdir's is cut by the umask, and a folder that was already
  // there may have another.
  if (folder != "/" && (st.st_mode & 07777) != 0755 && ::chmod(folder.c_str(), 0755) != 0)
    return {errnoText("cannot make " + folder + " 0755")};
  // bind fails on a path that exists, so a leftover must go first, but only after it proved to be
  // a socket that nobody answers on.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return {path + " exists and is not a socket"};
    if (socketAnswers(path)) return {"another service answers on " + path};
    if (::unlink(path.c_str()) != 0) return {errnoText("cannot remove the stale socket " + path)};
  }
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return {errnoText("socket")};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return {errnoText("cannot bind " + path)};
  // Recorded only once bind has made the entry, so that the destructor never takes another's
  // socket for this one.
  socketPath = path;
  if (::lstat(path.c_str(), &st) == 0) {
    socketDev = st.st_dev;
    socketIno = st.st_ino;
  }
  // The folder is root's and 0755, so nobody can swap the entry between bind and chmod.
  if (::chmod(path.c_str(), 0666) != 0) return {errnoText("cannot make " + path + " 0666")};
  if (::listen(listener, 64) != 0) return {errnoText("listen")};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
  return {};
}

// A second call for the same descriptor replaces the callback. The descriptor stays the caller's:
// it is not closed here.
void Server::watch(int fd, std::function<void()> onReadable) {
  extra[fd] = std::move(onReadable);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

// A write to an eventfd is allowed in a signal handler. The count is not read back, so a stop()
// that comes before run() still ends it.
void Server::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
}

// Brings the epoll set in line with what the service wants watched, before each wait. With {5, 7}
// registered and {5, 9} wanted, 7 is taken out and 9 added. Both lists must be sorted for the
// binary searches, here and in run().
void Server::syncServiceFds() {
  auto now = service.watchedFds();
  std::sort(now.begin(), now.end());
  if (service.fdGeneration() != seenGeneration) {
    // A descriptor may have been closed and its number given to a new one: register them all afresh.
    seenGeneration = service.fdGeneration();
    // Removing a descriptor that is already closed merely fails, and the result is ignored.
    for (int fd : serviceFds) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    serviceFds.clear();
  }
  for (int fd : serviceFds)
    if (!std::binary_search(now.begin(), now.end(), fd)) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  for (int fd : now)
    if (!std::binary_search(serviceFds.begin(), serviceFds.end(), fd)) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
  serviceFds = std::move(now);
}

void Server::run() {
  running = true;
  for (auto &[fd, c] : connections) flush(c);
  std::vector<epoll_event> events(64);
  while (running) {
    syncServiceFds();
    const auto left = service.nextDeadline() - service.now();
    // A deadline already past gives 0, so the wait returns at once; a far one is cut to a minute
    // and worked out again on the next round.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
    const int n = ::epoll_wait(epoll, events.data(), int(events.size()), timeout);
    // An interrupted wait leaves n at -1: the event loop below is skipped, but the deadline is
    // still looked at.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && running; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake) {
        running = false;
      } else if (fd == listener) {
        accept();
      } else if (const auto x = extra.find(fd); x != extra.end()) {
        x->second();
      } else if (std::binary_search(serviceFds.begin(), serviceFds.end(), fd)) {
        service.readable(fd);
      } else if (const auto it = connections.find(fd); it != connections.end()) {
        if (events[i].events & EPOLLOUT) flush(it->second);
        // The flush may have dropped the connection and made `it` invalid, so the descriptor is
        // looked up again before reading.
        const auto again = connections.find(fd);
        if (again != connections.end() && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(again->second);
      }
    }
    if (service.now() >= service.nextDeadline()) service.tick();
  }
  running = false;
}

void Server::accept() {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return; // EAGAIN, or a failure that the next readiness retries
    ucred cred{};
    socklen_t len = sizeof cred;
    // Without the peer's uid there is nothing to judge its requests by, so the connection is not
    // kept.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      ::close(fd);
      continue;
    }
    // The entry must exist before service.connect(), whose greeting reaches it through
    // `accepting`.
    Connection &c = connections[fd];
    c.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    accepting = fd;
    const auto id = service.connect(cred.uid);
    accepting = -1;
    // A refused connection keeps id 0, so drop() tells the service nothing about it; `closing`
    // ends it once the error is written.
    if (!id) {
      c.out += errorLine(std::nullopt, code::tooLarge, "too many connections");
      c.closing = true;
      flush(c);
      continue;
    }
    // The id goes in before the flush, since a failed write drops the connection and drop() needs
    // the id to disconnect the client.
    c.id = *id;
    fdOfClient[*id] = fd;
    flush(c);
  }
}

void Server::readFrom(Connection &c) {
  const int fd = c.fd;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return drop(fd);
    // A connection being closed still has its input read, one buffer a wake-up, and thrown away: input
    // (or an end) left unread would keep the level-triggered readiness spinning the loop while the
    // refusal waits for a peer that reads nothing.
    if (c.closing) return;
    c.in.append(buffer, std::size_t(n));
    std::size_t from = 0;
    while (true) {
      // Bytes already searched are skipped. With "abc" left over, `scanned` is 3; after "d\nef\n"
      // arrives the search starts at 3, finds 4 and yields "abcd", then starts at 5, finds 7 and
      // yields "ef".
      const auto nl = c.in.find('\n', std::max(from, c.scanned));
      if (nl == std::string::npos) break;
      const std::string_view line(c.in.data() + from, nl - from);
      // An overlong line stays in `in` even though its newline has come, so the size check below
      // refuses it just as it does one without an end.
      if (line.size() > maxLine) break;
      service.handleLine(c.id, line);
      // The service may have dropped nothing here, but a send may have failed and closed this one.
      if (!connections.contains(fd)) return;
      from = nl + 1;
    }
    c.in.erase(0, from);
    c.scanned = c.in.size();
    if (c.in.size() > maxLine) {
      c.out += errorLine(std::nullopt, code::lineTooLong, "a line past " + std::to_string(maxLine) + " bytes");
      c.closing = true;
      c.in.clear();
      flush(c);
      return;
    }
    // One buffer a wake-up: the readiness is level-triggered, so the rest waits for the next turn, and a
    // client that sends without pause cannot keep the others, the timers and the guard's look waiting.
    return;
  }
}

void Server::flush(Connection &c) {
  const int fd = c.fd;
  while (!c.out.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE, which would
    // by default end the process.
    const ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return drop(fd);
    c.out.erase(0, std::size_t(n));
  }
  // Judged after the send, so the limit applies to what the kernel would not take yet.
  if (c.out.size() > maxPendingOutput) return drop(fd);
  if (c.out.empty() && c.closing) return drop(fd);
  updateInterest(c);
}

// EPOLLOUT is asked for only while output waits: a socket with room is nearly always writable, and
// level-triggered readiness would keep waking the loop.
void Server::updateInterest(Connection &c) {
  const bool want = !c.out.empty();
  if (want == c.writable) return;
  c.writable = want;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

// Calling it for a descriptor already dropped does nothing. The entry is erased last, which ends
// every reference callers hold to it.
void Server::drop(int fd) {
  const auto it = connections.find(fd);
  if (it == connections.end()) return;
  if (it->second.id) {
    service.disconnect(it->second.id);
    fdOfClient.erase(it->second.id);
  }
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections.erase(it);
}

} // namespace tessel::tunneld
