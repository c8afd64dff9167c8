#include "exclusionsheet.h"

#include "core/exclusions/exclusioninput.h"

namespace tessel {

ExclusionSheet::ExclusionSheet(QObject *parent) : QObject(parent) {}

void ExclusionSheet::setVpn(ControllerView *vpn) {
  if (vpn_ == vpn) return;
  vpn_ = vpn;
  Q_EMIT vpnChanged();
}

void ExclusionSheet::setKind(const QString &kind) {
  if (kind == kind_) return;
  kind_ = kind;
  Q_EMIT kindChanged();
}

void ExclusionSheet::setValue(const QString &value) {
  if (value == value_) return;
  value_ = value;
  Q_EMIT valueChanged();
}

bool ExclusionSheet::save() {
  const std::optional<QString> cleaned = ExclusionInput::clean(kind_, value_);
  if (!cleaned) {
    // Stays set while the sheet is open: the message remains while the user edits.
    setInvalid(true);
    return false;
  }
  // A write that no folder took is not the sheet's to show; the controller logs it.
  if (vpn_) (void)vpn_->addMine(kind_, *cleaned, QString());
  return true;
}

void ExclusionSheet::preset(const QVariantMap &values) {
  if (const auto it = values.constFind(QStringLiteral("kind")); it != values.constEnd()) setKind(it->toString());
  if (const auto it = values.constFind(QStringLiteral("value")); it != values.constEnd()) setValue(it->toString());
  if (const auto it = values.constFind(QStringLiteral("invalid")); it != values.constEnd()) setInvalid(it->toBool());
}

void ExclusionSheet::setInvalid(bool on) {
  if (on == invalid_) return;
  invalid_ = on;
  Q_EMIT invalidChanged();
}

} // namespace tessel
