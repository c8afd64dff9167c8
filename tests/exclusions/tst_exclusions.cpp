// User exclusions: the add sheet's rules, adding entries, the message to a connected tunnel, the
// `tesselctl exclusions` command, and changes another front end makes to the same file.
#include "cli/exclusions.h"
#include "core/account/accountfiles.h"
#include "core/controller/vpncontroller.h"
#include "core/exclusions/exclusioninput.h"
#include "core/state/appfiles.h"
#include "core/tunnelcontrol/tunnelcontrol.h"
#include "support/cliprocess.h"
#include "support/samples.h"
#include "support/simtunnel.h"
#include "support/testroot.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <cstdio>

using namespace tessel;
using tessel::test::TestRoot;

namespace {

std::optional<Overrides> storedOverrides() { return AppFiles::read<Overrides>(QStringLiteral("overrides.json")); }

// The exclusion messages the simulated tunnel received (other provider messages are left out).
std::vector<TunnelMessage> exclusionMessages(TestRoot &root) {
  std::vector<TunnelMessage> out;
  for (const QByteArray &m : root.tunnels().messages) {
    auto j = json::parse(m);
    if (j && j->is_object() && j->contains("overrides")) out.push_back(TunnelMessage::fromJson(*j));
  }
  return out;
}

UserExclusion entry(const QString &id, const QString &kind, const QString &value) {
  return UserExclusion{id, kind, value, QString(), true};
}

QStringList values(const Overrides &o) {
  QStringList out;
  for (const auto &e : o.mine) out.append(e.value);
  return out;
}

// Another front end adds an entry to "overrides.json": `tesselctl exclusions add` as a process of its
// own, or its read-modify-write done here, the file replaced by a rename or written in place.
void addElsewhere(TestRoot &root, const QString &how, const QString &value) {
  if (how == "process") {
    const auto run = test::runProcess(TESSELCTL_EXE, {"exclusions", "add", "domain", value},
                                      test::cliEnvironment(root.root(), "sim"));
    QCOMPARE(run.code, 0);
    return;
  }
  AppFiles::Exclusive held;
  Overrides o = storedOverrides().value_or(Overrides{});
  o.mine.push_back(entry("ELSEWHERE-" + value, "domain", value));
  if (how == "inPlace") {
    AppFiles::write(o, Overrides::kFile);
    return;
  }
  const QString file = root.container() + "/overrides.json";
  TestRoot::writeFile(file + ".new", json::encode(o.toJson()));
  // Over the old file, as one step (QFile::rename would not replace it).
  QCOMPARE(std::rename(QFile::encodeName(file + ".new").constData(), QFile::encodeName(file).constData()), 0);
}

// A stored key and profile, and a saved configuration whose tunnel is connected, before the controller.
void connectedSystem(TestRoot &root) {
  AppFiles::write(SessionFile{"-"}, SessionFile::kFile);
  AppFiles::write(test::sampleProfile(), VPNProfile::kFile);
  auto m = root.tunnels().create();
  m->setProtocolConfiguration(TunnelControl::protocolFor(test::sampleProfile(), Overrides{}));
  m->setEnabled(true);
  bool saved = false;
  m->saveToPreferences([&saved](std::optional<QString>) { saved = true; });
  QVERIFY(QTest::qWaitFor([&] { return saved; }));
  root.tunnels().setStatus(3);
  TestRoot::drainEvents();
}

} // namespace

class TestExclusions : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void sheetRules_data();
  void sheetRules();
  void sameDomainTwiceGivesTwoEntries();
  void addWhileDisconnectedWritesAndSendsNothing_data();
  void addWhileDisconnectedWritesAndSendsNothing();
  void addWhileConnectedSendsOneMessage();
  void unwritableFileKeepsEntryInMemory();
  void emptyObjectReadsAsEmptyList();
  void undecodableFileMovedAsideOnAdd();
  void command_data();
  void command();
  void coveredDropKeepsWhatAnotherFrontEndAdded_data();
  void coveredDropKeepsWhatAnotherFrontEndAdded();
  void anotherFrontEndsChangeIsPublishedAndPushed_data();
  void anotherFrontEndsChangeIsPublishedAndPushed();
  void connectHandsOverWhatIsStoredNow_data();
  void connectHandsOverWhatIsStoredNow();
};

void TestExclusions::sheetRules_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("stored"); // empty: rejected
  QTest::newRow("domain trimmed, lower-cased") << "domain"
                                               << " \t Example.COM \n"
                                               << "example.com";
  QTest::newRow("domain with hyphen and digits") << "domain"
                                                 << "my-host1.co.uk"
                                                 << "my-host1.co.uk";
  QTest::newRow("domain without a dot") << "domain"
                                        << "localhost"
                                        << "";
  QTest::newRow("domain with an empty label") << "domain"
                                              << "example..com"
                                              << "";
  QTest::newRow("domain ending in a dot") << "domain"
                                          << "example.com."
                                          << "";
  QTest::newRow("domain with underscore") << "domain"
                                          << "my_host.com"
                                          << "";
  QTest::newRow("domain with inner space") << "domain"
                                           << "exa mple.com"
                                           << "";
  QTest::newRow("domain with inner line break") << "domain"
                                                << "example.com\nevil.org"
                                                << "";
  QTest::newRow("domain non-ascii letter") << "domain" << QString::fromUtf8("пример.рф") << "";
  QTest::newRow("empty domain") << "domain"
                                << "   "
                                << "";
  QTest::newRow("cidr /8") << "cidr"
                           << "10.0.0.0/8"
                           << "10.0.0.0/8";
  QTest::newRow("cidr /0") << "cidr"
                           << "10.0.0.0/0"
                           << "10.0.0.0/0";
  QTest::newRow("cidr /32 trimmed") << "cidr"
                                    << " 192.168.1.1/32\n"
                                    << "192.168.1.1/32";
  QTest::newRow("cidr /33") << "cidr"
                            << "10.0.0.0/33"
                            << "";
  QTest::newRow("cidr without prefix") << "cidr"
                                       << "10.0.0.0"
                                       << "";
  QTest::newRow("cidr two prefixes") << "cidr"
                                     << "10.0.0.0/8/1"
                                     << "";
  QTest::newRow("cidr empty piece dropped") << "cidr"
                                            << "10.0.0.0//8"
                                            << "10.0.0.0//8";
  QTest::newRow("cidr leading slash dropped") << "cidr"
                                              << "/10.0.0.0/8"
                                              << "/10.0.0.0/8";
  QTest::newRow("cidr negative prefix") << "cidr"
                                        << "10.0.0.0/-1"
                                        << "";
  QTest::newRow("cidr signed prefix") << "cidr"
                                      << "10.0.0.0/+8"
                                      << "";
  QTest::newRow("cidr huge prefix") << "cidr"
                                    << "10.0.0.0/4294967304"
                                    << "";
  QTest::newRow("cidr octet over 255") << "cidr"
                                       << "10.0.0.256/8"
                                       << "";
  QTest::newRow("cidr three octets") << "cidr"
                                     << "10.0.0/8"
                                     << "";
  QTest::newRow("cidr hex octet") << "cidr"
                                  << "0x0a.0.0.0/8"
                                  << "";
  QTest::newRow("cidr hidden after NUL") << "cidr" << QString("10.0.0.0") + QChar(0) + QString("x/8") << "";
  QTest::newRow("cidr a domain") << "cidr"
                                 << "example.com/8"
                                 << "";
  QTest::newRow("domain rule not used for cidr") << "cidr"
                                                 << "example.com"
                                                 << "";
  QTest::newRow("range rule for any other kind") << "other"
                                                 << "10.0.0.0/8"
                                                 << "10.0.0.0/8";
}

void TestExclusions::sheetRules() {
  QFETCH(QString, kind);
  QFETCH(QString, typed);
  QFETCH(QString, stored);
  const auto got = ExclusionInput::clean(kind, typed);
  if (stored.isEmpty()) QVERIFY2(!got, qPrintable(got.value_or(QString())));
  else QCOMPARE(got.value_or(QStringLiteral("<rejected>")), stored);
}

void TestExclusions::sameDomainTwiceGivesTwoEntries() {
  TestRoot root;
  VPNController c(root.platform());
  QSignalSpy changed(&c, &VPNController::overridesChanged);
  c.addMine("domain", "example.com", "");
  c.addMine("domain", "example.com", "");
  QCOMPARE(changed.count(), 2);
  const auto &mine = c.overrides().mine;
  QCOMPARE(mine.size(), size_t(2));
  QVERIFY(mine[0].id != mine[1].id);
  static const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  for (const auto &e : mine) {
    QVERIFY2(uuid.match(e.id).hasMatch(), qPrintable(e.id));
    QCOMPARE(e.kind, QStringLiteral("domain"));
    QCOMPARE(e.value, QStringLiteral("example.com"));
    QCOMPARE(e.note, QString());
    QVERIFY(e.enabled);
  }
  QCOMPARE(storedOverrides(), c.overrides());
  // The first state folder (the shared container) holds it.
  QVERIFY(QFile::exists(root.container() + "/overrides.json"));
  QCOMPARE(root.systemLog().lines().filter(QRegularExpression(" local.add kind=domain value=example.com$")).size(), 2);
}

void TestExclusions::addWhileDisconnectedWritesAndSendsNothing_data() {
  QTest::addColumn<bool>("withManager");
  QTest::addColumn<int>("status");
  QTest::newRow("disconnected") << true << 1;
  QTest::newRow("connecting") << true << 2;
  QTest::newRow("reasserting") << true << 4;
  QTest::newRow("no configuration, status connected") << false << 3;
}

void TestExclusions::addWhileDisconnectedWritesAndSendsNothing() {
  QFETCH(bool, withManager);
  QFETCH(int, status);
  TestRoot root;
  VPNController c(root.platform());
  TestRoot::drainEvents();
  QVERIFY(!c.addMine("cidr", "10.0.0.0/8", ""));
  auto manager = tunnelIn(root, status);
  UserExclusions::notifyTunnel(withManager ? manager.get() : nullptr, status, c.overrides(), true);
  QVERIFY(exclusionMessages(root).empty());
  auto file = storedOverrides();
  QVERIFY(file);
  QCOMPARE(file->mine.size(), size_t(1));
  QCOMPARE(file->mine[0].value, QStringLiteral("10.0.0.0/8"));
}

void TestExclusions::addWhileConnectedSendsOneMessage() {
  TestRoot root;
  UserExclusions exclusions(root.platform());
  Overrides current;
  QObject::connect(&exclusions, &UserExclusions::changed, &exclusions, [&current](const Overrides &o) { current = o; });
  QVERIFY(!exclusions.add(current, "domain", "first.example", ""));
  auto manager = tunnelIn(root, 3);
  QVERIFY(!exclusions.add(current, "domain", "second.example", ""));
  UserExclusions::notifyTunnel(manager.get(), 3, current, true);
  const auto sent = exclusionMessages(root);
  QCOMPARE(sent.size(), size_t(1));
  QVERIFY(sent[0].applyRoutes);
  // The whole current set, both entries, in the order added.
  QCOMPARE(sent[0].overrides, current);
  QCOMPARE(sent[0].overrides.mine.size(), size_t(2));
  QCOMPARE(sent[0].overrides.mine[1].value, QStringLiteral("second.example"));
}

void TestExclusions::unwritableFileKeepsEntryInMemory() {
  TestRoot root;
  VPNController c(root.platform());
  TestRoot::drainEvents();
  root.paths().groupContainer.reset();
  root.paths().privateSupport.reset();
  // The failure is reported to the caller; the entry stays in memory.
  QVERIFY(c.addMine("domain", "example.com", ""));
  QCOMPARE(c.overrides().mine.size(), size_t(1));
  QVERIFY(!storedOverrides());
}

void TestExclusions::emptyObjectReadsAsEmptyList() {
  TestRoot root;
  TestRoot::writeFile(root.container() + "/overrides.json", "{}");
  auto o = storedOverrides();
  QVERIFY(o);
  QVERIFY(o->mine.empty());
  VPNController c(root.platform());
  QVERIFY(c.overrides().mine.empty());
  c.addMine("domain", "example.com", "");
  QCOMPARE(storedOverrides()->mine.size(), size_t(1));
}

// A file that does not decode is never overwritten by an add: it is moved aside whole (logged), and
// the add writes a file that decodes again.
void TestExclusions::undecodableFileMovedAsideOnAdd() {
  TestRoot root;
  const QString file = root.container() + "/overrides.json";
  const QByteArray broken(R"({"mine":[{"id":"A","kind":"domain","value":"old.exa)");
  TestRoot::writeFile(file, broken);
  root.clock().setNow(QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc()));
  VPNController c(root.platform());
  TestRoot::drainEvents();
  QVERIFY(!c.addMine("domain", "example.com", ""));
  const auto stored = storedOverrides();
  QVERIFY(stored);
  QCOMPARE(stored->mine.size(), size_t(1));
  QCOMPARE(stored->mine[0].value, QStringLiteral("example.com"));
  const QString aside = "overrides.json.undecodable-20260101T000000Z";
  QCOMPARE(TestRoot::asideCopies(root.container(), "overrides.json"), (QMap<QString, QByteArray>{{aside, broken}}));
  QVERIFY(TestRoot::events().contains("state.aside name=overrides.json as=" + aside));
}

void TestExclusions::command_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<int>("rc");
  QTest::addColumn<QString>("added");  // the value stored, empty when nothing is added
  QTest::addColumn<QString>("errHas"); // a piece of the stderr text
  QTest::newRow("list") << QStringList{} << 0 << ""
                        << "";
  QTest::newRow("add domain, cleaned") << QStringList{"add", "domain", "  Example.COM "} << 0 << "example.com"
                                       << "";
  QTest::newRow("add cidr") << QStringList{"add", "cidr", "10.0.0.0/8"} << 0 << "10.0.0.0/8"
                            << "";
  QTest::newRow("invalid domain") << QStringList{"add", "domain", "my_host.com"} << 2 << ""
                                  << "not a domain name";
  QTest::newRow("invalid cidr") << QStringList{"add", "cidr", "10.0.0.0/33"} << 2 << ""
                                << "not an IPv4 range";
  QTest::newRow("unknown kind") << QStringList{"add", "host", "example.com"} << 2 << ""
                                << "unknown kind";
  QTest::newRow("missing value") << QStringList{"add", "domain"} << 2 << ""
                                 << "usage:";
  QTest::newRow("unknown subcommand") << QStringList{"remove", "domain", "x.com"} << 2 << ""
                                      << "usage:";
}

void TestExclusions::command() {
  QFETCH(QStringList, args);
  QFETCH(int, rc);
  QFETCH(QString, added);
  QFETCH(QString, errHas);
  TestRoot root;
  VPNController c(root.platform());
  c.addMine("domain", "kept.example", "");
  TestRoot::drainEvents();
  QBuffer out, err;
  out.open(QIODevice::WriteOnly);
  err.open(QIODevice::WriteOnly);
  QCOMPARE(cli::exclusionsCommand(c, args, out, err), rc);
  QVERIFY2(err.data().contains(errHas.toUtf8()), err.data().constData());
  const size_t expected = added.isEmpty() ? 1 : 2;
  QCOMPARE(c.overrides().mine.size(), expected);
  QCOMPARE(storedOverrides()->mine.size(), expected);
  if (rc != 0) {
    QVERIFY(out.data().isEmpty());
    return;
  }
  QVERIFY(err.data().isEmpty());
  QVERIFY(out.data().endsWith('\n'));
  auto printed = json::decode<Overrides>(out.data().chopped(1));
  QVERIFY(printed);
  QCOMPARE(*printed, c.overrides());
  if (!added.isEmpty()) QCOMPARE(printed->mine.back().value, added);
}

void TestExclusions::coveredDropKeepsWhatAnotherFrontEndAdded_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<QStringList>("here");     // the values this process read (domains unless a range)
  QTest::addColumn<QString>("added");        // the domain the other front end adds
  QTest::addColumn<QStringList>("expected"); // in the file and in memory after the drop
  QTest::newRow("tesselctl exclusions add") << "process" << QStringList{"mail.example.com", "10.0.0.0/8"}
                                            << "kept.example" << QStringList{"10.0.0.0/8", "kept.example"};
  QTest::newRow("read-modify-write, renamed into place") << "rename" << QStringList{"mail.example.com", "10.0.0.0/8"}
                                                         << "kept.example" << QStringList{"10.0.0.0/8", "kept.example"};
  QTest::newRow("read-modify-write in place") << "inPlace" << QStringList{"mail.example.com", "10.0.0.0/8"}
                                              << "kept.example" << QStringList{"10.0.0.0/8", "kept.example"};
  // Nothing here to drop, but the other front end added a covered domain.
  QTest::newRow("only a range here, covered domain added")
      << "inPlace" << QStringList{"10.0.0.0/8"} << "www.example.com" << QStringList{"10.0.0.0/8"};
}

void TestExclusions::coveredDropKeepsWhatAnotherFrontEndAdded() {
  QFETCH(QString, how);
  QFETCH(QStringList, here);
  QFETCH(QString, added);
  QFETCH(QStringList, expected);
  TestRoot root;
  TestRoot::writeFile(root.container() + "/blocked.txt", "example.com\n");
  Overrides current;
  for (const QString &v : here) current.mine.push_back(entry("HERE-" + v, v.contains('/') ? "cidr" : "domain", v));
  AppFiles::write(current, Overrides::kFile);
  UserExclusions exclusions(root.platform());
  std::optional<Overrides> published;
  QObject::connect(&exclusions, &UserExclusions::changed, &exclusions, [&](const Overrides &o) { published = o; });

  addElsewhere(root, how, added);
  // After a block-list refresh: this process drops covered domains from what it holds.
  exclusions.dropCovered(current);
  QVERIFY(published);
  QCOMPARE(values(*published), expected);
  QCOMPARE(values(storedOverrides().value_or(Overrides{})), expected);
}

void TestExclusions::anotherFrontEndsChangeIsPublishedAndPushed_data() {
  QTest::addColumn<QString>("how");
  // Whether the client watches the state folders (the application's start), or only reads the file
  // again when it has a message for the tunnel (a command-line run that changes local files).
  QTest::addColumn<bool>("watching");
  QTest::newRow("tesselctl exclusions add") << "process" << true;
  QTest::newRow("renamed into place") << "rename" << true;
  QTest::newRow("written in place") << "inPlace" << true;
  QTest::newRow("not watching: the next message carries it") << "inPlace" << false;
}

void TestExclusions::anotherFrontEndsChangeIsPublishedAndPushed() {
  QFETCH(QString, how);
  QFETCH(bool, watching);
  TestRoot root;
  connectedSystem(root);
  AppFiles::write(Overrides{{entry("HERE", "cidr", "10.0.0.0/8")}}, Overrides::kFile);
  VPNController c(root.platform(), watching ? Startup::Full : Startup::LocalChanges);
  QVERIFY(QTest::qWaitFor([&] { return c.managerLoaded() && c.status() == 3; }, 5000));
  TestRoot::drainEvents();
  const size_t sentBefore = exclusionMessages(root).size();

  addElsewhere(root, how, "other.example");
  if (!watching) c.notifyTunnel(true);
  QTRY_COMPARE(values(c.overrides()), (QStringList{"10.0.0.0/8", "other.example"}));
  QTRY_COMPARE(exclusionMessages(root).size(), sentBefore + 1);
  const TunnelMessage sent = exclusionMessages(root).back();
  QVERIFY(sent.applyRoutes);
  QCOMPARE(sent.overrides, c.overrides());
  // Later changes of the folders that leave the file as it is push nothing more.
  TestRoot::writeFile(root.container() + "/unrelated.json", "{}");
  for (int i = 0; i < 10; ++i) {
    QTest::qWait(10);
    TestRoot::drainEvents();
  }
  QCOMPARE(exclusionMessages(root).size(), sentBefore + 1);
}

void TestExclusions::connectHandsOverWhatIsStoredNow_data() {
  QTest::addColumn<bool>("watching");
  QTest::newRow("application start") << true;
  QTest::newRow("no watch") << false;
}

void TestExclusions::connectHandsOverWhatIsStoredNow() {
  QFETCH(bool, watching);
  TestRoot root;
  AppFiles::write(SessionFile{"-"}, SessionFile::kFile);
  AppFiles::write(test::sampleProfile(), VPNProfile::kFile);
  VPNController c(root.platform(), watching ? Startup::Full : Startup::LocalChanges);
  QVERIFY(QTest::qWaitFor([&] { return c.managerLoaded() && c.runningStartupTasks() == 0; }, 5000));
  addElsewhere(root, "inPlace", "other.example");
  c.setConnected(true);
  QVERIFY(QTest::qWaitFor([&] { return !c.intent() && c.runningConnects() == 0; }, 5000));
  QCOMPARE(root.tunnels().starts(), 1);
  const auto saved = root.tunnels().savedProtocol();
  QVERIFY(saved && saved->providerConfiguration);
  const auto handed = json::decode<Overrides>(saved->providerConfiguration->at("overrides"));
  QVERIFY(handed);
  QCOMPARE(values(*handed), QStringList{"other.example"});
  QCOMPARE(*handed, c.overrides());
}

QTEST_GUILESS_MAIN(TestExclusions)
#include "tst_exclusions.moc"
