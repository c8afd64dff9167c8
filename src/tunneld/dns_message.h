#pragma once
// DNS messages (RFC 1035, EDNS0 of RFC 6891) as the service's forwarder reads and writes them: a strict
// parser of a query and of an answer, the replies the forwarder makes itself, the query it sends on,
// and TCP's 2-byte length framing. Everything here is outside input: results are fixed-size (no
// allocation per packet), and a message that is not sound comes back with a Fault that tells the
// caller whether to answer it with an error or to drop it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessel::tunneld::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameWire = 255; // a name's uncompressed wire form, root byte included
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxLabels = 127;      // 255 bytes hold at most 127 one-byte labels
inline constexpr std::size_t kUdpPlainCap = 512;    // a UDP reply to a query without EDNS
inline constexpr std::size_t kMaxMessage = 65535;   // TCP's length field, and EDNS's size field
inline constexpr std::uint16_t kOwnUdpSize = 1232;  // the size offered in the forwarder's own replies
inline constexpr std::size_t kMaxAddresses = 256;   // A records kept of one answer (more are counted)
inline constexpr std::size_t kMaxOptionBytes = 512; // EDNS options carried on; past it they are left out
inline constexpr std::size_t kMaxChain = 16;        // CNAME links followed from the question's name

namespace type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t OPT = 41;
} // namespace type
inline constexpr std::uint16_t kClassIn = 1;

enum class Rcode : std::uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

// What is wrong with a message. A query's fault says what to do with it (errorFor, answerable); an
// answer with any fault is never relayed (the asker gets SERVFAIL).
enum class Fault : std::uint8_t {
  None,
  Short,         // under a header: there is no id to answer
  TooLarge,      // past 65535 bytes
  WrongKind,     // a response where a query was expected, or the reverse (answering one could loop)
  Opcode,        // a query of another opcode than QUERY
  QuestionCount, // not exactly one question
  Truncated,     // a count, a name or a record runs past the end of the message
  BadName,       // a pointer loop, a forward or self pointer, a name past 255 bytes, a reserved label type
  BadOpt,        // a second OPT, an OPT outside the additional section or with a name, bad options
  BadRecord,     // a record's data that does not fit its type (an A of other than 4 bytes, a CNAME's name)
};
std::string_view describe(Fault f);
// A query with this fault gets an error reply (a header at least is there, and it is a query).
bool answerable(Fault f);
// The reply's code for an answerable fault: NOTIMP for another opcode, FORMERR for the rest.
Rcode errorFor(Fault f);

// A name as read: its labels lower-cased (ASCII only, as DNS compares names) and joined by ".", with
// no final dot (the root is empty), plus the uncompressed wire form in the case it came in (replies
// echo the question as asked; stub resolvers may check the case).
struct Name {
  std::array<char, 256> text{};
  std::array<std::uint8_t, kMaxNameWire> wire{};
  std::array<std::uint8_t, kMaxLabels> starts{}; // each label's offset in text
  std::uint16_t length = 0;                      // of text
  std::uint16_t wireLength = 0;                  // of wire, the root byte included
  std::uint8_t labels = 0;
  // The labels from this one to the last hold only letters, digits and "-": only a suffix made of such
  // labels can match a listed name (a label holding a "." byte must not pass for two labels).
  std::uint8_t plainFrom = 0;

  std::string_view view() const { return {text.data(), length}; }
  // Labels i to the last, as text.
  std::string_view suffix(std::size_t i) const { return {text.data() + starts[i], std::size_t(length - starts[i])}; }
};
bool operator==(const Name &a, const Name &b); // same labels, case aside

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};
bool sameQuestion(const Question &a, const Question &b);

struct Edns {
  bool present = false;
  std::uint16_t udpSize = 0; // as sent (values under 512 count as 512)
  std::uint8_t extendedRcode = 0;
  std::uint8_t version = 0;
  std::uint16_t flags = 0; // DO is 0x8000
  std::uint16_t optionsLength = 0;
  bool optionsLeftOut = false; // more than kMaxOptionBytes of options: not carried on
  std::array<std::uint8_t, kMaxOptionBytes> options{};
};

struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0; // the header's second word as received
  bool hasQuestion = false;
  Question question;
  Edns edns;
  std::uint16_t records = 0; // answer, authority and additional records read (the OPT included)
  std::size_t end = 0;       // where the last record ends
  bool trailing = false;     // bytes after the last record (ignored; never sent on)

  bool recursionDesired() const { return (flags & 0x0100) != 0; }
  std::uint8_t opcode() const { return std::uint8_t((flags >> 11) & 0xF); }
  bool unknownEdnsVersion() const { return edns.present && edns.version != 0; }
};

struct ARecord {
  std::uint32_t address = 0; // host order
  std::uint32_t ttl = 0;     // seconds; a TTL with the top bit set counts as 0 (RFC 2181)
  bool operator==(const ARecord &) const = default;
};

struct Answer {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  bool hasQuestion = false;
  Question question;
  Edns edns;
  std::uint16_t answers = 0, authorities = 0, additionals = 0;
  // The A records (class IN) of the answer section whose owner is the question's name or a name its
  // CNAME chain leads to; records of other owners are no part of this answer.
  std::array<ARecord, kMaxAddresses> a{};
  std::uint16_t aCount = 0;
  std::uint16_t aLeftOut = 0; // such records past kMaxAddresses
  std::size_t end = 0;
  bool trailing = false;

  Rcode rcode() const { return Rcode(flags & 0xF); }
  bool truncatedFlag() const { return (flags & 0x0200) != 0; }
  std::span<const ARecord> addresses() const { return {a.data(), aCount}; }
};

// A query as a server receives it. On a fault, what was read before it stays filled in (the id and
// flags once the header is there, the question once it is read), for an error reply.
Fault parseQuery(std::span<const std::uint8_t> message, Query &out);
// An answer as an upstream sends it back.
Fault parseAnswer(std::span<const std::uint8_t> message, Answer &out);

// The most bytes of a UDP reply to this query: 512 without EDNS, else the size it offers (at least
// 512, at most 65535).
std::size_t udpReplyCap(const Query &q);

// The writers return the bytes written to `out`, or 0 when they do not fit (a reply to a query read in
// full needs at most kHeaderSize + kMaxNameWire + 4 + 11 bytes, the OPT included).
//
// An error reply: the query's id, opcode and RD, RA set, `rcode`, and the question when it was read;
// an OPT of the forwarder's own when the query carried a sound one.
std::size_t writeError(const Query &q, Rcode rcode, std::span<std::uint8_t> out);
// An empty NOERROR answer (no records) with the question echoed: a listed name's AAAA.
std::size_t writeEmpty(const Query &q, std::span<std::uint8_t> out);
// The question with TC set and no records: a reply past the asker's UDP cap, so it asks again by TCP.
std::size_t writeTruncated(const Query &q, std::span<std::uint8_t> out);
// BADVERS (RFC 6891): what the forwarder answers itself, in place of an empty answer or an error, to a
// query whose EDNS version is not 0 (unknownEdnsVersion). A query it sends on keeps its version, and
// the upstream answers it. Needs an OPT in the query.
std::size_t writeBadVersion(const Query &q, std::span<std::uint8_t> out);
// The query rebuilt for an upstream under another id: the header (RD and CD as asked), the question as
// asked, and the OPT passed through (its size, version, flags and options). Nothing else of the
// received bytes goes on. Needs q.hasQuestion.
std::size_t writeQuery(const Query &q, std::uint16_t id, std::span<std::uint8_t> out);
// Puts `id` into a message's header (an upstream's answer going back under the asker's id).
void setId(std::span<std::uint8_t> message, std::uint16_t id);

// TCP: each message is preceded by its length in two bytes, network order.
std::size_t frame(std::span<const std::uint8_t> message, std::span<std::uint8_t> out);
enum class FrameStatus : std::uint8_t { NeedMore, Frame, Invalid };
// The first message of a stream's bytes: Frame with `message` (and `used`, its bytes with the length),
// NeedMore when it is not all there, Invalid for a length of 0 (the connection is then closed).
FrameStatus nextFrame(std::span<const std::uint8_t> buffer, std::span<const std::uint8_t> &message, std::size_t &used);

} // namespace tessel::tunneld::dns
