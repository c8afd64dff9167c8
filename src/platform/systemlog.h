#pragma once
// SystemLog port: the operating system's log, subsystem "app.tesselvpn", category "app". Each line is
// one public (unredacted) message at the default level. Any thread; never fails towards the caller.
#include <QString>

namespace tessel {

class SystemLog {
public:
  virtual ~SystemLog() = default;
  virtual void write(const QString &line) = 0;
};

} // namespace tessel
