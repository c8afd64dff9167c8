#pragma once
#include <QByteArray>
#include <QStringList>

namespace tessel::cli {

// The lists screen's content for `names` as JSON: [{"title", "rows": [{"name", "domains": [...], "tile":
// "#RRGGBB", "ink": "#RRGGBB"}]}], sections and rows in screen order.
QByteArray listsJson(const QStringList &names);

} // namespace tessel::cli
