#pragma once
// The socket server: one epoll loop on one thread around the Service. It listens on a Unix stream
// socket (0666, in a folder of root's that is 0755: any local user may connect, and the peer's uid by
// SO_PEERCRED decides what a request may touch), frames lines (at most `maxLine` bytes; a longer one is
// answered line-too-long and the connection closed), writes each client's replies in order, and watches
// the service's descriptors and timer, plus any extra descriptor given to watch() (the signalfd).
#include "tunneld/service.h"

#include <functional>
#include <map>
#include <string>

namespace tessel::tunneld {

class Server {
public:
  explicit Server(Service &service);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Makes the socket's folder (0755) when missing, replaces a stale socket (one that nobody answers
  // on), binds and listens. Another service answering there is a failure.
  Failure listen(const std::string &path);
  // `fd` readable: `onReadable` runs on the loop's thread.
  void watch(int fd, std::function<void()> onReadable);
  // Runs until stop(); then every client is closed and the socket removed.
  void run();
  // From any thread, also from a signal handler.
  void stop();

  std::size_t maxLine;
  std::size_t maxPendingOutput = std::size_t{64} << 20; // a client that reads nothing is dropped

private:
  struct Connection {
    int fd = -1;
    ClientId id = 0;
    std::string in;
    std::size_t scanned = 0; // bytes of `in` known to hold no newline
    std::string out;
    bool closing = false;  // close once `out` is written
    bool writable = false; // EPOLLOUT asked for
  };
  void accept();
  void readFrom(Connection &c);
  void flush(Connection &c);
  void drop(int fd);
  void syncServiceFds();
  void updateInterest(Connection &c);

  Service &service;
  int epoll = -1;
  int listener = -1;
  int wake = -1; // eventfd: stop()
  std::string socketPath;
  dev_t socketDev = 0;
  ino_t socketIno = 0;
  std::map<int, Connection> connections; // by fd
  std::map<ClientId, int> fdOfClient;
  std::map<int, std::function<void()>> extra;
  std::vector<int> serviceFds;
  std::uint64_t seenGeneration = 0;
  bool running = false;
  int accepting = -1; // the connection being handed to the service
};

} // namespace tessel::tunneld
