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

// A fixture as a namespace test writes it: one obfuscated entry and one neutral one (absent values).
Json fixtureJson() {
  return Json{{"privateKey", "YNqHbfBQKaGvzefSSsmHEpOq4v2ycn2LyzVCmUaZsHk="},
              {"address", "10.97.0.2/32"},
              {"entries", Json::array({Json{{"name", "first"},
                                            {"ip", "198.51.100.1"},
                                            {"ports", {51820, 4500}},
                                            {"publicKey", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="},
                                            {"jc", 4},
                                            {"jmin", 40},
                                            {"jmax", 70},
                                            {"s1", 17},
                                            {"s2", 23},
                                            {"h1", 1593410232},
                                            {"h2", 2051271483},
                                            {"h3", 1462853047},
                                            {"h4", 860117282}},
                                       Json{{"name", "second"},
                                            {"ip", "198.51.100.3"},
                                            {"port", 51821},
                                            {"ports", {51821}},
                                            {"publicKey", "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA="}}})},
              {"ranges", {"203.0.113.0/24"}},
              {"addresses", {"198.18.0.10"}},
              {"names", {"fixture.test", "video.example"}}};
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

  // The fixture mode: the directory, the session and both lists are the fixture's, nothing built in.
  void fixtureMode() {
    test::TestRoot root;
    ServiceFixture service;
    service.apply(root.platform());
    std::string why;
    auto fixture = devservice::Fixture::parse(fixtureJson().dump(), why);
    QVERIFY2(fixture, why.c_str());
    devservice::DevService dev({.version = 1, .fixture = std::move(fixture)});
    dev.install(service.server);
    QVERIFY(service.started);

    const auto loaded = waitCaught(GateClient::load(root.platform()));
    QVERIFY2(loaded.value, qPrintable(loaded.why()));
    const GateObject &directory = *loaded.value;
    QCOMPARE(directory.entries.size(), std::size_t(2));
    const GateEntry &first = directory.entries[0], &second = directory.entries[1];
    QCOMPARE(first.ip, QString("198.51.100.1"));
    QCOMPARE(first.listenPorts(), (std::vector<qint64>{51820, 4500}));
    QCOMPARE(first.port, qint64(51820));
    QCOMPARE(first.publicKey, QString("HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw="));
    QCOMPARE(first.jc, qint64(4));
    QCOMPARE(first.s2, qint64(23));
    QCOMPARE(first.h4, qint64(860117282));
    QCOMPARE(second.port, qint64(51821));
    // Absent values are the neutral ones.
    QCOMPARE((std::vector<qint64>{second.jc, second.jmin, second.jmax, second.s1, second.s2, second.h1, second.h2,
                                  second.h3, second.h4}),
             (std::vector<qint64>{0, 0, 0, 0, 0, 1, 2, 3, 4}));

    const auto session = waitCaught(GateClient::session(root.platform(), directory, QStringLiteral("m-DEV-1")));
    QVERIFY2(session.value, qPrintable(session.why()));
    const GateSession &s = session.value->session;
    QCOMPARE(s.privateKey, QString("YNqHbfBQKaGvzefSSsmHEpOq4v2ycn2LyzVCmUaZsHk="));
    QCOMPARE(s.address, QString("10.97.0.2/32"));
    QCOMPARE(s.ranges, QStringList{"203.0.113.0/24"});
    QCOMPARE(s.names, (QStringList{"fixture.test", "video.example"}));
    QVERIFY(!s.secret.isEmpty());
    QCOMPARE(dev.addresses(), std::string("198.18.0.10\n"));
    QCOMPARE(dev.domains(), std::string("fixture.test\nvideo.example\n"));
  }

  void fixtureRefusals_data() {
    QTest::addColumn<QString>("pointer"); // a JSON pointer into the fixture; empty: the whole text
    QTest::addColumn<QString>("value");   // JSON; "remove": the member goes
    QTest::addColumn<QString>("why");     // a piece of the reason
    QTest::newRow("not JSON") << ""
                              << "{"
                              << "not a JSON object";
    QTest::newRow("short key") << "/privateKey"
                               << R"("YNqHbfBQKaGvzefSSsmHEpOq4v2ycn2Lyz==")"
                               << "privateKey";
    QTest::newRow("no key") << "/privateKey"
                            << "remove"
                            << "privateKey";
    QTest::newRow("address outside the profile's range") << "/address"
                                                         << R"("10.98.0.2/32")"
                                                         << "address";
    QTest::newRow("address without its prefix") << "/address"
                                                << R"("10.97.0.2")"
                                                << "address";
    QTest::newRow("no entries") << "/entries"
                                << "[]"
                                << "entries";
    QTest::newRow("a public entry") << "/entries/0/ip"
                                    << R"("104.16.0.1")"
                                    << "entries[0].ip";
    QTest::newRow("an entry by name") << "/entries/1/ip"
                                      << R"("vpn.fixture.test")"
                                      << "entries[1].ip";
    QTest::newRow("port 0") << "/entries/1/ports"
                            << "[0]"
                            << "entries[1].ports";
    QTest::newRow("a negative parameter") << "/entries/0/s1"
                                          << "-1"
                                          << "entries[0].s1";
    QTest::newRow("a parameter past 32 bits") << "/entries/0/h1"
                                              << "4294967296"
                                              << "entries[0].h1";
    QTest::newRow("a real-looking public range") << "/ranges/0"
                                                 << R"("104.16.0.0/13")"
                                                 << "104.16.0.0/13";
    QTest::newRow("a test range widened") << "/ranges/0"
                                          << R"("203.0.0.0/16")"
                                          << "203.0.0.0/16";
    QTest::newRow("a bad prefix") << "/ranges/0"
                                  << R"("203.0.113.0/33")"
                                  << "203.0.113.0/33";
    QTest::newRow("a range with leading zeros") << "/ranges/0"
                                                << R"("203.0.113.010/32")"
                                                << "203.0.113.010";
    QTest::newRow("a public address") << "/addresses/0"
                                      << R"("1.1.1.1")"
                                      << "1.1.1.1";
    QTest::newRow("an address with five parts") << "/addresses/0"
                                                << R"("198.18.0.10.1")"
                                                << "198.18.0.10.1";
    QTest::newRow("a real name") << "/names/0"
                                 << R"("chatgpt.com")"
                                 << "chatgpt.com";
    QTest::newRow("a name that only ends alike") << "/names/0"
                                                 << R"("notexample.com")"
                                                 << "notexample.com";
    QTest::newRow("no names") << "/names"
                              << "[]"
                              << "names";
  }

  // Anything out of shape, or a range, address or name outside the test ones, refuses the whole fixture;
  // the reason names the member and never holds the key.
  void fixtureRefusals() {
    QFETCH(QString, pointer);
    QFETCH(QString, value);
    QFETCH(QString, why);
    std::string text;
    if (pointer.isEmpty()) {
      text = value.toStdString();
    } else {
      Json j = fixtureJson();
      const Json::json_pointer at(pointer.toStdString());
      if (value == "remove") j[at.parent_pointer()].erase(at.back());
      else j[at] = Json::parse(value.toStdString());
      text = j.dump();
    }
    std::string reason;
    QVERIFY(!devservice::Fixture::parse(text, reason));
    QVERIFY2(reason.find(why.toStdString()) != std::string::npos, reason.c_str());
    QVERIFY(reason.find("YNqHbfBQ") == std::string::npos);
  }

  // The executable takes the fixture file only when nobody else can read it (it holds a private key).
  void executableFixture() {
    QTemporaryDir dir;
    const QString file = dir.path() + "/fixture.json";
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray::fromStdString(fixtureJson().dump()));
    }
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    QProcess refused;
    refused.start(QStringLiteral(TESSEL_DEVSERVICE_EXE), {"--port", "0", "--fixture", file});
    QVERIFY(refused.waitForFinished(10000));
    QCOMPARE(refused.exitCode(), 2);
    QVERIFY(refused.readAllStandardError().contains("0600"));

    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString ca = dir.path() + "/ca.pem";
    QProcess process;
    process.start(QStringLiteral(TESSEL_DEVSERVICE_EXE), {"--port", "0", "--ca-out", ca, "--fixture", file});
    QVERIFY(process.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
    const QString origin = QString::fromUtf8(process.readLine()).trimmed();
    test::TestRoot root;
    root.platform().settings.serviceOrigin = origin;
    root.platform().settings.caFile = ca;
    const auto directory = waitCaught(GateClient::load(root.platform()));
    API::closeIdleConnections();
    QTest::qWait(100);
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    QVERIFY2(directory.value, qPrintable(directory.why()));
    QCOMPARE(directory.value->entries.size(), std::size_t(2));
    QCOMPARE(directory.value->entries[1].ip, QString("198.51.100.3"));
    const QByteArray said = process.readAllStandardError();
    QVERIFY2(said.contains("fixture mode"), said.constData());
    QVERIFY(!said.contains("YNqHbfBQ"));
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
