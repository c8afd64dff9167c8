#include "cookie.h"

#include "noise.h"

#include <cstring>

namespace tessel::engine {

namespace {

// The offset of mac1 in a handshake message, by its size; 0 for any other size.
std::size_t mac1Offset(std::size_t size) {
  if (size == kInitiationSize) return initiation::kMac1;
  if (size == kResponseSize) return response::kMac1;
  return 0;
}

} // namespace

std::span<const std::uint8_t> macCoverage(std::span<const std::uint8_t> msg, bool second) {
  const std::size_t at = mac1Offset(msg.size());
  if (at == 0) return {};
  return msg.first(second ? at + kMacSize : at);
}

bool CookieJar::stamp(std::span<std::uint8_t> msg, const Hash &peerMac1Key, Instant now) {
  const std::size_t at = mac1Offset(msg.size());
  if (at == 0) return false;
  Mac16 m1, m2{};
  if (!mac(peerMac1Key, macCoverage(msg, false), m1)) return false;
  std::memcpy(msg.data() + at, m1.data(), kMacSize);
  if (hasFreshCookie(now) && !mac(cookie, macCoverage(msg, true), m2)) return false;
  std::memcpy(msg.data() + at + kMacSize, m2.data(), kMacSize);
  lastMac1 = m1;
  return true;
}

bool CookieJar::consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply, const Secret &peerCookieKey,
                             Instant now) {
  using namespace cookiereply;
  if (!lastMac1) return false;
  Mac16 opened;
  if (!xaeadOpen(peerCookieKey, reply.subspan<kNonce, kXNonceSize>(), reply.subspan(kCookie), *lastMac1, opened))
    return false;
  cookie = opened;
  cookieTime = now;
  // A cookie answers one message; a second reply to the same one is not taken.
  lastMac1.reset();
  return true;
}

bool CookieJar::hasFreshCookie(Instant now) const { return cookieTime && now - *cookieTime < kCookieLifetime; }

void CookieJar::clear() {
  lastMac1.reset();
  wipe(cookie.data(), cookie.size());
  cookieTime.reset();
}

CookieChecker::CookieChecker(const Identity &self) : mac1Key(self.mac1Key), cookieKey(self.cookieKey) {}

void CookieChecker::setSecret(const Secret &s, Instant made) {
  secret = s;
  secretTime = made;
}

bool CookieChecker::cookieFor(std::span<const std::uint8_t> source, Instant now, Mac16 &out) {
  if (!secretTime || now - *secretTime >= kCookieLifetime) {
    if (!randomBytes(secret.span())) return false;
    secretTime = now;
  }
  return mac(secret.view(), source, out);
}

CookieChecker::Verdict CookieChecker::check(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source,
                                            Instant now) {
  const std::size_t at = mac1Offset(msg.size());
  if (at == 0) return Verdict::Refused;
  Mac16 expected;
  if (!mac(mac1Key, macCoverage(msg, false), expected) || !equal(expected, msg.subspan(at, kMacSize)))
    return Verdict::Refused;
  Mac16 c, m2;
  if (!cookieFor(source, now, c) || !mac(c, macCoverage(msg, true), m2)) return Verdict::Mac1Valid;
  return equal(m2, msg.subspan(at + kMacSize, kMacSize)) ? Verdict::CookieValid : Verdict::Mac1Valid;
}

bool CookieChecker::makeReply(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source, Instant now,
                              std::span<const std::uint8_t, kXNonceSize> nonce, std::uint32_t header,
                              std::span<std::uint8_t, kCookieReplySize> out) {
  using namespace cookiereply;
  const std::size_t at = mac1Offset(msg.size());
  Mac16 c;
  if (at == 0 || !cookieFor(source, now, c)) return false;
  writeLe32(out, 0, header);
  // Both handshake messages carry their sender's index at the same offset.
  writeLe32(out, kReceiver, readLe32(msg, initiation::kSender));
  std::memcpy(out.data() + kNonce, nonce.data(), kXNonceSize);
  const bool ok = xaeadSeal(cookieKey, nonce, c, msg.subspan(at, kMacSize), out.subspan(kCookie));
  wipe(c.data(), c.size());
  return ok;
}

} // namespace tessel::engine
