#include "io.h"
#include "io_error.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tessel::engine {

std::string IoError::message() const {
  std::string m = context.empty() ? std::string("I/O") : context;
  m += ": ";
  m += std::strerror(code);
  if (!detail.empty()) m += " (" + detail + ")";
  return m;
}

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress a;
  a.storage.sin.sin_family = AF_INET;
  a.storage.sin.sin_port = htons(port);
  std::memcpy(&a.storage.sin.sin_addr, address.data(), 4);
  return a;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16> &address, std::uint16_t port,
                                  std::uint32_t scope) {
  SocketAddress a;
  a.storage.sin6.sin6_family = AF_INET6;
  a.storage.sin6.sin6_port = htons(port);
  a.storage.sin6.sin6_scope_id = scope;
  std::memcpy(&a.storage.sin6.sin6_addr, address.data(), 16);
  return a;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::string_view portText;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
  }
  if (portText.empty() || portText.size() > 5 || (portText.size() > 1 && portText.front() == '0')) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return std::nullopt;
  if (v6) {
    std::array<std::uint8_t, 16> bytes{};
    if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), bytes.data()) != 1)
      return std::nullopt;
    return ipv6(bytes, static_cast<std::uint16_t>(port));
  }
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::nullopt;
  return ipv4(bytes, static_cast<std::uint16_t>(port));
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr *address, socklen_t length) {
  if (!address) return std::nullopt;
  SocketAddress a;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage.sin, address, sizeof(sockaddr_in));
    return a;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage.sin6, address, sizeof(sockaddr_in6));
    return a;
  }
  return std::nullopt;
}

std::uint16_t SocketAddress::port() const {
  if (isV4()) return ntohs(storage.sin.sin_port);
  if (isV6()) return ntohs(storage.sin6.sin6_port);
  return 0;
}

void SocketAddress::setPort(std::uint16_t port) {
  if (isV4()) storage.sin.sin_port = htons(port);
  if (isV6()) storage.sin6.sin6_port = htons(port);
}

std::span<const std::uint8_t> SocketAddress::addressBytes() const {
  if (isV4()) return {reinterpret_cast<const std::uint8_t *>(&storage.sin.sin_addr), 4};
  if (isV6()) return {reinterpret_cast<const std::uint8_t *>(&storage.sin6.sin6_addr), 16};
  return {};
}

socklen_t SocketAddress::length() const {
  if (isV4()) return sizeof(sockaddr_in);
  if (isV6()) return sizeof(sockaddr_in6);
  return 0;
}

std::string SocketAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (isV4()) {
    inet_ntop(AF_INET, &storage.sin.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(port());
  }
  if (isV6()) {
    inet_ntop(AF_INET6, &storage.sin6.sin6_addr, text, sizeof(text));
    std::string s = "[" + std::string(text);
    if (storage.sin6.sin6_scope_id) s += "%" + std::to_string(storage.sin6.sin6_scope_id);
    return s + "]:" + std::to_string(port());
  }
  return {};
}

bool SocketAddress::operator==(const SocketAddress &other) const {
  if (family() != other.family()) return false;
  if (isV4())
    return storage.sin.sin_port == other.storage.sin.sin_port &&
           storage.sin.sin_addr.s_addr == other.storage.sin.sin_addr.s_addr;
  if (isV6())
    return storage.sin6.sin6_port == other.storage.sin6.sin6_port &&
           storage.sin6.sin6_scope_id == other.storage.sin6.sin6_scope_id &&
           std::memcmp(&storage.sin6.sin6_addr, &other.storage.sin6.sin6_addr, 16) == 0;
  return true;
}

} // namespace tessel::engine
