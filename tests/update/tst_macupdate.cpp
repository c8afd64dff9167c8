// The self-update against the HTTPS test server: the manifest's checks, the download and its checks,
// redirects, time limits on the virtual clock, the files left behind, the events and what was opened.
#include "core/log/vpnlog.h"
#include "core/update/macupdate.h"
#include "core/update/transfer.h"
#include "core/update/updaterun.h"
#include "core/util/json.h"
#include "net/servicefixture.h"
#include "shared/sha256.h"
#include "support/tasks.h"
#include "support/testroot.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>
#include <unistd.h>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::standin::HttpResponse;
using tessel::standin::TestHttpsServer;
using tessel::test::ServiceFixture;
using tessel::test::TestRoot;

Q_DECLARE_METATYPE(tessel::standin::HttpResponse)

namespace tessel::test {

// The events of the log as "key detail" (time stamps dropped), in order.
QStringList events() { return TestRoot::events(); }

QStringList updateEvents() { return events().filter(QRegularExpression("^update\\.")); }

QByteArray image(int size) {
  QByteArray b(size, '\0');
  for (int i = 0; i < size; ++i) b[i] = char((qint64(i) * 131 + 7) % 251);
  return b;
}

QString hex(const QByteArray &bytes) {
  return QString::fromLatin1(sha256::toHex(sha256::ofBytes(bytes.data(), size_t(bytes.size()))));
}

std::string manifest(const QString &build, const QString &url, const QString &sha, const QString &size = QString(),
                     const QString &extraFiles = QString()) {
  const std::string mac = R"({"url":)" + Json(url.toStdString()).dump() + R"(,"sha256":)" +
                          Json(sha.toStdString()).dump() + (size.isEmpty() ? "" : ",\"size\":" + size.toStdString()) +
                          "}";
  return R"({"build":)" + build.toStdString() + R"(,"files":{)" + extraFiles.toStdString() + R"("mac":)" + mac + "}}";
}

// A workspace that opens nothing.
class RefusingWorkspace final : public Workspace {
public:
  bool openURL(const QString &) override { return false; }
  bool openFile(const QString &) override { return false; }
  std::optional<QString> launch(const QString &, const QStringList &) override { return std::nullopt; }
};

// One test's client and service: the sim platform pointed at the server, build 100, and an image the
// server hands out at "/TesselVPN.dmg".
struct Update {
  TestRoot r;
  ServiceFixture fx;
  QByteArray bytes = image(4096);

  Update() {
    fx.apply(r.platform());
    r.bundle().info()[QStringLiteral("CFBundleVersion")] = QStringLiteral("100");
    fx.server.on("GET", "/TesselVPN.dmg", HttpResponse::text(200, bytes.toStdString(), "application/octet-stream"));
  }
  ~Update() { MacUpdate::testing::setBeforeSecondCheck({}); }

  QString imageUrl() const { return fx.url("/TesselVPN.dmg"); }
  QString folder() { return *r.paths().caches + "/update"; }
  QString imagePath() { return folder() + "/ВармоVPN.dmg"; }
  QStringList inFolder() {
    return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
  void serve(const std::string &body) { fx.server.on("GET", "/mac-update.json", HttpResponse::json(200, body)); }
  void serveGood(const QString &size = QString()) { serve(manifest("101", imageUrl(), hex(bytes), size)); }
  size_t imageRequests() const { return fx.server.requests("GET", "/TesselVPN.dmg").size(); }
};

// Runs the whole update on real time (the test server answers at once); the note, or "unfinished".
std::optional<QString> runToEnd(Platform &platform, bool *finished) {
  auto out = started(MacUpdate::run(platform));
  QDeadlineTimer deadline(20000);
  while (!out->has_value() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  *finished = out->has_value();
  return out->has_value() ? **out : std::nullopt;
}

} // namespace tessel::test

using namespace tessel::test;

class TestMacUpdate : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void allowedAddresses_data();
  void allowedAddresses();
  void hexText_data();
  void hexText();
  void transferCap_data();
  void transferCap();
  void manifests_data();
  void manifests();
  void successOpensTheCheckedImage();
  void sizeAndDigest_data();
  void sizeAndDigest();
  void imagePastItsCapEndsWhileItStreams_data();
  void imagePastItsCapEndsWhileItStreams();
  void redirectToAnotherHostIsNotFollowed();
  void imageRedirectToAnotherPathIsRefused();
  void manifestRedirectOnTheSameHostIsFollowed();
  void tricklingManifestEndsAtTheWholeTransferLimit();
  void stalledImageEndsAtTheIdleLimit();
  void folderThatCannotBeMadeIsAPrintedError();
  void secondCheckFailureDeletesTheImage();
  void twoStartsRunOnce();
  void failedOpenIsRecorded();
  void readErrorGivesNoDigest();
};

void TestMacUpdate::allowedAddresses_data() {
  QTest::addColumn<QString>("origin"); // the service origin setting ("" for the build's host)
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("file");
  QTest::addColumn<bool>("allowed");
  const QString built = "https://" TESSEL_SERVICE_HOST;
  QTest::newRow("built-in host, manifest") << "" << built + "/mac-update.json" << false << true;
  QTest::newRow("built-in host, image") << "" << built + "/TesselVPN.dmg" << true << true;
  QTest::newRow("port 443 written out") << ""
                                        << "https://" TESSEL_SERVICE_HOST ":443/TesselVPN.dmg" << true << true;
  QTest::newRow("port 444") << ""
                            << "https://" TESSEL_SERVICE_HOST ":444/TesselVPN.dmg" << true << false;
  QTest::newRow("http") << ""
                        << "http://" TESSEL_SERVICE_HOST "/TesselVPN.dmg" << true << false;
  QTest::newRow("user name") << ""
                             << "https://u@" TESSEL_SERVICE_HOST "/TesselVPN.dmg" << true << false;
  QTest::newRow("password") << ""
                            << "https://:p@" TESSEL_SERVICE_HOST "/TesselVPN.dmg" << true << false;
  QTest::newRow("upper-case host") << "" << QString(built).toUpper().replace("HTTPS", "https") + "/TesselVPN.dmg"
                                   << true << true;
  QTest::newRow("other host") << ""
                              << "https://example.com/TesselVPN.dmg" << true << false;
  QTest::newRow("sub-domain") << ""
                              << "https://x." TESSEL_SERVICE_HOST "/TesselVPN.dmg" << true << false;
  QTest::newRow("empty query") << "" << built + "/TesselVPN.dmg?" << true << false;
  QTest::newRow("query") << "" << built + "/TesselVPN.dmg?x" << true << false;
  QTest::newRow("fragment") << "" << built + "/TesselVPN.dmg#x" << true << false;
  QTest::newRow("query on the manifest") << "" << built + "/mac-update.json?x" << false << true;
  QTest::newRow("other folder") << "" << built + "/dl/TesselVPN.dmg" << true << false;
  QTest::newRow("other name") << "" << built + "/other.dmg" << true << false;
  QTest::newRow("other path without file") << "" << built + "/other.dmg" << false << true;
  QTest::newRow("Unicode host, ASCII form") << "https://пример.рф"
                                            << "https://xn--e1afmkfd.xn--p1ai/TesselVPN.dmg" << true << true;
  QTest::newRow("Unicode host, Unicode form") << "https://пример.рф"
                                              << "https://ПРИМЕР.рф/TesselVPN.dmg" << true << true;
  QTest::newRow("origin with a port, same port") << "https://127.0.0.1:8443"
                                                 << "https://127.0.0.1:8443/TesselVPN.dmg" << true << true;
  QTest::newRow("origin with a port, none given") << "https://127.0.0.1:8443"
                                                  << "https://127.0.0.1/TesselVPN.dmg" << true << false;
  QTest::newRow("origin with a port, other host") << "https://127.0.0.1:8443"
                                                  << "https://localhost:8443/TesselVPN.dmg" << true << false;
}

void TestMacUpdate::allowedAddresses() {
  QFETCH(QString, origin);
  QFETCH(QString, url);
  QFETCH(bool, file);
  QFETCH(bool, allowed);
  RunSettings settings;
  settings.serviceOrigin = origin;
  const auto service = MacUpdate::Service::of(settings);
  QCOMPARE(MacUpdate::allowed(service, QUrl(url), file), allowed);
  QVERIFY(!MacUpdate::allowed(service, std::nullopt, file));
}

void TestMacUpdate::hexText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("bytes"); // as lower hex; "none" when refused
  QTest::newRow("lower") << "0aff"
                         << "0aff";
  QTest::newRow("upper with line end") << " 0AFF\r\n"
                                       << "0aff";
  QTest::newRow("odd") << "0af"
                       << "none";
  QTest::newRow("not hex") << "0g"
                           << "none";
  QTest::newRow("sign") << "+1"
                        << "none";
  QTest::newRow("inner space") << "0a ff"
                               << "none";
  QTest::newRow("empty") << ""
                         << "";
}

void TestMacUpdate::hexText() {
  QFETCH(QString, text);
  QFETCH(QString, bytes);
  const auto got = MacUpdate::bytesOfHex(text);
  QCOMPARE(got ? MacUpdate::hexOf(*got) : QStringLiteral("none"), bytes);
}

void TestMacUpdate::transferCap_data() {
  QTest::addColumn<HttpResponse>("answer");
  QTest::addColumn<bool>("failed");
  QTest::addColumn<QString>("why");
  QTest::addColumn<bool>("toFile");
  const std::string over(17, 'x'), at(16, 'x');
  auto unannounced = [](std::string body, std::chrono::milliseconds pace = 0ms) {
    HttpResponse r = HttpResponse::text(200, std::move(body));
    r.closeDelimited = true;
    r.bodyPace = pace;
    return r;
  };
  for (const bool toFile : {false, true}) {
    const char *into = toFile ? "into a file" : "into memory";
    QTest::addRow("%s, announced over the cap", into) << HttpResponse::text(200, over) << true << "cap" << toFile;
    QTest::addRow("%s, announced at the cap", into) << HttpResponse::text(200, at) << false << "" << toFile;
    QTest::addRow("%s, unannounced over the cap", into) << unannounced(over) << true << "cap" << toFile;
    QTest::addRow("%s, unannounced at the cap", into) << unannounced(at) << false << "" << toFile;
    // The whole body would take 10 s; the transfer ends once the 17th byte is in.
    QTest::addRow("%s, unannounced, trickling past the cap", into)
        << unannounced(std::string(2000, 'x'), 5ms) << true << "cap" << toFile;
  }
}

void TestMacUpdate::transferCap() {
  QFETCH(HttpResponse, answer);
  QFETCH(bool, failed);
  QFETCH(QString, why);
  QFETCH(bool, toFile);
  Update u;
  u.fx.server.on("GET", "/m", answer);
  QBuffer file;
  QVERIFY(file.open(QIODevice::WriteOnly));
  update::TransferOptions options;
  options.url = QUrl(u.fx.url("/m"));
  options.cap = 16;
  if (toFile) options.sink = &file;
  auto out = started(update::get(u.r.platform(), options));
  QTRY_VERIFY_WITH_TIMEOUT(out->has_value(), 5000);
  const update::TransferResult &got = **out;
  QCOMPARE(got.failed, failed);
  QCOMPARE(got.why, why);
  QCOMPARE(got.body.size(), failed || toFile ? 0 : 16);
  // Never more than the cap written, however much came.
  QVERIFY(file.data().size() <= 16);
  if (toFile && !failed) QCOMPARE(file.data().size(), 16);
  if (failed) QVERIFY(got.received > 16 || got.announced > 16);
  if (!failed) QCOMPARE(got.status, std::optional<int>(200));
}

void TestMacUpdate::manifests_data() {
  QTest::addColumn<QString>("kind"); // how the row's answer is made (needs the server's origin)
  QTest::addColumn<QString>("note"); // the text id shown; "" none
  QTest::addColumn<QString>("last"); // the last update event
  QTest::addColumn<int>("imageRequests");
  QTest::newRow("404") << "404"
                       << ""
                       << "update.page" << 0;
  QTest::newRow("equal build") << "equal build"
                               << "home.update.old"
                               << "update.fail err=old" << 0;
  QTest::newRow("no mac entry") << "no mac"
                                << "home.update.link"
                                << "update.fail err=link" << 0;
  QTest::newRow("port 444") << "port 444"
                            << "home.update.link"
                            << "update.fail err=link" << 0;
  QTest::newRow("query") << "query"
                         << "home.update.link"
                         << "update.fail err=link" << 0;
  QTest::newRow("another host") << "another host"
                                << "home.update.link"
                                << "update.fail err=link" << 0;
  QTest::newRow("other folder") << "other folder"
                                << "home.update.link"
                                << "update.fail err=link" << 0;
  QTest::newRow("62 digits") << "62 digits"
                             << "home.update.link"
                             << "update.fail err=link" << 0;
  QTest::newRow("equal build and a bad url") << "equal build bad url"
                                             << "home.update.link"
                                             << "update.fail err=link" << 0;
  QTest::newRow("500") << "500"
                       << "home.update.network"
                       << "update.fail err=network" << 0;
  QTest::newRow("build as text") << "build text"
                                 << "home.update.network"
                                 << "update.fail err=network" << 0;
  QTest::newRow("mac not an object") << "mac not object"
                                     << "home.update.network"
                                     << "update.fail err=network" << 0;
  QTest::newRow("65,536 bytes") << "65536"
                                << "home.update.network"
                                << "update.fail err=network" << 0;
  QTest::newRow("65,535 bytes") << "65535"
                                << ""
                                << "update.open build=101" << 1;
  QTest::newRow("malformed other entry") << "other entry"
                                         << ""
                                         << "update.open build=101" << 1;
}

void TestMacUpdate::manifests() {
  QFETCH(QString, kind);
  QFETCH(QString, note);
  QFETCH(QString, last);
  QFETCH(int, imageRequests);
  Update u;
  QVERIFY(u.fx.started);
  const QString sha = hex(u.bytes);
  const QString url = u.imageUrl();
  const QString port = QString::number(u.fx.server.port());
  auto padded = [&](int total) {
    std::string body = manifest("101", url, sha);
    body.insert(body.size() - 1, std::string(size_t(total) - body.size(), ' '));
    return body;
  };
  if (kind == "404") u.fx.server.on("GET", "/mac-update.json", HttpResponse::empty(404));
  else if (kind == "equal build") u.serve(manifest("100", url, sha));
  else if (kind == "no mac") u.serve(R"({"build":101,"files":{"win":{"url":"x","sha256":"y"}}})");
  else if (kind == "port 444") u.serve(manifest("101", "https://127.0.0.1:444/TesselVPN.dmg", sha));
  else if (kind == "query") u.serve(manifest("101", url + "?x", sha));
  else if (kind == "another host") u.serve(manifest("101", "https://localhost:" + port + "/TesselVPN.dmg", sha));
  else if (kind == "other folder") u.serve(manifest("101", u.fx.url("/dl/TesselVPN.dmg"), sha));
  else if (kind == "62 digits") u.serve(manifest("101", url, sha.left(62)));
  else if (kind == "equal build bad url") u.serve(manifest("100", url + "?x", sha));
  else if (kind == "500") u.fx.server.on("GET", "/mac-update.json", HttpResponse::json(500, manifest("101", url, sha)));
  else if (kind == "build text") u.serve(manifest("\"101\"", url, sha));
  else if (kind == "mac not object") u.serve(R"({"build":101,"files":{"mac":[1]}})");
  else if (kind == "65536") u.serve(padded(65536));
  else if (kind == "65535") u.serve(padded(65535));
  else if (kind == "other entry") u.serve(manifest("101", url, sha, QString(), R"("win":{"url":5},)"));
  else QFAIL("unknown row");

  bool finished = false;
  const auto got = runToEnd(u.r.platform(), &finished);
  QVERIFY(finished);
  QCOMPARE(got.value_or(QString()), note.isEmpty() ? QString() : qtTrId(note.toLatin1().constData()));
  const QStringList events = updateEvents();
  QCOMPARE(events.value(0), QStringLiteral("update.start build=100"));
  QCOMPARE(events.value(events.size() - 1), last);
  QCOMPARE(int(u.imageRequests()), imageRequests);
  QCOMPARE(u.fx.server.requests("GET", "/mac-update.json").size(), size_t(1));
  const QStringList opened = u.r.workspace().opened();
  if (kind == "404") QCOMPARE(opened, QStringList{url});
  else if (note.isEmpty()) QCOMPARE(opened, QStringList{u.imagePath()});
  else QCOMPARE(opened, QStringList());
}

void TestMacUpdate::successOpensTheCheckedImage() {
  Update u;
  u.serve(manifest("101", u.imageUrl(), hex(u.bytes).toUpper() + "\n"));
  // Left by an earlier run: removed, and the link removed as a link (its target stays).
  TestRoot::writeFile(u.folder() + "/junk", "old");
  const QString outside = u.r.root() + "/outside.txt";
  TestRoot::writeFile(outside, "keep");
  QVERIFY(QFile::link(outside, u.folder() + "/link"));
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished), std::nullopt);
  QVERIFY(finished);
  QCOMPARE(updateEvents(), (QStringList{"update.start build=100", "update.open build=101"}));
  QCOMPARE(u.inFolder(), QStringList{"ВармоVPN.dmg"});
  QCOMPARE(TestRoot::readFile(u.imagePath()), u.bytes);
  QCOMPARE(u.r.workspace().opened(), QStringList{u.imagePath()});
  QCOMPARE(TestRoot::readFile(outside), QByteArray("keep"));
  // Both requests: no cache, the build named.
  const auto requests = u.fx.server.requests();
  QCOMPARE(requests.size(), size_t(2));
  for (const auto &req : requests) {
    QCOMPARE(QString::fromStdString(req.header("Cache-Control")), QStringLiteral("no-cache"));
    QCOMPARE(QString::fromStdString(req.header("X-Tessel-Build")), QStringLiteral("100"));
    QVERIFY(!req.headers.has("Cookie"));
  }
}

void TestMacUpdate::sizeAndDigest_data() {
  QTest::addColumn<QString>("size"); // "" absent
  QTest::addColumn<int>("imageSize");
  QTest::addColumn<bool>("wrongDigest");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("size absent") << "" << 4096 << false << true;
  QTest::newRow("size 0") << "0" << 4096 << false << true;
  QTest::newRow("size -5") << "-5" << 4096 << false << true;
  QTest::newRow("size exact") << "4096" << 4096 << false << true;
  QTest::newRow("size 1000, 999 bytes") << "1000" << 999 << false << false;
  QTest::newRow("wrong digest") << "" << 4096 << true << false;
}

void TestMacUpdate::sizeAndDigest() {
  QFETCH(QString, size);
  QFETCH(int, imageSize);
  QFETCH(bool, wrongDigest);
  QFETCH(bool, accepted);
  Update u;
  u.bytes = image(imageSize);
  u.fx.server.on("GET", "/TesselVPN.dmg", HttpResponse::text(200, u.bytes.toStdString(), "application/octet-stream"));
  const QString want = wrongDigest ? hex("something else") : hex(u.bytes).toUpper() + "\r\n";
  u.serve(manifest("101", u.imageUrl(), want, size));
  bool finished = false;
  const auto note = runToEnd(u.r.platform(), &finished);
  QVERIFY(finished);
  if (accepted) {
    QCOMPARE(note, std::nullopt);
    QCOMPARE(u.inFolder(), QStringList{"ВармоVPN.dmg"});
    return;
  }
  QCOMPARE(note.value_or(QString()), qtTrId("home.update.hash"));
  QString oneLine = want;
  oneLine.remove('\r').remove('\n');
  QCOMPARE(updateEvents(),
           (QStringList{"update.start build=100",
                        QStringLiteral("update.hash want=%1 got=%2 size=%3").arg(oneLine, hex(u.bytes)).arg(imageSize),
                        "update.fail err=hash"}));
  QCOMPARE(u.inFolder(), QStringList());
  QCOMPARE(u.r.workspace().opened(), QStringList());
}

void TestMacUpdate::imagePastItsCapEndsWhileItStreams_data() {
  QTest::addColumn<QString>("size");    // the manifest's "size"; "" absent
  QTest::addColumn<qint64>("fixedCap"); // the cap of an image without a size
  QTest::addColumn<int>("imageSize");
  QTest::addColumn<bool>("announced");
  QTest::addColumn<bool>("accepted");
  const int mib = 1 << 20;
  QTest::newRow("size 1 MiB, 48 MiB announced") << QString::number(mib) << qint64(-1) << 48 * mib << true << false;
  QTest::newRow("size 1 MiB, 48 MiB unannounced") << QString::number(mib) << qint64(-1) << 48 * mib << false << false;
  QTest::newRow("size 4095, one byte more unannounced") << "4095" << qint64(-1) << 4096 << false << false;
  QTest::newRow("no size, 48 MiB over a 1 MiB cap") << "" << qint64(mib) << 48 * mib << false << false;
  QTest::newRow("size 0, 48 MiB over a 1 MiB cap") << "0" << qint64(mib) << 48 * mib << true << false;
  QTest::newRow("no size, exactly the cap") << "" << qint64(4096) << 4096 << false << true;
  QTest::newRow("a size is the cap, not the fixed one") << "4096" << qint64(16) << 4096 << true << true;
}

void TestMacUpdate::imagePastItsCapEndsWhileItStreams() {
  // An image longer than the manifest says (or, without a size, than the fixed cap) is cut off while
  // it streams and ends as a wrong image does; nothing of it stays.
  QFETCH(QString, size);
  QFETCH(qint64, fixedCap);
  QFETCH(int, imageSize);
  QFETCH(bool, announced);
  QFETCH(bool, accepted);
  Update u;
  MacUpdate::testing::setImageCap(fixedCap);
  auto restore = qScopeGuard([] { MacUpdate::testing::setImageCap(-1); });
  u.bytes = image(imageSize);
  HttpResponse answer = HttpResponse::text(200, u.bytes.toStdString(), "application/octet-stream");
  answer.closeDelimited = !announced;
  u.fx.server.on("GET", "/TesselVPN.dmg", answer);
  u.serve(manifest("101", u.imageUrl(), hex(u.bytes), size));
  bool finished = false;
  const auto note = runToEnd(u.r.platform(), &finished);
  QVERIFY(finished);
  if (accepted) {
    QCOMPARE(note, std::nullopt);
    QCOMPARE(u.inFolder(), QStringList{"ВармоVPN.dmg"});
    return;
  }
  QCOMPARE(note.value_or(QString()), qtTrId("home.update.hash"));
  const QStringList logged = updateEvents();
  QCOMPARE(logged.size(), 3);
  QCOMPARE(logged.value(0), QStringLiteral("update.start build=100"));
  const QRegularExpression hashEvent(QStringLiteral("^update\\.hash want=%1 got=- size=(\\d+)$").arg(hex(u.bytes)));
  const auto match = hashEvent.match(logged.value(1));
  QVERIFY2(match.hasMatch(), qPrintable(logged.value(1)));
  const qint64 cap = size.toLongLong() >= 1 ? size.toLongLong() : fixedCap;
  QVERIFY(match.captured(1).toLongLong() > cap);
  QCOMPARE(logged.value(2), QStringLiteral("update.fail err=hash"));
  QCOMPARE(u.inFolder(), QStringList());
  QCOMPARE(u.r.workspace().opened(), QStringList());
  // Cut off early: most of a large image was never handed over.
  if (imageSize > 16 * cap) {
    QTRY_COMPARE(u.fx.server.openConnectionCount(), std::size_t(0));
    std::size_t imageBytes = 0;
    for (const auto &c : u.fx.server.connections()) imageBytes = std::max(imageBytes, c.responseBytes);
    QVERIFY2(imageBytes < std::size_t(imageSize / 2), qPrintable(QString::number(imageBytes)));
  }
}

void TestMacUpdate::redirectToAnotherHostIsNotFollowed() {
  Update u;
  TestHttpsServer other(u.fx.certs.local());
  QVERIFY(other.start());
  other.on("GET", "/mac-update.json", HttpResponse::json(200, manifest("101", u.imageUrl(), hex(u.bytes))));
  HttpResponse away = HttpResponse::empty(302);
  away.headers.set("Location", "https://localhost:" + std::to_string(other.port()) + "/mac-update.json");
  u.fx.server.on("GET", "/mac-update.json", away);
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished).value_or(QString()), qtTrId("home.update.network"));
  QVERIFY(finished);
  QCOMPARE(updateEvents().last(), QStringLiteral("update.fail err=network"));
  QCOMPARE(other.requestCount(), size_t(0));
  QCOMPARE(other.connections().size(), size_t(0));
  other.stop();
}

void TestMacUpdate::imageRedirectToAnotherPathIsRefused() {
  Update u;
  u.serveGood();
  HttpResponse away = HttpResponse::empty(302);
  away.headers.set("Location", "/other.dmg");
  u.fx.server.on("GET", "/TesselVPN.dmg", away);
  u.fx.server.on("GET", "/other.dmg", HttpResponse::text(200, u.bytes.toStdString()));
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished).value_or(QString()), qtTrId("home.update.network"));
  QVERIFY(finished);
  QCOMPARE(updateEvents().last(), QStringLiteral("update.fail err=network"));
  QCOMPARE(u.fx.server.requests("GET", "/other.dmg").size(), size_t(0));
  QCOMPARE(u.inFolder(), QStringList());
}

void TestMacUpdate::manifestRedirectOnTheSameHostIsFollowed() {
  Update u;
  HttpResponse moved = HttpResponse::empty(302);
  moved.headers.set("Location", u.fx.url("/v2/mac-update.json").toStdString());
  u.fx.server.on("GET", "/mac-update.json", moved);
  u.fx.server.on("GET", "/v2/mac-update.json", HttpResponse::json(200, manifest("101", u.imageUrl(), hex(u.bytes))));
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished), std::nullopt);
  QVERIFY(finished);
  QCOMPARE(updateEvents().last(), QStringLiteral("update.open build=101"));
  QCOMPARE(u.fx.server.requests("GET", "/v2/mac-update.json").size(), size_t(1));
  // The redirected request carries the same headers.
  const auto followed = u.fx.server.requests("GET", "/v2/mac-update.json").front();
  QCOMPARE(QString::fromStdString(followed.header("Cache-Control")), QStringLiteral("no-cache"));
  QCOMPARE(QString::fromStdString(followed.header("X-Tessel-Build")), QStringLiteral("100"));
}

void TestMacUpdate::tricklingManifestEndsAtTheWholeTransferLimit() {
  Update u;
  HttpResponse slow = HttpResponse::json(200, manifest("101", u.imageUrl(), hex(u.bytes)));
  slow.bodyPace = 40ms; // real time; the client's clock moves one second per byte below
  u.fx.server.on("GET", "/mac-update.json", slow);
  auto out = started(MacUpdate::run(u.r.platform()));
  QTRY_COMPARE(u.fx.server.requests("GET", "/mac-update.json").size(), size_t(1));
  int seconds = 0;
  while (!out->has_value() && seconds < 40) {
    QDeadlineTimer byte(40);
    while (!byte.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    u.r.clock().advance(1s);
    ++seconds;
    for (int i = 0; i < 5 && !out->has_value(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  QTRY_VERIFY(out->has_value());
  QCOMPARE(out->value().value_or(QString()), qtTrId("home.update.network"));
  // Bytes kept arriving, so the idle limit never came; the whole-transfer limit did, at 20 s.
  QVERIFY2(seconds >= 20 && seconds <= 22, qPrintable(QString::number(seconds)));
  QCOMPARE(updateEvents().last(), QStringLiteral("update.fail err=network"));
}

void TestMacUpdate::stalledImageEndsAtTheIdleLimit() {
  Update u;
  u.serveGood();
  HttpResponse stalled = HttpResponse::text(200, u.bytes.toStdString());
  stalled.delay = 60s; // interrupted when the server stops
  u.fx.server.on("GET", "/TesselVPN.dmg", stalled);
  auto out = started(MacUpdate::run(u.r.platform()));
  QTRY_COMPARE(u.imageRequests(), size_t(1));
  u.r.clock().advance(29s);
  TestRoot::drainEvents();
  QVERIFY(!out->has_value());
  u.r.clock().advance(1s);
  QTRY_VERIFY(out->has_value());
  QCOMPARE(out->value().value_or(QString()), qtTrId("home.update.network"));
  QCOMPARE(u.inFolder(), QStringList());
}

void TestMacUpdate::folderThatCannotBeMadeIsAPrintedError() {
  Update u;
  u.serveGood();
  const QString caches = u.r.root() + "/caches-file";
  TestRoot::writeFile(caches, "not a folder");
  u.r.paths().caches = caches;
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished).value_or(QString()), qtTrId("home.update.network"));
  QVERIFY(finished);
  const QString last = updateEvents().last();
  QVERIFY2(last.startsWith("update.fail err=Error Domain=NSPOSIXErrorDomain Code=20 "), qPrintable(last));
  QVERIFY2(last.contains(caches + "/update"), qPrintable(last));
  QCOMPARE(u.imageRequests(), size_t(0));

  // No caches folder at all.
  u.r.paths().caches.reset();
  QCOMPARE(runToEnd(u.r.platform(), &finished).value_or(QString()), qtTrId("home.update.network"));
  QVERIFY(updateEvents().last().startsWith("update.fail err=Error Domain=NSCocoaErrorDomain Code=4 "));
}

void TestMacUpdate::secondCheckFailureDeletesTheImage() {
  Update u;
  u.serveGood();
  MacUpdate::testing::setBeforeSecondCheck([](const QString &path) {
    QFile f(path);
    if (f.open(QIODevice::Append)) f.write("x");
  });
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished).value_or(QString()), qtTrId("home.update.hash"));
  QVERIFY(finished);
  QCOMPARE(updateEvents(), (QStringList{"update.start build=100", "update.fail err=hash"}));
  QCOMPARE(u.inFolder(), QStringList());
  QCOMPARE(u.r.workspace().opened(), QStringList());
}

void TestMacUpdate::twoStartsRunOnce() {
  Update u;
  u.serveGood();
  UpdateRun run(u.r.platform());
  QSignalSpy finished(&run, &UpdateRun::finished);
  QVERIFY(run.start());
  QVERIFY(run.busy());
  QVERIFY(!run.start());
  QTRY_COMPARE(finished.size(), 1);
  QVERIFY(!run.busy());
  QCOMPARE(run.note(), std::nullopt);
  QCOMPARE(updateEvents().filter("update.start").size(), 1);
  QCOMPARE(u.fx.server.requests("GET", "/mac-update.json").size(), size_t(1));

  // A later run clears the note first and keeps its own.
  u.serve(manifest("100", u.imageUrl(), hex(u.bytes)));
  QVERIFY(run.start());
  QTRY_COMPARE(finished.size(), 2);
  QCOMPARE(run.note().value_or(QString()), qtTrId("home.update.old"));
}

void TestMacUpdate::failedOpenIsRecorded() {
  Update u;
  u.serveGood();
  u.r.platform().workspace = std::make_unique<RefusingWorkspace>();
  bool finished = false;
  QCOMPARE(runToEnd(u.r.platform(), &finished), std::nullopt);
  QVERIFY(finished);
  const QStringList events = updateEvents();
  QCOMPARE(events.size(), 3);
  QCOMPARE(events.at(1), QStringLiteral("update.open build=101"));
  QVERIFY2(events.at(2).startsWith("update.open.fail err=Error Domain="), qPrintable(events.at(2)));
  QVERIFY(events.at(2).contains(u.imagePath()));
}

void TestMacUpdate::readErrorGivesNoDigest() {
  TestRoot r;
  const QString file = r.root() + "/f";
  TestRoot::writeFile(file, "abc");
  auto buffer = std::make_shared<std::vector<char>>();
  const auto digest = MacUpdate::sha256Of(file, buffer).result();
  QVERIFY(digest);
  QCOMPARE(sha256::toHex(*digest), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // A folder opens but every read fails (EISDIR): no digest rather than one of nothing.
  QCOMPARE(MacUpdate::sha256Of(r.root(), buffer).result(), std::nullopt);
  QCOMPARE(MacUpdate::sha256Of(r.root() + "/missing", buffer).result(), std::nullopt);
}

QTEST_GUILESS_MAIN(TestMacUpdate)
#include "tst_macupdate.moc"
