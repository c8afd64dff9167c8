#pragma once
// The lists screen's rows as one flat list model over the controller's shared names, grouped by
// ServiceBook::sections(): rebuilt whenever the names change. The "Ещё" section may hold ~100,000 rows,
// so a view makes delegates only for the rows it shows (a ListView with sections by "section").
#include "core/controller/controllerview.h"
#include "core/lists/servicebook.h"

#include <QAbstractListModel>
#include <QPointer>

namespace tessel {

class ServiceRows : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(tessel::ControllerView *vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int sectionCount READ sectionCount NOTIFY countChanged)
public:
  // Roles, by name: section (its title), first (the first row of its section), name, domains (joined
  // with ", "), tile, ink ("#RRGGBB"), letter, sectionIndex (the section's place among those shown).
  enum Role {
    SectionRole = Qt::UserRole + 1,
    FirstRole,
    NameRole,
    DomainsRole,
    TileRole,
    InkRole,
    LetterRole,
    SectionIndexRole
  };

  explicit ServiceRows(QObject *parent = nullptr);

  ControllerView *vpn() const { return vpn_; }
  void setVpn(ControllerView *vpn);
  int count() const;
  int sectionCount() const;

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
  void vpnChanged();
  void countChanged();

private:
  void rebuild();
  QPointer<ControllerView> vpn_;
  std::vector<ServiceBook::Shown> shown_;
  // Per row: its section's index and its index in that section.
  std::vector<std::pair<int, int>> rows_;
};

} // namespace tessel
