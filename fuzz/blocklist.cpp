// The block-list scanner: BlockList::names (the fast scanner) against the line rule written plainly with
// a regular expression over the same text; hasNames and the membership set agree with both.
#include "core/lists/namelist.h"
#include "core/lists/utf8.h"
#include "fuzzsupport.h"

#include <QRegularExpression>
#include <QStringList>

using namespace tessel;

namespace {

QStringList plainRule(const QByteArray &utf8) {
  static const QRegularExpression name(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)+$"));
  QStringList out;
  for (const QByteArray &piece : utf8.split('\n')) {
    if (piece.isEmpty()) continue;
    const QString line = QString::fromUtf8(piece).trimmed().toLower();
    if (name.match(line).hasMatch()) out << line;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray input = fuzz::bytes(data, size);
#ifdef TESSEL_LISTS_SCALAR
  fuzz::check(std::string_view(BlockList::scanner()) == "scalar", "not the byte-by-byte scanner");
#endif
  // The list is read only when it is UTF-8, so the rule is fixed for UTF-8 text.
  if (!Utf8::isValid(input)) return 0;
  const BlockList::NameList names = BlockList::names(input);
  const QStringList expected = plainRule(input);
  if (names.toStringList() != expected) {
    std::fprintf(stderr, "scanner: %s\nplain:   %s\n", qPrintable(names.toStringList().join(u',')),
                 qPrintable(expected.join(u',')));
    fuzz::fail("names() differs from the plain rule");
  }
  fuzz::check(BlockList::hasNames(input) == !expected.isEmpty(), "hasNames() differs from names()");
  const BlockList::NameSet set(BlockList::names(input));
  for (const QString &n : expected) {
    const QByteArray b = n.toLatin1();
    fuzz::check(set.contains(std::string_view(b.constData(), std::size_t(b.size()))), "set misses a name");
    fuzz::check(BlockList::isDomainName(std::string_view(b.constData(), std::size_t(b.size()))), "isDomainName");
  }
  fuzz::check(BlockList::names(names.joined()) == names, "joined names read back differently");
  return 0;
}
