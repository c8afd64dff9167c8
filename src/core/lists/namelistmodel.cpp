#include "namelistmodel.h"

#include <QString>
#include <limits>

namespace tessel {

namespace {
// A model addresses rows with int; a list longer than that shows its first INT_MAX names.
int rowsOf(const BlockList::NameList &names) {
  return names.size() > std::size_t(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                     : int(names.size());
}
} // namespace

NameListModel::NameListModel(QObject *parent) : QAbstractListModel(parent) {}

int NameListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : rowsOf(names_); }

int NameListModel::count() const { return rowsOf(names_); }

QVariant NameListModel::data(const QModelIndex &index, int role) const {
  if (role != NameRole || !index.isValid() || index.column() != 0 || index.parent().isValid()) return {};
  if (index.row() < 0 || index.row() >= rowsOf(names_)) return {};
  // Names are lower-case ASCII, so Latin-1 is their exact reading.
  const std::string_view name = names_[std::size_t(index.row())];
  return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

QHash<int, QByteArray> NameListModel::roleNames() const { return {{NameRole, QByteArrayLiteral("name")}}; }

void NameListModel::setNames(BlockList::NameList names) {
  const int before = count();
  beginResetModel();
  names_ = std::move(names);
  endResetModel();
  if (count() != before) Q_EMIT countChanged();
}

} // namespace tessel
