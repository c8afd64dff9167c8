// tesselctl reports against the development service: three reports fill the slots, the fourth meets
// the limit, an injected answer is taken (card, notification, ack at the service), and closing the
// card frees its slot there.
#include "core/net/api.h"
#include "support/cliprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

namespace tessel::test {

// The JSON answer of the development route /dev/reports (POST with a body, else GET).
QJsonObject devReports(const DevService &service, const QByteArray &post = {}) {
  // An empty `post` selects GET, which only reads the service's state. The CA file is needed
  // because the service answers over https on the loopback address.
  API::Request request(QUrl(service.origin + "/dev/reports"), post.isEmpty() ? "GET" : "POST", post);
  request.caFile = service.caFile;
  QByteArray body;
  // waitFor blocks until the coroutine ends, which keeps the temporary lambda and the locals it
  // captures by reference alive across the co_await.
  QCoro::waitFor([&]() -> QCoro::Task<> {
    // A failed request leaves `body` empty, so the caller gets an empty object instead of an
    // exception.
    try {
      body = (co_await API::send(request)).body;
    } catch (...) {
    }
  }());
  return QJsonDocument::fromJson(body).object();
}

// Keeps the order in which the command prints the cards; sendAnswerClose relies on it when it
// takes the first id.
QStringList cardIds(const QJsonObject &state) {
  QStringList out;
  for (const auto &c : state["reports"].toArray()) out.append(c.toObject()["id"].toString());
  return out;
}

// Accepts plain strings and objects with an id, even mixed: ["x", {"id": "y"}] gives x, y.
QStringList texts(const QJsonArray &a) {
  QStringList out;
  for (const auto &v : a) out.append(v.isObject() ? v.toObject()["id"].toString() : v.toString());
  return out;
}

} // namespace tessel::test

using namespace tessel::test;

class TestTesselctlReports : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void sendAnswerClose();
  void usage();

private:
  Run ctl(const QStringList &args);
  // One directory serves the whole test object, so usage() runs over whatever sendAnswerClose()
  // left there.
  QTemporaryDir root_;
  // Each test must fill this before its first ctl() call, since ctl() passes it on unchanged.
  QProcessEnvironment env_;
};

Run TestTesselctlReports::ctl(const QStringList &args) { return runProcess(TESSELCTL_EXE, args, env_); }

void TestTesselctlReports::sendAnswerClose() {
  QDir().mkpath(root_.path() + "/Users/Shared");
  QFile::setPermissions(root_.path() + "/Users/Shared", QFileDevice::Permissions(0x7777));
  DevService service(root_.path());
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  env_ = cliEnvironment(root_.path());
  service.addTo(env_);
  // Must succeed before the first report is sent.
  QCOMPARE(ctl({"prepare"}).code, 0);

  // Every ctl() call is a separate process, so a count that climbs 1, 2, 3 shows that earlier
  // reports outlive the command that sent them.
  for (int i = 1; i <= 3; ++i) {
    const Run sent = ctl({"reports", "send", QStringLiteral("Сайт %1 не открывается").arg(i)});
    QCOMPARE(sent.code, 0);
    QCOMPARE(sent.json()["reportSlots"].toInt(), i);
    // A missing key also reads as an empty string, so this passes whether the error is absent or
    // blank.
    QCOMPARE(sent.json()["reportError"].toString(), QString());
    QCOMPARE(cardIds(sent.json()).size(), i);
  }
  // A refused report exits with 1 but still prints the full state, so the error can be read there
  // and the three existing cards are seen to be untouched.
  const Run fourth = ctl({"reports", "send", "Ещё один"});
  QCOMPARE(fourth.code, 1);
  QCOMPARE(fourth.json()["reportSlots"].toInt(), 3);
  QVERIFY(!fourth.json()["reportError"].toString().isEmpty());
  QCOMPARE(cardIds(fourth.json()).size(), 3);

  const QString first = cardIds(fourth.json()).first();
  // `text` is left empty and only `trace` carries words, so the note checked below can only have
  // come from `trace`.
  const QJsonObject injected = devReports(service, QJsonDocument(QJsonObject{{"id", first},
                                                                             {"text", ""},
                                                                             {"confirmed", true},
                                                                             {"domains", QJsonArray{"a.example"}},
                                                                             {"trace", "маршрут исправлен"}})
                                                       .toJson(QJsonDocument::Compact));
  // The answer waits at the service until the client acknowledges it; the same list is expected to
  // be empty after the refresh.
  QCOMPARE(texts(injected["answers"].toArray()), QStringList{first});

  const Run refreshed = ctl({"reports", "refresh"});
  QCOMPARE(refreshed.code, 0);
  const QJsonObject card = refreshed.json()["reports"].toArray().first().toObject();
  QCOMPARE(card["id"].toString(), first);
  QCOMPARE(card["pending"].toBool(), false);
  QCOMPARE(card["confirmed"].toBool(), true);
  QCOMPARE(card["note"].toString(), QString("маршрут исправлен"));
  // The card keeps the user's own words, not the empty `text` of the answer. This also confirms
  // that the first card is the first report sent.
  QCOMPARE(card["text"].toString(), QString("Сайт 1 не открывается"));
  // The delivered notifications are read back from a JSON file under the test root. Exactly one is
  // expected, its id built from the report's id, so the two unanswered reports must not have
  // raised any.
  QFile notifications(root_.path() + "/sim/notifications.json");
  QVERIFY(notifications.open(QIODevice::ReadOnly));
  const QJsonArray delivered = QJsonDocument::fromJson(notifications.readAll()).object()["delivered"].toArray();
  QCOMPARE(delivered.size(), 1);
  QCOMPARE(delivered.at(0).toObject()["id"].toString(), "report." + first);
  QCOMPARE(delivered.at(0).toObject()["title"].toString(), QString("Обращение обработано"));
  // The refresh must have moved the id from `answers` to `acks`.
  QCOMPARE(texts(devReports(service)["acks"].toArray()), QStringList{first});
  QVERIFY(devReports(service)["answers"].toArray().isEmpty());

  // Closing has to show on both sides: the printed cards drop from three to two, and the service
  // records the dismissal and keeps two reports open.
  const Run closed = ctl({"reports", "close", first});
  QCOMPARE(closed.code, 0);
  QCOMPARE(cardIds(closed.json()).size(), 2);
  QVERIFY(!cardIds(closed.json()).contains(first));
  const QJsonObject seen = devReports(service);
  QCOMPARE(texts(seen["dismissals"].toArray()), QStringList{first});
  QCOMPARE(seen["open"].toArray().size(), 2);
  // The freed slot takes a new report.
  const Run again = ctl({"reports", "send", "Новый"});
  QCOMPARE(again.code, 0);
  // Two cards remained after the close, so this send brings the count back to three, where the
  // fourth report was refused earlier.
  QCOMPARE(again.json()["reportSlots"].toInt(), 3);
  const Run listed = ctl({"reports"});
  QCOMPARE(listed.code, 0);
  QCOMPARE(cardIds(listed.json()).size(), 3);
  // The device key never reaches the terminal.
  QVERIFY(!listed.out.contains("listToken"));
}

// The environment is rebuilt without the service, so these calls are rejected on their arguments
// alone: an unknown subcommand, a close without an id and a send without text. Code 2 marks such
// usage errors, apart from the 1 given for a report over the limit.
void TestTesselctlReports::usage() {
  env_ = cliEnvironment(root_.path());
  QCOMPARE(ctl({"reports", "frobnicate"}).code, 2);
  QCOMPARE(ctl({"reports", "close"}).code, 2);
  QCOMPARE(ctl({"reports", "send"}).code, 2);
}

QTEST_GUILESS_MAIN(TestTesselctlReports)
#include "tst_tesselctl_reports.moc"
