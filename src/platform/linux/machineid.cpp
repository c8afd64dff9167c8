/*
 * Takes the machine ID from the first listed file that holds a valid one and reshapes it as UUID
 * text; a file that cannot be opened or parsed only moves the search on.
 */
#include "machineid.h"

#include <QFile>

namespace tessel {

MachineIdHardware::MachineIdHardware(QStringList files) : files_(std::move(files)) {}

QStringList MachineIdHardware::defaultFiles() {
  return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

std::optional<QString> MachineIdHardware::parse(const QByteArray &content) {
  const QByteArray id = content.trimmed().toLower();
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (id.count('0') == id.size()) return std::nullopt; // never a valid machine ID
  const QString hex = QString::fromLatin1(id).toUpper();
  // For example, "0123456789abcdef" written twice becomes "01234567-89AB-CDEF-0123-456789ABCDEF".
  return hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' + hex.mid(20);
}

std::optional<QString> MachineIdHardware::platformUUID() const {
  for (const QString &path : files_) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    // The read is bounded; 128 bytes hold the 32 digits and a newline.
    if (auto uuid = parse(f.read(128))) return uuid;
  }
  return std::nullopt;
}

} // namespace tessel
