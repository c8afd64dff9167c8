#pragma once
// tessel-wg's control socket: a Unix stream socket (0600, in a 0700 folder) on which the running engine
// answers each connection with one JSON object of its state and closes it. Only a peer of the engine's
// own user (SO_PEERCRED) is answered. No private key is ever in the answer.
#include "engine/device.h"

#include <atomic>
#include <string>
#include <thread>

namespace tessel::wg {

std::string jsonString(std::string_view text);
// The state `show` prints: interface, publicKey, listenPort, peers (publicKey, endpoint, latestHandshake,
// rx, tx, rxPackets, txPackets).
std::string stateJson(const engine::Device &device, const std::string &interface, std::uint16_t listenPort);

class ControlServer {
public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer &) = delete;
  ControlServer &operator=(const ControlServer &) = delete;

  // Binds and listens at `path` (its folder made 0700 when missing; a stale socket there replaced, a
  // live one refused). False with `error` set on failure.
  bool listen(const std::string &path, std::string &error);
  // Answers connections on a thread of its own until stop(); the device is read only through what is
  // readable from any thread.
  void start(const engine::Device &device, const std::string &interface, std::uint16_t listenPort);
  // Stops the thread and removes the socket file.
  void stop();

private:
  std::string socketPath;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread thread;
};

// Connects to `path` and returns what the engine answered (false with `error` when none).
bool queryControl(const std::string &path, std::string &answer, std::string &error);

} // namespace tessel::wg
