// `tesselctl update` as a user runs it, against the development service serving a manifest and an
// image: the note printed, the exit code, the image in the caches folder, what was opened, and what the
// service was asked (with the no-cache and build headers).
#include "support/cliprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using tessel::test::Run;

// A file that can't be opened reads as empty bytes, so a missing `workspace.json` becomes an empty
// list in `opened()`, and a missing image fails the hash comparison.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The development service noting every request with its no-cache and build headers.
class DevService : public tessel::test::DevService {
public:
  // Both header names go before the row's own options. `update()` compares the resulting log as
  // literal text, with Cache-Control above X-Tessel-Build, so their order matters.
  DevService(const QString &dir, const QStringList &options)
      : tessel::test::DevService(dir, dir + "/requests.log",
                                 QStringList{"--log-header", "Cache-Control", "--log-header", "X-Tessel-Build"} +
                                     options) {}
};

} // namespace

class TestTesselctlUpdate : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void update_data();
  void update();
  void timeOutEndsTheRun();

private:
  // Runs the real executable with its environment rooted in the test's temporary folder; by
  // default it runs the plain `update` command.
  Run ctl(const QString &origin, const QString &caFile, const QStringList &args = {"update"});
  // Where the program is expected to keep the download, inside the temporary home.
  QString folder() const { return root_->path() + "/home/.cache/app.tesselvpn/update"; }
  // Reads back what the program recorded as opened; an empty list also covers the case where
  // nothing was recorded at all.
  QStringList opened() const {
    QStringList out;
    const auto doc = QJsonDocument::fromJson(readAll(root_->path() + "/sim/workspace.json")).object();
    for (const auto &v : doc["opened"].toArray()) out.append(v.toString());
    return out;
  }
  // Qt Test calls `init()` before each data row, so each row gets a new root and the old one is
  // deleted along with its files.
  std::unique_ptr<QTemporaryDir> root_;
};

void TestTesselctlUpdate::init() {
  root_ = std::make_unique<QTemporaryDir>();
  QDir().mkpath(root_->path() + "/Users/Shared");
  // These are Qt's hexadecimal permission flags, one digit each for owner, user, group and other,
  // so 0x7777 grants read, write and execute to all four. An octal 0777 would mean something else
  // here.
  QFile::setPermissions(root_->path() + "/Users/Shared", QFileDevice::Permissions(0x7777));
}

Run TestTesselctlUpdate::ctl(const QString &origin, const QString &caFile, const QStringList &args) {
  QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
  env.insert("TESSEL_SERVICE_ORIGIN", origin);
  env.insert("TESSEL_CA_FILE", caFile);
  return tessel::test::runProcess(TESSELCTL_EXE, args, env);
}

void TestTesselctlUpdate::update_data() {
  QTest::addColumn<QString>("build"); // --update-build ("" none: no manifest)
  QTest::addColumn<bool>("withImage");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("note"); // "" null
  QTest::addColumn<QString>("event");
  // The image is on offer, yet without a manifest the run still succeeds by opening the download
  // page.
  QTest::newRow("no manifest: the download page") << "" << true << 0 << ""
                                                  << "update.page";
  // 101 is above the 100 that the program sends as its own build, so this is the one row that
  // downloads.
  QTest::newRow("newer build: the image") << "101" << true << 0 << ""
                                          << "update.open build=101";
  // An equal build counts as old even with an image available: only a higher number leads to a
  // download.
  QTest::newRow("same build") << "100" << true << 1 << "У тебя уже последняя версия."
                              << "update.fail err=old";
  QTest::newRow("no mac entry") << "101" << false << 1 << "Не удалось найти обновление. Скачай новую версию с сайта."
                                << "update.fail err=link";
}

void TestTesselctlUpdate::update() {
  QFETCH(QString, build);
  QFETCH(bool, withImage);
  QFETCH(int, code);
  QFETCH(QString, note);
  QFETCH(QString, event);
  QByteArray image(300000, '\0');
  // A repeating pattern of 3, 10, 17 and so on, wrapping at a byte; 7 is odd, so all 256 byte
  // values occur before it repeats.
  for (int i = 0; i < image.size(); ++i) image[i] = char(i * 7 + 3);
  const QString imageFile = root_->path() + "/image.bin";
  {
    // The inner scope closes the file, and so flushes it, before the service is given its path.
    QFile f(imageFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(image);
  }
  QStringList options;
  if (!build.isEmpty()) options << "--update-build" << build;
  if (withImage) options << "--update-image" << imageFile;
  DevService service(root_->path(), options);
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  // Left by an earlier run; a download begins by removing it.
  QDir().mkpath(folder());
  // Opening for writing creates the empty file, and the temporary closes it at the end of the
  // statement.
  QFile(folder() + "/junk").open(QIODevice::WriteOnly);

  const Run run = ctl(service.origin, service.caFile);
  QCOMPARE(run.code, code);
  // Standard output must be one line, the JSON that is read next.
  QCOMPARE(run.out.count('\n'), 1);
  const QJsonValue printed = run.json()["note"];
  if (note.isEmpty()) QVERIFY2(printed.isNull(), run.out.constData());
  else QCOMPARE(printed.toString(), note);

  // A second run over the same root prints the events that the first one stored.
  const QString events = QString::fromUtf8(
      tessel::test::runProcess(TESSELCTL_EXE, {"log"}, tessel::test::cliEnvironment(root_->path()), 30000).out);
  // The closing newline pins the whole number: `build=1000` would not match.
  QVERIFY2(events.contains(" update.start build=100\n"), qPrintable(events));
  QVERIFY2(events.contains(' ' + event + '\n'), qPrintable(events));

  const QString requests = service.requests();
  const QString manifestRequest = "GET /mac-update.json\n  Cache-Control: no-cache\n  X-Tessel-Build: 100\n";
  // The manifest has to be the very first request.
  QVERIFY2(requests.startsWith(manifestRequest), qPrintable(requests));
  const QString imagePath = folder() + "/ВармоVPN.dmg";
  if (event.startsWith("update.open")) {
    QVERIFY2(requests.contains("GET /TesselVPN.dmg\n  Cache-Control: no-cache\n  X-Tessel-Build: 100\n"),
             qPrintable(requests));
    // Hidden entries are listed too, so neither the junk file nor a leftover partial download may
    // remain beside the image.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"ВармоVPN.dmg"});
    QCOMPARE(QCryptographicHash::hash(readAll(imagePath), QCryptographicHash::Sha256),
             QCryptographicHash::hash(image, QCryptographicHash::Sha256));
    QCOMPARE(opened(), QStringList{imagePath});
  } else {
    QVERIFY2(!requests.contains("/TesselVPN.dmg"), qPrintable(requests));
    QVERIFY(!QFile::exists(imagePath));
    // The page row opens the service's own address for the image and leaves the fetching to
    // whatever opens it; the failing rows open nothing.
    QCOMPARE(opened(), event == "update.page" ? QStringList{service.origin + "/TesselVPN.dmg"} : QStringList());
  }
}

void TestTesselctlUpdate::timeOutEndsTheRun() {
  // A service that takes the connection and never answers (the kernel completes it; nothing reads it).
  QTcpServer silent;
  // With no port given, the system picks a free one, which the origin below then uses.
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
  QElapsedTimer took;
  took.start();
  // The server never presents a certificate, so an empty CA path is enough. Exit code 3 sets this
  // failure apart from the 1 of the refused updates above.
  const Run run = ctl(origin, QString(), {"--timeout", "1", "update"});
  QCOMPARE(run.code, 3);
  // A generous bound over the one-second timeout, leaving room for a slow process start.
  QVERIFY2(took.elapsed() < 15000, qPrintable(QString::number(took.elapsed())));
  // The cut-off transfer ended the run as a network failure.
  QCOMPARE(run.json()["note"].toString(),
           QStringLiteral("Не удалось скачать обновление. Проверь подключение и попробуй ещё раз."));
}

QTEST_GUILESS_MAIN(TestTesselctlUpdate)
#include "tst_tesselctl_update.moc"
