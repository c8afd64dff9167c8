#pragma once
// HardwareInfo port: the machine's platform UUID (I/O Kit "IOPlatformUUID"); none when unreadable.
#include <QString>
#include <optional>

namespace tessel {

class HardwareInfo {
public:
  virtual ~HardwareInfo() = default;
  virtual std::optional<QString> platformUUID() const = 0;
};

} // namespace tessel
