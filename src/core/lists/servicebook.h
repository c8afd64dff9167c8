#pragma once
// The built-in catalog of well-known services (resources/servicebook.tsv: section, service, domain per
// line) and how the lists screen groups the block list's names with it: every catalog service with at
// least one of its domains in the list is a row under its section; the names no service claims follow
// under "Ещё", one row each. Pure functions; the catalog is built once, on first use, thread-safe.
#include <QString>
#include <QStringList>
#include <vector>

namespace tessel::ServiceBook {

struct Service {
  QString name;
  QStringList domains; // lower case, catalog order
};

struct Section {
  QString title;
  std::vector<Service> services;
};

// The catalog: 8 sections, 61 services, 151 domains, in file order.
const std::vector<Section> &catalog();

// One displayed row and section.
struct Row {
  QString name;
  QStringList domains;
  bool operator==(const Row &) const = default;
};
struct Shown {
  QString title;
  std::vector<Row> rows;
  bool operator==(const Shown &) const = default;
};

// The title of the leftovers' section.
inline const QString kMore = QStringLiteral("Ещё");

// Groups `names`: matching is by the lower-cased name against the catalog's domains (exact text); a
// service's row lists its present domains in catalog order; sections without rows are left out; the
// leftovers (each occurrence, as written) are sorted by Unicode code point and come last under "Ещё".
// Empty input: no sections.
std::vector<Shown> sections(const QStringList &names);

// The tile's colour ("#RRGGBB"): the exact-name table, else the name's hash (h = h·31 + code point,
// wrapping) picks one of four colours.
QString tile(const QString &name);
// The letter's colour on the tile: the ink colour for "Miro", "Supabase", "Neon" and "MongoDB", white
// otherwise.
QString tileInk(const QString &name);
// What the tile shows: the name's first character (a whole code point, with what combines with it).
QString letter(const QString &name);

} // namespace tessel::ServiceBook
