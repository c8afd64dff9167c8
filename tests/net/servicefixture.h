#pragma once
// The service stand-in for transport and gateway tests: a real HTTPS server on 127.0.0.1 with a
// certificate signed by a fresh test CA, that CA trusted through TESSEL_CA_FILE, and the service origin
// pointed at the server through TESSEL_SERVICE_ORIGIN. Both variables are cleared again at the end.
#include "testcerts.h"
#include "core/net/api.h"
#include "core/util/error.h"
#include "testhttpsserver.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>
#include <fstream>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace tessel::test {

// Lets the client end its kept-alive connections to `server` before the server goes, as it would on a
// clean shutdown (a server-side close leaves an OpenSSL error state behind in Qt's network thread).
inline void closeClientConnections(const tessel::testing::TestHttpsServer &server) {
  tessel::API::closeIdleConnections();
  QDeadlineTimer deadline(2000);
  while (server.openConnectionCount() > 0 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

class ServiceFixture {
public:
  explicit ServiceFixture(bool trustCa = true) : server(certs.local()) {
    caFile = dir.path() + QStringLiteral("/ca.pem");
    std::ofstream(caFile.toStdString()) << certs.ca().certPem;
    if (trustCa) qputenv("TESSEL_CA_FILE", caFile.toUtf8());
    else qunsetenv("TESSEL_CA_FILE");
    started = server.start();
    qputenv("TESSEL_SERVICE_ORIGIN", QByteArray::fromStdString(server.url()));
  }
  ~ServiceFixture() {
    closeClientConnections(server);
    server.stop();
    qunsetenv("TESSEL_CA_FILE");
    qunsetenv("TESSEL_SERVICE_ORIGIN");
  }
  ServiceFixture(const ServiceFixture &) = delete;
  ServiceFixture &operator=(const ServiceFixture &) = delete;

  QString url(const QString &path) const { return QString::fromStdString(server.url()) + path; }

  tessel::testing::TestCerts certs;
  QTemporaryDir dir;
  QString caFile;
  tessel::testing::TestHttpsServer server;
  bool started = false;
};

// A task's value or its error. QCoro::waitFor never returns when the awaited task throws, so the
// error is caught inside a task first.
template <class T> struct Caught {
  std::optional<T> value;
  std::optional<tessel::Error> error;
  QString why() const { return error ? error->description() : QString(); }
};

template <class T> QCoro::Task<Caught<T>> catching(QCoro::Task<T> task) {
  Caught<T> out;
  try {
    out.value = co_await std::move(task);
  } catch (const tessel::Error &e) {
    out.error = e;
  }
  co_return out;
}

template <class T> Caught<T> waitCaught(QCoro::Task<T> task) { return QCoro::waitFor(catching(std::move(task))); }

} // namespace tessel::test
