#include "dns_message.h"

#include <algorithm>
#include <cstring>

namespace tessel::tunneld::dns {

namespace {

constexpr std::uint16_t kFlagQr = 0x8000;
constexpr std::uint16_t kFlagTc = 0x0200;
constexpr std::uint16_t kFlagRd = 0x0100;
constexpr std::uint16_t kFlagRa = 0x0080;
constexpr std::uint16_t kFlagCd = 0x0010;
constexpr std::uint16_t kOpcodeMask = 0x7800;

inline std::uint16_t get16(const std::uint8_t *p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t *p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline bool plainByte(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Reads the name at `pos`. Each compression pointer must point before where the previous jump landed
// (before the name itself for the first), so every jump goes strictly back: a loop, a self pointer
// and a forward pointer are all refused, and reading ends. `next` is where the name ends in place.
// `out` null: the name is only checked.
Fault readName(std::span<const std::uint8_t> m, std::size_t pos, std::size_t &next, Name *out) {
  std::size_t limit = pos; // a pointer must point below this
  std::size_t wire = 0;    // uncompressed length so far, the root byte not yet counted
  std::size_t textLen = 0;
  std::uint8_t labels = 0;
  bool jumped = false;
  std::uint8_t plainFrom = 0;
  for (;;) {
    if (pos >= m.size()) return Fault::Truncated;
    const std::uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size()) return Fault::Truncated;
      const std::size_t target = std::size_t((len & 0x3F) << 8) | m[pos + 1];
      if (target >= limit) return Fault::BadName;
      if (!jumped) next = pos + 2;
      jumped = true;
      limit = target;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return Fault::BadName; // 0x40 and 0x80: reserved label types
    if (len == 0) {
      if (!jumped) next = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size()) return Fault::Truncated;
    if (wire + 1 + len + 1 > kMaxNameWire) return Fault::BadName;
    const std::uint8_t *label = m.data() + pos + 1;
    bool plain = true;
    if (out) {
      out->wire[wire] = len;
      std::memcpy(out->wire.data() + wire + 1, label, len);
      if (labels > 0) out->text[textLen++] = '.';
      out->starts[labels] = std::uint8_t(textLen);
      for (std::size_t i = 0; i < len; ++i) {
        std::uint8_t c = label[i];
        if (c >= 'A' && c <= 'Z') c = std::uint8_t(c - 'A' + 'a');
        plain = plain && plainByte(c);
        out->text[textLen++] = char(c);
      }
    } else {
      textLen += (labels > 0 ? 1 : 0) + len;
    }
    if (!plain) {
      plainFrom = std::uint8_t(labels + 1);
    }
    wire += 1 + len;
    ++labels;
    pos += 1 + len;
  }
  if (out) {
    out->wire[wire] = 0;
    out->wireLength = std::uint16_t(wire + 1);
    out->length = std::uint16_t(textLen);
    out->labels = labels;
    out->plainFrom = plainFrom;
  }
  return Fault::None;
}

// Whether the names at `a` and `b` are the same, case aside. Both have been read without a fault, so
// their pointers go strictly back and end.
bool sameName(std::span<const std::uint8_t> m, std::size_t a, std::size_t b) {
  for (;;) {
    while ((m[a] & 0xC0) == 0xC0) a = std::size_t((m[a] & 0x3F) << 8) | m[a + 1];
    while ((m[b] & 0xC0) == 0xC0) b = std::size_t((m[b] & 0x3F) << 8) | m[b + 1];
    if (a == b) return true;
    const std::uint8_t len = m[a];
    if (len != m[b]) return false;
    if (len == 0) return true;
    for (std::size_t i = 1; i <= len; ++i) {
      std::uint8_t x = m[a + i], y = m[b + i];
      if (x >= 'A' && x <= 'Z') x = std::uint8_t(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = std::uint8_t(y - 'A' + 'a');
      if (x != y) return false;
    }
    a += 1 + len;
    b += 1 + len;
  }
}

struct Record {
  std::size_t owner = 0; // where its name starts
  std::uint16_t type = 0, klass = 0;
  std::uint32_t ttl = 0;
  std::size_t data = 0; // where its data starts
  std::uint16_t dataLength = 0;
};

Fault readRecord(std::span<const std::uint8_t> m, std::size_t &pos, Record &r) {
  r.owner = pos;
  std::size_t next = 0;
  if (const Fault f = readName(m, pos, next, nullptr); f != Fault::None) return f;
  if (next + 10 > m.size()) return Fault::Truncated;
  const std::uint8_t *p = m.data() + next;
  r.type = get16(p);
  r.klass = get16(p + 2);
  r.ttl = get32(p + 4);
  r.dataLength = get16(p + 8);
  r.data = next + 10;
  if (r.data + r.dataLength > m.size()) return Fault::Truncated;
  pos = r.data + r.dataLength;
  return Fault::None;
}

// An OPT record of the additional section into `e`. Its options must be whole TLVs.
Fault readOpt(std::span<const std::uint8_t> m, const Record &r, Edns &e) {
  if (e.present) return Fault::BadOpt;
  if (m[r.owner] != 0) return Fault::BadOpt; // the root name only
  std::size_t at = r.data;
  const std::size_t end = r.data + r.dataLength;
  while (at < end) {
    if (at + 4 > end) return Fault::BadOpt;
    const std::size_t len = get16(m.data() + at + 2);
    if (at + 4 + len > end) return Fault::BadOpt;
    at += 4 + len;
  }
  e.present = true;
  e.udpSize = r.klass;
  e.extendedRcode = std::uint8_t(r.ttl >> 24);
  e.version = std::uint8_t(r.ttl >> 16);
  e.flags = std::uint16_t(r.ttl);
  if (r.dataLength <= kMaxOptionBytes) {
    e.optionsLength = r.dataLength;
    e.optionsLeftOut = false;
    std::memcpy(e.options.data(), m.data() + r.data, r.dataLength);
  } else {
    e.optionsLength = 0;
    e.optionsLeftOut = true;
  }
  return Fault::None;
}

// No OPT read (the options' bytes are left as they are; their length says none count).
void noEdns(Edns &e) {
  e.present = false;
  e.udpSize = 0;
  e.extendedRcode = e.version = 0;
  e.flags = 0;
  e.optionsLength = 0;
  e.optionsLeftOut = false;
}

struct Header {
  std::uint16_t id, flags, qd, an, ns, ar;
};

Header readHeader(std::span<const std::uint8_t> m) {
  const std::uint8_t *p = m.data();
  return {get16(p), get16(p + 2), get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
}

Fault readQuestion(std::span<const std::uint8_t> m, std::size_t &pos, Question &q) {
  std::size_t next = 0;
  if (const Fault f = readName(m, pos, next, &q.name); f != Fault::None) return f;
  if (next + 4 > m.size()) return Fault::Truncated;
  q.type = get16(m.data() + next);
  q.klass = get16(m.data() + next + 2);
  pos = next + 4;
  return Fault::None;
}

// The answer, authority and additional sections: every record read and checked; the OPT (additional
// section only) into `edns`; `each` sees every record with its section (0 answer, 1 authority, 2
// additional).
template <typename Each>
Fault readSections(std::span<const std::uint8_t> m, std::size_t &pos, const Header &h, Edns &edns, Each &&each) {
  const std::uint16_t counts[3] = {h.an, h.ns, h.ar};
  for (int section = 0; section < 3; ++section) {
    for (std::uint16_t i = 0; i < counts[section]; ++i) {
      Record r;
      if (const Fault f = readRecord(m, pos, r); f != Fault::None) return f;
      if (r.type == type::OPT) {
        if (section != 2) return Fault::BadOpt;
        if (const Fault f = readOpt(m, r, edns); f != Fault::None) return f;
        continue;
      }
      if (const Fault f = each(section, r); f != Fault::None) return f;
    }
  }
  return Fault::None;
}

class WireWriter {
public:
  explicit WireWriter(std::span<std::uint8_t> out) : out_(out) {}
  void put8(std::uint8_t v) {
    if (n_ + 1 > out_.size()) {
      ok_ = false;
      return;
    }
    out_[n_++] = v;
  }
  void put16(std::uint16_t v) {
    put8(std::uint8_t(v >> 8));
    put8(std::uint8_t(v));
  }
  void put32(std::uint32_t v) {
    put16(std::uint16_t(v >> 16));
    put16(std::uint16_t(v));
  }
  void put(const std::uint8_t *p, std::size_t len) {
    if (n_ + len > out_.size()) {
      ok_ = false;
      return;
    }
    if (len) std::memcpy(out_.data() + n_, p, len);
    n_ += len;
  }
  std::size_t done() const { return ok_ ? n_ : 0; }

private:
  std::span<std::uint8_t> out_;
  std::size_t n_ = 0;
  bool ok_ = true;
};

void putQuestion(WireWriter &w, const Question &q) {
  w.put(q.name.wire.data(), q.name.wireLength);
  w.put16(q.type);
  w.put16(q.klass);
}

// The forwarder's own OPT: no options, its own size, the DO bit echoed (RFC 3225).
// `extended`: the upper 8 bits of a 12-bit code (BADVERS is 16: 1 here, 0 in the header).
void putOwnOpt(WireWriter &w, const Edns &asked, std::uint8_t extended = 0) {
  w.put8(0);
  w.put16(type::OPT);
  w.put16(kOwnUdpSize);
  w.put32((std::uint32_t(extended) << 24) | (asked.flags & 0x8000u));
  w.put16(0);
}

// A reply with the query's question and no records, other than an OPT of its own.
std::size_t writeBare(const Query &q, std::uint16_t extraFlags, Rcode rcode, bool ownOpt, std::span<std::uint8_t> out,
                      std::uint8_t extended = 0) {
  WireWriter w(out);
  w.put16(q.id);
  w.put16(std::uint16_t(kFlagQr | (q.flags & (kOpcodeMask | kFlagRd | kFlagCd)) | kFlagRa | extraFlags |
                        std::uint16_t(rcode)));
  w.put16(q.hasQuestion ? 1 : 0);
  w.put16(0);
  w.put16(0);
  w.put16(ownOpt ? 1 : 0);
  if (q.hasQuestion) putQuestion(w, q.question);
  if (ownOpt) putOwnOpt(w, q.edns, extended);
  return w.done();
}

} // namespace

std::string_view describe(Fault f) {
  switch (f) {
  case Fault::None: return "none";
  case Fault::Short: return "shorter than a header";
  case Fault::TooLarge: return "larger than 65535 bytes";
  case Fault::WrongKind: return "a response where a query was expected, or the reverse";
  case Fault::Opcode: return "not a standard query";
  case Fault::QuestionCount: return "not exactly one question";
  case Fault::Truncated: return "runs past the end of the message";
  case Fault::BadName: return "a malformed name";
  case Fault::BadOpt: return "a malformed OPT record";
  case Fault::BadRecord: return "a record's data does not fit its type";
  }
  return "unknown";
}

bool answerable(Fault f) {
  return f != Fault::None && f != Fault::Short && f != Fault::TooLarge && f != Fault::WrongKind;
}

Rcode errorFor(Fault f) { return f == Fault::Opcode ? Rcode::NotImp : Rcode::FormErr; }

bool operator==(const Name &a, const Name &b) {
  // Only the labels read count: a reused Name keeps bytes of a longer one past them.
  return a.labels == b.labels && a.view() == b.view() &&
         std::equal(a.starts.begin(), a.starts.begin() + a.labels, b.starts.begin());
}

bool sameQuestion(const Question &a, const Question &b) {
  return a.type == b.type && a.klass == b.klass && a.name == b.name;
}

Fault parseQuery(std::span<const std::uint8_t> m, Query &out) {
  out.id = out.flags = 0;
  out.hasQuestion = false;
  noEdns(out.edns);
  out.records = 0;
  out.end = 0;
  out.trailing = false;
  if (m.size() > kMaxMessage) return Fault::TooLarge;
  if (m.size() < kHeaderSize) return Fault::Short;
  const Header h = readHeader(m);
  out.id = h.id;
  out.flags = h.flags;
  if (h.flags & kFlagQr) return Fault::WrongKind;
  if (h.qd != 1) return Fault::QuestionCount;
  std::size_t pos = kHeaderSize;
  if (const Fault f = readQuestion(m, pos, out.question); f != Fault::None) return f;
  out.hasQuestion = true;
  const Fault f = readSections(m, pos, h, out.edns, [](int, const Record &) { return Fault::None; });
  if (f != Fault::None) {
    noEdns(out.edns); // an error reply carries an OPT only for a sound query's
    return f;
  }
  out.records = std::uint16_t(h.an + h.ns + h.ar);
  out.end = pos;
  out.trailing = pos < m.size();
  if (out.opcode() != 0) return Fault::Opcode;
  return Fault::None;
}

Fault parseAnswer(std::span<const std::uint8_t> m, Answer &out) {
  out.id = out.flags = 0;
  out.hasQuestion = false;
  noEdns(out.edns);
  out.aCount = 0;
  out.aLeftOut = 0;
  out.end = 0;
  out.trailing = false;
  if (m.size() > kMaxMessage) return Fault::TooLarge;
  if (m.size() < kHeaderSize) return Fault::Short;
  const Header h = readHeader(m);
  out.id = h.id;
  out.flags = h.flags;
  out.answers = h.an;
  out.authorities = h.ns;
  out.additionals = h.ar;
  if (!(h.flags & kFlagQr)) return Fault::WrongKind;
  if (((h.flags & kOpcodeMask) >> 11) != 0) return Fault::Opcode;
  if (h.qd != 1) return Fault::QuestionCount;
  std::size_t pos = kHeaderSize;
  if (const Fault f = readQuestion(m, pos, out.question); f != Fault::None) return f;
  out.hasQuestion = true;

  // The owners an A record may have: the question's name and the CNAME targets reached from it, as
  // where their names start in the message. A chain longer than kMaxChain is not followed further
  // (its A records are left out).
  std::array<std::size_t, kMaxChain> chain;
  std::size_t chainLength = 1;
  chain[0] = kHeaderSize;
  auto onChain = [&](std::size_t name) {
    for (std::size_t i = 0; i < chainLength; ++i)
      if (sameName(m, chain[i], name)) return true;
    return false;
  };
  const Fault f = readSections(m, pos, h, out.edns, [&](int section, const Record &r) {
    if (r.klass == kClassIn && r.type == type::A && r.dataLength != 4) return Fault::BadRecord;
    if (r.type == type::CNAME) {
      // Its data is exactly one name (which may point back into the message).
      std::size_t next = 0;
      if (const Fault g = readName(m, r.data, next, nullptr); g != Fault::None) return g;
      if (next != r.data + r.dataLength) return Fault::BadRecord;
      if (section == 0 && r.klass == kClassIn && chainLength < kMaxChain && onChain(r.owner) && !onChain(r.data))
        chain[chainLength++] = r.data;
      return Fault::None;
    }
    if (section == 0 && r.klass == kClassIn && r.type == type::A && onChain(r.owner)) {
      if (out.aCount >= kMaxAddresses) {
        ++out.aLeftOut;
        return Fault::None;
      }
      out.a[out.aCount++] = {get32(m.data() + r.data), (r.ttl & 0x80000000u) ? 0 : r.ttl};
    }
    return Fault::None;
  });
  if (f != Fault::None) {
    noEdns(out.edns);
    out.aCount = 0;
    out.aLeftOut = 0;
    return f;
  }
  out.end = pos;
  out.trailing = pos < m.size();
  return Fault::None;
}

std::size_t udpReplyCap(const Query &q) {
  if (!q.edns.present) return kUdpPlainCap;
  return std::clamp<std::size_t>(q.edns.udpSize, kUdpPlainCap, kMaxMessage);
}

std::size_t writeError(const Query &q, Rcode rcode, std::span<std::uint8_t> out) {
  return writeBare(q, 0, rcode, q.edns.present, out);
}

std::size_t writeEmpty(const Query &q, std::span<std::uint8_t> out) {
  if (!q.hasQuestion) return 0;
  return writeBare(q, 0, Rcode::NoError, q.edns.present, out);
}

std::size_t writeTruncated(const Query &q, std::span<std::uint8_t> out) {
  if (!q.hasQuestion) return 0;
  return writeBare(q, kFlagTc, Rcode::NoError, q.edns.present, out);
}

std::size_t writeBadVersion(const Query &q, std::span<std::uint8_t> out) {
  if (!q.edns.present) return 0;
  return writeBare(q, 0, Rcode::NoError, true, out, 1);
}

std::size_t writeQuery(const Query &q, std::uint16_t id, std::span<std::uint8_t> out) {
  if (!q.hasQuestion) return 0;
  WireWriter w(out);
  w.put16(id);
  w.put16(std::uint16_t(q.flags & (kFlagRd | kFlagCd)));
  w.put16(1);
  w.put16(0);
  w.put16(0);
  w.put16(q.edns.present ? 1 : 0);
  putQuestion(w, q.question);
  if (q.edns.present) {
    w.put8(0);
    w.put16(type::OPT);
    w.put16(std::uint16_t(std::max<std::size_t>(q.edns.udpSize, kUdpPlainCap)));
    w.put32((std::uint32_t(q.edns.version) << 16) | q.edns.flags);
    w.put16(q.edns.optionsLength);
    w.put(q.edns.options.data(), q.edns.optionsLength);
  }
  return w.done();
}

void setId(std::span<std::uint8_t> message, std::uint16_t id) {
  if (message.size() < 2) return;
  message[0] = std::uint8_t(id >> 8);
  message[1] = std::uint8_t(id);
}

std::size_t frame(std::span<const std::uint8_t> message, std::span<std::uint8_t> out) {
  if (message.size() > kMaxMessage || message.empty() || out.size() < message.size() + 2) return 0;
  out[0] = std::uint8_t(message.size() >> 8);
  out[1] = std::uint8_t(message.size());
  std::memcpy(out.data() + 2, message.data(), message.size());
  return message.size() + 2;
}

FrameStatus nextFrame(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> &message, std::size_t &used) {
  if (buffer.size() < 2) return FrameStatus::NeedMore;
  const std::size_t len = get16(buffer.data());
  if (len == 0) return FrameStatus::Invalid;
  if (buffer.size() < 2 + len) return FrameStatus::NeedMore;
  message = buffer.subspan(2, len);
  used = 2 + len;
  return FrameStatus::Frame;
}

} // namespace tessel::tunneld::dns
