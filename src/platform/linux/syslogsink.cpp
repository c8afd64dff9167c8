#include "syslogsink.h"

#include <syslog.h>

namespace tessel {

SyslogSink::SyslogSink(const char *ident, QString prefix) : prefix_(std::move(prefix)) {
  openlog(ident, LOG_PID | LOG_NDELAY, LOG_USER);
}

void SyslogSink::write(const QString &line) {
  const QByteArray utf8 = (prefix_ + line).toUtf8();
  syslog(LOG_INFO, "%s", utf8.constData());
}

} // namespace tessel
