#pragma once
// The service stand-in for transport and gateway tests: a real HTTPS server on 127.0.0.1 with a
// certificate signed by a fresh test CA. apply() points a platform's run settings at it (service origin)
// and makes them trust that CA (extra CA file).
#include "core/net/api.h"
#include "core/util/error.h"
#include "platform/platform.h"
#include "testcerts.h"
#include "testhttpsserver.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QtGlobal>
#include <fstream>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace tessel::test {

// Lets the client end its kept-alive connections to `server` before the server goes, as it would on a
// clean shutdown (a server-side close leaves an OpenSSL error state behind in Qt's network thread).
inline void closeClientConnections(const tessel::standin::TestHttpsServer &server) {
  tessel::API::closeIdleConnections();
  QDeadlineTimer deadline(2000);
  while (server.openConnectionCount() > 0 && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

class ServiceFixture {
public:
  // `trustCa`: whether apply() names the test CA as the extra CA file (else the server's certificate
  // meets ordinary validation alone and is refused).
  explicit ServiceFixture(bool trustCa = true) : trustCa_(trustCa), server(certs.local()) {
    caFile = dir.path() + QStringLiteral("/ca.pem");
    std::ofstream(caFile.toStdString()) << certs.ca().certPem;
    started = server.start();
  }
  ~ServiceFixture() {
    closeClientConnections(server);
    server.stop();
  }
  ServiceFixture(const ServiceFixture &) = delete;
  ServiceFixture &operator=(const ServiceFixture &) = delete;

  // Points the platform's run settings at this server: its origin and, when trusted, the CA file.
  void apply(Platform &platform) const {
    platform.settings.serviceOrigin = QString::fromStdString(server.url());
    platform.settings.caFile = trustCa_ ? caFile : QString();
  }

  QString url(const QString &path) const { return QString::fromStdString(server.url()) + path; }
  // A request for `path` on this server that trusts the test CA (whatever trustCa says).
  tessel::API::Request request(const QString &path, QByteArray method = QByteArrayLiteral("GET"),
                               QByteArray body = {}) const {
    tessel::API::Request r(QUrl(url(path)), std::move(method), std::move(body));
    r.caFile = caFile;
    return r;
  }

private:
  bool trustCa_;

public:
  tessel::standin::TestCerts certs;
  QTemporaryDir dir;
  QString caFile;
  tessel::standin::TestHttpsServer server;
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
