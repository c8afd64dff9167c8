#pragma once
// The service's IPv4 ranges ("ranges.txt"): "a.b.c.d/prefix" lines.
#include <QStringList>
#include <QStringView>
#include <optional>

namespace tessel::RouteRanges {

struct Range {
  quint32 network = 0; // address AND mask
  quint32 mask = 0;    // top `prefix` bits set
  bool operator==(const Range &) const = default;
};

// "a.b.c.d/prefix" with prefix 1..32. Empty pieces around "/" and "." are dropped, and address pieces
// that are not unsigned decimal numbers are skipped; exactly four numbers below 256 must remain.
std::optional<Range> parse(QStringView text);

// The lines of the first state folder's "ranges.txt" (trimmed of spaces and tabs) that parse, as text,
// in file order; empty when there is no state folder or the file does not read as UTF-8.
QStringList read();

} // namespace tessel::RouteRanges
