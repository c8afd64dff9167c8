// The tunnel service's DNS parser (what any program on the machine can send to its forwarder, and what
// an upstream answers): the bytes as a query, as an answer and as a TCP stream. A query that parses
// rebuilds into a query that parses to the same question; an answerable fault's error reply parses
// back under the query's id; names stay within DNS's bounds; a listed-name lookup of a parsed name
// agrees with the lookup of its text when every label is plain.
#include "enginefuzz.h"
#include "tunneld/dns_message.h"
#include "tunneld/dns_names.h"

#include <array>
#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::tunneld::dns;

namespace {

void checkName(const Name &n) {
  fuzz::check(n.wireLength >= 1 && n.wireLength <= kMaxNameWire, "a name within 255 bytes");
  fuzz::check(n.length <= 253 && n.labels <= kMaxLabels, "a name's text within 253 bytes");
  fuzz::check(n.plainFrom <= n.labels, "the plain labels within the name");
  for (std::size_t i = 0; i < n.length; ++i)
    fuzz::check(n.text[i] < 'A' || n.text[i] > 'Z', "a name's text is lower-cased");
}

const ListedNames &listed() {
  static const std::vector<std::string> exclusions = {"excluded.ru"};
  static const ListedNames names("example.com\nwww.example.org\nxn--e1afmkfd.xn--p1ai\na.b\n", exclusions);
  return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  static std::array<std::uint8_t, 70000> out;

  static Query q;
  const Fault f = parseQuery(message, q);
  if (q.hasQuestion) {
    checkName(q.question.name);
    const bool byName = listed().listed(q.question.name);
    if (q.question.name.plainFrom == 0) fuzz::check(byName == listed().listed(q.question.name.view()), "lookups agree");
  }
  if (f == Fault::None) {
    fuzz::check(q.end <= size && q.trailing == (q.end < size), "the records end within the message");
    const std::size_t n = writeQuery(q, 0x5151, out);
    fuzz::check(n > 0, "a parsed query rebuilds");
    static Query again;
    fuzz::check(parseQuery(std::span(out.data(), n), again) == Fault::None, "the rebuilt query parses");
    fuzz::check(sameQuestion(again.question, q.question) && again.id == 0x5151 && !again.trailing,
                "the rebuilt query asks the same");
    fuzz::check(again.edns.present == q.edns.present && again.edns.optionsLength == q.edns.optionsLength,
                "the OPT passes through");
    fuzz::check(udpReplyCap(q) >= kUdpPlainCap && udpReplyCap(q) <= kMaxMessage, "the reply cap within bounds");
    static Answer a;
    const std::size_t e = writeEmpty(q, out);
    fuzz::check(e > 0 && parseAnswer(std::span(out.data(), e), a) == Fault::None, "an empty answer parses");
    fuzz::check(a.aCount == 0 && sameQuestion(a.question, q.question), "the empty answer echoes the question");
  } else if (answerable(f)) {
    fuzz::check(size >= kHeaderSize, "an answerable query has a header");
    const std::size_t n = writeError(q, errorFor(f), out);
    static Answer a;
    fuzz::check(n >= kHeaderSize, "an error reply is written");
    const Fault g = parseAnswer(std::span(out.data(), n), a);
    fuzz::check(g == Fault::None || g == Fault::QuestionCount || g == Fault::Opcode, "the error reply parses");
    fuzz::check(a.id == q.id && a.rcode() == errorFor(f), "the error reply has the id and the code");
  } else {
    fuzz::check(f == Fault::Short || f == Fault::TooLarge || f == Fault::WrongKind, "a dropped query's fault");
  }

  static Answer a;
  if (parseAnswer(message, a) == Fault::None) {
    checkName(a.question.name);
    fuzz::check(a.aCount <= kMaxAddresses && a.aCount <= a.answers, "the addresses within the answer");
    fuzz::check(a.aLeftOut == 0 || a.aCount == kMaxAddresses, "addresses left out only past the cap");
  } else {
    fuzz::check(a.aCount == 0, "a faulty answer gives no address");
  }

  // The same bytes as a TCP stream: frames end within it.
  std::span<const std::uint8_t> rest = message;
  for (int i = 0; i < 64; ++i) {
    std::span<const std::uint8_t> m;
    std::size_t used = 0;
    if (nextFrame(rest, m, used) != FrameStatus::Frame) break;
    fuzz::check(used == m.size() + 2 && used <= rest.size(), "a frame within the stream");
    rest = rest.subspan(used);
  }
  return 0;
}
