#include "obfuscation.h"

#include "crypto.h"

namespace tessel::engine {

bool Obfuscation::isNeutral() const { return jc == 0 && s1 == 0 && s2 == 0 && headers == Headers{}; }

std::optional<std::string> validate(const Obfuscation &o, Underlay underlay, std::size_t mtu) {
  const std::uint32_t h[] = {o.headers.initiation, o.headers.response, o.headers.cookie, o.headers.data};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (h[i] == h[j])
        return "H" + std::to_string(i + 1) + " and H" + std::to_string(j + 1) + " are equal (" + std::to_string(h[i]) +
               "): the message kinds could not be told apart";
  if (o.jmin > o.jmax)
    return "Jmin (" + std::to_string(o.jmin) + ") is greater than Jmax (" + std::to_string(o.jmax) + ")";
  const std::size_t limit = underlay == Underlay::IPv4 ? kMaxDatagramIpv4 : kMaxDatagramIpv6;
  const std::string over = " bytes, past the " + std::to_string(limit) + " bytes a datagram may have over " +
                           (underlay == Underlay::IPv4 ? "IPv4" : "IPv6");
  if (o.jc > 0 && o.jmax > limit) return "Jmax gives junk of " + std::to_string(o.jmax) + over;
  if (std::size_t(o.s1) + kInitiationSize > limit)
    return "S1 gives an initiation of " + std::to_string(std::size_t(o.s1) + kInitiationSize) + over;
  if (std::size_t(o.s2) + kResponseSize > limit)
    return "S2 gives a response of " + std::to_string(std::size_t(o.s2) + kResponseSize) + over;
  if (mtu > 0 && mtu + kDataMinSize > limit)
    return "MTU " + std::to_string(mtu) + " gives data messages of " + std::to_string(mtu + kDataMinSize) + over;
  return std::nullopt;
}

std::size_t junkSize(const Obfuscation &o, std::uint32_t random) {
  if (o.jmax <= o.jmin) return o.jmin;
  return o.jmin + random % (std::uint64_t(o.jmax) - o.jmin + 1);
}

std::span<std::uint8_t> handshakeBody(const Obfuscation &o, Kind kind, std::span<std::uint8_t> datagram) {
  std::size_t prefix = 0, body = 0;
  if (kind == Kind::Initiation) {
    prefix = o.s1;
    body = kInitiationSize;
  } else if (kind == Kind::Response) {
    prefix = o.s2;
    body = kResponseSize;
  }
  if (body == 0 || datagram.size() != prefix + body || !randomBytes(datagram.first(prefix))) return {};
  return datagram.subspan(prefix);
}

Classified classify(const Obfuscation &o, std::span<const std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  const auto headerAt = [&](std::size_t at, std::uint32_t want) {
    return n >= at + 4 && readLe32(datagram, at) == want;
  };
  if (n == o.initiationSize() && headerAt(o.s1, o.headers.initiation))
    return {Kind::Initiation, datagram.subspan(o.s1)};
  if (n == o.responseSize() && headerAt(o.s2, o.headers.response)) return {Kind::Response, datagram.subspan(o.s2)};
  if (n == kCookieReplySize && headerAt(0, o.headers.cookie)) return {Kind::CookieReply, datagram};
  if (n >= kDataMinSize && headerAt(0, o.headers.data)) return {Kind::Data, datagram};
  return {};
}

} // namespace tessel::engine
