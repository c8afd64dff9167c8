// Support mail: the exported log in a private file of ours (never following what was planted at its
// name or in its folder's place), the event, the message handed to the mail program, and the file shown
// when there is none.
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/support/supportmail.h"
#include "core/window/contentmodel.h"
#include "support/testroot.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>
#include <sys/stat.h>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// The permission bits of what is at path (not following a link); -1 when nothing is there.
int modeOf(const QString &path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

bool isLink(const QString &path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace tessel::test

using namespace tessel::test;

class TestSupportMail : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void compose_data();
  void compose();
  void mailboxIsTheBuildSetting();
};

void TestSupportMail::compose_data() {
  QTest::addColumn<QString>("setup");
  QTest::addColumn<bool>("attached"); // the file was written and goes with the message
  QTest::addColumn<bool>("mailProgram");
  QTest::newRow("fresh") << "" << true << true;
  QTest::newRow("written again") << "again" << true << true;
  QTest::newRow("a link planted at the file's name") << "file link" << true << true;
  QTest::newRow("a loose folder is tightened") << "loose folder" << true << true;
  QTest::newRow("the folder is a link") << "folder link" << false << true;
  QTest::newRow("no mail program: the file is shown") << "" << true << false;
  QTest::newRow("no mail program and no file") << "folder link" << false << false;
}

void TestSupportMail::compose() {
  QFETCH(QString, setup);
  QFETCH(bool, attached);
  QFETCH(bool, mailProgram);
  TestRoot r;
  const QString caches = *r.paths().caches;
  const QString folder = caches + "/support";
  const QString file = folder + "/tesselvpn-log.txt";
  const QString elsewhere = r.root() + "/elsewhere";
  TestRoot::writeFile(elsewhere + "/victim.txt", "keep");
  QVERIFY(QDir().mkpath(caches));
  if (setup == "again") {
    QVERIFY(QDir().mkpath(folder));
    TestRoot::writeFile(file, "an older, longer export that must not show through");
  } else if (setup == "file link") {
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::link(elsewhere + "/victim.txt", file));
  } else if (setup == "loose folder") {
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
  } else if (setup == "folder link") {
    QVERIFY(QFile::link(elsewhere, folder));
  }
  if (!mailProgram) r.workspace().setNoMailProgram(true);

  VPNLog::event(QStringLiteral("test.marker"));
  VPNController c(r.platform(), Startup::ReadOnly);
  ContentModel m;
  m.setVpn(&c);
  const QString exported = VPNLog::exportText();
  m.composeSupport();

  // Nothing outside the folder is touched, whatever was planted.
  QCOMPARE(TestRoot::readFile(elsewhere + "/victim.txt"), QByteArray("keep"));
  QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden), QStringList{"victim.txt"});
  if (attached) {
    QVERIFY(!isLink(file));
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(file), 0600);
    QCOMPARE(QFileInfo(file).ownerId(), uint(::geteuid()));
    const QByteArray written = TestRoot::readFile(file);
    QCOMPARE(QString::fromUtf8(written), exported);
    QVERIFY(written.contains("test.marker"));
    // A folder of our own, not the system's shared temporary one.
    QVERIFY(QFileInfo(folder).canonicalFilePath() != QFileInfo(QDir::tempPath()).canonicalFilePath());
    QVERIFY(file.startsWith(caches + "/"));
    // No temporary file stays behind.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"tesselvpn-log.txt"});
  } else {
    QVERIFY(isLink(folder));
  }
  QCOMPARE(TestRoot::events().count("support.mail"), 1);

  const auto mails = r.workspace().mails();
  const QStringList attachments = attached ? QStringList{file} : QStringList{};
  if (mailProgram) {
    QCOMPARE(mails.size(), size_t(1));
    QCOMPARE(mails[0].to, SupportMail::mailbox());
    QCOMPARE(mails[0].subject, qtTrId("support.subject"));
    QCOMPARE(mails[0].body, qtTrId("support.body"));
    QCOMPARE(mails[0].attachments, attachments);
    QCOMPARE(r.workspace().revealed(), QStringList{});
  } else {
    QCOMPARE(mails.size(), size_t(0));
    QCOMPARE(r.workspace().revealed(), attachments);
  }
}

void TestSupportMail::mailboxIsTheBuildSetting() {
  QCOMPARE(SupportMail::mailbox(), QStringLiteral(TESSEL_TEST_SUPPORT_MAIL));
  QVERIFY(SupportMail::mailbox().contains(u'@'));
}

QTEST_GUILESS_MAIN(TestSupportMail)
#include "tst_supportmail.moc"
