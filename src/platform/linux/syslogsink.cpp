#include "syslogsink.h"

#include <syslog.h>

namespace tessel {

SyslogSink::SyslogSink() { openlog("app.tesselvpn", LOG_PID | LOG_NDELAY, LOG_USER); }

void SyslogSink::write(const QString &line) {
  const QByteArray utf8 = line.toUtf8();
  syslog(LOG_INFO, "[app] %s", utf8.constData());
}

} // namespace tessel
