#pragma once
#include "../systemlog.h"

namespace tessel {

// syslog(3) with ident "app.tesselvpn", facility user, priority info (journald stores it as the
// subsystem's default level); the category is the "[app]" prefix. Lines are passed as one "%s"
// argument, never as a format.
class SyslogSink final : public SystemLog {
public:
  SyslogSink();
  void write(const QString &line) override;
};

} // namespace tessel
