// `tesselctl signature` and `tessel-codesign` as processes, on copies of the bundle the build signed.
#include "shared/fileops.h"
#include "support/cliprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::test {

// The child gets its state folder and platform name through its environment, so `root` keeps one
// test's runs away from another's. The real check runs by default; only a test that passes "sim"
// gets scripted verdicts.
Run run(const QString &exe, const QStringList &args, const QString &root, const QString &platform = "linux") {
  return runProcess(exe, args, cliEnvironment(root, platform));
}

// TESSELCTL_EXE lies in Contents/MacOS of the bundle, so two levels above its folder is the
// bundle: X.app/Contents/MacOS/tesselctl gives X.app.
QString builtBundle() { return QDir(QFileInfo(TESSELCTL_EXE).absolutePath() + "/../..").absolutePath(); }

// Every regular file of the bundle, relative to it.
QStringList filesOf(const QString &bundle) {
  QStringList out;
  // Hidden brings in names that start with a dot, and Subdirectories makes the walk recursive.
  // Symbolic links are left out.
  QDirIterator it(bundle, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(bundle).relativeFilePath(it.next());
  // The iterator promises no order; sorting keeps the test rows in the same order from run to run.
  out.sort();
  return out;
}

} // namespace tessel::test

using tessel::test::Run;

class TestSignatureCli : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void builtBundleVerifies();
  void untouchedCopyIsGenuine();
  void oneByteChangedAnywhere_data();
  void oneByteChangedAnywhere();
  void changes_data();
  void changes();
  void usage_data();
  void usage();
  void simVerdictsFromTheFile();
  void resignedCopyIsGenuineAgain();
  void signRefusesSpecialFilesAndSetUid_data();
  void signRefusesSpecialFilesAndSetUid();

private:
  // Uses the same <dir>/root as the tests that call run() themselves, so a file a test puts under
  // that root is seen by this call too.
  Run signature(const QString &path, const QString &platform = "linux") const {
    return tessel::test::run(TESSELCTL_EXE, {"signature", path}, dir_->path() + "/root", platform);
  }
  void expectRefused(const Run &r, const QString &reason) const;
  // Replaced by init() before every test row; replacing it deletes the previous folder together
  // with its copy.
  std::unique_ptr<QTemporaryDir> dir_;
  // The copy the tests edit. The built bundle itself is only read, since later tests copy it
  // again.
  QString copy_;
};

// Qt Test calls this before each test function and each data row, so an edit made by one row never
// reaches the next. A skip or failure here keeps that row's test body from running.
void TestSignatureCli::init() {
  if (QByteArray(TESSEL_TEST_SIGNING_PEM).isEmpty()) QSKIP("this build does not sign its bundle");
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  copy_ = dir_->path() + "/TesselVPN.app";
  // The permissions have to survive the copy, because the manifest records them: with other modes
  // even the untouched copy would be refused.
  const auto failed = tessel::files::copyTree(tessel::test::builtBundle(), copy_);
  QVERIFY2(!failed, failed ? qPrintable(failed->printed()) : "");
}

// `reason` may be just a part of the text, so rows can leave out what they do not care about. A
// failed check returns from this helper only: the test is marked as failed, but the caller goes
// on.
void TestSignatureCli::expectRefused(const Run &r, const QString &reason) const {
  QCOMPARE(r.code, 1);
  const QJsonObject o = r.json();
  QCOMPARE(o.size(), 2);
  // Compared as a JSON value: toBool() would also give false for a missing key or one of another
  // type.
  QCOMPARE(o["genuine"], QJsonValue(false));
  QVERIFY2(o["reason"].toString().contains(reason), r.out.constData());
}

void TestSignatureCli::builtBundleVerifies() {
  const Run r = tessel::test::run(TESSEL_CODESIGN_EXE,
                                  {"verify", "--pubkey", TESSEL_TEST_SIGNING_KEY, tessel::test::builtBundle()},
                                  dir_->path() + "/root");
  // Compared byte for byte, which also fixes the key order, the spacing and the single newline at
  // the end.
  QCOMPARE(r.out, QByteArray("{\"genuine\":true,\"reason\":null}\n"));
  QCOMPARE(r.code, 0);
  // The build's bundle holds the signature, the executable and the information dictionary.
  for (const char *f : {"Contents/_CodeSignature/manifest.json", "Contents/_CodeSignature/manifest.sig",
                        "Contents/MacOS/tesselctl", "Contents/Info.plist"})
    QVERIFY2(QFileInfo(tessel::test::builtBundle() + "/" + f).isFile(), f);
  // Under another key it is not genuine.
  const Run other =
      tessel::test::run(TESSEL_CODESIGN_EXE, {"verify", "--pubkey", QString(64, '1'), copy_}, dir_->path() + "/root");
  expectRefused(other, "signature does not verify");
}

void TestSignatureCli::untouchedCopyIsGenuine() {
  const Run r = signature(copy_);
  QCOMPARE(r.out, QByteArray("{\"genuine\":true,\"reason\":null}\n"));
  QCOMPARE(r.code, 0);
}

void TestSignatureCli::oneByteChangedAnywhere_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("reason");
  // Qt Test builds the rows before it calls init() for them, so the names must come from the built
  // bundle and not from copy_.
  const QStringList files = tessel::test::filesOf(tessel::test::builtBundle());
  // A wrong bundle path would give an empty list, and then no file would be tested at all.
  QVERIFY(files.size() >= 5);
  for (const QString &f : files) {
    const bool signatureFile = f.startsWith("Contents/_CodeSignature/");
    // The manifest is covered by the signature and the other files by the manifest. So a changed
    // manifest.json gives "signature does not verify", and a changed Contents/Info.plist gives
    // "content differs: Contents/Info.plist". For manifest.sig any reason that has the word
    // "signature" will do.
    QTest::newRow(qPrintable(f)) << f
                                 << (signatureFile ? (f.endsWith(".sig") ? "signature" : "signature does not verify")
                                                   : "content differs: " + f);
  }
}

void TestSignatureCli::oneByteChangedAnywhere() {
  QFETCH(QString, file);
  QFETCH(QString, reason);
  QVERIFY(tessel::test::flipByte(copy_ + "/" + file));
  expectRefused(signature(copy_), reason);
}

// Each change is a small command that changes() splits at the spaces: the verb first, the path in
// the bundle last, and a mode or link target between them. No path may therefore contain a space.
void TestSignatureCli::changes_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("reason");
  QTest::newRow("file added in MacOS") << "add Contents/MacOS/helper"
                                       << "entry not in the manifest: Contents/MacOS/helper";
  QTest::newRow("file added in Resources") << "add Contents/Resources/extra.txt"
                                           << "entry not in the manifest: Contents/Resources/extra.txt";
  QTest::newRow("file added at the top") << "add .DS_Store"
                                         << "entry not in the manifest: .DS_Store";
  QTest::newRow("executable loses its x bits") << "chmod 0644 Contents/MacOS/tesselctl"
                                               << "permissions differ (644, manifest 755): Contents/MacOS/tesselctl";
  QTest::newRow("Info.plist made executable") << "chmod 0755 Contents/Info.plist"
                                              << "permissions differ (755, manifest 644): Contents/Info.plist";
  QTest::newRow("executable set-uid") << "chmod 04755 Contents/MacOS/tesselctl"
                                      << "set-uid, set-gid or sticky bit";
  QTest::newRow("Resources world-writable") << "chmod 0757 Contents/Resources"
                                            << "group- or world-writable";
  // The target counts from Contents/Resources: the first ".." is Contents, the second the bundle,
  // and the third the folder that holds the bundle, so it ends outside.
  QTest::newRow("link escaping the bundle") << "link ../../../etc Contents/Resources/escape"
                                            << "link leads outside the bundle: Contents/Resources/escape";
  QTest::newRow("absolute link") << "link /etc/passwd Contents/Resources/passwd"
                                 << "absolute target";
  QTest::newRow("file removed") << "remove Contents/Resources/blocked.txt"
                                << "entry missing: Contents/Resources/blocked.txt";
  QTest::newRow("manifest removed") << "remove Contents/_CodeSignature/manifest.json"
                                    << "manifest missing";
  // A single word without a path; changes() makes the link beside the copy.
  QTest::newRow("bundle is a link") << "bundle-link"
                                    << "bundle is a symbolic link";
}

void TestSignatureCli::changes() {
  QFETCH(QString, change);
  QFETCH(QString, reason);
  const QStringList w = change.split(' ');
  QString checked = copy_;
  const QByteArray at = QFile::encodeName(copy_ + "/" + w.last());
  if (w[0] == "add") {
    // Opening creates the file but no folders, so the "add" rows name folders the bundle already
    // has. The file is closed at the end of this branch, before the check starts.
    QFile f(copy_ + "/" + w[1]);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
  } else if (w[0] == "chmod") {
    // Read as octal, so "04755" keeps its set-uid bit. QFile::setPermissions has no flag for that
    // bit, hence the system call.
    QCOMPARE(::chmod(at.constData(), mode_t(w[1].toUInt(nullptr, 8))), 0);
  } else if (w[0] == "link") {
    QCOMPARE(::symlink(w[1].toUtf8().constData(), at.constData()), 0);
  } else if (w[0] == "remove") {
    QVERIFY(QFile::remove(copy_ + "/" + w[1]));
  } else if (w[0] == "bundle-link") {
    // The link leads to an unchanged copy, so the refusal can come only from the link itself.
    checked = dir_->path() + "/Link.app";
    QVERIFY(QFile::link(copy_, checked));
  }
  expectRefused(signature(checked), reason);
  // tessel-codesign verify gives the same verdict.
  const Run v = tessel::test::run(TESSEL_CODESIGN_EXE, {"verify", "--pubkey", TESSEL_TEST_SIGNING_KEY, checked},
                                  dir_->path() + "/root");
  QCOMPARE(v.out, signature(checked).out);
  QCOMPARE(v.code, 1);
}

void TestSignatureCli::usage_data() {
  QTest::addColumn<QStringList>("args");
  QTest::newRow("no path") << QStringList{"signature"};
  QTest::newRow("two paths") << QStringList{"signature", "a", "b"};
  // An empty path counts as wrong usage (exit 2), not as a bundle that fails the check (exit 1).
  QTest::newRow("empty path") << QStringList{"signature", ""};
}

void TestSignatureCli::usage() {
  QFETCH(QStringList, args);
  const Run r = tessel::test::run(TESSELCTL_EXE, args, dir_->path() + "/root");
  // The tools' exit codes in these tests: 0 for genuine or done, 1 for a refusal, 2 for a wrong
  // command line.
  QCOMPARE(r.code, 2);
  QVERIFY(r.out.isEmpty());
  QVERIFY(r.err.contains("usage: tesselctl signature PATH"));
  // tessel-codesign has its own usage: a missing key, an unknown command, a malformed key.
  for (const QStringList &bad : {QStringList{"verify", copy_}, QStringList{"check", copy_},
                                 QStringList{"verify", "--pubkey", "abc", copy_}, QStringList{"sign", copy_}})
    QCOMPARE(tessel::test::run(TESSEL_CODESIGN_EXE, bad, dir_->path() + "/root").code, 2);
}

void TestSignatureCli::simVerdictsFromTheFile() {
  // The simulated check reads <root>/sim/codesignature.json at each call.
  const QString root = dir_->path() + "/root";
  QVERIFY(QDir().mkpath(root + "/sim"));
  // With no verdict file yet, the simulated check calls a path genuine.
  QCOMPARE(signature(copy_, "sim").code, 0);
  QFile f(root + "/sim/codesignature.json");
  QVERIFY(f.open(QIODevice::WriteOnly));
  // "invalid" maps a bundle path to the reason given for it; the path must match the argument as
  // the test passes it.
  f.write(QJsonDocument(QJsonObject{{"invalid", QJsonObject{{copy_, "edited after signing"}}}}).toJson());
  f.close();
  const Run r = signature(copy_, "sim");
  QCOMPARE(r.out, QByteArray("{\"genuine\":false,\"reason\":\"edited after signing\"}\n"));
  QCOMPARE(r.code, 1);
  // Only that path.
  QCOMPARE(signature(dir_->path() + "/Other.app", "sim").code, 0);
  // Scripted from the command line, shown by `sim show`.
  const QString verdicts = QJsonDocument(QJsonObject{{dir_->path() + "/Other.app", "foreign"}}).toJson();
  const Run set = tessel::test::run(TESSELCTL_EXE, {"sim", "set", "codesignature.invalid", verdicts}, root, "sim");
  QCOMPARE(set.code, 0);
  QCOMPARE(signature(dir_->path() + "/Other.app", "sim").out,
           QByteArray("{\"genuine\":false,\"reason\":\"foreign\"}\n"));
  // The set replaced the whole "invalid" object instead of adding to it, so the earlier entry for
  // copy_ is gone.
  QCOMPARE(signature(copy_, "sim").code, 0);
  const QJsonObject shown =
      tessel::test::run(TESSELCTL_EXE, {"sim", "show"}, root, "sim").json()["codesignature"].toObject();
  QCOMPARE(shown["invalid"].toObject().keys(), QStringList{dir_->path() + "/Other.app"});
}

void TestSignatureCli::resignedCopyIsGenuineAgain() {
  // An edited copy signed again with the build's key (as tests that edit Info.plist do).
  QFile plist(copy_ + "/Contents/Info.plist");
  QVERIFY(plist.open(QIODevice::ReadOnly));
  QByteArray text = plist.readAll();
  plist.close();
  // Without this text the replacement below would change nothing, and the test would sign an
  // unedited copy.
  QVERIFY(text.contains("<key>CFBundleVersion</key>"));
  text.replace("<key>CFBundleVersion</key>", "<key>Extra</key><string>1</string><key>CFBundleVersion</key>");
  QVERIFY(plist.open(QIODevice::WriteOnly | QIODevice::Truncate));
  plist.write(text);
  plist.close();
  // Shows that the edit did break the signature; otherwise the genuine verdict after signing would
  // prove nothing.
  expectRefused(signature(copy_), "Contents/Info.plist");
  const Run s = tessel::test::run(
      TESSEL_CODESIGN_EXE, {"sign", "--key", TESSEL_TEST_SIGNING_PEM, "--pubkey", TESSEL_TEST_SIGNING_KEY, copy_},
      dir_->path() + "/root");
  QCOMPARE(s.code, 0);
  QVERIFY(s.out.isEmpty());
  QVERIFY(s.err.isEmpty());
  QCOMPARE(signature(copy_).code, 0);
  // A key that is not the one named is refused, and nothing is written.
  const QByteArray manifest = [&] {
    QFile m(copy_ + "/Contents/_CodeSignature/manifest.sig");
    return m.open(QIODevice::ReadOnly) ? m.readAll() : QByteArray();
  }();
  const Run wrong = tessel::test::run(TESSEL_CODESIGN_EXE,
                                      {"sign", "--key", TESSEL_TEST_SIGNING_PEM, "--pubkey", QString(64, '0'), copy_},
                                      dir_->path() + "/root");
  // Not 2: the command line is complete, and the refusal comes from the two keys not matching.
  QCOMPARE(wrong.code, 1);
  QVERIFY(wrong.err.contains("does not belong"));
  QFile m(copy_ + "/Contents/_CodeSignature/manifest.sig");
  QVERIFY(m.open(QIODevice::ReadOnly));
  QCOMPARE(m.readAll(), manifest);
}

void TestSignatureCli::signRefusesSpecialFilesAndSetUid_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("reason");
  QTest::newRow("fifo") << "fifo"
                        << "special file (device, fifo or socket): Contents/Resources/pipe";
  QTest::newRow("set-uid") << "setuid"
                           << "set-uid, set-gid or sticky bit: Contents/MacOS/tesselctl";
}

void TestSignatureCli::signRefusesSpecialFilesAndSetUid() {
  QFETCH(QString, change);
  QFETCH(QString, reason);
  if (change == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(copy_ + "/Contents/Resources/pipe").constData(), 0644), 0);
  else QCOMPARE(::chmod(QFile::encodeName(copy_ + "/Contents/MacOS/tesselctl").constData(), 04755), 0);
  // Signing without --pubkey is accepted, so the exit code 1 below comes from the entry in the
  // bundle and not from the usage check.
  const Run s =
      tessel::test::run(TESSEL_CODESIGN_EXE, {"sign", "--key", TESSEL_TEST_SIGNING_PEM, copy_}, dir_->path() + "/root");
  QCOMPARE(s.code, 1);
  QVERIFY2(s.err.contains(reason.toUtf8()), s.err.constData());
  // The private key never shows.
  QFile pem(TESSEL_TEST_SIGNING_PEM);
  QVERIFY(pem.open(QIODevice::ReadOnly));
  // The first line of a PEM file is its BEGIN marker, so the second is the first line of key data.
  // value() gives an empty array when there is no such line, which the next check catches.
  const QByteArray body = pem.readAll().split('\n').value(1);
  QVERIFY(!body.isEmpty());
  QVERIFY(!s.err.contains(body) && !s.out.contains(body));
}

QTEST_GUILESS_MAIN(TestSignatureCli)
#include "tst_signaturecli.moc"
