// The development service answers the gateway client as the service does: in-process for the
// protocol, and once as the real executable with its command line.
#include "core/gate/gateclient.h"
#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "core/net/serviceorigin.h"
#include "devservice.h"
#include "net/servicefixture.h"
#include "support/testroot.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tessel;
using tessel::test::ServiceFixture;
using tessel::test::waitCaught;

namespace {

std::vector<std::string> resourceNames() {
  return devservice::DevService::readNames((test::sourceDir() + "/resources/blocked.txt").toStdString());
}

std::optional<QByteArray> updateHeaderFor(const Platform &platform, const QString &build) {
  const TesselAPI api(platform.settings);
  API::Request request = api.request(api.at("domains"));
  request.setHeader(ClientBuild::header, build.toUtf8());
  const auto sent = waitCaught(API::send(std::move(request)));
  if (!sent.value) return sent.why().toUtf8();
  const API::Result &r = *sent.value;
  if (r.response.status != 200) return QByteArray("status ") + QByteArray::number(r.response.status);
  return r.response.header("X-Tessel-Update");
}

} // namespace

class TestDevService : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void gateLoadAndSession() {
    test::TestRoot root;
    ServiceFixture service;
    service.apply(root.platform());
    devservice::DevService dev({.version = 1, .names = resourceNames()});
    dev.install(service.server);
    QVERIFY(service.started);

    const auto loaded = waitCaught(GateClient::load(root.platform()));
    QVERIFY2(loaded.value, qPrintable(loaded.why()));
    const GateObject &directory = *loaded.value;
    QCOMPARE(directory.version, qint64(1));
    QCOMPARE(directory.entries.size(), std::size_t(2));
    for (const auto &e : directory.entries) {
      QVERIFY(e.listenPorts().size() >= 2);
      QCOMPARE(QByteArray::fromBase64(e.publicKey.toLatin1()).size(), 32);
    }

    const auto session = waitCaught(GateClient::session(root.platform(), directory, QStringLiteral("m-DEV-1")));
    QVERIFY2(session.value, qPrintable(session.why()));
    const GateClient::Opened &opened = *session.value;
    QCOMPARE(opened.entry, directory.entries[0]);
    QCOMPARE(opened.session.names.size(), 151);
    QVERIFY(opened.session.names.contains(QStringLiteral("chatgpt.com")));
    QVERIFY(!opened.session.ranges.isEmpty());
    QVERIFY(!opened.session.secret.isEmpty());
    QCOMPARE(QByteArray::fromBase64(opened.session.privateKey.toLatin1()).size(), 32);
    QVERIFY(opened.session.address.startsWith(QStringLiteral("10.97.")));
    QCOMPARE(opened.session.userId, QString::fromStdString(devservice::deviceUserId("m-DEV-1")));
  }

  void updateVerdict() {
    test::TestRoot root;
    ServiceFixture service;
    service.apply(root.platform());
    devservice::DevService dev({.version = 1, .names = resourceNames()});
    dev.install(service.server);
    QVERIFY(service.started);

    QCOMPARE(updateHeaderFor(root.platform(), "100"), std::optional<QByteArray>());
    // The admin endpoint raises the directory version: build 100 is now too old.
    API::Request raise = service.request("/dev/version", "POST", R"({"version":100})");
    const auto raised = waitCaught(API::send(std::move(raise)));
    QVERIFY2(raised.value, qPrintable(raised.why()));
    QCOMPARE(raised.value->response.status, 200);
    const auto reloaded = waitCaught(GateClient::load(root.platform()));
    QVERIFY2(reloaded.value, qPrintable(reloaded.why()));
    QCOMPARE(reloaded.value->version, qint64(100));
    QCOMPARE(updateHeaderFor(root.platform(), "100"), std::optional<QByteArray>("1"));
    QCOMPARE(updateHeaderFor(root.platform(), "101"), std::optional<QByteArray>());
  }

  void refusesAForeignSecret() {
    test::TestRoot root;
    ServiceFixture service;
    service.apply(root.platform());
    devservice::DevService dev({.names = resourceNames()});
    dev.install(service.server);
    QVERIFY(service.started);
    const auto answer =
        dev.answer({.method = "POST", .path = "/api/session", .body = R"({"id":"m-1","secret":"not-the-one"})"});
    QCOMPARE(answer.status, 403);
    QVERIFY(Json::parse(answer.body).at("error").is_string());
  }

  void executable() {
    QTemporaryDir dir;
    const QString ca = dir.path() + "/ca.pem";
    QProcess process;
    process.setProgram(QStringLiteral(TESSEL_DEVSERVICE_EXE));
    const QString requests = dir.path() + "/requests.log";
    process.setArguments({"--port", "0", "--ca-out", ca, "--version", "7", "--request-log", requests});
    process.start();
    QVERIFY(process.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
    const QString origin = QString::fromUtf8(process.readLine()).trimmed();
    QVERIFY2(origin.startsWith("https://127.0.0.1:"), qPrintable(origin));

    test::TestRoot root;
    root.platform().settings.serviceOrigin = origin;
    root.platform().settings.caFile = ca;
    const auto directory = waitCaught(GateClient::load(root.platform()));
    API::closeIdleConnections(); // a clean close, before the service goes
    QTest::qWait(100);           // let the close reach the service before it is asked to stop
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(directory.value, qPrintable(directory.why()));
    QCOMPARE(directory.value->version, qint64(7));
    // One line per request, method and path.
    QFile log(requests);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("GET /config.json\n"));
  }
};

QTEST_GUILESS_MAIN(TestDevService)
#include "tst_devservice.moc"
