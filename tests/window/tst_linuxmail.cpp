// LinuxWorkspace's mail program and file manager: started by argv with every text in a value's place
// (never an option's), looked up on PATH, and a file shown by handing its folder to the opener.
#include "platform/linux/linuxworkspace.h"
#include "support/testroot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using tessel::LinuxWorkspace;
using tessel::test::TestRoot;

namespace tessel::test {

// A program that appends its argument count and arguments, one per line, to "<itself>.argv".
void writeRecorder(const QString &path) {
  // printf repeats its format for every argument, so each lands on its own line after the count.
  // Appending rather than overwriting means a second run would show up as extra lines, which the
  // exact comparisons then catch.
  TestRoot::writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.argv\"\n");
  // This sets the whole mode, so the read and write bits are listed too; without the execute bit
  // the script could not be started.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The text the recorder leaves after one run with these arguments: {"a", "b"} gives "2\na\nb\n".
// Keep it in step with the script's format.
QByteArray recorded(const QStringList &args) {
  QByteArray out = QByteArray::number(args.size()) + '\n';
  for (const QString &a : args) out += a.toUtf8() + '\n';
  return out;
}

// PATH set for one scope (the lookup is the system's own, at each call).
class PathFor {
public:
  // The old value is saved in the initialiser, before the body overwrites it.
  explicit PathFor(const QByteArray &path) : old_(qgetenv("PATH")) { qputenv("PATH", path); }
  ~PathFor() { qputenv("PATH", old_); }

private:
  QByteArray old_;
};

} // namespace tessel::test

using namespace tessel::test;

// The tests share one temporary folder with two recorders in it, one as the mail program and one
// as the opener, and read back what they were started with.
class TestLinuxMail : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void argv_data();
  void argv();
  void refused_data();
  void refused();
  void foundOnPathOrNot();
  void revealOpensTheFolder();

private:
  QString dir() const { return dir_->path(); }
  std::unique_ptr<QTemporaryDir> dir_;
};

// QtTest runs this before every test function and every data row. Replacing the pointer deletes
// the previous folder, so no .argv file from an earlier row is left to be appended to.
void TestLinuxMail::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  // The mail program sits in its own bin folder under its real name, so that the PATH test can
  // find it there by name.
  writeRecorder(dir() + "/bin/xdg-email");
  writeRecorder(dir() + "/opener");
}

void TestLinuxMail::argv_data() {
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("subject");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QStringList>("expected");
  // The newline in the body makes the recorder print two lines for one argument; the leading
  // count, 8 here, still shows that the body was not split.
  QTest::newRow("plain") << "support@tesselvpn.invalid"
                         << "Журнал ВармоVPN"
                         << "Опишите, пожалуйста, проблему.\nСпасибо!" << QStringList{"/a/tesselvpn-log.txt"}
                         << QStringList{"--utf8",
                                        "--subject",
                                        "Журнал ВармоVPN",
                                        "--body",
                                        "Опишите, пожалуйста, проблему.\nСпасибо!",
                                        "--attach",
                                        "/a/tesselvpn-log.txt",
                                        "mailto:support@tesselvpn.invalid"};
  // A value follows its option as a separate argument, and the address is prefixed with mailto:,
  // so its leading dash is no longer at the front of an argument.
  QTest::newRow("texts that look like options stay values")
      << "-x@host.invalid"
      << "--attach=/etc/passwd"
      << "-h" << QStringList{}
      << QStringList{"--utf8", "--subject", "--attach=/etc/passwd", "--body", "-h", "mailto:-x@host.invalid"};
  // Substitutions, semicolons and the space in the path must arrive unchanged, each text still one
  // argument.
  QTest::newRow("shell text is plain text")
      << "a@b.invalid"
      << "$(touch x) `id`"
      << "; rm -rf ~" << QStringList{"/a b/c.txt"}
      << QStringList{"--utf8",     "--subject", "$(touch x) `id`", "--body",
                     "; rm -rf ~", "--attach",  "/a b/c.txt",      "mailto:a@b.invalid"};
  // An empty subject or body drops the option together with its value, while each file gets an
  // --attach of its own.
  QTest::newRow("empty texts are left out")
      << "a@b.invalid"
      << ""
      << "" << QStringList{"/x", "/y"}
      << QStringList{"--utf8", "--attach", "/x", "--attach", "/y", "mailto:a@b.invalid"};
  // The characters ?, = and & become %3F, %3D and %26, so the mailto address gets no query part
  // and therefore no cc; the @ signs stay as they are.
  QTest::newRow("a second address does not slip in")
      << "a@b.invalid?cc=c@d.invalid&x"
      << "s"
      << "" << QStringList{} << QStringList{"--utf8", "--subject", "s", "mailto:a@b.invalid%3Fcc%3Dc@d.invalid%26x"};
}

void TestLinuxMail::argv() {
  QFETCH(QString, to);
  QFETCH(QString, subject);
  QFETCH(QString, body);
  QFETCH(QStringList, files);
  QFETCH(QStringList, expected);
  // The argument list is checked by itself first, so a wrong list is told apart from a failure to
  // start the program.
  QCOMPARE(LinuxWorkspace::mailArguments(to, subject, body, files), std::optional<QStringList>(expected));
  LinuxWorkspace ws(dir() + "/opener", dir() + "/bin/xdg-email");
  QVERIFY(ws.composeMail(to, subject, body, files));
  // The recorder writes from a process of its own, so the comparison is retried until the file
  // matches or the time runs out.
  QTRY_COMPARE(TestRoot::readFile(dir() + "/bin/xdg-email.argv"), recorded(expected));
}

void TestLinuxMail::refused_data() {
  QTest::addColumn<QString>("to");
  QTest::addColumn<QString>("subject");
  QTest::addColumn<QStringList>("files");
  QTest::newRow("no recipient") << ""
                                << "s" << QStringList{};
  QTest::newRow("a relative attachment") << "a@b.invalid"
                                         << "s" << QStringList{"log.txt"};
  QTest::newRow("an attachment like an option") << "a@b.invalid"
                                                << "s" << QStringList{"-x"};
  // An argv string ends at its first NUL, so this subject would reach a program as "a". It is
  // joined from pieces because a plain literal would be cut at the same place.
  QTest::newRow("a NUL in the subject") << "a@b.invalid" << QString("a") + QChar(0) + "b" << QStringList{};
}

void TestLinuxMail::refused() {
  QFETCH(QString, to);
  QFETCH(QString, subject);
  QFETCH(QStringList, files);
  LinuxWorkspace ws(dir() + "/opener", dir() + "/bin/xdg-email");
  QVERIFY(!ws.composeMail(to, subject, "", files));
  // A message that goes is the sentinel: the program then ran once, for it alone.
  QVERIFY(ws.composeMail("a@b.invalid", "ok", "", {}));
  // An exact match with one record also proves that the refused message started nothing, since its
  // lines would stand in the same file.
  QTRY_COMPARE(TestRoot::readFile(dir() + "/bin/xdg-email.argv"),
               recorded({"--utf8", "--subject", "ok", "mailto:a@b.invalid"}));
}

void TestLinuxMail::foundOnPathOrNot() {
  QVERIFY(QDir().mkpath(dir() + "/empty"));
  {
    // PATH holds one folder with no programs in it, so a mail program installed on the test
    // machine cannot be picked up.
    PathFor path(QFile::encodeName(dir() + "/empty"));
    LinuxWorkspace ws(dir() + "/opener");
    QVERIFY(!ws.composeMail("a@b.invalid", "s", "b", {}));
  }
  {
    // The first folder has no mailer, so the lookup has to go on to the second entry to succeed.
    PathFor path(QFile::encodeName(dir() + "/empty:" + dir() + "/bin"));
    LinuxWorkspace ws(dir() + "/opener");
    QVERIFY(ws.composeMail("a@b.invalid", "s", "", {}));
    QTRY_COMPARE(TestRoot::readFile(dir() + "/bin/xdg-email.argv"),
                 recorded({"--utf8", "--subject", "s", "mailto:a@b.invalid"}));
  }
  // PATH is restored by now; here the program is given by its full path, and a missing file must
  // make composeMail return false.
  LinuxWorkspace missing(dir() + "/opener", dir() + "/bin/no-such-mailer");
  QVERIFY(!missing.composeMail("a@b.invalid", "s", "", {}));
}

void TestLinuxMail::revealOpensTheFolder() {
  LinuxWorkspace ws(dir() + "/opener", dir() + "/bin/xdg-email");
  QVERIFY(!ws.reveal("relative/file.txt"));
  QVERIFY(!ws.reveal(""));
  // Neither the file nor its folder exists here: reveal is expected to hand over the parent path
  // all the same.
  QVERIFY(ws.reveal(dir() + "/support/tesselvpn-log.txt"));
  // One record with the folder alone shows that the file name was dropped and that the two refused
  // calls above did not run the opener.
  QTRY_COMPARE(TestRoot::readFile(dir() + "/opener.argv"), recorded({dir() + "/support"}));
}

QTEST_GUILESS_MAIN(TestLinuxMail)
#include "tst_linuxmail.moc"
