// The service URLs and the origin setting that moves them to a local service.
#include "core/net/serviceorigin.h"

#include <QtTest>

using namespace tessel;

class TestServiceOrigin : public QObject {
  Q_OBJECT

private slots:
  void cleanup() { qunsetenv("TESSEL_SERVICE_ORIGIN"); }

  void urls_data() {
    QTest::addColumn<QString>("env"); // "" = unset
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("config");
    const QString host = QStringLiteral("https://" TESSEL_SERVICE_HOST);
    QTest::newRow("built-in host") << "" << host + "/api/" << host + "/config.json";
    QTest::newRow("local service") << "https://127.0.0.1:8443" << "https://127.0.0.1:8443/api/"
                                   << "https://127.0.0.1:8443/config.json";
    QTest::newRow("trailing slash") << "https://localhost:9000/" << "https://localhost:9000/api/"
                                    << "https://localhost:9000/config.json";
    QTest::newRow("plain http is ignored") << "http://127.0.0.1:8443" << host + "/api/" << host + "/config.json";
    QTest::newRow("a path is ignored") << "https://127.0.0.1:8443/x" << host + "/api/" << host + "/config.json";
    QTest::newRow("user info is ignored") << "https://u:p@127.0.0.1" << host + "/api/" << host + "/config.json";
    QTest::newRow("not a URL") << "127.0.0.1:8443" << host + "/api/" << host + "/config.json";
  }
  void urls() {
    QFETCH(QString, env);
    QFETCH(QString, base);
    QFETCH(QString, config);
    if (env.isEmpty()) qunsetenv("TESSEL_SERVICE_ORIGIN");
    else qputenv("TESSEL_SERVICE_ORIGIN", env.toUtf8());
    QCOMPARE(TesselAPI::base().toString(), base);
    QCOMPARE(TesselAPI::config().toString(), config);
    QCOMPARE(TesselAPI::at("reports/ack").toString(), base + "reports/ack");
  }
};

QTEST_GUILESS_MAIN(TestServiceOrigin)
#include "tst_serviceorigin.moc"
