// A child that breaks the engine child's protocol on purpose, for the service's side's tests: started as
// `PROGRAM --engine-child 3` like the real one, it takes the hand-over and then behaves as
// TESSEL_TEST_HOSTILE_CHILD says (see tst_enginechildwire's rows).
#include "engine/io_fdpass.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFd = 3;

void sendText(const std::string &text) { ::send(kFd, text.data(), text.size(), MSG_NOSIGNAL); }

// The next request's id, or -1 when the service's end closed.
long long nextRequest() {
  std::vector<char> buf(70000);
  const ssize_t n = ::recv(kFd, buf.data(), buf.size(), 0);
  if (n <= 0) return -1;
  const auto j = nlohmann::json::parse(buf.data(), buf.data() + n, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_unsigned()) return -1;
  return static_cast<long long>(j["id"].get<std::uint64_t>());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3 || std::strcmp(argv[1], "--engine-child") != 0) return 2;
  const char *m = std::getenv("TESSEL_TEST_HOSTILE_CHILD");
  const std::string mode = m ? m : "";
  int fds[2] = {-1, -1};
  std::vector<std::uint8_t> payload(65536);
  tessel::engine::IoError error;
  const auto got = tessel::engine::receiveDescriptors(kFd, fds, payload, error);
  if (error || got.count != 2 || got.payloadSize <= 32) return 10;
  for (int fd : fds) ::close(fd);
  // The setup after the key is JSON without the key in it.
  const auto setup =
      nlohmann::json::parse(payload.begin() + 32, payload.begin() + static_cast<long>(got.payloadSize), nullptr, false);
  if (!setup.is_object() || setup.dump().find("privateKey") != std::string::npos) return 11;

  if (mode == "silent" || mode == "ignores-term") {
    if (mode == "ignores-term") std::signal(SIGTERM, SIG_IGN);
    if (mode == "ignores-term") sendText(R"({"ready":true,"port":1})");
    for (;;) pause();
  }
  if (mode == "ready-wrong-type") {
    sendText(R"({"ready":"yes","error":7})");
    return 0;
  }
  sendText(R"({"ready":true,"port":1})");
  if (mode == "events") {
    sendText(R"({"event":"handshake"})");
    sendText(R"({"event":"somethingNew"})");
    sendText(R"({"event":"sessionLost"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 3;
  }
  for (;;) {
    const long long id = nextRequest();
    if (id < 0) return 0;
    const std::string n = std::to_string(id);
    if (mode == "answers-bad-ok") sendText(R"({"id":)" + n + R"(,"ok":"yes"})");
    else if (mode == "huge") sendText(std::string(70000, ' '));
    else if (mode == "garbage") sendText("not json");
    else if (mode == "counters-wrong-type")
      sendText(R"({"id":)" + n + R"(,"ok":true,"rx":"1","tx":2,"lastHandshake":0})");
    else if (mode == "stale-events") {
      // The old entry's events, read by the service before the switch's answer or still unread.
      sendText(R"({"event":"sessionLost"})");
      sendText(R"({"event":"handshake"})");
      sendText(R"({"id":)" + n + R"(,"ok":true})");
      sendText(R"({"event":"handshake"})"); // the new entry's
    } else if (mode == "late-answers") {
      sendText(R"({"id":)" + std::to_string(id + 1000) + R"(,"ok":true})");
      sendText(R"({"event":"handshake"})");
      sendText(R"({"id":)" + n + R"(,"ok":true,"rx":18446744073709551615,"tx":7,"lastHandshake":1700000000})");
    } else return 12;
  }
}
