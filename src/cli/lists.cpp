/*
 * Renders the sections that `ServiceBook` makes of the given names as nested JSON, looking up each
 * row's two colours by the row's name.
 */
#include "lists.h"

#include "core/lists/servicebook.h"
#include "core/util/json.h"

namespace tessel::cli {

QByteArray listsJson(const QStringList &names) {
  // An explicit array, so that no sections print as [].
  Json sections = Json::array();
  for (const ServiceBook::Shown &shown : ServiceBook::sections(names)) {
    Json rows = Json::array();
    for (const ServiceBook::Row &row : shown.rows)
      rows.push_back(Json{{"name", json::s(row.name)},
                          {"domains", json::strings(row.domains)},
                          {"tile", json::s(ServiceBook::tile(row.name))},
                          {"ink", json::s(ServiceBook::tileInk(row.name))}});
    sections.push_back(Json{{"title", json::s(shown.title)}, {"rows", std::move(rows)}});
  }
  return json::encode(sections);
}

} // namespace tessel::cli
