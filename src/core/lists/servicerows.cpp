/*
 * Turns the shared names of the attached view into flat list rows. rebuild() keeps the grouped
 * sections in shown_ and lists a (section, row) pair for each displayed row in rows_; data()
 * follows a pair back to its text. The pairs are plain indices into shown_, so both are replaced
 * together inside one model reset. Attaching a view and each later change of its names lead to
 * rebuild().
 */
#include "servicerows.h"

namespace tessel {

ServiceRows::ServiceRows(QObject *parent) : QAbstractListModel(parent) {}

void ServiceRows::setVpn(ControllerView *vpn) {
  if (vpn_ == vpn) return;
  // Cuts every connection from the old view to this model; otherwise its later changes would still
  // reset the rows.
  if (vpn_) QObject::disconnect(vpn_, nullptr, this, nullptr);
  vpn_ = vpn;
  if (vpn_) QObject::connect(vpn_, &ControllerView::sharedNamesChanged, this, &ServiceRows::rebuild);
  rebuild();
  Q_EMIT vpnChanged();
}

void ServiceRows::rebuild() {
  beginResetModel();
  shown_ = vpn_ ? ServiceBook::sections(vpn_->sharedNames()) : std::vector<ServiceBook::Shown>{};
  rows_.clear();
  // Sections of 2 and 1 rows give (0,0), (0,1), (1,0): model row 2 is the first row of section 1.
  for (int s = 0; s < int(shown_.size()); ++s)
    for (int r = 0; r < int(shown_[s].rows.size()); ++r) rows_.emplace_back(s, r);
  endResetModel();
  Q_EMIT countChanged();
}

int ServiceRows::count() const { return int(rows_.size()); }
int ServiceRows::sectionCount() const { return int(shown_.size()); }
int ServiceRows::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

QVariant ServiceRows::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto [s, r] = rows_[size_t(index.row())];
  const ServiceBook::Row &row = shown_[size_t(s)].rows[size_t(r)];
  switch (role) {
  case SectionRole: return shown_[size_t(s)].title;
  case FirstRole: return r == 0;
  case NameRole: return row.name;
  case DomainsRole: return row.domains.join(QStringLiteral(", "));
  case TileRole: return ServiceBook::tile(row.name);
  case InkRole: return ServiceBook::tileInk(row.name);
  case LetterRole: return ServiceBook::letter(row.name);
  case SectionIndexRole: return s;
  default: return {};
  }
}

QHash<int, QByteArray> ServiceRows::roleNames() const {
  return {{SectionRole, "section"}, {FirstRole, "first"}, {NameRole, "name"},     {DomainsRole, "domains"},
          {TileRole, "tile"},       {InkRole, "ink"},     {LetterRole, "letter"}, {SectionIndexRole, "sectionIndex"}};
}

} // namespace tessel
