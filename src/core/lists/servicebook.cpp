#include "servicebook.h"

#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QTextBoundaryFinder>
#include <QtEndian>
#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

// The catalog is compiled into a resource of the static core library; registering it by name keeps it
// in the link and registered before the first read. Q_INIT_RESOURCE has to be used outside any namespace.
static void registerCatalogResource() { Q_INIT_RESOURCE(tessel_core_servicebook); }

namespace tessel::ServiceBook {

namespace {

Q_LOGGING_CATEGORY(lcServiceBook, "tessel.servicebook")

const char kCatalogResource[] = ":/servicebook/servicebook.tsv";

// Where a catalog domain sits: its section, its service in the section, its place in the service.
struct Place {
  int section;
  int service;
  int domain;
};

struct ViewHash {
  size_t operator()(QStringView v) const noexcept { return qHash(v); }
};

struct Book {
  std::vector<Section> sections;
  // Keyed by views of the domains in `sections`, which never change once built: a name is looked up
  // without copying it.
  std::unordered_map<QStringView, Place, ViewHash> places;
  // A quick "certainly not a catalog domain" for the many names that are not: one bit per (length,
  // first unit, last unit) pattern of the domains (see mark()).
  std::bitset<4096> maybe;
  int domains = 0;
};

size_t mark(QStringView v) {
  if (v.isEmpty()) return 0;
  return (size_t(v.size()) * 131u + size_t(v.front().unicode()) * 31u + size_t(v.back().unicode())) % 4096u;
}

// The build checks the file (scripts/check-servicebook.sh); a line that still does not read as three
// fields is reported, never dropped without a word.
Book load() {
  registerCatalogResource();
  Book book;
  QFile file(QString::fromLatin1(kCatalogResource));
  if (!file.open(QIODevice::ReadOnly)) {
    qCCritical(lcServiceBook, "cannot read %s", kCatalogResource);
    Q_ASSERT_X(false, "ServiceBook", "the catalog resource is missing");
    return book;
  }
  const QString text = QString::fromUtf8(file.readAll());
  const QStringList lines = text.split(u'\n');
  for (qsizetype n = 0; n < lines.size(); ++n) {
    const QString &line = lines.at(n);
    if (line.isEmpty() && n == lines.size() - 1) break; // after the last newline
    const QStringList f = line.split(u'\t');
    if (f.size() != 3 || f[0].isEmpty() || f[1].isEmpty() || f[2].isEmpty()) {
      qCCritical(lcServiceBook, "%s:%lld: not three fields: %s", kCatalogResource, qlonglong(n + 1),
                 qUtf8Printable(line));
      Q_ASSERT_X(false, "ServiceBook", "malformed catalog line");
      continue;
    }
    const QString domain = f[2].toLower();
    if (std::any_of(book.sections.begin(), book.sections.end(), [&](const Section &sec) {
          return std::any_of(sec.services.begin(), sec.services.end(),
                             [&](const Service &v) { return v.domains.contains(domain); });
        })) {
      qCCritical(lcServiceBook, "%s:%lld: %s is listed twice", kCatalogResource, qlonglong(n + 1),
                 qUtf8Printable(domain));
      Q_ASSERT_X(false, "ServiceBook", "a domain listed twice");
      continue;
    }
    // Sections and services are runs of lines.
    if (book.sections.empty() || book.sections.back().title != f[0]) book.sections.push_back(Section{f[0], {}});
    Section &section = book.sections.back();
    if (section.services.empty() || section.services.back().name != f[1]) section.services.push_back(Service{f[1], {}});
    Service &service = section.services.back();
    service.domains.append(domain);
    ++book.domains;
  }
  // The views are taken once every list is complete (appending may move a list's texts).
  for (int si = 0; si < int(book.sections.size()); ++si)
    for (int vi = 0; vi < int(book.sections[size_t(si)].services.size()); ++vi) {
      const QStringList &domains = book.sections[size_t(si)].services[size_t(vi)].domains;
      for (int di = 0; di < int(domains.size()); ++di) {
        book.places.emplace(QStringView(domains.at(di)), Place{si, vi, di});
        book.maybe.set(mark(domains.at(di)));
      }
    }
  return book;
}

const Book &book() {
  static const Book b = load();
  return b;
}

// A unit mapped so that unit order is Unicode code point order. UTF-16 units order like code points
// except that a surrogate (U+D800–U+DFFF, half of a code point above U+FFFF) must come after every unit
// from U+E000 up; the units from U+D800 up are moved so that the surrogates come last.
inline char16_t ordered(char16_t c) {
  return c < 0xD800 ? c : c >= 0xE000 ? char16_t(c - 0x800) : char16_t(c + 0x2000);
}

// The leftovers in code point order, as positions in `names`. Their mapped units are copied, big-endian,
// into one buffer, so that a byte comparison (memcmp) is a code point comparison and the sort reads
// neither the scattered texts nor their reference counts; a key's first eight units, as two numbers,
// settle most comparisons without the buffer.
std::vector<qsizetype> sortedByCodePoint(const QStringList &names, const std::vector<qsizetype> &which) {
  struct Key {
    quint64 first, second; // units 0–3 and 4–7
    quint32 offset, length;
    qsizetype index;
  };
  qsizetype units = 0;
  for (const qsizetype i : which) units += names.at(i).size();
  std::vector<char16_t> buffer(static_cast<size_t>(units)); // big-endian units
  std::vector<Key> keys;
  keys.reserve(which.size());
  size_t at = 0;
  for (const qsizetype i : which) {
    const QString &name = names.at(i);
    const char16_t *p = reinterpret_cast<const char16_t *>(name.constData());
    const size_t n = size_t(name.size());
    char16_t *out = buffer.data() + at;
    for (size_t u = 0; u < n; ++u) out[u] = qbswap(ordered(p[u]));
    Key k{0, 0, quint32(at), quint32(n), i};
    for (size_t u = 0; u < std::min<size_t>(n, 8); ++u)
      (u < 4 ? k.first : k.second) |= quint64(ordered(p[u])) << (16 * (3 - (u % 4)));
    keys.push_back(k);
    at += n;
  }
  // The first eight units decide most places: a radix sort by them (one unit a pass, stable), then each
  // run of equal prefixes by the bytes and the lengths. The prefixes pad with zeros after a text's end,
  // so a smaller prefix is a smaller text.
  constexpr size_t kRadixFrom = 1024;
  struct Slot {
    quint64 first, second;
    quint32 key;
  };
  const size_t n = keys.size();
  std::vector<Slot> slots(n), spare(n);
  for (size_t k = 0; k < n; ++k) slots[k] = Slot{keys[k].first, keys[k].second, quint32(k)};
  std::vector<quint32> count(n < kRadixFrom ? 0 : 0x10000);
  // Units 7 down to 0, one a pass (a few names: the run sort below does it all).
  for (int digit = 0; digit < 8 && n >= kRadixFrom; ++digit) {
    const int shift = 16 * (digit % 4);
    const auto unit = [digit, shift](const Slot &x) { return ((digit < 4 ? x.second : x.first) >> shift) & 0xFFFF; };
    std::fill(count.begin(), count.end(), 0);
    for (const Slot &x : slots) ++count[unit(x)];
    if (count[unit(slots[0])] == n) continue; // every key has this unit
    quint32 sum = 0;
    for (quint32 &c : count) sum += std::exchange(c, sum);
    for (const Slot &x : slots) spare[count[unit(x)]++] = x;
    slots.swap(spare);
  }
  const char16_t *base = buffer.data();
  const auto rest = [&keys, base](const Slot &sx, const Slot &sy) {
    const Key &x = keys[sx.key], &y = keys[sy.key];
    const int c = std::memcmp(base + x.offset, base + y.offset, size_t(std::min(x.length, y.length)) * 2);
    return c != 0 ? c < 0 : x.length < y.length;
  };
  if (n < kRadixFrom) {
    std::sort(slots.begin(), slots.end(), [&rest](const Slot &x, const Slot &y) {
      if (x.first != y.first) return x.first < y.first;
      if (x.second != y.second) return x.second < y.second;
      return rest(x, y);
    });
  } else {
    for (size_t from = 0; from < n;) {
      size_t to = from + 1;
      while (to < n && slots[to].first == slots[from].first && slots[to].second == slots[from].second) ++to;
      if (to - from > 1) std::sort(slots.begin() + qsizetype(from), slots.begin() + qsizetype(to), rest);
      from = to;
    }
  }
  std::vector<qsizetype> out;
  out.reserve(n);
  for (const Slot &x : slots) out.push_back(keys[x.key].index);
  return out;
}

// Lower case as the grouping compares it; none when the name is already lower-case ASCII (nearly every
// name of a block list), which is then looked up as it is.
std::optional<QString> loweredIfNeeded(const QString &name) {
  const char16_t *p = reinterpret_cast<const char16_t *>(name.constData());
  for (qsizetype i = 0, n = name.size(); i < n; ++i)
    if (p[i] >= 0x80 || (p[i] >= u'A' && p[i] <= u'Z')) return name.toLower();
  return std::nullopt;
}

QString hex(double red, double green, double blue) {
  const auto byte = [](double f) { return int(std::lround(f * 255.0)); };
  return QString::asprintf("#%02X%02X%02X", byte(red), byte(green), byte(blue));
}

struct Fractions {
  double red, green, blue;
};

// The ink colour of the palette (its "ink" entry).
constexpr Fractions kInk{0.114, 0.114, 0.122};

} // namespace

const std::vector<Section> &catalog() { return book().sections; }

std::vector<Shown> sections(const QStringList &names) {
  const Book &b = book();
  // One pass: every name is either one of the catalog's domains (in any letter case) or a leftover.
  std::vector<std::vector<std::vector<char>>> found(b.sections.size());
  for (size_t s = 0; s < b.sections.size(); ++s) {
    found[s].resize(b.sections[s].services.size());
    for (size_t v = 0; v < b.sections[s].services.size(); ++v)
      found[s][v].assign(size_t(b.sections[s].services[v].domains.size()), 0);
  }
  std::vector<qsizetype> leftovers;
  for (qsizetype i = 0; i < names.size(); ++i) {
    const QString &name = names.at(i);
    const std::optional<QString> lower = loweredIfNeeded(name);
    const QStringView key(lower ? *lower : name);
    const auto it = b.maybe.test(mark(key)) ? b.places.find(key) : b.places.end();
    if (it == b.places.end()) {
      leftovers.push_back(i);
      continue;
    }
    found[size_t(it->second.section)][size_t(it->second.service)][size_t(it->second.domain)] = 1;
  }

  std::vector<Shown> out;
  for (size_t s = 0; s < b.sections.size(); ++s) {
    Shown shown{b.sections[s].title, {}};
    for (size_t v = 0; v < b.sections[s].services.size(); ++v) {
      const Service &service = b.sections[s].services[v];
      Row row{service.name, {}};
      for (qsizetype d = 0; d < service.domains.size(); ++d)
        if (found[s][v][size_t(d)]) row.domains.append(service.domains.at(d));
      if (!row.domains.isEmpty()) shown.rows.push_back(std::move(row));
    }
    if (!shown.rows.empty()) out.push_back(std::move(shown));
  }
  if (!leftovers.empty()) {
    const std::vector<qsizetype> order = sortedByCodePoint(names, leftovers);
    // The rows are filled in input order (each text is touched where it lies in memory), each at its
    // sorted place.
    std::vector<quint32> place(size_t(names.size()));
    for (size_t r = 0; r < order.size(); ++r) place[size_t(order[r])] = quint32(r);
    Shown more{kMore, std::vector<Row>(order.size())};
    for (const qsizetype i : leftovers) {
      Row &row = more.rows[place[size_t(i)]];
      row.name = names.at(i);
      row.domains = QStringList(1, row.name);
    }
    out.push_back(std::move(more));
  }
  return out;
}

QString tile(const QString &name) {
  struct Named {
    const char16_t *name;
    Fractions colour;
  };
  static const Named table[] = {
      {u"ChatGPT", {0.063, 0.639, 0.498}}, {u"Claude", {0.851, 0.467, 0.341}}, {u"Gemini", {0.259, 0.522, 0.957}},
      {u"Canva", {0, 0.769, 0.8}},         {u"Figma", {0.949, 0.306, 0.118}},  {u"Notion", {0, 0, 0}},
      {u"Slack", {0.38, 0.122, 0.412}},    {u"npm", {0.796, 0.22, 0.216}},
  };
  static const Fractions fallback[4] = {kInk, {0, 0.471, 0.843}, {0.482, 0.259, 0.737}, {0.008, 0.694, 0.349}};
  for (const Named &n : table)
    if (name == QStringView(n.name)) return hex(n.colour.red, n.colour.green, n.colour.blue);
  quint32 h = 0;
  for (const char32_t c : QStringView(name).toUcs4()) h = h * 31u + quint32(c);
  const Fractions &f = fallback[h % 4];
  return hex(f.red, f.green, f.blue);
}

QString tileInk(const QString &name) {
  static const QStringList dark{QStringLiteral("Miro"), QStringLiteral("Supabase"), QStringLiteral("Neon"),
                                QStringLiteral("MongoDB")};
  return dark.contains(name) ? hex(kInk.red, kInk.green, kInk.blue) : QStringLiteral("#FFFFFF");
}

QString letter(const QString &name) {
  if (name.isEmpty()) return {};
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = graphemes.toNextBoundary();
  return end > 0 ? name.left(end) : name;
}

} // namespace tessel::ServiceBook
