#include "exclusionsheet.h"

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

bool ExclusionSheet::save() { return false; }

void ExclusionSheet::preset(const QVariantMap &) {}

} // namespace tessel
