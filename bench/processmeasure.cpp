/*
 * Stateless readings taken straight from the kernel, plus a nested event loop; a caller measures a
 * span by subtracting two readings.
 */
#include "processmeasure.h"

#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QTimer>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace tessel::bench {

qint64 monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rssMiB() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().simplified().split(' ');
  // The second field counts resident pages: 2560 pages of 4096 bytes give 10 MiB.
  return fields.size() > 1 ? double(fields[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

void runFor(int ms) {
  QEventLoop loop;
  // Quits only this local loop, so an outer event loop carries on afterwards.
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

} // namespace tessel::bench
