#pragma once
// The block list's names as a list model for the lists screen. The list can hold ~100,000 names; the
// model keeps them in their NameList buffer and makes a row's text only when a view asks for that row,
// so handing the list to a view costs neither a copy nor one string per name.
#include "core/lists/namelist.h"

#include <QAbstractListModel>

namespace tessel {

class NameListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
  // The one role: the name itself, shown as the row's text and reachable by the name "name".
  enum Role { NameRole = Qt::DisplayRole };

  explicit NameListModel(QObject *parent = nullptr);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const;
  const BlockList::NameList &names() const { return names_; }
  // Replaces every row (a model reset); the list is moved in, not copied.
  void setNames(BlockList::NameList names);

Q_SIGNALS:
  void countChanged();

private:
  BlockList::NameList names_;
};

} // namespace tessel
