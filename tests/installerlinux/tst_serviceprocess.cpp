// The installer service executable as it is started for real: its refusals when started by anything
// but a program of its own bundle, and the one-call round trip through SpawnServiceConnection, under a
// fresh root with copies of the test bundle.
#include "copies.h"
#include "shared/installerprotocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::test;
namespace installer = tessel::installer;

namespace {

const char kService[] = "app.tesselvpn.installer";

struct Call {
  int code = -1;
  QJsonObject json;
  QByteArray out, err;
};

} // namespace

class TestServiceProcess : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void cleanup();
  void startsWithoutAConnection_data();
  void startsWithoutAConnection();
  void aPeerOutsideTheBundleIsRefused();
  void aPeerThatIsNotTheParentIsRefused();
  void aProgramOfAnotherBundleIsRefused();
  void aCopyOutsideAnyBundleRefuses();
  void aSetUidStartIsRefused();
  void roundTripFromInsideTheBundle();
  void aMalformedRequestGetsNoReply_data();
  void aMalformedRequestGetsNoReply();
  void clientReadsWhatTheServiceSent_data();
  void clientReadsWhatTheServiceSent();
  void clientResolvesOnlyItsOwnServices_data();
  void clientResolvesOnlyItsOwnServices();
  void tesselctlClosesOthersAndRemovesOlderCopies_data();
  void tesselctlClosesOthersAndRemovesOlderCopies();
  void aPeerOfAnEditedBundleIsRefused_data();
  void aPeerOfAnEditedBundleIsRefused();
  void closeWithTheLargestBuildKeepsItsOwnBundle();
  void aLeftoverStagingFolderIsCleaned();

private:
  QString root() const { return root_->path(); }
  QString copy() const { return root() + "/Volumes/img/TesselVPN.app"; }
  QString xpc() const { return copy() + "/Contents/XPCServices/app.tesselvpn.installer.xpc"; }
  QString service() const { return xpc() + "/Contents/MacOS/app.tesselvpn.installer"; }
  QString log() const { return QString::fromUtf8(readAll(root() + "/sim/installer.log")); }
  // An older copy of this product in the applications folder: only its Info.plist matters.
  void makeApp(const QString &name, const QString &build, const QString &id = "app.tesselvpn");
  // The test process itself as the peer: a socket pair whose other end it keeps.
  int runDirect(const QString &exe, const QByteArray &request, QByteArray *reply);
  // SpawnServiceConnection from a program inside the copy (or from the given program).
  Call call(const QStringList &args, const QString &program = {}) const;
  // Signs the bundle again with the build's key (it was edited).
  void sign(const QString &bundle);
  std::unique_ptr<QTemporaryDir> root_;
  QList<pid_t> children_; // copies started here, ended and reaped after each test
};

void TestServiceProcess::cleanup() {
  for (const pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    waitExit(pid);
  }
  children_.clear();
}

void TestServiceProcess::init() {
  if (QStringLiteral(TESSEL_SIGNING_PEM).isEmpty())
    QSKIP("this build has no signing key: its service answers no bundle, and copies cannot be signed");
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
  QVERIFY(copyTree(builtBundle(), copy()));
  QVERIFY(QFile::copy(TESSEL_SERVICECALL_EXE, copy() + "/Contents/MacOS/servicecall"));
  QVERIFY(QFile::setPermissions(copy() + "/Contents/MacOS/servicecall",
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  sign(copy());
  QVERIFY(QFileInfo(service()).isExecutable());
  QVERIFY(QDir().mkpath(root() + "/Applications"));
}

void TestServiceProcess::sign(const QString &bundle) {
  QProcess p;
  p.start(TESSEL_CODESIGN_EXE, {"sign", "--key", TESSEL_SIGNING_PEM, "--pubkey", TESSEL_SIGNING_KEY_HEX, bundle});
  QVERIFY(p.waitForFinished(60000));
  QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
}

void TestServiceProcess::makeApp(const QString &name, const QString &build, const QString &id) {
  const QString plist = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                       "<key>CFBundleIdentifier</key><string>%1</string>"
                                       "<key>CFBundleVersion</key><string>%2</string></dict></plist>\n")
                            .arg(id, build);
  QVERIFY(writeFile(root() + "/Applications/" + name + "/Contents/Info.plist", plist.toUtf8()));
}

int TestServiceProcess::runDirect(const QString &exe, const QByteArray &request, QByteArray *reply) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const pid_t pid = spawnWith({exe}, rootedEnv(root()), sv[1]);
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return -1;
  }
  (void)::send(sv[0], request.constData(), size_t(request.size()), MSG_NOSIGNAL);
  QByteArray buf(installer::kMaxMessage, '\0');
  const ssize_t got = ::recv(sv[0], buf.data(), size_t(buf.size()), 0);
  ::close(sv[0]);
  if (reply) *reply = got > 0 ? buf.left(got) : QByteArray();
  const auto status = waitExit(pid);
  if (!status) {
    ::kill(pid, SIGKILL);
    waitExit(pid);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

Call TestServiceProcess::call(const QStringList &args, const QString &program) const {
  QProcess p;
  QProcessEnvironment env;
  for (const QString &kv : rootedEnv(root(), {"TESSEL_PLATFORM=linux"}))
    env.insert(kv.section('=', 0, 0), kv.section('=', 1));
  p.setProcessEnvironment(env);
  p.start(program.isEmpty() ? copy() + "/Contents/MacOS/servicecall" : program, args);
  p.waitForFinished(60000);
  Call c;
  c.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  c.out = p.readAllStandardOutput();
  c.err = p.readAllStandardError();
  c.json = QJsonDocument::fromJson(c.out).object();
  return c;
}

void TestServiceProcess::startsWithoutAConnection_data() {
  QTest::addColumn<QString>("fd3");
  QTest::addColumn<QString>("why");
  QTest::newRow("no fd 3") << "none"
                           << "fd 3 is not a local socket";
  QTest::newRow("a file") << "file"
                          << "fd 3 is not a local socket";
  QTest::newRow("a stream pair") << "stream"
                                 << "fd 3 is not a packet socket";
  QTest::newRow("a datagram pair") << "dgram"
                                   << "fd 3 is not a packet socket";
  QTest::newRow("an unconnected packet socket") << "unconnected"
                                                << "fd 3 is not connected";
}

void TestServiceProcess::startsWithoutAConnection() {
  QFETCH(QString, fd3);
  QFETCH(QString, why);
  int mine = -1, theirs = -1;
  if (fd3 == "file") {
    theirs = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  } else if (fd3 == "unconnected") {
    theirs = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  } else if (fd3 != "none") {
    int sv[2];
    QVERIFY(::socketpair(AF_UNIX, (fd3 == "stream" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0, sv) == 0);
    mine = sv[0];
    theirs = sv[1];
  }
  const pid_t pid = spawnWith({service()}, rootedEnv(root()), theirs);
  QVERIFY(pid > 0);
  if (theirs >= 0) ::close(theirs);
  const auto status = waitExit(pid);
  if (mine >= 0) ::close(mine);
  QVERIFY(status);
  QVERIFY(WIFEXITED(*status));
  QCOMPARE(WEXITSTATUS(*status), 2);
  QVERIFY2(log().contains("installer refused " + why), qPrintable(log()));
}

void TestServiceProcess::aPeerOutsideTheBundleIsRefused() {
  makeApp("Old.app", "7");
  QByteArray reply = "unset";
  QCOMPARE(runDirect(service(), installer::encodeRequest({installer::Call::CloseOthers, {}, 9}), &reply), 2);
  QCOMPARE(reply, QByteArray());
  QVERIFY(QFileInfo::exists(root() + "/Applications/Old.app/Contents/Info.plist"));
  QVERIFY2(log().contains(QRegularExpression("^installer refused peer \\d+ runs .*not a program of ",
                                             QRegularExpression::MultilineOption)),
           qPrintable(log()));
}

void TestServiceProcess::aPeerThatIsNotTheParentIsRefused() {
  // The test holds the other end; a shell in between is the service's parent.
  int sv[2];
  QVERIFY(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0);
  const QString rc = root() + "/rc";
  const pid_t sh = spawnWith({"/bin/sh", "-c", "\"$0\"; echo $? > \"$1\"", service(), rc}, rootedEnv(root()), sv[1]);
  QVERIFY(sh > 0);
  ::close(sv[1]);
  const QByteArray request = installer::encodeRequest({installer::Call::CloseOthers, {}, 9});
  (void)::send(sv[0], request.constData(), size_t(request.size()), MSG_NOSIGNAL);
  // No reply: end of file, or a reset as the service ends without reading the request.
  char buf[256];
  QVERIFY(::recv(sv[0], buf, sizeof buf, 0) <= 0);
  ::close(sv[0]);
  QVERIFY(waitExit(sh));
  QCOMPARE(readAll(rc).trimmed(), QByteArray("2"));
  QVERIFY2(log().contains(QRegularExpression("^installer refused peer pid \\d+ is not our parent",
                                             QRegularExpression::MultilineOption)),
           qPrintable(log()));
}

void TestServiceProcess::aProgramOfAnotherBundleIsRefused() {
  // A program inside another app bundle starts this copy's service: the service answers only the
  // programs of the bundle it lies in.
  const QString other = root() + "/Other/TesselVPN.app/Contents/MacOS";
  QVERIFY(QDir().mkpath(other));
  QVERIFY(QFile::copy(TESSEL_SERVICECALL_EXE, other + "/servicecall"));
  QVERIFY(QFile::setPermissions(other + "/servicecall", QFile::ReadOwner | QFile::ExeOwner));
  makeApp("Old.app", "7");
  QVERIFY(writeFile(root() + "/request", installer::encodeRequest({installer::Call::CloseOthers, {}, 9})));
  QProcess p;
  QProcessEnvironment env;
  for (const QString &kv : rootedEnv(root())) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
  p.setProcessEnvironment(env);
  p.start(other + "/servicecall", {"--raw", root() + "/request", service()});
  QVERIFY(p.waitForFinished(60000));
  const QByteArray out = p.readAllStandardOutput();
  const QJsonObject o = QJsonDocument::fromJson(out).object();
  QVERIFY2(o.value("reply").isNull(), out.constData());
  QCOMPARE(o.value("status").toInt(), 2);
  QVERIFY(QFileInfo::exists(root() + "/Applications/Old.app/Contents/Info.plist"));
  QVERIFY2(log().contains("/Other/TesselVPN.app/Contents/MacOS/servicecall, not a program of "), qPrintable(log()));
}

void TestServiceProcess::aCopyOutsideAnyBundleRefuses() {
  const QString loose = root() + "/loose/app.tesselvpn.installer";
  QVERIFY(QDir().mkpath(root() + "/loose"));
  QVERIFY(QFile::copy(service(), loose));
  QVERIFY(QFile::setPermissions(loose, QFile::ReadOwner | QFile::ExeOwner));
  QByteArray reply = "unset";
  QCOMPARE(runDirect(loose, installer::encodeRequest({installer::Call::Install, {}, 0}), &reply), 2);
  QCOMPARE(reply, QByteArray());
  QVERIFY2(log().contains("installer refused not inside an app bundle: "), qPrintable(log()));
}

void TestServiceProcess::aSetUidStartIsRefused() {
  if (::getuid() != 0) QSKIP("giving the service to another user needs root");
  makeApp("Old.app", "7");
  const QByteArray path = QFile::encodeName(service());
  QVERIFY(::chown(path.constData(), 12345, 12345) == 0);
  QVERIFY(::chmod(path.constData(), 04755) == 0);
  const Call c = call({kService, "closeOthers::", "9"});
  QCOMPARE(c.code, 3);
  QCOMPARE(c.json.value("delivered").toBool(true), false);
  QVERIFY2(c.json.value("error").toString().contains("NSCocoaErrorDomain Code=4097"), c.out.constData());
  QVERIFY(QFileInfo::exists(root() + "/Applications/Old.app/Contents/Info.plist"));
  QVERIFY2(log().contains("installer refused set-id start (AT_SECURE)"), qPrintable(log()));
}

void TestServiceProcess::roundTripFromInsideTheBundle() {
  // closeOthers:: always answers {}; install: answers with a text or none. Both arrive through the
  // real service after its checks passed.
  const Call close = call({kService, "closeOthers::", "9"});
  QCOMPARE(close.code, 0);
  QCOMPARE(close.json.value("delivered").toBool(), true);
  QVERIFY(close.json.value("text").isNull());
  const Call install = call({kService, "install:"});
  QVERIFY2(install.json.value("delivered").toBool(), install.out.constData());
  QVERIFY(!log().contains("refused"));
  // A call the protocol does not know never starts the service.
  const Call unknown = call({kService, "uninstall:"});
  QCOMPARE(unknown.code, 3);
  QVERIFY(unknown.json.value("error").toString().contains("no such call"));
}

void TestServiceProcess::aMalformedRequestGetsNoReply_data() {
  QTest::addColumn<QByteArray>("request");
  QTest::newRow("not json") << QByteArray("install:");
  QTest::newRow("unknown call") << QByteArray(R"({"call":"remove:"})");
  QTest::newRow("build as text") << QByteArray(R"({"call":"closeOthers::","build":"9"})");
  QTest::newRow("extra member") << QByteArray(R"({"call":"install:","path":"/x"})");
  QTest::newRow("over 64 KiB") << QByteArray(R"({"call":"openInstalled::","path":")") + QByteArray(70000, 'a') +
                                      QByteArray(R"("})");
}

void TestServiceProcess::aMalformedRequestGetsNoReply() {
  // Sent by a program of the bundle, so every check before the read passes.
  QFETCH(QByteArray, request);
  QVERIFY(writeFile(root() + "/request", request));
  const Call c = call({"--raw", root() + "/request"});
  QCOMPARE(c.code, 0);
  QVERIFY2(c.json.value("reply").isNull(), c.out.constData());
  QCOMPARE(c.json.value("status").toInt(), 3);
  QVERIFY2(log().contains(QRegularExpression("^installer refused (not a request|request of \\d+ bytes)$",
                                             QRegularExpression::MultilineOption)),
           qPrintable(log()));
  // The same sender with a request the service takes gets its reply.
  QVERIFY(writeFile(root() + "/request", installer::encodeRequest({installer::Call::CloseOthers, {}, 9})));
  const Call good = call({"--raw", root() + "/request"});
  QCOMPARE(good.json.value("reply").toString(), QString("{}"));
  QCOMPARE(good.json.value("status").toInt(), 0);
}

void TestServiceProcess::clientReadsWhatTheServiceSent_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QString>("arg");
  QTest::addColumn<QByteArray>("reply"); // empty: none at all
  QTest::addColumn<bool>("delivered");
  QTest::addColumn<QString>("text");  // "null": none
  QTest::addColumn<QString>("error"); // a part of the printed error
  QTest::newRow("a text") << "install:"
                          << "" << QByteArray(R"({"text":"no app around /x"})") << true << "no app around /x"
                          << "";
  QTest::newRow("no text") << "openInstalled::"
                           << "/a/b.app" << QByteArray(R"({"text":null})") << true << "null"
                           << "";
  QTest::newRow("closeOthers") << "closeOthers::"
                               << "9" << QByteArray("{}") << true << "null"
                               << "";
  QTest::newRow("no reply") << "install:"
                            << "" << QByteArray() << false << "null"
                            << "Code=4097";
  QTest::newRow("not json") << "install:"
                            << "" << QByteArray("{text") << false << "null"
                            << "not a reply";
  QTest::newRow("text of a wrong type") << "install:"
                                        << "" << QByteArray(R"({"text":5})") << false << "null"
                                        << "not a reply";
  QTest::newRow("a text to closeOthers") << "closeOthers::"
                                         << "9" << QByteArray(R"({"text":null})") << false << "null"
                                         << "not a reply";
}

void TestServiceProcess::clientReadsWhatTheServiceSent() {
  QFETCH(QString, method);
  QFETCH(QString, arg);
  QFETCH(QByteArray, reply);
  QFETCH(bool, delivered);
  QFETCH(QString, text);
  QFETCH(QString, error);
  QVERIFY(QFile::remove(service()));
  QVERIFY(QFile::copy(TESSEL_SERVICECALL_EXE, service()));
  QVERIFY(QFile::setPermissions(service(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  if (!reply.isEmpty()) QVERIFY(writeFile(service() + ".reply", reply));
  QStringList args{kService, method};
  if (!arg.isEmpty()) args << arg;
  const Call c = call(args);
  QCOMPARE(c.json.value("delivered").toBool(!delivered), delivered);
  if (text == "null") QVERIFY(c.json.value("text").isNull());
  else QCOMPARE(c.json.value("text").toString(), text);
  QVERIFY2(c.json.value("error").toString().contains(error), c.out.constData());
  // How the service was started: argv [exe] alone, stdin /dev/null, fds 0 to 3 only (plus the one of
  // the listing itself), and the request as one message.
  const QJsonObject seen = QJsonDocument::fromJson(readAll(service() + ".seen")).object();
  QCOMPARE(seen.value("argv").toArray().toVariantList(), QVariantList{canonical(service())});
  QCOMPARE(seen.value("stdin").toString(), QString("/dev/null"));
  QVariantList fds = seen.value("fds").toArray().toVariantList();
  QVERIFY2(fds.size() == 5, qPrintable(QJsonDocument(seen).toJson()));
  for (int i = 0; i < 4; ++i) QCOMPARE(fds[i].toInt(), i);
  installer::Request expected{installer::Call::Install, {}, 0};
  if (method == "openInstalled::") expected = {installer::Call::OpenInstalled, arg, 0};
  if (method == "closeOthers::") expected = {installer::Call::CloseOthers, {}, arg.toLongLong()};
  QCOMPARE(installer::decodeRequest(seen.value("request").toString().toUtf8()), std::optional(expected));
}

void TestServiceProcess::clientResolvesOnlyItsOwnServices_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("why");
  QTest::newRow("a path as name") << "../../MacOS/x"
                                  << ""
                                  << "not a service name";
  QTest::newRow("upper case") << "App.tesselvpn.installer"
                              << ""
                              << "not a service name";
  QTest::newRow("not bundled") << "app.tesselvpn.other"
                               << ""
                               << "no service bundle";
  QTest::newRow("another identifier") << kService << "id"
                                      << "the bundle identifier";
  QTest::newRow("executable with a path") << kService << "exe-path"
                                          << "not a plain file name";
  QTest::newRow("executable ..") << kService << "exe-dots"
                                 << "not a plain file name";
  QTest::newRow("executable a link") << kService << "exe-link"
                                     << "not a regular executable file";
  QTest::newRow("executable not executable") << kService << "exe-mode"
                                             << "not a regular executable file";
  QTest::newRow("service bundle a link") << kService << "xpc-link"
                                         << "no service bundle";
}

void TestServiceProcess::clientResolvesOnlyItsOwnServices() {
  QFETCH(QString, name);
  QFETCH(QString, change);
  QFETCH(QString, why);
  if (change == "id") QVERIFY(setInfo(xpc(), "CFBundleIdentifier", "app.tesselvpn.other"));
  if (change == "exe-path") QVERIFY(setInfo(xpc(), "CFBundleExecutable", "/bin/true"));
  if (change == "exe-dots") QVERIFY(setInfo(xpc(), "CFBundleExecutable", ".."));
  if (change == "exe-link") {
    QVERIFY(QFile::remove(service()));
    QVERIFY(QFile::link("/bin/true", service()));
  }
  if (change == "exe-mode") QVERIFY(QFile::setPermissions(service(), QFile::ReadOwner | QFile::WriteOwner));
  if (change == "xpc-link") {
    const QString elsewhere = root() + "/elsewhere.xpc";
    QVERIFY(QDir().rename(xpc(), elsewhere));
    QVERIFY(QFile::link(elsewhere, xpc()));
  }
  const Call c = call({name, "install:"});
  QCOMPARE(c.code, 3);
  QCOMPARE(c.json.value("delivered").toBool(true), false);
  QVERIFY2(c.json.value("error").toString().contains("NSCocoaErrorDomain Code=4099"), c.out.constData());
  QVERIFY2(c.json.value("error").toString().contains(why), c.out.constData());
  QVERIFY(!QFileInfo::exists(root() + "/sim/installer.log"));
}

void TestServiceProcess::tesselctlClosesOthersAndRemovesOlderCopies_data() {
  QTest::addColumn<bool>("ignoresTerm");
  QTest::newRow("a copy that ends on SIGTERM") << false;
  QTest::newRow("a copy that ignores SIGTERM") << true;
}

void TestServiceProcess::tesselctlClosesOthersAndRemovesOlderCopies() {
  QFETCH(bool, ignoresTerm);
  // A running copy: the placeholder of a minimal bundle (its Info.plist and executable).
  const QString running = root() + "/Volumes/run/TesselVPN.app";
  QVERIFY(writeFile(running + "/Contents/Info.plist", readAll(copy() + "/Contents/Info.plist")));
  QVERIFY(QDir().mkpath(running + "/Contents/MacOS"));
  QVERIFY(QFile::copy(copy() + "/Contents/MacOS/TesselVPN", running + "/Contents/MacOS/TesselVPN"));
  QVERIFY(QFile::setPermissions(running + "/Contents/MacOS/TesselVPN", QFile::ReadOwner | QFile::ExeOwner));
  if (ignoresTerm) QVERIFY(writeFile(root() + "/sim/placeholder-ignore-term", {}));
  const pid_t other = spawnWith({running + "/Contents/MacOS/TesselVPN"}, rootedEnv(root()));
  QVERIFY(other > 0);
  children_ << other;
  QTRY_VERIFY(readAll(root() + "/sim/placeholder.jsonl").contains(QByteArray::number(other)));
  makeApp("Old.app", "7");
  makeApp(".ВармоVPN-0F0E.app", "7");
  makeApp("Same.app", "9");
  makeApp("Other.app", "1", "app.other");
  QProcess p;
  QProcessEnvironment env;
  for (const QString &kv : rootedEnv(root(), {"TESSEL_PLATFORM=linux"}))
    env.insert(kv.section('=', 0, 0), kv.section('=', 1));
  p.setProcessEnvironment(env);
  p.start(copy() + "/Contents/MacOS/tesselctl", {"installer", "close", "9"});
  QVERIFY(p.waitForFinished(60000));
  const QByteArray out = p.readAllStandardOutput();
  if (p.readAllStandardError().contains("unknown command \"installer\""))
    QSKIP("this tesselctl has no installer command");
  const QJsonObject o = QJsonDocument::fromJson(out).object();
  QCOMPARE(o.value("delivered").toBool(), true);
  QVERIFY(o.value("text").isNull());
  QCOMPARE(p.exitCode(), 0);
  QVERIFY(!QFileInfo::exists(root() + "/Applications/Old.app"));
  QVERIFY(!QFileInfo::exists(root() + "/Applications/.ВармоVPN-0F0E.app"));
  QVERIFY(QFileInfo::exists(root() + "/Applications/Same.app"));
  QVERIFY(QFileInfo::exists(root() + "/Applications/Other.app"));
  QVERIFY(!log().contains("refused"));
  // The running copy was ended (SIGTERM, or SIGKILL after the wait) and the caller was not.
  const auto status = waitExit(other, 1000);
  QVERIFY(status);
  children_.removeAll(other);
  if (ignoresTerm) {
    QVERIFY(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    QVERIFY2(log().contains(QString("installer killed %1 gone=true").arg(other)), qPrintable(log()));
  } else {
    QVERIFY(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

void TestServiceProcess::aPeerOfAnEditedBundleIsRefused_data() {
  QTest::addColumn<QString>("edit");
  QTest::newRow("a program added to the executables folder") << "added";
  QTest::newRow("a resource edited") << "edited";
}

void TestServiceProcess::aPeerOfAnEditedBundleIsRefused() {
  // A program in the bundle's executables folder is a caller only while the bundle is the signed one: an
  // interpreter put there (here the helper client under another name) would run anything.
  QFETCH(QString, edit);
  QString program = copy() + "/Contents/MacOS/servicecall";
  if (edit == "added") {
    program = copy() + "/Contents/MacOS/sh";
    QVERIFY(QFile::copy(TESSEL_SERVICECALL_EXE, program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  } else {
    QVERIFY(tessel::test::flipByte(copy() + "/Contents/Resources/blocked.txt"));
  }
  makeApp("Old.app", "7");
  const Call c = call({kService, "closeOthers::", "9223372036854775807"}, program);
  QCOMPARE(c.code, 3);
  QCOMPARE(c.json.value("delivered").toBool(true), false);
  QVERIFY(QFileInfo::exists(root() + "/Applications/Old.app/Contents/Info.plist"));
  QVERIFY2(log().contains(QRegularExpression("^installer refused peer \\d+ bundle .*: (entry not in the manifest|"
                                             "content differs)",
                                             QRegularExpression::MultilineOption)),
           qPrintable(log()));
}

void TestServiceProcess::closeWithTheLargestBuildKeepsItsOwnBundle() {
  // The caller's copy (and the service's: the same one) lies in the applications folder, beside an older
  // and a newer copy; the largest build there is never taken past the service's own.
  const QString mine = root() + QString::fromUtf8("/Applications/ВармоVPN.app");
  QVERIFY(copyTree(copy(), mine));
  makeApp("Old.app", "7");
  const QString plist = QString::fromUtf8(readAll(copy() + "/Contents/Info.plist"));
  const qint64 own = QRegularExpression("<key>CFBundleVersion</key>\\s*<string>([^<]*)</string>")
                         .match(plist)
                         .captured(1)
                         .toLongLong();
  QVERIFY(own > 7);
  makeApp("Newer.app", QString::number(own + 1));
  const Call c = call({kService, "closeOthers::", "9223372036854775807"}, mine + "/Contents/MacOS/servicecall");
  QVERIFY2(c.code == 0, c.out + c.err);
  QCOMPARE(c.json.value("delivered").toBool(), true);
  QVERIFY(!log().contains("refused"));
  QVERIFY(!QFileInfo::exists(root() + "/Applications/Old.app"));
  QVERIFY(QFileInfo::exists(mine + "/Contents/MacOS/servicecall"));
  QVERIFY(QFileInfo::exists(root() + "/Applications/Newer.app/Contents/Info.plist"));
}

void TestServiceProcess::aLeftoverStagingFolderIsCleaned() {
  // A run ended between the two renames of a replacement (where the file system has no exchange): the
  // old copy parked in its staging folder, a new copy beside it, nothing installed. The next run puts
  // the old copy back and removes the rest.
  const QString apps = root() + "/Applications";
  const QString stage = apps + QString::fromUtf8("/.ВармоVPN-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.stage");
  QVERIFY(QDir().mkpath(stage));
  QVERIFY(QFile::setPermissions(stage, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  makeApp(QString::fromUtf8(".ВармоVPN-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.stage/ВармоVPN.app.parked"), "99");
  makeApp(QString::fromUtf8(".ВармоVPN-0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B.stage/ВармоVPN.app"), "100");
  const Call c = call({kService, "closeOthers::", "1"});
  QVERIFY2(c.code == 0, c.out + c.err);
  QVERIFY(!QFileInfo::exists(stage));
  QVERIFY(readAll(apps + QString::fromUtf8("/ВармоVPN.app/Contents/Info.plist")).contains("<string>99</string>"));
  QCOMPARE(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
           QStringList{QString::fromUtf8("ВармоVPN.app")});
}

QTEST_GUILESS_MAIN(TestServiceProcess)
#include "tst_serviceprocess.moc"
