// DBusNotifications against a fake notification service on a private bus that the test starts: the
// arguments of Notify, the id reuse that makes one identifier replace its notification, remove and the
// service's own closing, the body's escaping, and what happens without a service or without a bus.
#include "core/util/strings.h"
#include "fakenotificationserver.h"
#include "platform/linux/dbusnotifications.h"
#include "platform/platform.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>

using tessel::DBusNotifications;
using tessel::UserNotifications;
using tessel::test::FakeNotificationServer;

namespace tessel::test {

// One completion's outcome, set when it has run.
template <typename T> struct Outcome {
  // Kept apart from value, because a default value can be a real outcome: std::nullopt is what a
  // successful add() reports.
  bool done = false;
  T value{};
};

} // namespace tessel::test

using tessel::test::Outcome;

class TestDBusNotifications : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();

  void notifyArguments();
  void sameIdentifierReplaces();
  void removeClosesAndForgets();
  void twoAddsAtOnce();
  void removeWhileNotifyIsOut_data();
  void removeWhileNotifyIsOut();
  void closedByTheServiceIsForgotten();
  void bodyEscaped_data();
  void bodyEscaped();
  void reachableServiceAuthorizes();
  void unreachable_data();
  void unreachable();
  void linuxPlatformUsesTheGivenBus_data();
  void linuxPlatformUsesTheGivenBus();

private:
  // add() and wait for its completion; the error, if any.
  std::optional<QString> added(DBusNotifications &n, const QString &id, const QString &title = QStringLiteral("T"),
                               const QString &body = QStringLiteral("B"));
  // A round trip through the bus: everything the service sent before it is handled by then.
  void roundTrip(DBusNotifications &n);
  void startServer(const QStringList &capabilities = {});

  // Holds the bus configuration and the bus socket. Declared before daemon_, so it is destroyed
  // after it.
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  std::unique_ptr<FakeNotificationServer> server_;
  std::unique_ptr<DBusNotifications> notes_;
};

void TestDBusNotifications::initTestCase() {
  const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  // Skipping here skips all the tests of the class, since each needs the private bus.
  if (exe.isEmpty()) QSKIP("dbus-daemon is not installed");
  QVERIFY(tessel::Strings::install());
  QVERIFY(dir_.isValid());
  // A bus of its own with no service files: nothing on it but what the test puts there, and no real
  // notification service gets activated.
  const QString config = dir_.path() + QStringLiteral("/bus.conf");
  QFile f(config);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // With unix:dir= the daemon picks the socket's name inside the temporary folder, so the address
  // is known only once the daemon prints it. The own="*" rule is what lets the fake take the
  // notification service's name.
  f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:dir=" +
          QFile::encodeName(dir_.path()) +
          "</listen><auth>EXTERNAL</auth>"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // The text has to be on disk before the daemon starts and reads it.
  f.close();
  // --nofork keeps the bus in this child process, so that terminate() in cleanupTestCase() reaches
  // it. --print-address=1 writes the address to standard output, where it is read below.
  daemon_.start(exe, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                      QStringLiteral("--print-address=1")});
  QVERIFY(daemon_.waitForStarted());
  // Also stops waiting when the daemon exits early, for example on a bad configuration. The
  // address is then empty, and the check below shows the daemon's own error text.
  QTRY_VERIFY_WITH_TIMEOUT(daemon_.canReadLine() || daemon_.state() != QProcess::Running, 10000);
  // readLine() keeps the line break, which must not become part of the address.
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  QVERIFY2(!address_.isEmpty(), daemon_.readAllStandardError().constData());
}

void TestDBusNotifications::cleanupTestCase() {
  // Nothing runs when initTestCase() skipped or failed before starting the daemon.
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(5000)) daemon_.kill();
}

// The client is made before any service exists; a test that needs one calls startServer() itself,
// and unreachable() relies on there being none.
void TestDBusNotifications::init() { notes_ = std::make_unique<DBusNotifications>(address_); }

void TestDBusNotifications::cleanup() {
  // The client goes first, so it is no longer there when the service leaves the bus.
  notes_.reset();
  server_.reset();
}

void TestDBusNotifications::startServer(const QStringList &capabilities) {
  server_ = std::make_unique<FakeNotificationServer>(address_, capabilities);
  QVERIFY(server_->registered());
}

std::optional<QString> TestDBusNotifications::added(DBusNotifications &n, const QString &id, const QString &title,
                                                    const QString &body) {
  // Shared with the completion, so that one which runs after the wait below has timed out still
  // has somewhere to write.
  auto out = std::make_shared<Outcome<std::optional<QString>>>();
  n.add(id, title, body, [out](std::optional<QString> error) {
    out->done = true;
    out->value = std::move(error);
  });
  // QTRY_VERIFY returns without a value when it fails, which does not fit a function that returns
  // an optional. The lambda takes that return, and the next line turns the timeout into an error
  // for the caller.
  [&] { QTRY_VERIFY(out->done); }();
  if (!out->done) return QStringLiteral("add() did not complete");
  return out->value;
}

void TestDBusNotifications::roundTrip(DBusNotifications &n) {
  auto out = std::make_shared<Outcome<UserNotifications::Authorization>>();
  // Asking for the status makes the client call the service. D-Bus keeps the order of messages
  // between two connections, so the service gets this call after the client's earlier ones, and
  // its answer arrives after the signals it sent before.
  n.authorizationStatus([out](UserNotifications::Authorization a) {
    out->done = true;
    out->value = a;
  });
  QTRY_VERIFY(out->done);
}

void TestDBusNotifications::notifyArguments() {
  startServer();
  QCOMPARE(added(*notes_, "whitelist", "Заголовок", "Текст"), std::nullopt);
  QCOMPARE(server_->notifies.size(), 1);
  const tessel::test::NotifyCall c = server_->notifies.at(0);
  QCOMPARE(c.appName, QString::fromUtf8("ВармоVPN"));
  // In the notification protocol, 0 means that nothing is replaced, and an expireTimeout of -1
  // leaves the duration to the service.
  QCOMPARE(c.replacesId, 0u);
  QCOMPARE(c.appIcon, QString());
  QCOMPARE(c.summary, QString::fromUtf8("Заголовок"));
  QCOMPARE(c.body, QString::fromUtf8("Текст"));
  QCOMPARE(c.actions, QStringList());
  QCOMPARE(c.hints, QVariantMap());
  QCOMPARE(c.expireTimeout, -1);
}

void TestDBusNotifications::sameIdentifierReplaces() {
  startServer();
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(added(*notes_, "b"), std::nullopt);
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  // The fake returns the ids 1, 2, 1, 1 for replacesId 0, 0, 1, 1. "b" in between must not disturb
  // what is kept for "a", and replacing must not send a close of its own.
  const auto &n = server_->notifies;
  QCOMPARE(n.size(), 4);
  QCOMPARE(n.at(0).replacesId, 0u);
  QCOMPARE(n.at(1).replacesId, 0u);
  QVERIFY(n.at(1).returned != n.at(0).returned);
  QCOMPARE(n.at(2).replacesId, n.at(0).returned);
  QCOMPARE(n.at(3).replacesId, n.at(0).returned);
  QCOMPARE(server_->closes, QList<uint>());
}

void TestDBusNotifications::removeClosesAndForgets() {
  startServer();
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(added(*notes_, "b"), std::nullopt);
  const uint a = server_->notifies.at(0).returned;
  notes_->remove("a");
  QTRY_COMPARE(server_->closes, QList<uint>{a});
  // Unknown or removed already: nothing more is closed.
  notes_->remove("a");
  notes_->remove("never");
  // Without this wait the comparison below could pass before an unwanted close call had reached
  // the service.
  roundTrip(*notes_);
  QCOMPARE(server_->closes, QList<uint>{a});
  // Forgotten: the next one is new, and "b" still replaces its own.
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(server_->notifies.at(2).replacesId, 0u);
  QCOMPARE(added(*notes_, "b"), std::nullopt);
  QCOMPARE(server_->notifies.at(3).replacesId, server_->notifies.at(1).returned);
}

void TestDBusNotifications::twoAddsAtOnce() {
  startServer();
  // This add gets the capabilities asked for, so the two adds below can send Notify at once
  // instead of waiting for them.
  QCOMPARE(added(*notes_, "other"), std::nullopt);
  // Both go out before the first reply, so both carry no id; the earlier notification is closed.
  auto count = std::make_shared<int>(0);
  for (int i = 0; i < 2; ++i) notes_->add("a", "T", QString::number(i), [count](std::optional<QString>) { ++*count; });
  QTRY_COMPARE(*count, 2);
  QCOMPARE(server_->notifies.size(), 3);
  QCOMPARE(server_->notifies.at(1).replacesId, 0u);
  QCOMPARE(server_->notifies.at(2).replacesId, 0u);
  // "other" has id 1 and the two adds get 2 and 3. The later one stands for "a", so 2 is closed
  // and the next add replaces 3.
  QTRY_COMPARE(server_->closes, QList<uint>{server_->notifies.at(1).returned});
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(server_->notifies.at(3).replacesId, server_->notifies.at(2).returned);
}

void TestDBusNotifications::removeWhileNotifyIsOut_data() {
  QTest::addColumn<bool>("capabilitiesKnown");
  // Known: Notify goes out at once, and remove() comes while it is out. Not known: remove() comes while
  // the capabilities are asked for, before Notify is sent.
  QTest::newRow("Notify out") << true;
  QTest::newRow("capabilities asked") << false;
}

void TestDBusNotifications::removeWhileNotifyIsOut() {
  QFETCH(bool, capabilitiesKnown);
  startServer();
  // Adding another identifier first is what makes the capabilities known; in the other row this
  // client has not yet asked for anything.
  if (capabilitiesKnown) QCOMPARE(added(*notes_, "other"), std::nullopt);
  const qsizetype before = server_->notifies.size();
  auto done = std::make_shared<Outcome<std::optional<QString>>>();
  notes_->add("a", "T", "B", [done](std::optional<QString> error) {
    done->done = true;
    done->value = std::move(error);
  });
  // Called with no event loop turn after add(), so no reply can have been handled yet.
  notes_->remove("a");
  QTRY_VERIFY(done->done);
  // Being removed is not an error: the completion still runs in both rows and reports success.
  QCOMPARE(done->value, std::nullopt);
  if (capabilitiesKnown) {
    // What the call showed is closed once its id is known, and not taken as the identifier's.
    QCOMPARE(server_->notifies.size(), before + 1);
    QTRY_COMPARE(server_->closes, QList<uint>{server_->notifies.last().returned});
  } else {
    // Gives a Notify sent by mistake the time to reach the service before the counts are compared.
    roundTrip(*notes_);
    QCOMPARE(server_->notifies.size(), before);
    QCOMPARE(server_->closes, QList<uint>());
  }
  // In both rows the removal leaves no id behind, so this add starts a new notification.
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(server_->notifies.last().replacesId, 0u);
}

void TestDBusNotifications::closedByTheServiceIsForgotten() {
  startServer();
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(added(*notes_, "b"), std::nullopt);
  server_->dismiss(server_->notifies.at(0).returned);
  // The client must have handled NotificationClosed before the next add, or it would still send
  // the old id.
  roundTrip(*notes_);
  QCOMPARE(added(*notes_, "a"), std::nullopt);
  QCOMPARE(server_->notifies.at(2).replacesId, 0u);
  // Another identifier's id is kept, and removing the dismissed one closes nothing.
  QCOMPARE(added(*notes_, "b"), std::nullopt);
  QCOMPARE(server_->notifies.at(3).replacesId, server_->notifies.at(1).returned);
  notes_->remove("a");
  // "a" was shown as 1, dismissed, and shown again as 3, while "b" kept 2. The list must hold 3
  // alone: a close for the dismissed 1 would show up here.
  QTRY_COMPARE(server_->closes, QList<uint>{server_->notifies.at(2).returned});
}

void TestDBusNotifications::bodyEscaped_data() {
  QTest::addColumn<QStringList>("capabilities");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("sent");
  // Mixes tags, a quoted attribute, a bare & and an entity that is already written out. For a
  // markup service &amp; becomes &amp;amp;, so the user sees the text as it was given; quotes stay
  // as they are.
  const QString text = QStringLiteral("<b>x</b> & <a href=\"h\">y</a> &amp; 1 > 0");
  QTest::newRow("markup service") << QStringList{"body", "body-markup"} << text
                                  << QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=\"h\"&gt;y&lt;/a&gt; "
                                                    "&amp;amp; 1 &gt; 0");
  QTest::newRow("plain service") << QStringList{"body"} << text << text;
  QTest::newRow("markup service, plain text")
      << QStringList{"body-markup"} << QStringLiteral("plain 'text'") << QStringLiteral("plain 'text'");
}

void TestDBusNotifications::bodyEscaped() {
  QFETCH(QStringList, capabilities);
  QFETCH(QString, body);
  QFETCH(QString, sent);
  startServer(capabilities);
  const QString title = QStringLiteral("<i>T</i> & co");
  QCOMPARE(added(*notes_, "a", title, body), std::nullopt);
  // The first add has to ask for the capabilities and the second finds them known; the loop checks
  // that both ways send the same body.
  QCOMPARE(added(*notes_, "b", title, body), std::nullopt);
  for (const tessel::test::NotifyCall &c : server_->notifies) {
    QCOMPARE(c.body, sent);
    // The summary is never markup.
    QCOMPARE(c.summary, title);
  }
}

void TestDBusNotifications::reachableServiceAuthorizes() {
  startServer();
  auto granted = std::make_shared<Outcome<std::pair<bool, std::optional<QString>>>>();
  notes_->requestAuthorization([granted](bool g, std::optional<QString> error) {
    granted->done = true;
    granted->value = {g, std::move(error)};
  });
  QTRY_VERIFY(granted->done);
  QCOMPARE(granted->value.first, true);
  QCOMPARE(granted->value.second, std::nullopt);
  auto status = std::make_shared<Outcome<UserNotifications::Authorization>>();
  notes_->authorizationStatus([status](UserNotifications::Authorization a) {
    status->done = true;
    status->value = a;
  });
  QTRY_VERIFY(status->done);
  QCOMPARE(status->value, UserNotifications::Authorization::Authorized);
  // One question for requestAuthorization() and one for authorizationStatus(): the second does not
  // reuse the first one's answer.
  QCOMPARE(server_->informationAsked, 2);
}

void TestDBusNotifications::unreachable_data() {
  QTest::addColumn<bool>("bus");
  QTest::addColumn<QString>("error");
  // This row pins the D-Bus error name; the row without a bus just needs some error text.
  QTest::newRow("no service on the bus") << true << QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
  QTest::newRow("no bus") << false << QString();
}

void TestDBusNotifications::unreachable() {
  QFETCH(bool, bus);
  QFETCH(QString, error);
  // Replaces the client from init() with one whose socket path does not exist. The other row keeps
  // the running bus, on which no notification service has been started.
  if (!bus) notes_ = std::make_unique<DBusNotifications>("unix:path=" + dir_.path() + "/no-such-bus");

  auto granted = std::make_shared<Outcome<std::pair<bool, std::optional<QString>>>>();
  // Starts as true, so the false checked below can only come from the completion.
  granted->value.first = true;
  notes_->requestAuthorization([granted](bool g, std::optional<QString> e) {
    granted->done = true;
    granted->value = {g, std::move(e)};
  });
  QTRY_VERIFY(granted->done);
  QCOMPARE(granted->value.first, false);
  QVERIFY(granted->value.second.has_value());
  QVERIFY2(!granted->value.second->isEmpty(), "no error text");
  QVERIFY2(granted->value.second->contains(error), qPrintable(*granted->value.second));

  auto status = std::make_shared<Outcome<UserNotifications::Authorization>>();
  notes_->authorizationStatus([status](UserNotifications::Authorization a) {
    status->done = true;
    status->value = a;
  });
  QTRY_VERIFY(status->done);
  QCOMPARE(status->value, UserNotifications::Authorization::Denied);

  const std::optional<QString> failed = added(*notes_, "a");
  QVERIFY(failed.has_value());
  QVERIFY2(failed->contains(error) && !failed->isEmpty(), qPrintable(*failed));
  // Nothing to close, and no completion is left out.
  notes_->remove("a");
  // added() also returns an error when it times out, but then the wait inside it has already
  // failed the test, so a lost completion does not pass here.
  QCOMPARE(added(*notes_, "a").has_value(), true);
}

void TestDBusNotifications::linuxPlatformUsesTheGivenBus_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<bool>("dbus");
  QTest::newRow("linux") << "linux" << true;
  QTest::newRow("sim") << "sim" << false;
}

void TestDBusNotifications::linuxPlatformUsesTheGivenBus() {
  QFETCH(QString, kind);
  QFETCH(bool, dbus);
  // Runs for the "sim" row too, so that a count of 0 shows the service was there and was not used.
  startServer();
  QTemporaryDir root;
  QVERIFY(root.isValid());
  QProcessEnvironment env;
  env.insert("TESSEL_ROOT", root.path());
  env.insert("TESSEL_PLATFORM", kind);
  // The address is given through this environment object, not the process's own, which keeps the
  // test off the desktop's real session bus.
  env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
  const auto p = tessel::makePlatform(env, {});
  QCOMPARE(dynamic_cast<DBusNotifications *>(p->notifications.get()) != nullptr, dbus);
  auto done = std::make_shared<bool>(false);
  p->notifications->add("a", "T", "B", [done](std::optional<QString>) { *done = true; });
  QTRY_VERIFY(*done);
  // In the "linux" row the completion waits for the service's reply, so the call is already
  // recorded here.
  QCOMPARE(server_->notifies.size(), dbus ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestDBusNotifications)
#include "tst_dbusnotifications.moc"
