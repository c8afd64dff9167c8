// `tesselctl lists` as separate processes: the shipped list grouped by the catalog, and a list fetched
// from the development service with names no service claims.
#include "support/cliprocess.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using tessel::test::DevService;
using tessel::test::Run;

namespace tessel::test {

// "Title: Name [a, b]; … | …" of the printed sections.
QString describeLists(const QJsonArray &sections) {
  // Reading a missing key from a QJsonValue gives an undefined value, which turns into an empty
  // string or array here. Malformed output therefore appears as a readable mismatch instead of
  // stopping the test.
  QStringList out;
  for (const QJsonValue &s : sections) {
    QStringList rows;
    for (const QJsonValue &r : s[QLatin1String("rows")].toArray()) {
      QStringList domains;
      for (const QJsonValue &d : r[QLatin1String("domains")].toArray()) domains << d.toString();
      rows << r[QLatin1String("name")].toString() + QStringLiteral(" [") + domains.join(QStringLiteral(", ")) + u']';
    }
    out << s[QLatin1String("title")].toString() + QStringLiteral(": ") + rows.join(QStringLiteral("; "));
  }
  return out.join(QStringLiteral(" | "));
}

} // namespace tessel::test

// Each test works in a temporary root of its own and sees the program only from outside: exit
// code, standard output, standard error and what is left under the root.
class TestTesselctlLists : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void init();
  void shippedList();
  void fetchedList();
  void extraWordsAreAUsageError();

private:
  // Calls within one test share the root, so what one process stores there is available to the
  // next. The extra variables are added after the base environment; fetchedList uses them to point
  // the program at its service.
  Run ctl(const QStringList &args, const QProcessEnvironment &extra = {}) const {
    QProcessEnvironment env = tessel::test::cliEnvironment(root_->path());
    tessel::test::insertAll(env, extra);
    return tessel::test::runProcess(TESSELCTL_EXE, args, env);
  }
  std::unique_ptr<QTemporaryDir> root_;
};

void TestTesselctlLists::init() {
  // Qt Test calls init before each test function. Replacing the pointer deletes the previous
  // directory, so no test sees the files of another.
  root_ = std::make_unique<QTemporaryDir>();
  QVERIFY(root_->isValid());
}

void TestTesselctlLists::shippedList() {
  const Run r = ctl({"lists"});
  QVERIFY2(r.code == 0, r.err.constData());
  QVERIFY(r.out.endsWith('\n'));
  const QJsonDocument doc = QJsonDocument::fromJson(r.out);
  QVERIFY(doc.isArray());
  const QJsonArray sections = doc.array();
  QCOMPARE(sections.size(), 8);
  // Anchored at both ends, so a short form, a name or small hex digits do not pass as a colour.
  static const QRegularExpression colour(QStringLiteral("^#[0-9A-F]{6}$"));
  int rows = 0, domains = 0;
  for (const QJsonValue &s : sections) {
    // QJsonObject returns its keys sorted, hence the alphabetical lists. Comparing the whole list
    // also rejects extra keys.
    QCOMPARE(s.toObject().keys(), (QStringList{"rows", "title"}));
    QVERIFY(s[QLatin1String("title")].toString() != QStringLiteral("Ещё"));
    for (const QJsonValue &row : s[QLatin1String("rows")].toArray()) {
      ++rows;
      QCOMPARE(row.toObject().keys(), (QStringList{"domains", "ink", "name", "tile"}));
      domains += int(row[QLatin1String("domains")].toArray().size());
      QVERIFY(colour.match(row[QLatin1String("tile")].toString()).hasMatch());
      QVERIFY(colour.match(row[QLatin1String("ink")].toString()).hasMatch());
    }
  }
  QCOMPARE(rows, 61);
  QCOMPARE(domains, 151);
  // The indexes 0 and 7 used from here on rely on the size check of 8 above.
  const QJsonObject first = sections.at(0)[QLatin1String("rows")].toArray().at(0).toObject();
  QCOMPARE(sections.at(0)[QLatin1String("title")].toString(), QStringLiteral("Нейросети"));
  QCOMPARE(first[QLatin1String("name")].toString(), QStringLiteral("ChatGPT"));
  QCOMPARE(first[QLatin1String("tile")].toString(), QStringLiteral("#10A37F"));
  QCOMPARE(first[QLatin1String("ink")].toString(), QStringLiteral("#FFFFFF"));
  QCOMPARE(sections.at(7)[QLatin1String("title")].toString(), QStringLiteral("Сборка и базы"));
  // Reading the lists starts no network work.
  QVERIFY(!tessel::test::rootEvents(root_->path()).join(u'\n').contains(QStringLiteral("list.")));
}

void TestTesselctlLists::fetchedList() {
  const QString names = root_->filePath(QStringLiteral("names.txt"));
  {
    // The inner scope closes the file and so flushes it before the service is given its path.
    QFile f(names);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The names are unsorted, one is doubled and the last has no newline, so sorting, repetition
    // and the end of the list are covered together.
    f.write("chatgpt.com\nzeta.example\nalpha.example\nalpha.example");
  }
  DevService service(root_->path(), {}, {QStringLiteral("--names"), names});
  QVERIFY2(service.origin.startsWith("https://127.0.0.1:"), qPrintable(service.origin));
  // The refresh has to finish first: on a fresh root the lists command prints the shipped catalog,
  // as shippedList shows.
  const Run refresh = ctl({"refresh-lists"}, service.env());
  QVERIFY2(refresh.code == 0, refresh.err.constData());
  const Run r = ctl({"lists"}, service.env());
  QVERIFY2(r.code == 0, r.err.constData());
  const QJsonArray sections = QJsonDocument::fromJson(r.out).array();
  // Both copies of alpha.example remain, and they move ahead of zeta.example, which came earlier
  // in the input.
  QCOMPARE(tessel::test::describeLists(sections),
           QStringLiteral("Нейросети: ChatGPT [chatgpt.com] | Ещё: alpha.example [alpha.example]; alpha.example "
                          "[alpha.example]; zeta.example [zeta.example]"));
  // Safe to index because the comparison above has fixed the sections and rows. A leftover has no
  // colour of its own, so this checks the fallback tile.
  const QJsonObject alpha = sections.at(1)[QLatin1String("rows")].toArray().at(0).toObject();
  QCOMPARE(alpha[QLatin1String("tile")].toString(), QStringLiteral("#7B42BC"));
  QCOMPARE(alpha[QLatin1String("ink")].toString(), QStringLiteral("#FFFFFF"));
}

void TestTesselctlLists::extraWordsAreAUsageError() {
  const Run r = ctl({"lists", "all"});
  // A refused command line has its own exit code, and standard output stays empty so that a script
  // reading JSON gets none.
  QCOMPARE(r.code, 2);
  QVERIFY(r.out.isEmpty());
  QVERIFY(r.err.contains("usage: tesselctl lists"));
}

QTEST_GUILESS_MAIN(TestTesselctlLists)
#include "tst_tesselctl_lists.moc"
