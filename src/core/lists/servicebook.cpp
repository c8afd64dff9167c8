#include "servicebook.h"

#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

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

struct Book {
  std::vector<Section> sections;
  QHash<QString, Place> places;
  int domains = 0;
};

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
    if (book.places.contains(domain)) {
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
    book.places.insert(
        domain, Place{int(book.sections.size() - 1), int(section.services.size() - 1), int(service.domains.size())});
    service.domains.append(domain);
    ++book.domains;
  }
  return book;
}

const Book &book() {
  static const Book b = load();
  return b;
}

// Ascending by Unicode code point. UTF-16 code units order the same way except that a surrogate
// (U+D800–U+DFFF, half of a code point above U+FFFF) must sort after every unit from U+E000 up: at the
// first difference, units from U+D800 up are moved so that the surrogates come last.
bool codePointLess(const QString &a, const QString &b) {
  const qsizetype n = std::min(a.size(), b.size());
  const QChar *pa = a.constData(), *pb = b.constData();
  for (qsizetype i = 0; i < n; ++i) {
    char16_t ca = pa[i].unicode(), cb = pb[i].unicode();
    if (ca == cb) continue;
    if (ca >= 0xD800 && cb >= 0xD800) {
      ca = ca >= 0xE000 ? char16_t(ca - 0x800) : char16_t(ca + 0x2000);
      cb = cb >= 0xE000 ? char16_t(cb - 0x800) : char16_t(cb + 0x2000);
    }
    return ca < cb;
  }
  return a.size() < b.size();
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
  QStringList leftovers;
  for (const QString &name : names) {
    // toLower shares the text when nothing changes, so an already lower-case name costs no copy.
    const auto it = b.places.constFind(name.toLower());
    if (it == b.places.constEnd()) {
      leftovers.append(name);
      continue;
    }
    found[size_t(it->section)][size_t(it->service)][size_t(it->domain)] = 1;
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
  if (!leftovers.isEmpty()) {
    std::sort(leftovers.begin(), leftovers.end(), codePointLess);
    Shown more{kMore, {}};
    more.rows.reserve(size_t(leftovers.size()));
    for (const QString &name : std::as_const(leftovers)) more.rows.push_back(Row{name, QStringList{name}});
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
