#pragma once
#include "../systemlog.h"

namespace tessel {

// syslog(3) with ident "app.tesselvpn", facility user, priority info (journald stores it as the
// subsystem's default level); the category is the "[app] " prefix. Lines are passed as one "%s"
// argument, never as a format. Another process of the product (the installer service) gives its own
// ident (a string that lives as long as the process) and prefix.
class SyslogSink final : public SystemLog {
public:
  explicit SyslogSink(const char *ident = "app.tesselvpn", QString prefix = QStringLiteral("[app] "));
  void write(const QString &line) override;

private:
  QString prefix_;
};

} // namespace tessel
