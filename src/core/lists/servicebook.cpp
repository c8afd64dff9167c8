#include "servicebook.h"

namespace tessel::ServiceBook {

const std::vector<Section> &catalog() {
  static const std::vector<Section> none;
  return none;
}

std::vector<Shown> sections(const QStringList &) { return {}; }
QString tile(const QString &) { return QStringLiteral("#1D1D1F"); }
QString tileInk(const QString &) { return QStringLiteral("#FFFFFF"); }
QString letter(const QString &name) { return name.left(1); }

} // namespace tessel::ServiceBook
