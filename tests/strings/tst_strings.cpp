// The string table against the sources: every id the code asks for has a Russian text, the table holds
// no unfinished entry, and the embedded table is the one in resources/i18n.
#include "core/util/strings.h"
#include "support/testroot.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>
#include <optional>

namespace tessel::test {

// The line number counts from 1, and the file is whatever name the caller gives. idsUnder gives a
// path relative to the scanned folder, so the failure text has to put "src/" back in front of it.
struct TextUse {
  QString id;
  QString file;
  int line = 0;
};

// Blanks out // and /* */ comments (keeping line breaks), stepping over string, character and raw
// string literals, so an id quoted in a comment is not taken for a use and "//" in a URL is not a comment.
QString stripComments(const QString &text) {
  // The result keeps the length and line breaks of the input, because comments are overwritten
  // with spaces and never cut out. idsIn counts line breaks in this result to number the uses, so
  // removing characters here would shift every reported line. The scan itself reads the untouched
  // text and writes only to the copy.
  QString out = text;
  const qsizetype n = text.size();
  const auto isIdent = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
  const auto blank = [&](qsizetype from, qsizetype to) {
    for (qsizetype k = from; k < to; ++k)
      if (out[k] != u'\n') out[k] = u' ';
  };
  qsizetype i = 0;
  while (i < n) {
    const QChar c = text[i];
    const QChar next = i + 1 < n ? text[i + 1] : QChar();
    if (c == u'/' && next == u'/') {
      // The blanked range stops before the line break, which the next round steps over as ordinary
      // text. A comment on a last line without a line break runs to the end of the text.
      qsizetype end = text.indexOf(u'\n', i);
      if (end < 0) end = n;
      blank(i, end);
      i = end;
    } else if (c == u'/' && next == u'*') {
      qsizetype end = text.indexOf(QStringLiteral("*/"), i + 2);
      end = end < 0 ? n : end + 2;
      blank(i, end);
      i = end;
    } else if (c == u'"' && i > 0 && text[i - 1] == u'R') {
      // R"delim( ... )delim", also with an encoding prefix (u8R, uR, UR, LR).
      qsizetype start = i - 1;
      while (start > 0 && isIdent(text[start - 1])) --start;
      // The whole identifier before the quote is compared, not just its last letter: u8R counts as
      // a raw prefix, while a longer name that merely ends in R does not.
      const QString prefix = text.mid(start, i - start);
      const qsizetype open = text.indexOf(u'(', i + 1);
      const bool raw = open >= 0 && QStringList{"R", "u8R", "uR", "UR", "LR"}.contains(prefix);
      if (!raw) {
        ++i;
        continue;
      }
      // The delimiter between the quote and the parenthesis becomes part of the closing mark. For
      // R"x(//")x" the delimiter is x, so the literal ends at )x" and the quote right after the
      // slashes is passed over.
      const QString closing = u')' + text.mid(i + 1, open - i - 1) + u'"';
      const qsizetype end = text.indexOf(closing, open + 1);
      i = end < 0 ? n : end + closing.size();
    } else if (c == u'"' || (c == u'\'' && (i == 0 || !isIdent(text[i - 1])))) {
      // A quote after a digit is a digit separator (1'000), not a character literal.
      qsizetype j = i + 1;
      while (j < n && text[j] != c && text[j] != u'\n') j += text[j] == u'\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the literal. The search
      // also gives up at a line break, which limits an unbalanced quote to its own line. The index
      // may land past the end of the text, which the loop condition tolerates.
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The literal ids of qtTrId / qsTrId calls and of QT_TRID_NOOP marks in one file's text.
QList<TextUse> idsIn(const QString &text, const QString &file) {
  // A double-quoted id lands in group 1 and a single-quoted one, as QML allows, in group 2. The
  // word boundary rejects myqtTrId, and the required parenthesis rejects qtTrIdX. A call whose
  // argument is a variable does not match, so such an id is only seen where a NOOP mark spells it
  // out.
  static const QRegularExpression call(QStringLiteral("\\b(?:qtTrId|qsTrId|QT_TRID_NOOP|QT_TRID_N_NOOP)\\s*\\(\\s*"
                                                      "(?:\"((?:[^\"\\\\\\n]|\\\\.)*)\"|'((?:[^'\\\\\\n]|\\\\.)*)')"));
  const QString code = stripComments(text);
  QList<TextUse> uses;
  for (auto it = call.globalMatch(code); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // The group that took no part in the match is null, which tells the two quote styles apart. An
    // empty literal comes out as an empty id and is kept, so that the source check can report it.
    const QString id = m.captured(1).isNull() ? m.captured(2) : m.captured(1);
    uses.append({id, file, int(code.left(m.capturedStart()).count(u'\n')) + 1});
  }
  return uses;
}

// Every text use in the sources under `dir` (C++ and QML/JavaScript).
QList<TextUse> idsUnder(const QString &dir) {
  QList<TextUse> uses;
  QDirIterator it(dir, {"*.cpp", "*.h", "*.hpp", "*.cc", "*.qml", "*.js", "*.mjs"}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    uses += idsIn(QString::fromUtf8(f.readAll()), QDir(dir).relativeFilePath(path));
  }
  return uses;
}

// A missing translation element and an empty one both leave the text empty; hasTranslation records
// which it was. The line is where the reader stood at the message's start tag.
struct TableEntry {
  QString context;
  QString id;
  QString source;
  QString translation;
  QString type; // the translation's state: empty when finished
  bool hasTranslation = false;
  qint64 line = 0;
};

// The messages of a .ts file; `error` is set when the file does not read as one.
QList<TableEntry> readTable(const QString &path, QString *error) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("cannot open ") + path;
    return {};
  }
  QXmlStreamReader xml(&f);
  QList<TableEntry> entries;
  QString context;
  std::optional<TableEntry> message;
  // The optional message doubles as the state "inside a message element". It is set at the start
  // tag, filled by the source and translation elements, and appended and cleared at the end tag.
  // Source and translation elements met outside a message are ignored.
  while (!xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::EndElement && xml.name() == u"message" && message) {
      entries.append(*message);
      message.reset();
    }
    if (token != QXmlStreamReader::StartElement) continue;
    if (xml.name() == u"context") {
      // Clearing the name here keeps a context without a name element from inheriting the name of
      // the one before it.
      context.clear();
    } else if (xml.name() == u"name" && !message) {
      context = xml.readElementText();
    } else if (xml.name() == u"message") {
      message = TableEntry{
          context, xml.attributes().value(QLatin1StringView("id")).toString(), {}, {}, {}, false, xml.lineNumber()};
    } else if (xml.name() == u"source" && message) {
      // Without a flag, readElementText treats a nested element as an error, so markup inside a
      // source text makes the whole read report a failure.
      message->source = xml.readElementText();
    } else if (xml.name() == u"translation" && message) {
      message->hasTranslation = true;
      // The attribute has to be read before the text, because readElementText moves the reader on
      // to the end tag, where the attributes are gone.
      message->type = xml.attributes().value(QLatin1StringView("type")).toString();
      message->translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
  }
  // Entries completed before the error are still returned, and on success the error text is left
  // untouched. Callers must therefore pass in an empty string and check it before they use the
  // list.
  if (xml.hasError()) *error = QStringLiteral("%1:%2: %3").arg(path).arg(xml.lineNumber()).arg(xml.errorString());
  return entries;
}

QString tablePath() { return sourceDir() + QStringLiteral("/resources/i18n/tessel_ru.ts"); }

// The %1 … %99 and %n markers of a text, sorted.
QStringList placeholders(const QString &text) {
  // Sorting lets a translation reorder its markers: "%2 of %1" and "%1 of %2" both give %1, %2.
  // Repeats are kept, so using %1 twice where the source has it once counts as a difference.
  static const QRegularExpression marker(QStringLiteral("%(?:\\d{1,2}|n)"));
  QStringList found;
  for (auto it = marker.globalMatch(text); it.hasNext();) found.append(it.next().captured());
  found.sort();
  return found;
}

} // namespace tessel::test

using namespace tessel;
using tessel::test::TextUse;

// Qt Test runs initTestCase before the other slots and skips them if it fails, so each lookup
// below can count on the table being installed. Two checks work in opposite directions: one goes
// from the ids in the sources to the table, the other from the .ts file to the installed table.
class TestStrings : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void initTestCase() { QVERIFY(Strings::install()); }

  void installIsIdempotent() {
    QVERIFY(Strings::install());
    QVERIFY(Strings::install());
    QCOMPARE(qtTrId("home.update.title"), QStringLiteral("Доступна новая версия"));
  }

  // The scanner the source check relies on: a fault here would make that check pass on nothing.
  void scannerFindsLiteralIds_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("ids"); // "id@line"
    QTest::newRow("C++ call") << R"(x = qtTrId("home.update.title");)" << QStringList{"home.update.title@1"};
    QTest::newRow("QML call, spaces") << "text: qsTrId( 'home.update.text' )\nother: qsTrId(\"a.b\")"
                                      << QStringList{"home.update.text@1", "a.b@2"};
    QTest::newRow("mark for later") << "static const char *ids[] = {QT_TRID_NOOP(\"url.badURL\")};"
                                    << QStringList{"url.badURL@1"};
    QTest::newRow("line comment") << "// qtTrId(\"in.comment\")\nqtTrId(\"in.code\")" << QStringList{"in.code@2"};
    QTest::newRow("block comment") << "/* qtTrId(\"a.b\")\n qtTrId(\"c.d\") */ qtTrId(\"e.f\")" << QStringList{"e.f@2"};
    // If the slashes inside the literal opened a comment, the rest of the line would be blanked
    // and a.b would be lost.
    QTest::newRow("slashes in a string") << "u = \"https://x\"; t = qtTrId(\"a.b\"); // qtTrId(\"c.d\")"
                                         << QStringList{"a.b@1"};
    QTest::newRow("slashes in a raw string") << "u = R\"x(//\")x\"; t = qtTrId(\"a.b\");" << QStringList{"a.b@1"};
    QTest::newRow("comment opener in a char") << "c = '/'; d = '\"'; t = qtTrId(\"a.b\");" << QStringList{"a.b@1"};
    QTest::newRow("digit separators") << "n = 1'000'000; t = qtTrId(\"a.b\");" << QStringList{"a.b@1"};
    QTest::newRow("other names") << "myqtTrId(\"a.b\"); qtTrIdX(\"c.d\"); tr(\"e.f\");" << QStringList{};
  }
  void scannerFindsLiteralIds() {
    QFETCH(QString, code);
    QFETCH(QStringList, ids);
    QStringList found;
    for (const TextUse &u : test::idsIn(code, QStringLiteral("f.cpp")))
      found.append(u.id + u'@' + QString::number(u.line));
    // The lists are compared in order, so the scanner must also return uses in the order they
    // stand in the text.
    QCOMPARE(found, ids);
  }

  void everyIdInTheSourcesHasAText() {
    const QList<TextUse> uses = test::idsUnder(test::sourceDir() + QStringLiteral("/src"));
    QSet<QString> seen;
    QStringList missing;
    for (const TextUse &u : uses) {
      seen.insert(u.id);
      // qtTrId hands back the id itself when it finds no text, so equality means the id is
      // missing. Each use is listed, so one id missing in three places gives three entries.
      if (u.id.isEmpty() || qtTrId(qPrintable(u.id)) == u.id)
        missing.append(QStringLiteral("\"%1\" (src/%2:%3)").arg(u.id, u.file).arg(u.line));
    }
    // The scan saw the sources at all: texts the core is known to use.
    QVERIFY2(seen.contains(QStringLiteral("home.update.title")) && seen.contains(QStringLiteral("key.down")),
             qPrintable(QStringLiteral("no known text use found under %1/src").arg(test::sourceDir())));
    QVERIFY2(missing.isEmpty(),
             qPrintable(QStringLiteral("ids without a text in resources/i18n/tessel_ru.ts: ") + missing.join(", ")));
  }

  void tableHasNoEmptyOrUnfinishedEntry() {
    QString error;
    const QList<test::TableEntry> entries = test::readTable(test::tablePath(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!entries.isEmpty());
    // At least one dot is required and the first letter must be small: "url.badURL" passes, while
    // "title" and "Home.title" do not.
    static const QRegularExpression idForm(QStringLiteral("^[a-z][A-Za-z0-9]*(\\.[A-Za-z0-9]+)+$"));
    QSet<QString> ids;
    // Faults are collected instead of failing at once, so one run shows everything wrong with the
    // table.
    QStringList faults;
    for (const test::TableEntry &e : entries) {
      const QString at = QStringLiteral("line %1 \"%2\": ").arg(e.line).arg(e.id);
      if (!idForm.match(e.id).hasMatch()) faults.append(at + "no dotted id (area first)");
      if (!e.context.isEmpty()) faults.append(at + "inside context \"" + e.context + "\", not an id-based entry");
      if (ids.contains(e.id)) faults.append(at + "id twice");
      ids.insert(e.id);
      if (!e.type.isEmpty()) faults.append(at + "translation is " + e.type);
      if (!e.hasTranslation || e.translation.trimmed().isEmpty()) faults.append(at + "empty translation");
      // Such a text could not be told from a failed lookup, which also yields the id.
      if (e.translation == e.id) faults.append(at + "translation is the id");
      // An entry with no source text has nothing to compare its markers with, so it is passed
      // over.
      if (!e.source.isEmpty() && test::placeholders(e.source) != test::placeholders(e.translation))
        faults.append(at + "placeholders differ from the source text");
      // The compiled table embedded in the core is this one (built from it, nothing dropped).
      if (!e.id.isEmpty() && e.type.isEmpty() && qtTrId(qPrintable(e.id)) != e.translation)
        faults.append(at + "the installed table gives \"" + qtTrId(qPrintable(e.id)) + "\"");
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("\n")));
  }

  void knownTexts_data() {
    // The wording is pinned here letter by letter, so changing one of these texts in the .ts file
    // means changing its row too.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("key.down") << "key.down"
                              << "Сервер сейчас недоступен. Попробуйте ещё раз чуть позже.";
    QTest::newRow("home.update.title") << "home.update.title"
                                       << "Доступна новая версия";
    QTest::newRow("home.update.text") << "home.update.text"
                                      << "Обновите приложение, чтобы продолжать подключаться.";
    QTest::newRow("gate.refused.fallback") << "gate.refused.fallback"
                                           << "Сервер отказал в учётке, напишите в поддержку";
    QTest::newRow("error.decode") << "error.decode"
                                  << "Не удалось прочитать данные, так как они имеют неверный формат.";
    QTest::newRow("url.cancelled") << "url.cancelled"
                                   << "отменено";
    QTest::newRow("url.ats") << "url.ats"
                             << "Ресурс не может быть загружен: требуется защищённое соединение.";
    QTest::newRow("url.unknown") << "url.unknown"
                                 << "Произошла неизвестная ошибка сети.";
    QTest::newRow("file.write.unknown") << "file.write.unknown"
                                        << "Не удалось сохранить файл «%1».";
  }
  void knownTexts() {
    QFETCH(QString, id);
    QFETCH(QString, text);
    QCOMPARE(qtTrId(qPrintable(id)), text);
  }

  void argumentsFillTheText() {
    QCOMPARE(qtTrId("file.write.unknown").arg(QStringLiteral("account.json")),
             QStringLiteral("Не удалось сохранить файл «account.json»."));
  }

  void unknownIdIsReported() {
    // The expected warning must be announced before the lookup. The text has to match exactly, and
    // the test also fails if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, "string table: no text for id \"tessel.test.missing\"");
    QCOMPARE(qtTrId("tessel.test.missing"), QStringLiteral("tessel.test.missing"));
  }

  // Lookups with a context (Qt's own tr() texts) are not ids; the table stays quiet about them.
  void contextLookupsAreNotReported() {
    // From here on any warning fails the test, so this has to stand before the lookup. The
    // translate call returns its source text when no translation exists.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QCOMPARE(QCoreApplication::translate("QObject", "Cancel"), QStringLiteral("Cancel"));
  }
};

QTEST_MAIN(TestStrings)
#include "tst_strings.moc"
