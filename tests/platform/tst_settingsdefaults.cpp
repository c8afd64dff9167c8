// The Linux user defaults (QSettings INI file): a value comes back from the file with the type it was
// stored with, in a later process as in the one that wrote it. Fresh QSettings objects of one process
// share Qt's cache of the file, so the later process is this program started again.
#include "platform/linux/settingsdefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <limits>

using namespace tessel;

namespace {

// Type and value as one line of text.
QString describe(const QVariant &v) {
  // Bytes are taken as they are, because toString() would decode them as text and lose what is not
  // valid UTF-8. Percent encoding then keeps newlines and Cyrillic as ASCII on one line: the int
  // -42 becomes int(-42), the text "@a" becomes QString(%40a).
  const QByteArray text = v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
  return QStringLiteral("%1(%2)").arg(QString::fromLatin1(v.metaType().name()),
                                      QString::fromLatin1(text.toPercentEncoding()));
}

// What another process reads for `key` from `file`.
QString readInOtherProcess(const QString &file, const QString &key) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--read"), file, key});
  // A child that times out or exits with an error gives a text describe() cannot produce, so the
  // caller's comparison fails and shows why.
  if (!child.waitForFinished(30000) || child.exitCode() != 0) return QStringLiteral("<child failed>");
  // Trimming takes off the newline the child prints; spaces inside a value arrive as %20 and are
  // kept.
  return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

// Child: prints the type and text of one key of the given file.
int childRead(const QString &file, const QString &key) {
  const SettingsDefaults defaults(file);
  const auto v = defaults.object(key);
  // A missing key prints a bare word without parentheses, so it cannot be mistaken for a stored
  // text "absent", which prints as QString(absent).
  std::printf("%s\n", v ? qPrintable(describe(*v)) : "absent");
  return 0;
}

} // namespace

// Sends values through SettingsDefaults and compares what comes back to the object that wrote
// them, to a new object in this process, and to a child started through main() with --read. init()
// gives every data row its own file, so rows do not see each other's keys. describe() is the
// common measure, since the child can only answer in text.
class TestSettingsDefaults : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void valueKeepsItsType_data();
  void valueKeepsItsType();
  void textOfEarlierFiles_data();
  void textOfEarlierFiles();
  void removeAndOverwrite();

private:
  std::unique_ptr<QTemporaryDir> tmp_;
  QString file_;
};

void TestSettingsDefaults::init() {
  tmp_ = std::make_unique<QTemporaryDir>();
  QVERIFY(tmp_->isValid());
  // Only the path is made here; the file and its two parent folders do not exist yet, so the
  // writer under test has to create them.
  file_ = tmp_->path() + QStringLiteral("/config/TesselVPN/app.tesselvpn.conf");
}

void TestSettingsDefaults::valueKeepsItsType_data() {
  QTest::addColumn<QVariant>("value");
  QTest::newRow("false (launch at login off)") << QVariant(false);
  QTest::newRow("true") << QVariant(true);
  QTest::newRow("int 0") << QVariant(0);
  QTest::newRow("negative int") << QVariant(-42);
  QTest::newRow("64-bit") << QVariant(qlonglong(1) << 40);
  QTest::newRow("largest unsigned 64-bit") << QVariant(std::numeric_limits<qulonglong>::max());
  QTest::newRow("real") << QVariant(1.5);
  // toString() gives 5 for this value, so only the type name in double(5) tells it from an int.
  QTest::newRow("whole real") << QVariant(5.0);
  QTest::newRow("large real") << QVariant(1e300);
  QTest::newRow("infinite real") << QVariant(-std::numeric_limits<double>::infinity());
  QTest::newRow("text") << QVariant(QStringLiteral("plain words"));
  QTest::newRow("empty text") << QVariant(QString());
  // This row and the next few mirror the bool and number rows: a stored text "false" must come
  // back as QString(false), not as bool(false).
  QTest::newRow("text \"false\"") << QVariant(QStringLiteral("false"));
  QTest::newRow("text \"true\"") << QVariant(QStringLiteral("true"));
  QTest::newRow("text of a number") << QVariant(QStringLiteral("5"));
  QTest::newRow("text of a real") << QVariant(QStringLiteral("2.50"));
  QTest::newRow("text in quotes") << QVariant(QStringLiteral("\"quoted\""));
  QTest::newRow("text with a quote") << QVariant(QStringLiteral("\"half"));
  QTest::newRow("text with @, comma, newline") << QVariant(QStringLiteral("@a, b\nc ; d = e"));
  QTest::newRow("Cyrillic text") << QVariant(QStringLiteral("Запуск при входе"));
  // The length is given because the first byte is zero and would otherwise end the array at once:
  // 0, 1, a space and five letters make 8.
  QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01 false", 8));
  QTest::newRow("date") << QVariant(QDateTime::fromSecsSinceEpoch(1767225600, QTimeZone::utc()));
}

void TestSettingsDefaults::valueKeepsItsType() {
  QFETCH(QVariant, value);
  const QString key = QStringLiteral("launchAtLogin");
  {
    SettingsDefaults writer(file_);
    writer.set(key, value);
    const auto own = writer.object(key);
    QVERIFY(own);
    // QVariant equality lets numbers of different types match, such as int 5 and double 5.0, so
    // the type name is compared as well.
    QCOMPARE(describe(*own), describe(value));
    QCOMPARE(*own, value);
  }
  QVERIFY(QFile::exists(file_));
  const auto back = SettingsDefaults(file_).object(key);
  QVERIFY(back);
  QCOMPARE(describe(*back), describe(value));
  QCOMPARE(*back, value);
  // The child starts without this process's cache, so its answer has to come from the disk.
  QCOMPARE(readInOtherProcess(file_, key), describe(value));
}

void TestSettingsDefaults::textOfEarlierFiles_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QVariant>("expected");
  QTest::newRow("false") << QByteArray("launchAtLogin=false") << QVariant(false);
  QTest::newRow("true") << QByteArray("launchAtLogin=true") << QVariant(true);
  QTest::newRow("number") << QByteArray("launchAtLogin=12") << QVariant(12);
  QTest::newRow("words") << QByteArray("launchAtLogin=not sure") << QVariant(QStringLiteral("not sure"));
}

// Files written before values carried their type hold bare text; it is read as the value it spells.
void TestSettingsDefaults::textOfEarlierFiles() {
  QFETCH(QByteArray, line);
  QFETCH(QVariant, expected);
  // Opening a file for writing does not create its folders.
  QVERIFY(QDir().mkpath(QFileInfo(file_).absolutePath()));
  QFile f(file_);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // QSettings keeps keys without a group under [General] in an INI file, so the key is looked up
  // by its bare name.
  f.write("[General]\n" + line + "\n");
  f.close();
  QCOMPARE(readInOtherProcess(file_, QStringLiteral("launchAtLogin")), describe(expected));
  const auto v = SettingsDefaults(file_).object(QStringLiteral("launchAtLogin"));
  QVERIFY(v);
  QCOMPARE(describe(*v), describe(expected));
}

void TestSettingsDefaults::removeAndOverwrite() {
  const QString key = QStringLiteral("launchAtLogin");
  {
    SettingsDefaults d(file_);
    // Both writes spell the same text but differ in type, so bool(false) below shows that the
    // second replaced the first whole; a leftover would read QString(false).
    d.set(key, QStringLiteral("false"));
    d.set(key, false);
  }
  QCOMPARE(readInOtherProcess(file_, key), describe(QVariant(false)));
  QVERIFY(!SettingsDefaults(file_).boolValue(key));
  // The temporary ends with this statement, so the checks that follow go through a new object and
  // then a new process.
  SettingsDefaults(file_).remove(key);
  QVERIFY(!SettingsDefaults(file_).object(key));
  QCOMPARE(readInOtherProcess(file_, key), QStringLiteral("absent"));
}

int main(int argc, char **argv) {
  // argv holds the program name, --read, the file and the key, in the order readInOtherProcess()
  // passes them.
  if (argc == 4 && std::strcmp(argv[1], "--read") == 0) {
    QCoreApplication app(argc, argv);
    return childRead(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
  }
  QCoreApplication app(argc, argv);
  TestSettingsDefaults t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_settingsdefaults.moc"
