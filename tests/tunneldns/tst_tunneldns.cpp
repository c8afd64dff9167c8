// The tunnel service's DNS parts: the message parser and writers over tables of packets (well-formed
// ones of each kind, and each malformed kind), the listed names, and the learned addresses on the
// service's virtual clock.
#include "tunneld/dns_learned.h"
#include "tunneld/dns_message.h"
#include "tunneld/dns_names.h"
#include "tunneld/fakes.h"

#include <QtTest>

using namespace tessel::tunneld;
using namespace tessel::tunneld::dns;

namespace {

// A packet built byte by byte.
struct Packet {
  // The setters append to b and return the packet itself, so calls chain in wire order and nothing
  // is checked. That freedom is what lets the tables below build malformed packets with the same
  // calls.
  QByteArray b;
  Packet &u8(int v) {
    // The cast keeps the low eight bits, which u16 relies on when it passes v >> 8 for the first
    // byte.
    b.append(char(v));
    return *this;
  }
  // DNS numbers are big-endian: 0x0100 goes out as 01 00.
  Packet &u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
  Packet &u32(quint32 v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
  Packet &raw(const QByteArray &x) {
    b.append(x);
    return *this;
  }
  // The four counts are whatever the caller says, independent of what is appended later. A row can
  // therefore claim two records and supply one.
  Packet &header(int id, int flags, int qd, int an, int ns, int ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // A name in labels ("www.example.com"; "" is the root), ended by a root byte.
  Packet &name(const QByteArray &dotted) {
    // Splitting an empty array on "." yields one empty label, which would write a zero byte before
    // the one below. The check keeps the root name at a single byte.
    if (!dotted.isEmpty())
      for (const QByteArray &l : dotted.split('.')) u8(int(l.size())).raw(l);
    return u8(0);
  }
  Packet &labels(const QByteArray &dotted) { // the labels without the root byte (a pointer follows)
    for (const QByteArray &l : dotted.split('.')) u8(int(l.size())).raw(l);
    return *this;
  }
  // The top two bits set mark a compression pointer and the other fourteen hold the offset from
  // the start of the message, so offset must stay under 0x4000.
  Packet &ptr(int offset) { return u16(0xC000 | offset); }
  Packet &question(const QByteArray &n, int type, int klass = 1) { return name(n).u16(type).u16(klass); }
  // A record whose owner is already written; then type, class, ttl, data.
  Packet &rr(int type, int klass, quint32 ttl, const QByteArray &data) {
    // The length field is taken from data, so it always agrees with it. Rows that need a wrong
    // length write the fields by hand with u16 and u32.
    return u16(type).u16(klass).u32(ttl).u16(int(data.size())).raw(data);
  }
  // An OPT record reuses the ordinary fields: the owner is the root, the class carries the UDP
  // payload size, and the ttl packs the extended rcode (8 bits), the version (8) and the flags
  // (16). A ttl of 0x8000 is thus version 0 with the DO flag.
  Packet &opt(int size, const QByteArray &options = {}, quint32 ttl = 0) {
    return u8(0).rr(type::OPT, size, ttl, options);
  }
  // Lets a packet stand as the data of another record. The table rows still convert explicitly,
  // since the column's type is QByteArray and streaming a Packet would deduce Packet instead.
  operator QByteArray() const { return b; }
};

// The chain ends in a reference to a temporary; the conversion to QByteArray copies the bytes out
// before that temporary is destroyed.
QByteArray addr(quint32 a) { return Packet().u32(a); }
// The first octet lands in the highest byte, so ip(198, 18, 0, 1) is 0xC6120001 and addr writes it
// as C6 12 00 01, the order on the wire.
constexpr quint32 ip(int a, int b, int c, int d) { return quint32(a << 24 | b << 16 | c << 8 | d); }

// A view, not a copy: the array has to outlive it. Passing a temporary is fine inside a single
// call such as parseQuery(bytes(...), q), because the temporary lives until the full expression
// ends.
std::span<const std::uint8_t> bytes(const QByteArray &b) {
  return {reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size())};
}

// One label of n equal bytes, used to reach the limits of 63 bytes per label and 255 per name.
QByteArray label(int n, char c = 'a') { return QByteArray(n, c); }

const int kQuery = 0x0100;  // RD
const int kAnswer = 0x8180; // QR RD RA

// 12: www.example.com A IN (the question every answer below shares).
Packet answerHead(int an, int ns = 0, int ar = 0, int flags = kAnswer) {
  // The header takes 12 bytes, the name 17 (12 to 28) and type and class 4, so the first record
  // after this head starts at offset 33. Within the name, "www" is at 12 and "example.com" at 16.
  // The pointers in the answer rows depend on these offsets; another question name would move them
  // all.
  Packet p;
  p.header(0x1234, flags, 1, an, ns, ar).question("www.example.com", type::A);
  return p;
}

} // namespace

// QTest carries column values in QVariant, so types it does not know must be declared as
// metatypes. The macro specializes a Qt template and has to stand at global scope, hence the full
// names.
Q_DECLARE_METATYPE(tessel::tunneld::dns::Fault)
Q_DECLARE_METATYPE(std::vector<tessel::tunneld::dns::ARecord>)

class TestTunneldns : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Rows whose question could not be read give "" and 0 for name and type. A fault found after the
  // question keeps the real ones, because the error reply echoes the question. The root row also
  // has an empty name, but there the question was read.
  void queries_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("name"); // the question's name when it was read
    QTest::addColumn<int>("type");

    // A shared start that each row copies with Packet(q), as the setters change the packet they
    // are called on. Rows whose fault can be answered must keep the id 7, which queries() looks
    // for in the reply.
    const Packet q = Packet().header(7, kQuery, 1, 0, 0, 0);
    QTest::newRow("A") << QByteArray(Packet(q).question("www.example.com", type::A)) << Fault::None << "www.example.com"
                       << int(type::A);
    // The parsed name is expected in lower case whatever the case on the wire.
    QTest::newRow("AAAA, mixed case") << QByteArray(Packet(q).question("WwW.ExAmple.COM", type::AAAA)) << Fault::None
                                      << "www.example.com" << int(type::AAAA);
    QTest::newRow("root") << QByteArray(Packet(q).question("", type::NS)) << Fault::None << "" << int(type::NS);
    QTest::newRow("EDNS with a cookie") << QByteArray(Packet()
                                                          .header(7, kQuery, 1, 0, 0, 1)
                                                          .question("example.com", type::A)
                                                          .opt(4096, Packet().u16(10).u16(8).raw("12345678")))
                                        << Fault::None << "example.com" << int(type::A);
    // Bytes after the counted records are no fault; they only set the query's trailing flag.
    QTest::newRow("trailing bytes") << QByteArray(Packet(q).question("example.com", type::A).raw("junk")) << Fault::None
                                    << "example.com" << int(type::A);
    // Each label costs one length byte: 3 * 64 + 62 + 1 for the root makes 255, the longest name
    // allowed.
    QTest::newRow("name of 255 bytes") << QByteArray(Packet(q).question(
                                              label(63) + "." + label(63) + "." + label(63) + "." + label(61), type::A))
                                       << Fault::None
                                       << QString(label(63) + "." + label(63) + "." + label(63) + "." + label(61))
                                       << int(type::A);
    // The question's name compressed against an earlier record cannot be (it comes first), but an
    // additional record's owner may point back at the question.
    QTest::newRow("additional record compressed") << QByteArray(Packet()
                                                                    .header(7, kQuery, 1, 0, 0, 1)
                                                                    .question("example.com", type::A)
                                                                    .ptr(12)
                                                                    .rr(type::A, 1, 5, addr(1)))
                                                  << Fault::None << "example.com" << int(type::A);

    QTest::newRow("empty") << QByteArray() << Fault::Short << "" << 0;
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion from a C string would stop.
    QTest::newRow("under a header") << QByteArray("\x00\x07\x01\x00\x00", 5) << Fault::Short << "" << 0;
    // One byte more than a 16-bit length can express. The contents do not matter, as the size is
    // expected to decide first.
    QTest::newRow("oversized") << QByteArray(65536, '\0') << Fault::TooLarge << "" << 0;
    // The QR bit alone makes this the wrong kind, and the question is left unread although it is
    // well formed.
    QTest::newRow("a response") << QByteArray(Packet().header(7, kAnswer, 1, 0, 0, 0).question("example.com", type::A))
                                << Fault::WrongKind << "" << 0;
    // 0x1000 puts 2 in the four opcode bits (0x1000 >> 11). The question is still read, so the
    // NotImp reply can echo it.
    QTest::newRow("opcode STATUS") << QByteArray(
                                          Packet().header(7, 0x1000, 1, 0, 0, 0).question("example.com", type::A))
                                   << Fault::Opcode << "example.com" << int(type::A);
    QTest::newRow("no question") << QByteArray(Packet().header(7, kQuery, 0, 0, 0, 0)) << Fault::QuestionCount << ""
                                 << 0;
    // Two good questions are refused by the count, before either of them is read.
    QTest::newRow("two questions")
        << QByteArray(Packet().header(7, kQuery, 2, 0, 0, 0).question("a.com", 1).question("b.com", 1))
        << Fault::QuestionCount << "" << 0;
    // The length byte promises 20 bytes and 7 follow.
    QTest::newRow("label past the end") << QByteArray(Packet(q).u8(20).raw("example")) << Fault::Truncated << "" << 0;
    QTest::newRow("name without its end") << QByteArray(Packet(q).labels("example.com")) << Fault::Truncated << "" << 0;
    // The type is there and the class is missing, so the question as a whole does not count as
    // read.
    QTest::newRow("no type and class") << QByteArray(Packet(q).name("example.com").u16(1)) << Fault::Truncated << ""
                                       << 0;
    // The header announces two additional records; after the one OPT the parser is at the end of
    // the packet and the second has no bytes at all.
    QTest::newRow("a count past the end")
        << QByteArray(Packet().header(7, kQuery, 1, 0, 0, 2).question("example.com", 1).opt(1232)) << Fault::Truncated
        << "example.com" << 1;
    // The record's fixed fields are complete, but its length says 40 and no data follows.
    QTest::newRow("record data past the end")
        << QByteArray(
               Packet().header(7, kQuery, 1, 0, 0, 1).question("example.com", 1).u8(0).u16(1).u16(1).u32(0).u16(40))
        << Fault::Truncated << "example.com" << 1;
    // A pointer takes two bytes and only the first is present, which is a cut packet and not a bad
    // name.
    QTest::newRow("pointer past the end") << QByteArray(Packet(q).u8(0xC0)) << Fault::Truncated << "" << 0;
    // The name starts at 12 and points to 12. Accepting it would have the parser follow the same
    // pointer forever.
    QTest::newRow("self pointer") << QByteArray(Packet(q).ptr(12).u16(1).u16(1)) << Fault::BadName << "" << 0;
    // The target, 20, lies after the pointer's own position at 12. Pointers may only lead
    // backwards, which is what bounds the walk through a name.
    QTest::newRow("forward pointer") << QByteArray(Packet(q).ptr(20).u16(1).u16(1).name("example.com"))
                                     << Fault::BadName << "" << 0;
    // The label "a" sits at 12 and the pointer at 14 leads back to 12. The jump is backwards as
    // seen from the pointer, yet it reenters the name being read and would add "a" on each round.
    QTest::newRow("pointer loop through a label")
        << QByteArray(Packet(q).labels("a").ptr(12).u16(1).u16(1)) << Fault::BadName << "" << 0;
    // 12: example.com A IN; 29: a record whose data (41) is a pointer to 43, where the next record's
    // owner is a pointer to 41: each points at the other.
    QTest::newRow("two pointers at each other") << QByteArray(Packet()
                                                                  .header(7, kQuery, 1, 0, 0, 2)
                                                                  .question("example.com", 1)
                                                                  .ptr(12)
                                                                  .rr(type::TXT, 1, 0, Packet().ptr(43))
                                                                  .ptr(41)
                                                                  .rr(type::A, 1, 0, addr(1)))
                                                << Fault::BadName << "example.com" << 1;
    // The first record starts at 29 and its pointer takes two bytes, so 31 is the byte right after
    // the pointer.
    QTest::newRow("forward pointer in a record")
        << QByteArray(Packet().header(7, kQuery, 1, 0, 0, 1).question("example.com", 1).ptr(31).rr(1, 1, 0, addr(1)))
        << Fault::BadName << "example.com" << 1;
    // The top two bits of a length byte choose its kind: 00 is a label, 11 a pointer. 0x41 has 01
    // and 0x81 in the next row has 10; neither may be read as a label of one byte.
    QTest::newRow("label type 0x40") << QByteArray(Packet(q).u8(0x41).raw("a").u8(0).u16(1).u16(1)) << Fault::BadName
                                     << "" << 0;
    QTest::newRow("label type 0x80") << QByteArray(Packet(q).u8(0x81).raw("a").u8(0).u16(1).u16(1)) << Fault::BadName
                                     << "" << 0;
    // One byte more in the last label than in the accepted row: 3 * 64 + 63 + 1 = 256.
    QTest::newRow("name of 256 bytes") << QByteArray(Packet(q).question(
                                              label(63) + "." + label(63) + "." + label(63) + "." + label(62), type::A))
                                       << Fault::BadName << "" << 0;
    // The limit holds for the expanded name. The owner takes only 66 bytes here, but its 64-byte
    // label joined to the question's 193-byte name makes 257.
    QTest::newRow("name past 255 through pointers")
        << QByteArray(Packet()
                          .header(7, kQuery, 1, 0, 0, 1)
                          .question(label(63) + "." + label(63) + "." + label(63), type::A)
                          .labels(label(63))
                          .ptr(12)
                          .rr(1, 1, 0, addr(1)))
        << Fault::BadName << QString(label(63) + "." + label(63) + "." + label(63)) << 1;
    QTest::newRow("two OPTs")
        << QByteArray(Packet().header(7, kQuery, 1, 0, 0, 2).question("example.com", 1).opt(1232).opt(1232))
        << Fault::BadOpt << "example.com" << 1;
    // An OPT belongs in the additional section; here the counts place it among the answers.
    QTest::newRow("OPT in the answer section")
        << QByteArray(Packet().header(7, kQuery, 1, 1, 0, 0).question("example.com", 1).opt(1232)) << Fault::BadOpt
        << "example.com" << 1;
    // The OPT's owner must be the root, and the pointer to 12 makes it example.com.
    QTest::newRow("OPT with a name")
        << QByteArray(
               Packet().header(7, kQuery, 1, 0, 0, 1).question("example.com", 1).ptr(12).rr(type::OPT, 1232, 0, {}))
        << Fault::BadOpt << "example.com" << 1;
    // The option claims 9 bytes and has 8. The record's own length is right, so the packet is not
    // truncated and the fault lies inside the OPT.
    QTest::newRow("OPT option past its data") << QByteArray(Packet()
                                                                .header(7, kQuery, 1, 0, 0, 1)
                                                                .question("example.com", 1)
                                                                .opt(1232, Packet().u16(10).u16(9).raw("12345678")))
                                              << Fault::BadOpt << "example.com" << 1;
  }

  // Parses each row, then takes an answerable fault on through writeError and parseAnswer, so the
  // reply to a malformed query is itself checked as a message.
  void queries() {
    QFETCH(QByteArray, packet);
    QFETCH(Fault, fault);
    QFETCH(QString, name);
    QFETCH(int, type);
    Query q;
    QCOMPARE(parseQuery(bytes(packet), q), fault);
    // An empty expected name is ambiguous between the root and an unread question; hasQuestion
    // tells the two apart.
    if (q.hasQuestion) {
      QCOMPARE(QString::fromLatin1(q.question.name.view().data(), qsizetype(q.question.name.view().size())), name);
      QCOMPARE(int(q.question.type), type);
    } else {
      QVERIFY(name.isEmpty());
    }
    // The comparison goes by the row's tag, so the row "trailing bytes" cannot be renamed without
    // changing this line.
    if (fault == Fault::None) QCOMPARE(q.trailing, QByteArray(QTest::currentDataTag()) == "trailing bytes");
    // Every fault is one the caller can act on: an error reply when answerable, else a drop.
    if (fault != Fault::None && answerable(fault)) {
      // Room for the largest reply expected here: 12 bytes of header, 255 of name, 4 of type and
      // class, and a bare OPT of 11 make 282.
      std::array<std::uint8_t, 600> out{};
      const std::size_t n = writeError(q, errorFor(fault), out);
      QVERIFY(n >= kHeaderSize);
      Answer a;
      // (the reply keeps the query's opcode, which an answer to a forwarded query never has)
      const Fault expected = fault == Fault::Opcode ? Fault::Opcode
                             : q.hasQuestion        ? Fault::None
                                                    : Fault::QuestionCount;
      QCOMPARE(parseAnswer(std::span(out.data(), n), a), expected);
      // The id and rcode are read from the reply even when parseAnswer reported a fault, as it
      // does for a reply of a header without a question.
      QCOMPARE(a.id, std::uint16_t(7));
      QCOMPARE(a.rcode(), errorFor(fault));
    }
  }

  void faultActions() {
    // These three get no reply: there is no complete header to answer, the packet is beyond any
    // valid size, or it is itself a response, and answering responses could set two servers
    // replying to each other.
    QVERIFY(!answerable(Fault::Short));
    QVERIFY(!answerable(Fault::TooLarge));
    QVERIFY(!answerable(Fault::WrongKind));
    QVERIFY(answerable(Fault::BadName));
    QCOMPARE(errorFor(Fault::Opcode), Rcode::NotImp);
    QCOMPARE(errorFor(Fault::Truncated), Rcode::FormErr);
    QCOMPARE(errorFor(Fault::BadOpt), Rcode::FormErr);
  }

  // In these rows 12 is the question's name, 16 its "example.com" and 33 the first record. A row
  // with a fault expects no addresses, even when good records came before the bad one.
  void answers_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<std::vector<ARecord>>("records");
    QTest::addColumn<int>("rcode");

    const quint32 x = ip(198, 18, 0, 1), y = ip(198, 18, 0, 2), z = ip(203, 0, 113, 9);
    QTest::newRow("two A, compressed")
        << QByteArray(answerHead(2).ptr(12).rr(type::A, 1, 300, addr(x)).ptr(12).rr(type::A, 1, 60, addr(y)))
        << Fault::None << std::vector<ARecord>{{x, 300}, {y, 60}} << 0;
    // Owners are matched to the question by name without regard to case, not by whether they use a
    // pointer.
    QTest::newRow("owner uncompressed, other case")
        << QByteArray(answerHead(1).name("WWW.Example.Com").rr(type::A, 1, 5, addr(x))) << Fault::None
        << std::vector<ARecord>{{x, 5}} << 0;
    // 12 www, 16 example.com; the CNAME's target cdn.example.net ends in a pointer to nothing shared.
    QTest::newRow("CNAME chain") << QByteArray(answerHead(3)
                                                   .ptr(12)
                                                   .rr(type::CNAME, 1, 60, Packet().name("edge.cdn.net"))
                                                   .name("edge.cdn.net")
                                                   .rr(type::CNAME, 1, 60, Packet().labels("last").ptr(16))
                                                   .labels("last")
                                                   .ptr(16)
                                                   .rr(type::A, 1, 30, addr(x)))
                                 << Fault::None << std::vector<ARecord>{{x, 30}} << 0;
    // Only an address whose owner is the asked name, or is reached from it by CNAMEs, counts. The
    // A of other.net does not, although it stands first in the answer section.
    QTest::newRow("another owner's A left out")
        << QByteArray(answerHead(2).name("other.net").rr(type::A, 1, 30, addr(z)).ptr(12).rr(type::A, 1, 30, addr(x)))
        << Fault::None << std::vector<ARecord>{{x, 30}} << 0;
    QTest::newRow("A in the additional section left out")
        << QByteArray(answerHead(0, 0, 1).ptr(12).rr(type::A, 1, 30, addr(z))) << Fault::None << std::vector<ARecord>{}
        << 0;
    QTest::newRow("AAAA and TXT left out") << QByteArray(answerHead(2)
                                                             .ptr(12)
                                                             .rr(type::AAAA, 1, 30, QByteArray(16, '\1'))
                                                             .ptr(12)
                                                             .rr(type::TXT, 1, 30,
                                                                 "\x03"
                                                                 "abc"))
                                           << Fault::None << std::vector<ARecord>{} << 0;
    // A TTL with its top bit set is treated as 0, so 0x80000001 does not become a lifetime of some
    // 68 years.
    QTest::newRow("TTL with the top bit") << QByteArray(answerHead(1).ptr(12).rr(type::A, 1, 0x80000001u, addr(x)))
                                          << Fault::None << std::vector<ARecord>{{x, 0}} << 0;
    // The low four flag bits hold the rcode, so kAnswer | 3 is a name error. The SOA's two names
    // are compressed, followed by its five numbers.
    QTest::newRow("NXDOMAIN with SOA")
        << QByteArray(answerHead(0, 1, 0, kAnswer | 3)
                          .ptr(16)
                          .rr(type::SOA, 1, 60, Packet().ptr(16).ptr(16).u32(1).u32(2).u32(3).u32(4).u32(5)))
        << Fault::None << std::vector<ARecord>{} << 3;
    QTest::newRow("EDNS") << QByteArray(answerHead(1, 0, 1).ptr(12).rr(type::A, 1, 9, addr(x)).opt(1232)) << Fault::None
                          << std::vector<ARecord>{{x, 9}} << 0;
    QTest::newRow("trailing bytes") << QByteArray(
                                           answerHead(1).ptr(12).rr(type::A, 1, 9, addr(x)).raw(QByteArray(3, '\0')))
                                    << Fault::None << std::vector<ARecord>{{x, 9}} << 0;

    QTest::newRow("a query") << QByteArray(answerHead(0, 0, 0, kQuery)) << Fault::WrongKind << std::vector<ARecord>{}
                             << 0;
    // An A record's data is exactly 4 bytes; any other length is a fault and not cut to fit.
    QTest::newRow("A of 5 bytes") << QByteArray(answerHead(1).ptr(12).rr(type::A, 1, 9, "\1\2\3\4\5"))
                                  << Fault::BadRecord << std::vector<ARecord>{} << 0;
    // The name in the data parses, but it ends one byte before the record's length does, and the
    // two have to agree.
    QTest::newRow("CNAME with bytes after its name")
        << QByteArray(answerHead(1).ptr(12).rr(type::CNAME, 1, 9, Packet().name("a.net").u8(1))) << Fault::BadRecord
        << std::vector<ARecord>{} << 0;
    // The first record is a valid A, yet the expected list is empty: a parse that fails later
    // yields none of what it had already read.
    QTest::newRow("counts past the end") << QByteArray(answerHead(3).ptr(12).rr(type::A, 1, 9, addr(x)))
                                         << Fault::Truncated << std::vector<ARecord>{} << 0;
    QTest::newRow("record cut short") << QByteArray(answerHead(1).ptr(12).u16(1).u16(1).u32(9).u16(4).u16(0))
                                      << Fault::Truncated << std::vector<ARecord>{} << 0;
    // The first owner is at 33, so the pointer targets itself.
    QTest::newRow("owner pointing at itself") << QByteArray(answerHead(1).ptr(33).rr(type::A, 1, 9, addr(x)))
                                              << Fault::BadName << std::vector<ARecord>{} << 0;
    // The record starts at 33; two bytes of owner and ten of fixed fields put its data at 45. The
    // target is the label "a" followed by a pointer to that same label.
    QTest::newRow("CNAME target looping")
        << QByteArray(answerHead(1).ptr(12).rr(type::CNAME, 1, 9, Packet().labels("a").ptr(45))) << Fault::BadName
        << std::vector<ARecord>{} << 0;
  }

  // The addresses are compared for faulty packets too, which holds the parser to leaving none
  // behind. The remaining fields are checked only after a clean parse.
  void answers() {
    QFETCH(QByteArray, packet);
    QFETCH(Fault, fault);
    QFETCH(std::vector<ARecord>, records);
    QFETCH(int, rcode);
    Answer a;
    QCOMPARE(parseAnswer(bytes(packet), a), fault);
    const auto got = a.addresses();
    QCOMPARE(std::vector<ARecord>(got.begin(), got.end()), records);
    if (fault == Fault::None) {
      QCOMPARE(int(a.rcode()), rcode);
      QCOMPARE(QByteArray(a.question.name.view().data(), qsizetype(a.question.name.length)),
               QByteArray("www.example.com"));
      QCOMPARE(a.trailing, QByteArray(QTest::currentDataTag()) == "trailing bytes");
      QCOMPARE(a.edns.present, QByteArray(QTest::currentDataTag()) == "EDNS");
    }
  }

  // More A records than one answer keeps: the rest are counted, not read past.
  void answerOfManyAddresses() {
    Packet p = answerHead(300);
    for (int i = 0; i < 300; ++i) p.ptr(12).rr(type::A, 1, 9, addr(ip(198, 18, i >> 8, i & 255)));
    Answer a;
    QCOMPARE(parseAnswer(bytes(p), a), Fault::None);
    QCOMPARE(std::size_t(a.aCount), kMaxAddresses);
    // Kept and left out add up to the 300 records sent, so kMaxAddresses has to stay below 300 for
    // this test to reach the limit.
    QCOMPARE(a.aLeftOut, std::uint16_t(300 - kMaxAddresses));
  }

  // One query with everything a reply may carry over (mixed case, RD and CD, DO, a cookie option,
  // trailing bytes) goes through each writer in turn, all into the same buffer. Each result has to
  // be parsed before the next writer overwrites it.
  void replies() {
    const QByteArray packet = Packet()
                                  .header(0xBEEF, kQuery | 0x0010, 1, 0, 0, 1)
                                  .question("WwW.Example.COM", type::AAAA)
                                  .opt(4096, Packet().u16(10).u16(8).raw("12345678"), 0x8000)
                                  .raw("junk");
    Query q;
    QCOMPARE(parseQuery(bytes(packet), q), Fault::None);
    std::array<std::uint8_t, 600> out{};
    auto parsed = [&](std::size_t n, Answer &a) { return parseAnswer(std::span(out.data(), n), a); };

    // A listed name's AAAA: empty, the question echoed in the asker's case, an OPT of ours.
    std::size_t n = writeEmpty(q, out);
    Answer a;
    QCOMPARE(parsed(n, a), Fault::None);
    QCOMPARE(a.id, std::uint16_t(0xBEEF));
    QCOMPARE(a.rcode(), Rcode::NoError);
    QCOMPARE(a.answers + a.authorities, 0);
    QVERIFY(sameQuestion(a.question, q.question));
    // Parsed names are in lower case, so sameQuestion cannot show the case; the raw bytes do.
    // Offset 13 is the 12-byte header plus the label's length byte.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.data()) + 13, 3), QByteArray("WwW"));
    QVERIFY(a.edns.present);
    QCOMPARE(a.edns.udpSize, kOwnUdpSize);
    QCOMPARE(a.edns.flags, std::uint16_t(0x8000));
    // 0x0100 is RD and 0x0010 is CD.
    QCOMPARE(a.flags & 0x0110, 0x0110); // RD and CD as asked

    for (Rcode r : {Rcode::FormErr, Rcode::ServFail, Rcode::Refused}) {
      n = writeError(q, r, out);
      QCOMPARE(parsed(n, a), Fault::None);
      QCOMPARE(a.rcode(), r);
      QVERIFY(sameQuestion(a.question, q.question));
    }
    n = writeTruncated(q, out);
    QCOMPARE(parsed(n, a), Fault::None);
    QVERIFY(a.truncatedFlag());

    // The query sent on: another id, the question and the OPT with its options; nothing of the junk.
    n = writeQuery(q, 0x0101, out);
    Query again;
    QCOMPARE(parseQuery(std::span(out.data(), n), again), Fault::None);
    QCOMPARE(again.id, std::uint16_t(0x0101));
    QVERIFY(!again.trailing);
    QVERIFY(sameQuestion(again.question, q.question));
    QCOMPARE(again.edns.udpSize, std::uint16_t(4096));
    QCOMPARE(again.edns.flags, std::uint16_t(0x8000));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(again.edns.options.data()), again.edns.optionsLength),
             QByteArray(Packet().u16(10).u16(8).raw("12345678")));
    // The same length less the 4 bytes of "junk": the header, question and OPT are all sent on
    // whole, and only the id differs.
    QCOMPARE(std::size_t(n), std::size_t(packet.size() - 4));

    // A reply that does not fit is not written at all.
    QCOMPARE(writeEmpty(q, std::span(out.data(), 20)), std::size_t(0));

    // A query whose question could not be read: the header alone, under its id.
    Query bad;
    QCOMPARE(parseQuery(bytes(Packet().header(0x4242, kQuery, 2, 0, 0, 0)), bad), Fault::QuestionCount);
    n = writeError(bad, Rcode::FormErr, out);
    QCOMPARE(n, kHeaderSize);
    // An empty answer needs a question to echo, so without one it is refused, while writeError can
    // still send a bare header.
    QCOMPARE(writeEmpty(bad, out), std::size_t(0));

    // setId puts the asker's id back on an upstream's answer.
    setId(std::span(out.data(), n), 0x0102);
    QCOMPARE(parsed(n, a), Fault::QuestionCount);
    QCOMPARE(a.id, std::uint16_t(0x0102));
  }

  // A Query read again keeps bytes of its earlier, longer name past the new one's labels; they are
  // no part of the name.
  void reusedQuery() {
    Query reused, fresh;
    QCOMPARE(parseQuery(bytes(Packet().header(1, kQuery, 1, 0, 0, 0).question("a.b.c.example.com", 1)), reused),
             Fault::None);
    // Type and class are 0 as well, so these also have to replace the 1 and 1 left by the earlier
    // query.
    const QByteArray root = Packet().header(2, kQuery, 1, 0, 0, 0).question("", 0, 0);
    QCOMPARE(parseQuery(bytes(root), reused), Fault::None);
    QCOMPARE(parseQuery(bytes(root), fresh), Fault::None);
    QVERIFY(sameQuestion(reused.question, fresh.question));
    const QByteArray one = Packet().header(3, kQuery, 1, 0, 0, 0).question("example.com", 1);
    QCOMPARE(parseQuery(bytes(one), reused), Fault::None);
    // fresh is reset within the argument, giving a Query that has read nothing else to compare the
    // reused one with.
    QCOMPARE(parseQuery(bytes(one), fresh = Query()), Fault::None);
    QVERIFY(sameQuestion(reused.question, fresh.question));
    // An OPT read before is gone with the next query that has none.
    const QByteArray withOpt = Packet()
                                   .header(4, kQuery, 1, 0, 0, 1)
                                   .question("example.com", 1)
                                   .opt(4096, Packet().u16(10).u16(8).raw("12345678"));
    QCOMPARE(parseQuery(bytes(withOpt), reused), Fault::None);
    // 2 bytes of option code, 2 of length and 8 of data.
    QCOMPARE(reused.edns.optionsLength, std::uint16_t(12));
    QCOMPARE(parseQuery(bytes(one), reused), Fault::None);
    QVERIFY(!reused.edns.present);
    QCOMPARE(reused.edns.optionsLength, std::uint16_t(0));
    QCOMPARE(reused.edns.udpSize, std::uint16_t(0));
  }

  // An EDNS version other than 0 gets BADVERS (16: 1 in the OPT's upper bits, 0 in the header).
  void badVersion() {
    Query q;
    // The ttl 0x00018000 splits into extended rcode 0, version 1 and flags 0x8000. Such a query
    // still parses without a fault; it is for the caller to ask unknownEdnsVersion and reply with
    // writeBadVersion.
    const QByteArray v1 =
        Packet().header(9, kQuery, 1, 0, 0, 1).question("example.com", type::AAAA).opt(1232, {}, 0x00018000);
    QCOMPARE(parseQuery(bytes(v1), q), Fault::None);
    QVERIFY(q.unknownEdnsVersion());
    std::array<std::uint8_t, 600> out{};
    const std::size_t n = writeBadVersion(q, out);
    Answer a;
    QCOMPARE(parseAnswer(std::span(out.data(), n), a), Fault::None);
    QCOMPARE(a.id, std::uint16_t(9));
    QCOMPARE(a.rcode(), Rcode::NoError);
    QVERIFY(a.edns.present);
    QCOMPARE(a.edns.extendedRcode, std::uint8_t(1));
    QCOMPARE(a.edns.version, std::uint8_t(0));
    // The DO flag is carried over from the query, while the version in the reply is our own 0.
    QCOMPARE(a.edns.flags, std::uint16_t(0x8000));
    QVERIFY(sameQuestion(a.question, q.question));

    const QByteArray v0 = Packet().header(9, kQuery, 1, 0, 0, 1).question("example.com", type::AAAA).opt(1232);
    QCOMPARE(parseQuery(bytes(v0), q), Fault::None);
    QVERIFY(!q.unknownEdnsVersion());
    QCOMPARE(parseQuery(bytes(Packet().header(9, kQuery, 1, 0, 0, 0).question("example.com", 1)), q), Fault::None);
    QVERIFY(!q.unknownEdnsVersion());
    // BADVERS needs the OPT's upper bits to be expressed, so for a query without an OPT nothing is
    // written.
    QCOMPARE(writeBadVersion(q, out), std::size_t(0));
  }

  // The cap is the size the asker announces, but at least 512, the classic limit that holds
  // without EDNS. An announced 100 is therefore raised to 512.
  void udpCaps_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("cap");
    const Packet plain = Packet().header(1, kQuery, 1, 0, 0, 0).question("example.com", 1);
    const Packet edns = Packet().header(1, kQuery, 1, 0, 0, 1).question("example.com", 1);
    QTest::newRow("no EDNS") << QByteArray(plain) << 512;
    QTest::newRow("EDNS 4096") << QByteArray(Packet(edns).opt(4096)) << 4096;
    QTest::newRow("EDNS under 512") << QByteArray(Packet(edns).opt(100)) << 512;
    QTest::newRow("EDNS 65535") << QByteArray(Packet(edns).opt(65535)) << 65535;
  }
  void udpCaps() {
    QFETCH(QByteArray, packet);
    QFETCH(int, cap);
    Query q;
    QCOMPARE(parseQuery(bytes(packet), q), Fault::None);
    QCOMPARE(udpReplyCap(q), std::size_t(cap));
  }

  void tcpFraming() {
    const QByteArray m1 = Packet().header(1, kQuery, 1, 0, 0, 0).question("a.example.com", 1);
    const QByteArray m2 = Packet().header(2, kQuery, 1, 0, 0, 0).question("b.example.com", 1);
    // The 4 extra bytes are two length prefixes of 2 bytes each, so both frames fill the stream
    // exactly.
    std::vector<std::uint8_t> stream(m1.size() + m2.size() + 4);
    const std::size_t n1 = frame(bytes(m1), stream);
    QCOMPARE(n1, std::size_t(m1.size() + 2));
    QCOMPARE(frame(bytes(m2), std::span(stream).subspan(n1)), std::size_t(m2.size() + 2));
    QCOMPARE(frame(bytes(m1), std::span(stream.data(), 4)), std::size_t(0)); // no room

    std::span<const std::uint8_t> message;
    std::size_t used = 0;
    // A single byte is only half of the length prefix; the next line has the prefix but lacks the
    // message's last byte. Both mean reading more, not an error.
    QCOMPARE(nextFrame(std::span(stream.data(), 1), message, used), FrameStatus::NeedMore);
    QCOMPARE(nextFrame(std::span(stream.data(), n1 - 1), message, used), FrameStatus::NeedMore);
    // The stream holds both frames, and one call takes just the first. used covers the prefix and
    // the message, so it is the amount to skip before the next call.
    QCOMPARE(nextFrame(stream, message, used), FrameStatus::Frame);
    QCOMPARE(used, n1);
    Query q;
    QCOMPARE(parseQuery(message, q), Fault::None);
    QCOMPARE(q.id, std::uint16_t(1));
    // used is both read here and passed as an output. The subspan is built before the call runs,
    // so it still starts at the first frame's end.
    QCOMPARE(nextFrame(std::span(stream).subspan(used), message, used), FrameStatus::Frame);
    QCOMPARE(parseQuery(message, q), Fault::None);
    QCOMPARE(q.id, std::uint16_t(2));
    // A length of 0 cannot hold a DNS message and is refused, where waiting for more bytes would
    // never help.
    const std::uint8_t zero[3] = {0, 0, 1};
    QCOMPARE(nextFrame(zero, message, used), FrameStatus::Invalid);
  }

  void listedNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listed");
    QTest::newRow("exact") << "example.com" << true;
    QTest::newRow("subdomain") << "www.example.com" << true;
    QTest::newRow("deep subdomain") << "a.b.c.example.com" << true;
    // Suffixes are compared at label boundaries, so sharing the last letters with a listed name is
    // not enough.
    QTest::newRow("sibling sharing the suffix text") << "notexample.com" << false;
    QTest::newRow("sibling's subdomain") << "www.notexample.com" << false;
    QTest::newRow("parent") << "com" << false;
    QTest::newRow("other top-level") << "example.co" << false;
    // The listed name has to be the right-hand end of the one asked; at the left it means nothing.
    QTest::newRow("listed name further left") << "example.com.evil.net" << false;
    QTest::newRow("upper case") << "WWW.Example.COM" << true;
    QTest::newRow("trailing dot") << "www.example.com." << true;
    QTest::newRow("listed in upper case") << "shop.mixed.case.net" << true;
    QTest::newRow("listed with a trailing dot") << "trailing.dot.io" << true;
    QTest::newRow("IDN in ASCII") << "xn--e1afmkfd.xn--p1ai" << true;
    QTest::newRow("IDN subdomain") << "www.xn--e1afmkfd.xn--p1ai" << true;
    // Names are compared in their ASCII form, as they appear on the wire; no conversion from
    // Unicode takes place.
    QTest::newRow("IDN in Unicode") << QString::fromUtf8("пример.рф") << false;
    // Names from the exclusions argument are looked up just like those of the list's text,
    // subdomains included.
    QTest::newRow("exclusion") << "excluded.ru" << true;
    QTest::newRow("exclusion's subdomain") << "cdn.excluded.ru" << true;
    QTest::newRow("spaced line's name") << "spaced.org" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("root") << "." << false;
    // One final dot is accepted as the root; with a second, the name ends in an empty label and
    // matches nothing.
    QTest::newRow("two final dots") << "example.com.." << false;
    QTest::newRow("empty label") << "www..example.com" << true; // a suffix still matches; the asker gets it
    QTest::newRow("space inside") << "ex ample.com" << false;
  }

  void listedNames() {
    QFETCH(QString, name);
    QFETCH(bool, listed);
    // Covers the forms a line can take: other case, a final dot, CRLF, blanks around the name, an
    // empty line and a repeated name.
    const std::string blocked = "example.com\nMixed.Case.NET\ntrailing.dot.io.\r\n\n  spaced.org \t\n"
                                "xn--e1afmkfd.xn--p1ai\nnot a name\ncom\nexample.com\n";
    const std::vector<std::string> exclusions = {"excluded.ru"};
    const ListedNames names(blocked, exclusions);
    // Five names from the text and one exclusion. The second example.com adds nothing and counts
    // neither here nor as skipped, and the empty line is not counted as skipped either.
    QCOMPARE(names.size(), std::size_t(6));
    QCOMPARE(names.skipped(), std::size_t(2)); // "not a name", and "com" of one label
    const QByteArray utf8 = name.toUtf8();
    QCOMPARE(names.listed(std::string_view(utf8.constData(), std::size_t(utf8.size()))), listed);
  }

  // At the list's scale: every listed name and its subdomains are listed, names beside them are not.
  void listedAtScale() {
    std::string text;
    for (int i = 0; i < 90000; ++i) text += "site" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".com\n";
    const std::vector<std::string> exclusions = {"user.example.net"};
    const ListedNames names(text, exclusions);
    // The 90000 generated names all differ by their number, and the exclusion makes one more.
    QCOMPARE(names.size(), std::size_t(90001));
    // Steps of 7 keep i % 7 at 0, so the names asked for are under example0.com, and the absent
    // ones below use the same site number under example1.com.
    for (int i = 0; i < 90000; i += 7) {
      const std::string n = "site" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".com";
      QVERIFY(names.listed(n));
      QVERIFY(names.listed("www." + n));
      QVERIFY(!names.listed("site" + std::to_string(i) + ".example" + std::to_string((i + 1) % 7) + ".com"));
      // An extra letter in front gives a different first label ("xsite0"), not a subdomain.
      QVERIFY(!names.listed("x" + n));
    }
    // Listing names below a parent does not list the parent.
    QVERIFY(!names.listed("example0.com"));
    QVERIFY(names.listed("a.user.example.net"));
  }

  // The parser's names: a label holding a "." byte is one label, never two.
  void listedParsedNames() {
    const std::vector<std::string> none;
    const ListedNames names("example.com\n", none);
    // Takes labels in wire form without the root byte, which is appended here, and looks up the
    // parser's own name type and not a string. A packet that fails to parse also gives false.
    auto ask = [&](const QByteArray &labelsWire) {
      Query q;
      const QByteArray p = Packet().header(1, kQuery, 1, 0, 0, 0).raw(labelsWire).u8(0).u16(1).u16(1);
      if (parseQuery(bytes(p), q) != Fault::None) return false;
      return names.listed(q.question.name);
    };
    QVERIFY(ask(Packet().labels("WWW.EXAMPLE.COM")));
    QVERIFY(ask(Packet().labels("example.com")));
    QVERIFY(!ask(Packet().labels("notexample.com")));
    QVERIFY(!ask(Packet().u8(11).raw("www.example").labels("com"))); // one label "www.example"
    QVERIFY(!ask(Packet().u8(7).raw("x.examp").labels("le.com")));
    QVERIFY(ask(Packet().u8(3).raw("a\x01z").labels("example.com"))); // any label left of a listed name
    // The byte 0x01 inside the last label makes it a different label from "com". The 4 counts the
    // escape as one byte.
    QVERIFY(!ask(Packet().labels("example").u8(4).raw("c\x01om")));
    // A default-constructed list is empty and matches nothing.
    QVERIFY(!ListedNames().listed("example.com"));
  }

  void learnedRefresh() {
    test::FakeClock clock;
    LearnedAddresses t(3);
    LearnedDiff d;
    const ARecord a{ip(198, 18, 0, 1), 60}, b{ip(198, 18, 0, 2), 60};
    // The answer names a twice, and the repeat must not show up as a second addition.
    t.answered(std::vector<ARecord>{a, b, a}, clock.monotonic(), d);
    QCOMPARE(d.added, (std::vector<std::uint32_t>{a.address, b.address}));
    QVERIFY(d.removed.empty());
    QCOMPARE(t.size(), std::size_t(2));

    // Long past the TTL the address stays; a new answer refreshes it without a change to apply.
    clock.mono += std::chrono::hours(5);
    // Empties the diff so that what follows shows this step alone.
    d.clear();
    t.answered(std::vector<ARecord>{{a.address, 30}}, clock.monotonic(), d);
    QVERIFY(d.empty());
    QCOMPARE(t.find(a.address)->answered, clock.monotonic());
    QCOMPARE(t.find(a.address)->ttl, 30u);
    QCOMPARE(t.find(b.address)->answered, clock.monotonic() - std::chrono::hours(5));
    // The order runs from the least to the most recently answered. The refresh moved a behind b,
    // which makes b the next to go.
    QCOMPARE(t.inOrder(), (std::vector<std::uint32_t>{b.address, a.address}));
    QVERIFY(!t.find(ip(198, 18, 0, 3)));
  }

  void learnedCap() {
    test::FakeClock clock;
    LearnedAddresses t(3);
    LearnedDiff d;
    // One answer per step, a second apart, with the diff emptied first so that each check sees
    // only its own step.
    auto step = [&](std::vector<quint32> addresses) {
      std::vector<ARecord> r;
      for (quint32 x : addresses) r.push_back({x, 60});
      d.clear();
      clock.mono += std::chrono::seconds(1);
      t.answered(r, clock.monotonic(), d);
    };
    step({1, 2, 3});
    // The order goes from 1, 2, 3 to 2, 3, 1, so the new address 4 pushes out 2 and not 1.
    step({1}); // 2 is now the least recently answered
    step({4});
    QCOMPARE(d.added, (std::vector<std::uint32_t>{4}));
    QCOMPARE(d.removed, (std::vector<std::uint32_t>{2}));
    QCOMPARE(t.inOrder(), (std::vector<std::uint32_t>{3, 1, 4}));
    // More new addresses in one answer than the cap: the first of them go again within the step, so
    // they are in neither list.
    step({5, 6, 7, 8});
    QCOMPARE(d.added, (std::vector<std::uint32_t>{6, 7, 8}));
    // Sorted so that the check depends on which addresses were removed and not on their order in
    // the diff.
    std::sort(d.removed.begin(), d.removed.end());
    QCOMPARE(d.removed, (std::vector<std::uint32_t>{1, 3, 4}));
    QCOMPARE(t.size(), std::size_t(3));
    // Evicted and named again in the same step: it never left.
    step({9, 10, 6});
    std::sort(d.added.begin(), d.added.end());
    QCOMPARE(d.added, (std::vector<std::uint32_t>{9, 10}));
    std::sort(d.removed.begin(), d.removed.end());
    QCOMPARE(d.removed, (std::vector<std::uint32_t>{7, 8}));
    QCOMPARE(t.inOrder(), (std::vector<std::uint32_t>{9, 10, 6}));
    for (quint32 x : {6u, 9u, 10u}) QVERIFY(t.find(x));
    for (quint32 x : {1u, 2u, 3u, 4u, 5u, 7u, 8u}) QVERIFY(!t.find(x));
  }

  // Many entries through the cap: the index stays in step with the order (deletion in the table).
  void learnedChurn() {
    LearnedAddresses t(1000);
    LearnedDiff d;
    // The factor spreads the addresses apart; they stay distinct, as 19999 * 7919 is far below
    // 2^32. The first address is 0, which has to work as a key like any other.
    for (quint32 i = 0; i < 20000; ++i) {
      d.clear();
      t.answered(std::vector<ARecord>{{i * 7919u, 1}}, std::chrono::milliseconds(i), d);
      // Once the table is full, each new address removes exactly the one added 1000 steps before;
      // at i = 1000 that is address 0.
      if (i >= 1000) QCOMPARE(d.removed, (std::vector<std::uint32_t>{(i - 1000) * 7919u}));
    }
    QCOMPARE(t.size(), std::size_t(1000));
    for (quint32 i = 19000; i < 20000; ++i) QVERIFY(t.find(i * 7919u));
    // The last to be evicted, at i = 19999, and so the nearest neighbour of the entries still
    // held.
    QVERIFY(!t.find(18999u * 7919u));
  }

  void learnedClear() {
    LearnedAddresses t;
    QCOMPARE(t.cap(), kDefaultLearnedCap);
    // The requested cap is clamped to the range from 1 to kMaxLearnedCap, so a table can hold at
    // least one address.
    QCOMPARE(LearnedAddresses(0).cap(), std::size_t(1));
    QCOMPARE(LearnedAddresses(1u << 30).cap(), kMaxLearnedCap);
    LearnedDiff d;
    t.answered(std::vector<ARecord>{{1, 5}, {2, 5}}, std::chrono::milliseconds(1), d);
    d.clear();
    // Clearing reports the held addresses as removed, so whoever applies the diffs can undo them.
    t.clear(d);
    QCOMPARE(d.removed, (std::vector<std::uint32_t>{1, 2}));
    QVERIFY(d.added.empty());
    QCOMPARE(t.size(), std::size_t(0));
    QVERIFY(!t.find(1));
    d.clear();
    t.answered(std::vector<ARecord>{{2, 5}}, std::chrono::milliseconds(2), d);
    // After a clear, an address known before counts as new again.
    QCOMPARE(d.added, (std::vector<std::uint32_t>{2}));
  }
};

// Runs the slots under a QCoreApplication, without a GUI. The moc include after it is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTunneldns)
#include "tst_tunneldns.moc"
