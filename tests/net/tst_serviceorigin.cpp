// The service URLs and the origin setting that moves them to a local service.
#include "core/net/serviceorigin.h"
#include "platform/platform.h"

#include <QtTest>

using namespace tessel;

// Runs each table row through the whole path from RunSettings to finished request. Rows with a
// refused setting expect the same URLs as the row with no setting.
class TestServiceOrigin : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void urls_data() {
    QTest::addColumn<QString>("setting"); // "" = not set
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("warned");
    const QString host = QStringLiteral("https://" TESSEL_SERVICE_HOST);
    QTest::newRow("built-in host") << "" << host + "/api/" << host + "/config.json" << false;
    QTest::newRow("local service") << "https://127.0.0.1:8443"
                                   << "https://127.0.0.1:8443/api/"
                                   << "https://127.0.0.1:8443/config.json" << false;
    QTest::newRow("trailing slash") << "https://localhost:9000/"
                                    << "https://localhost:9000/api/"
                                    << "https://localhost:9000/config.json" << false;
    const QString builtInBase = host + "/api/", builtInConfig = host + "/config.json";
    // Neighbouring refused rows need different settings. The warning comes once per value, so a
    // repeated value would leave the message expected by urls() missing, which fails the row.
    QTest::newRow("plain http is ignored") << "http://127.0.0.1:8443" << builtInBase << builtInConfig << true;
    QTest::newRow("a path is ignored") << "https://127.0.0.1:8443/x" << builtInBase << builtInConfig << true;
    QTest::newRow("user info is ignored") << "https://u:p@127.0.0.1" << builtInBase << builtInConfig << true;
    QTest::newRow("not a URL") << "127.0.0.1:8443" << builtInBase << builtInConfig << true;
  }
  void urls() {
    QFETCH(QString, setting);
    QFETCH(QString, base);
    QFETCH(QString, config);
    QFETCH(bool, warned);
    RunSettings settings;
    settings.serviceOrigin = setting;
    settings.caFile = QStringLiteral("/tmp/ca.pem");
    const QRegularExpression warning("^TESSEL_SERVICE_ORIGIN is not an https origin");
    // Has to come before the first TesselAPI is made, because the warning is logged on the way to
    // the first result. Qt Test also fails the row if an announced message never arrives.
    if (warned) QTest::ignoreMessage(QtWarningMsg, warning);
    const TesselAPI api(settings);
    // Worked out once: the same value asked again (or another value made) warns no more.
    const TesselAPI again(settings);
    QCOMPARE(api.origin() + "/api/", base);
    QCOMPARE(api.base().toString(), base);
    QCOMPARE(api.config().toString(), config);
    // at() appends to the base, so the path is given without a leading slash.
    QCOMPARE(api.at("reports/ack").toString(), base + "reports/ack");
    QCOMPARE(again.base(), api.base());
    QCOMPARE(ServiceOrigin::current(settings), api.origin());

    const API::Request request = api.request(api.at("session"), "POST", "{}");
    QCOMPARE(request.url(), api.at("session"));
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.body, QByteArray("{}"));
    QCOMPARE(request.caFile, settings.caFile);
    // With no method given, request() falls back to GET.
    QCOMPARE(api.request(api.config()).method, QByteArray("GET"));
  }
};

QTEST_GUILESS_MAIN(TestServiceOrigin)
#include "tst_serviceorigin.moc"
