#pragma once
// The add-exclusion sheet's form: the kind ("domain" or "cidr"), the typed value and whether the last
// save was refused. A new one for every presentation. save() cleans and tests the value with the rules
// of `tesselctl exclusions add` (ExclusionInput) and hands a passing one to the controller's addMine.
// Main thread.
#include "core/controller/controllerview.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

namespace tessel {

class ExclusionSheet : public QObject {
  Q_OBJECT
  Q_PROPERTY(tessel::ControllerView *vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
  // Set by a refused save; stays set while the sheet is open.
  Q_PROPERTY(bool invalid READ invalid NOTIFY invalidChanged)
public:
  explicit ExclusionSheet(QObject *parent = nullptr);

  ControllerView *vpn() const { return vpn_; }
  void setVpn(ControllerView *vpn);
  QString kind() const { return kind_; }
  void setKind(const QString &kind);
  QString value() const { return value_; }
  void setValue(const QString &value);
  bool invalid() const { return invalid_; }

  // True when the entry was added (the sheet then closes); false: invalid is set, the text stays.
  Q_INVOKABLE bool save();
  // Starts from a preset (screenshots): "kind", "value", "invalid".
  Q_INVOKABLE void preset(const QVariantMap &values);

Q_SIGNALS:
  void vpnChanged();
  void kindChanged();
  void valueChanged();
  void invalidChanged();

private:
  void setInvalid(bool on);
  QPointer<ControllerView> vpn_;
  QString kind_ = QStringLiteral("domain");
  QString value_;
  bool invalid_ = false;
};

} // namespace tessel
