#pragma once
// HardwareInfo from the systemd/D-Bus machine ID: 32 hex digits, handed out in the UUID text form
// (8-4-4-4-12, upper case) that the platform UUID has elsewhere. None when no file holds a valid ID
// (missing, empty, "uninitialized" during first boot, or malformed).
#include "../hardwareinfo.h"

#include <QStringList>

namespace tessel {

class MachineIdHardware final : public HardwareInfo {
public:
  // Files tried in order; the first one with a valid ID wins.
  explicit MachineIdHardware(QStringList files = defaultFiles());
  std::optional<QString> platformUUID() const override;

  static QStringList defaultFiles(); // /etc/machine-id, then /var/lib/dbus/machine-id
  // The UUID text of a machine-id file's content, or none.
  static std::optional<QString> parse(const QByteArray &content);

private:
  QStringList files_;
};

} // namespace tessel
