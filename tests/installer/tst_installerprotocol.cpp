// The installer protocol's strict decoding: each call and reply in its one form, and everything else
// (unknown calls, missing, extra or wrongly typed members, builds that are no exact 64-bit integer,
// messages over 64 KiB) no message at all.
#include "shared/installerprotocol.h"

#include <QtTest>

using namespace tessel::installer;

// Checks both directions of the installer messages: bytes to Request or reply, and a Request or
// reply to bytes. The tables pair an input with the expected result, where an empty optional means
// that the input is no message; the metatype declarations let those types serve as table columns.
// Rows that must fail mostly differ from a good message in one detail, so each pins one rule. The
// round-trip tests then feed the encoder's output to the decoder, so the two cannot drift apart
// unnoticed.
Q_DECLARE_METATYPE(std::optional<Request>)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(Call)

namespace tessel::test {

// A request of exactly `size` bytes: openInstalled:: with a path padded to fit.
QByteArray requestOfSize(qsizetype size) {
  // The frame with its one-letter path is 37 bytes, and the padding adds size - 37 letters after
  // the slash. The size asked for must therefore be at least 37.
  const QByteArray shell = R"({"call":"openInstalled::","path":"/"})";
  return QByteArray(R"({"call":"openInstalled::","path":"/)") + QByteArray(size - shell.size(), 'a') + "\"}";
}

} // namespace tessel::test

using namespace tessel::test;

class TestInstallerProtocol : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void decodeRequest_data();
  void decodeRequest();
  void requestsRoundTrip();
  void requestFrom_data();
  void requestFrom();
  void decodeReply_data();
  void decodeReply();
  void repliesRoundTrip();
};

void TestInstallerProtocol::decodeRequest_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<std::optional<Request>>("request");
  const std::optional<Request> none;
  const auto close = [](qint64 b) { return std::optional<Request>(Request{Call::CloseOthers, {}, b}); };
  // A default Request is the install call, with no path and a build of 0, so it serves as the
  // expected value for install.
  QTest::newRow("install") << QByteArray(R"({"call":"install:"})") << std::optional<Request>(Request{});
  // The path stands before the call here: the order of members does not matter, and the path may
  // hold raw UTF-8.
  QTest::newRow("openInstalled") << QByteArray(R"({"path":"/Applications/ВармоVPN.app","call":"openInstalled::"})")
                                 << std::optional<Request>(
                                        Request{Call::OpenInstalled, QStringLiteral("/Applications/ВармоVPN.app"), 0});
  QTest::newRow("closeOthers") << QByteArray(R"({"call":"closeOthers::","build":9})") << close(9);
  QTest::newRow("closeOthers negative") << QByteArray(R"({"call":"closeOthers::","build":-3})") << close(-3);
  // A double cannot hold 2^63-1 and would round it to 2^63, so this row fails if the number passes
  // through floating point on the way.
  QTest::newRow("build 2^63-1") << QByteArray(R"({"call":"closeOthers::","build":9223372036854775807})")
                                << close(std::numeric_limits<qint64>::max());
  QTest::newRow("build -2^63") << QByteArray(R"({"call":"closeOthers::","build":-9223372036854775808})")
                               << close(std::numeric_limits<qint64>::min());
  QTest::newRow("build 2^63") << QByteArray(R"({"call":"closeOthers::","build":9223372036854775808})") << none;
  // As a double this rounds to exactly -2^63, which is a valid build. The row shows that the check
  // must be made on the exact integer.
  QTest::newRow("build -2^63-1") << QByteArray(R"({"call":"closeOthers::","build":-9223372036854775809})") << none;
  // 1.0 and the 1e2 below are whole in value but not written as integers, and the spelling alone
  // rules them out.
  QTest::newRow("build 1.0") << QByteArray(R"({"call":"closeOthers::","build":1.0})") << none;
  QTest::newRow("build 1e2") << QByteArray(R"({"call":"closeOthers::","build":1e2})") << none;
  QTest::newRow("build as text") << QByteArray(R"({"call":"closeOthers::","build":"9"})") << none;
  QTest::newRow("build null") << QByteArray(R"({"call":"closeOthers::","build":null})") << none;
  QTest::newRow("build true") << QByteArray(R"({"call":"closeOthers::","build":true})") << none;
  QTest::newRow("build missing") << QByteArray(R"({"call":"closeOthers::"})") << none;
  // The path would be well formed in another call; a member that does not belong to this call is
  // refused, not ignored.
  QTest::newRow("closeOthers extra") << QByteArray(R"({"call":"closeOthers::","build":9,"path":"/x"})") << none;
  QTest::newRow("path missing") << QByteArray(R"({"call":"openInstalled::"})") << none;
  QTest::newRow("path a number") << QByteArray(R"({"call":"openInstalled::","path":7})") << none;
  QTest::newRow("path an array") << QByteArray(R"({"call":"openInstalled::","path":["/x"]})") << none;
  QTest::newRow("path null") << QByteArray(R"({"call":"openInstalled::","path":null})") << none;
  QTest::newRow("openInstalled extra") << QByteArray(R"({"call":"openInstalled::","path":"/x","build":1})") << none;
  QTest::newRow("install extra") << QByteArray(R"({"call":"install:","path":"/x"})") << none;
  // A null value does not make a member absent: its name alone makes the message one member too
  // long.
  QTest::newRow("install with null member") << QByteArray(R"({"call":"install:","x":null})") << none;
  QTest::newRow("unknown call") << QByteArray(R"({"call":"uninstall:"})") << none;
  // The colon belongs to the name, and names match exactly, letter case included.
  QTest::newRow("call without colon") << QByteArray(R"({"call":"install"})") << none;
  QTest::newRow("call case") << QByteArray(R"({"call":"Install:"})") << none;
  QTest::newRow("call a number") << QByteArray(R"({"call":1})") << none;
  QTest::newRow("no call") << QByteArray(R"({"path":"/x"})") << none;
  QTest::newRow("an array") << QByteArray(R"([{"call":"install:"}])") << none;
  QTest::newRow("a text") << QByteArray(R"("install:")") << none;
  QTest::newRow("not JSON") << QByteArray("install:") << none;
  // A complete object comes first, so a reader that stops at its closing brace would wrongly
  // accept this.
  QTest::newRow("trailing bytes") << QByteArray(R"({"call":"install:"}x)") << none;
  QTest::newRow("empty") << QByteArray() << none;
  // The limit itself is still allowed. The path is a slash and kMaxMessage - 37 letters, where 37
  // is the length of the frame in requestOfSize, so a change to that frame must be carried over
  // here.
  QTest::newRow("64 KiB") << requestOfSize(kMaxMessage)
                          << std::optional<Request>(
                                 Request{Call::OpenInstalled, u'/' + QString(kMaxMessage - 37, u'a'), 0});
  // Well formed apart from its length, so nothing but the size check can refuse it.
  QTest::newRow("over 64 KiB") << requestOfSize(kMaxMessage + 1) << none;
}

void TestInstallerProtocol::decodeRequest() {
  QFETCH(QByteArray, bytes);
  QFETCH(std::optional<Request>, request);
  // The full name is needed: inside this class the bare name finds the test slot, which takes no
  // arguments. The same holds for requestFrom and decodeReply below.
  const auto got = tessel::installer::decodeRequest(bytes);
  // Both sides must agree on whether there is a message before either is dereferenced; a mismatch
  // ends the test here.
  QCOMPARE(got.has_value(), request.has_value());
  if (request) QVERIFY(*got == *request);
}

void TestInstallerProtocol::requestsRoundTrip() {
  // The path has quotes, a space and a Cyrillic letter to exercise the JSON escaping, and the
  // builds are the two ends of the 64-bit range, where lost precision would show.
  for (const Request &r : {Request{}, Request{Call::OpenInstalled, QStringLiteral("/Applications/Я \"x\".app"), 0},
                           Request{Call::CloseOthers, {}, std::numeric_limits<qint64>::min()},
                           Request{Call::CloseOthers, {}, std::numeric_limits<qint64>::max()}}) {
    const auto back = tessel::installer::decodeRequest(encodeRequest(r));
    QVERIFY(back);
    QVERIFY(*back == r);
  }
}

// Here the call arrives as a method name with a list of arguments instead of JSON, and the count
// and types of the arguments are held to the same strictness.
void TestInstallerProtocol::requestFrom_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QVariantList>("args");
  QTest::addColumn<std::optional<Request>>("request");
  const std::optional<Request> none;
  QTest::newRow("install") << kInstall << QVariantList{} << std::optional<Request>(Request{});
  QTest::newRow("install with an argument") << kInstall << QVariantList{1} << none;
  QTest::newRow("openInstalled") << kOpenInstalled << QVariantList{QStringLiteral("/A/X.app")}
                                 << std::optional<Request>(Request{Call::OpenInstalled, QStringLiteral("/A/X.app"), 0});
  QTest::newRow("openInstalled without path") << kOpenInstalled << QVariantList{} << none;
  QTest::newRow("openInstalled with a number") << kOpenInstalled << QVariantList{7} << none;
  // Both this type and the plain int of the next row are accepted and give the same 64-bit build.
  QTest::newRow("closeOthers long long") << kCloseOthers << QVariantList{QVariant::fromValue<qlonglong>(9)}
                                         << std::optional<Request>(Request{Call::CloseOthers, {}, 9});
  QTest::newRow("closeOthers int") << kCloseOthers << QVariantList{9}
                                   << std::optional<Request>(Request{Call::CloseOthers, {}, 9});
  // QVariant would readily convert the text "9" or the double 9.0 to the integer 9, so the stored
  // type has to be checked and not whether a conversion succeeds.
  QTest::newRow("closeOthers text") << kCloseOthers << QVariantList{QStringLiteral("9")} << none;
  QTest::newRow("closeOthers double") << kCloseOthers << QVariantList{9.0} << none;
  QTest::newRow("closeOthers two") << kCloseOthers << QVariantList{9, 10} << none;
  QTest::newRow("unknown method") << "install" << QVariantList{} << none;
}

void TestInstallerProtocol::requestFrom() {
  QFETCH(QString, method);
  QFETCH(QVariantList, args);
  QFETCH(std::optional<Request>, request);
  const auto got = tessel::installer::requestFrom(method, args);
  QCOMPARE(got.has_value(), request.has_value());
  if (request) QVERIFY(*got == *request);
}

void TestInstallerProtocol::decodeReply_data() {
  QTest::addColumn<Call>("call");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("valid");
  // Results have two layers: valid says whether the bytes are a reply at all, and text is what
  // that reply carries, where none stands for a JSON null.
  QTest::addColumn<std::optional<QString>>("text");
  const std::optional<QString> none;
  // These two calls share one reply form, so the rows are made for both, with the method name in
  // front to keep the row names distinct.
  for (const Call c : {Call::Install, Call::OpenInstalled}) {
    const QByteArray n = methodName(c);
    QTest::newRow(n + " success") << c << QByteArray(R"({"text":null})") << true << none;
    QTest::newRow(n + " text") << c << QByteArray(R"({"text":"not ours"})") << true
                               << std::optional<QString>(QStringLiteral("not ours"));
    // An empty text is still a text and must not turn into none, which is the success reply.
    QTest::newRow(n + " empty text") << c << QByteArray(R"({"text":""})") << true
                                     << std::optional<QString>(QString(""));
    QTest::newRow(n + " no text") << c << QByteArray("{}") << false << none;
    QTest::newRow(n + " text a number") << c << QByteArray(R"({"text":1})") << false << none;
    QTest::newRow(n + " extra") << c << QByteArray(R"({"text":null,"error":"x"})") << false << none;
    QTest::newRow(n + " array") << c << QByteArray(R"([null])") << false << none;
    QTest::newRow(n + " not JSON") << c << QByteArray("null,") << false << none;
  }
  // This call's only valid reply is the empty object, the very form refused for the other two; the
  // call must therefore be known to decode a reply.
  QTest::newRow("closeOthers") << Call::CloseOthers << QByteArray("{}") << true << none;
  QTest::newRow("closeOthers with text") << Call::CloseOthers << QByteArray(R"({"text":null})") << false << none;
  QTest::newRow("closeOthers null") << Call::CloseOthers << QByteArray("null") << false << none;
  // The frame adds 11 bytes to kMaxMessage letters. The JSON is otherwise a correct install reply,
  // so only its size rules it out.
  QTest::newRow("over 64 KiB") << Call::Install
                               << QByteArray(R"({"text":")") + QByteArray(kMaxMessage, 'a') + QByteArray("\"}") << false
                               << none;
}

void TestInstallerProtocol::decodeReply() {
  QFETCH(Call, call);
  QFETCH(QByteArray, bytes);
  QFETCH(bool, valid);
  QFETCH(std::optional<QString>, text);
  const auto got = tessel::installer::decodeReply(call, bytes);
  QCOMPARE(got.has_value(), valid);
  // Dereferencing takes off the outer layer only; what is compared is the inner optional, which
  // may itself be empty.
  if (valid) QCOMPARE(*got, text);
}

void TestInstallerProtocol::repliesRoundTrip() {
  const std::optional<QString> none;
  for (const Call c : {Call::Install, Call::OpenInstalled})
    for (const auto &t :
         {none, std::optional<QString>(QStringLiteral("Error Domain=NSCocoaErrorDomain Code=259 \"…\"")),
          std::optional<QString>(QString())}) {
      const auto back = tessel::installer::decodeReply(c, encodeReply(c, t));
      QVERIFY(back);
      QCOMPARE(*back, t);
    }
  // closeOthers:: carries no value, whatever the service had to say.
  QCOMPARE(encodeReply(Call::CloseOthers, QStringLiteral("x")), QByteArray("{}"));
  // Built from none, the outer optional is filled and the inner one empty: a valid reply without a
  // text. std::nullopt in its place would mean no reply at all.
  QCOMPARE(tessel::installer::decodeReply(Call::CloseOthers, "{}"), std::optional<std::optional<QString>>(none));
}

QTEST_GUILESS_MAIN(TestInstallerProtocol)
#include "tst_installerprotocol.moc"
