// The service catalog and how the lists screen groups names with it: the grouping table, the tile
// colours and letters, and the flat row model the screen draws.
#include "core/lists/servicebook.h"
#include "core/lists/servicerows.h"
#include "support/testroot.h"

#include <QFile>
#include <QSet>
#include <QtTest>

using namespace tessel;
using ServiceBook::Row;
using ServiceBook::Shown;

namespace tessel::test {

// A compact form of the grouping for comparisons and failure messages: "Title: Name [a, b]; Name [c] |
// Title: ...".
QString describe(const std::vector<Shown> &shown) {
  // A section without rows would still print as "Title: ", so an empty section and a hidden one
  // give different strings and a test can tell them apart.
  QStringList sections;
  for (const Shown &s : shown) {
    QStringList rows;
    // The domains are joined in the order the row holds them, so comparing strings also checks
    // their order: a row ChatGPT with chatgpt.com and sora.com becomes "ChatGPT [chatgpt.com,
    // sora.com]".
    for (const Row &r : s.rows) rows << r.name + QStringLiteral(" [") + r.domains.join(QStringLiteral(", ")) + u']';
    sections << s.title + QStringLiteral(": ") + rows.join(QStringLiteral("; "));
  }
  return sections.join(QStringLiteral(" | "));
}

} // namespace tessel::test

// Qt Test runs each private slot on its own, and a slot with a matching _data slot once per row of
// that table. The first two tests pin the catalog itself; the grouping, tile and letter tests then
// call the static functions directly, and the last one drives the same grouping through the row
// model.
class TestServiceBook : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void catalogLayout();
  void catalogIsTheShippedList();
  void sections_data();
  void sections();
  void leftoversInCodePointOrder();
  void leftoversInCodePointOrderAtScale();
  void shippedListHasNoLeftovers();
  void tile_data();
  void tile();
  void letter_data();
  void letter();
  void rowsFollowTheSharedNames();
};

void TestServiceBook::catalogLayout() {
  // Bound by reference on purpose: the last check compares addresses, and a copy would have an
  // address of its own.
  const auto &catalog = ServiceBook::catalog();
  QStringList titles;
  int services = 0, domains = 0;
  QStringList names;
  for (const auto &section : catalog) {
    titles << section.title;
    for (const auto &service : section.services) {
      ++services;
      domains += int(service.domains.size());
      names << service.name;
      // The grouping ignores the letter case of a name and shows the catalog's spelling, so an
      // entry with capitals here would surface on the screen as written.
      for (const QString &d : service.domains) QCOMPARE(d, d.toLower());
    }
  }
  // The order counts as well as the text, because sections are displayed in catalog order. The
  // heading for leftovers is not among these eight; the grouping adds it.
  QCOMPARE(titles, (QStringList{"Нейросети", "Код", "Картинки и звук", "Модели по API", "Работа", "Облака",
                                "Мессенджер", "Сборка и базы"}));
  // These totals are repeated in shippedListHasNoLeftovers, in the test of the lists command and
  // in the "8 61" of the lists screen, so a change to the catalog has to be carried to all of
  // them.
  QCOMPARE(services, 61);
  QCOMPARE(domains, 151);
  QCOMPARE(names.first(), QStringLiteral("ChatGPT"));
  QCOMPARE(names.last(), QStringLiteral("Terraform"));
  QVERIFY(names.contains(QStringLiteral("crates.io")));
  QVERIFY(names.contains(QStringLiteral("Hugging Face")));
  // Built once: the same object every time.
  QCOMPARE(&ServiceBook::catalog(), &catalog);
}

// The bundled block list is the catalog's domains, in catalog order.
void TestServiceBook::catalogIsTheShippedList() {
  QFile f(tessel::test::sourceDir() + QStringLiteral("/resources/blocked.txt"));
  QVERIFY(f.open(QIODevice::ReadOnly));
  // Nothing is trimmed or skipped after the split. A newline at the end of the list would add an
  // empty last element, and a carriage return would stay attached to its domain; either makes the
  // comparison fail.
  const QStringList shipped = QString::fromUtf8(f.readAll()).split(u'\n');
  QStringList domains;
  for (const auto &section : ServiceBook::catalog())
    for (const auto &service : section.services) domains += service.domains;
  // Lists are compared element by element, so a domain that is missing, repeated or out of place
  // in the list fails here, not just a different set.
  QCOMPARE(domains, shipped);
}

void TestServiceBook::sections_data() {
  // The column names and types must match the QFETCH lines in sections(). Plain string literals in
  // a QString column are read by Qt Test as UTF-8, which is what lets the Cyrillic titles be
  // written directly.
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QString>("shown");
  QTest::newRow("empty: no sections, not even the leftovers") << QStringList{} << "";
  QTest::newRow("one domain") << QStringList{"chatgpt.com"} << "Нейросети: ChatGPT [chatgpt.com]";
  QTest::newRow("letter case: counted, shown as the catalog writes it")
      << QStringList{"ChatGPT.COM"} << "Нейросети: ChatGPT [chatgpt.com]";
  QTest::newRow("two spellings of one domain: one entry")
      << QStringList{"CHATGPT.com", "chatgpt.com"} << "Нейросети: ChatGPT [chatgpt.com]";
  // The input runs chat, sora, chatgpt, and the row comes out chatgpt, sora, chat. ChatGPT domains
  // that the input lacks are not listed.
  QTest::newRow("partial service: present domains in catalog order")
      << QStringList{"chat.com", "sora.com", "chatgpt.com"} << "Нейросети: ChatGPT [chatgpt.com, sora.com, chat.com]";
  QTest::newRow("sections without rows are hidden") << QStringList{"t.me"} << "Мессенджер: Telegram [t.me]";
  // Six names give five sections. ChatGPT precedes Claude although claude.ai comes earlier in the
  // input, and zeta.example goes last although it is the first name given.
  QTest::newRow("catalog order of sections and services, leftovers last")
      << QStringList{"zeta.example", "t.me", "miro.com", "github.com", "claude.ai", "chatgpt.com"}
      << "Нейросети: ChatGPT [chatgpt.com]; Claude [claude.ai] | Код: GitHub [github.com] | Работа: Miro [miro.com] | "
         "Мессенджер: Telegram [t.me] | Ещё: zeta.example [zeta.example]";
  QTest::newRow("only leftovers") << QStringList{"b.example"} << "Ещё: b.example [b.example]";
  // Capitals have lower code points (B is 66, Z is 90, a is 97), hence B, Z, a, b. Unlike catalog
  // domains, leftovers keep their spelling and are not merged, so b.example appears twice and
  // B.example stays apart from it.
  QTest::newRow("leftovers as written, capitals first, each occurrence")
      << QStringList{"b.example", "a.example", "B.example", "b.example", "Zeta.example"}
      << "Ещё: B.example [B.example]; Zeta.example [Zeta.example]; a.example [a.example]; b.example [b.example]; "
         "b.example [b.example]";
  // A name below a catalog domain is a name of its own.
  QTest::newRow("subdomain is a leftover")
      << QStringList{"www.chatgpt.com"} << "Ещё: www.chatgpt.com [www.chatgpt.com]";
  QTest::newRow("the registry's own name") << QStringList{"crates.io"} << "Сборка и базы: crates.io [crates.io]";
}

void TestServiceBook::sections() {
  QFETCH(QStringList, names);
  QFETCH(QString, shown);
  // Comparing one string instead of nested structures makes a failure print the whole expected and
  // actual grouping.
  QCOMPARE(tessel::test::describe(ServiceBook::sections(names)), shown);
}

// Above U+FFFF a code point is two UTF-16 units from U+D800 up, so comparing units would put U+1F600
// before U+FF01; by code point it comes after (and after U+E000 as well).
void TestServiceBook::leftoversInCodePointOrder() {
  const QString emoji = QString::fromUcs4(U"\U0001F600.example");
  const QString fullwidth = QStringLiteral(u"\uFF01.example");
  const QString privateUse = QStringLiteral(u"\uE000.example");
  const QString cyrillic = QStringLiteral("я.example");
  // Guards the premise of the test. U+1F600 is stored as the units D83D DE00, and D83D is below
  // FF01; if this comparison went the other way, the order checked below would no longer tell the
  // two sorts apart.
  QVERIFY(QString::compare(emoji, fullwidth) < 0); // what plain UTF-16 order would give
  // The names are passed in exactly the reverse of the expected order, so a grouping that left
  // them unsorted could not pass.
  const auto shown = ServiceBook::sections({emoji, fullwidth, privateUse, cyrillic, QStringLiteral("z.example")});
  QCOMPARE(shown.size(), size_t(1));
  QCOMPARE(shown[0].title, ServiceBook::kMore);
  QStringList order;
  for (const Row &r : shown[0].rows) {
    // A leftover has no service to belong to, so its row uses the name both as its title and as
    // its single domain.
    QCOMPARE(r.domains, QStringList{r.name});
    order << r.name;
  }
  // In code points the first characters are 7A, 44F, E000, FF01 and 1F600, which is ascending.
  QCOMPARE(order, (QStringList{QStringLiteral("z.example"), cyrillic, privateUse, fullwidth, emoji}));
}

// Thousands of leftovers (the sort then works on prefixes of the names) against a plain comparison of
// their code points: shared prefixes, prefixes of each other, duplicates, capitals, and units around
// and above U+D800.
void TestServiceBook::leftoversInCodePointOrderAtScale() {
  // D7FF and E000 are the neighbours of the surrogate range, FFFF is the last code point held in
  // one unit and 10000 the first that needs two. No lone surrogate is included, so each generated
  // name is well-formed UTF-16.
  const QList<char32_t> alphabet{U'a', U'b', U'Z', U'.', U'-', U'я', 0xD7FF, 0xE000, 0xFF01, 0xFFFF, 0x10000, 0x1F600};
  // A fixed seed gives the same names on each run, so a reported position can be reproduced.
  quint64 seed = 7;
  // A linear congruential generator modulo 2^64, relying on unsigned wraparound. The low bits of
  // such a generator repeat after short periods, so the result takes the top 31 bits.
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return quint32(seed >> 33);
  };
  QStringList names;
  // Two stems begin alike and one is empty, so many names agree for several characters and the
  // sort has to look past a short prefix.
  const QStringList stems{QStringLiteral("www.exam"), QStringLiteral("www.ex"), QString(), QStringLiteral("api.")};
  for (int i = 0; i < 3000; ++i) {
    QString name = stems.at(next() % stems.size());
    const int extra = int(next() % 12);
    for (int k = 0; k < extra; ++k) {
      const char32_t c = alphabet.at(next() % alphabet.size());
      name += QString::fromUcs4(&c, 1);
    }
    // An empty stem with zero extra characters would give an empty name; "x" takes its place.
    if (name.isEmpty()) name = QStringLiteral("x");
    names << name;
    if (next() % 20 == 0) names << name; // a duplicate
  }
  const auto shown = ServiceBook::sections(names);
  // A single section also shows that no generated name happened to match a catalog domain, which
  // would have moved it out of the leftovers.
  QCOMPARE(shown.size(), size_t(1));
  QStringList got;
  for (const Row &r : shown[0].rows) got << r.name;
  QStringList expected = names;
  // The reference order compares whole code point lists lexicographically, so a name that is a
  // prefix of another comes first. Converting on each comparison is slow but leaves no doubt about
  // the order.
  std::sort(expected.begin(), expected.end(),
            [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
  // Checked before the loop, which reads both lists at the same positions. It also proves that
  // duplicates are kept.
  QCOMPARE(got.size(), expected.size());
  // The message is the position of the first difference, as the names themselves contain
  // characters that print badly.
  for (qsizetype i = 0; i < got.size(); ++i) QVERIFY2(got.at(i) == expected.at(i), qPrintable(QString::number(i)));
}

void TestServiceBook::shippedListHasNoLeftovers() {
  QStringList all;
  for (const auto &section : ServiceBook::catalog())
    for (const auto &service : section.services) all += service.domains;
  // The catalog's own domains go through the grouping and must come back as the same 8 sections,
  // 61 rows and 151 domains that catalogLayout counts, so no domain is dropped, repeated or left
  // over.
  const auto shown = ServiceBook::sections(all);
  QCOMPARE(shown.size(), size_t(8));
  int rows = 0, domains = 0;
  for (const Shown &s : shown) {
    QVERIFY(s.title != ServiceBook::kMore);
    rows += int(s.rows.size());
    for (const Row &r : s.rows) domains += int(r.domains.size());
  }
  QCOMPARE(rows, 61);
  QCOMPARE(domains, 151);
}

void TestServiceBook::tile_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("tile");
  QTest::addColumn<QString>("ink");
  // Colours are compared as text, so the capital hex digits are part of what is expected.
  const QString white = QStringLiteral("#FFFFFF"), ink = QStringLiteral("#1D1D1F");
  QTest::newRow("ChatGPT: its own colour") << "ChatGPT"
                                           << "#10A37F" << white;
  QTest::newRow("Claude") << "Claude"
                          << "#D97757" << white;
  QTest::newRow("Gemini") << "Gemini"
                          << "#4285F4" << white;
  QTest::newRow("Canva") << "Canva"
                         << "#00C4CC" << white;
  QTest::newRow("Figma") << "Figma"
                         << "#F24E1E" << white;
  QTest::newRow("Notion: black") << "Notion"
                                 << "#000000" << white;
  QTest::newRow("Slack") << "Slack"
                         << "#611F69" << white;
  QTest::newRow("npm") << "npm"
                       << "#CB3837" << white;
  // The table is by exact name.
  QTest::newRow("chatgpt: not the table's name, hashed") << "chatgpt"
                                                         << "#02B159" << white;
  // The four one-letter names reach each entry of the fallback palette once. Their code points 97,
  // 98, 99 and 100 leave 1, 2, 3 and 0 when divided by four, matching the entries named in the
  // rows.
  QTest::newRow("a: entry 1") << "a"
                              << "#0078D7" << white;
  QTest::newRow("b: entry 2") << "b"
                              << "#7B42BC" << white;
  QTest::newRow("c: entry 3") << "c"
                              << "#02B159" << white;
  QTest::newRow("d: entry 0") << "d"
                              << "#1D1D1F" << white;
  QTest::newRow("empty: entry 0") << ""
                                  << "#1D1D1F" << white;
  // By code point (U+1F600 gives 0); by UTF-16 unit it would be 3.
  QTest::newRow("supplementary character") << QString::fromUcs4(U"\U0001F600") << "#1D1D1F" << white;
  // The letter colour depends on the name, not on the tile: Miro and miro share the tile #0078D7,
  // yet only Miro gets the dark letter.
  QTest::newRow("Miro: hashed, dark letter") << "Miro"
                                             << "#0078D7" << ink;
  QTest::newRow("Supabase") << "Supabase"
                            << "#1D1D1F" << ink;
  QTest::newRow("Neon") << "Neon"
                        << "#7B42BC" << ink;
  QTest::newRow("MongoDB") << "MongoDB"
                           << "#7B42BC" << ink;
  QTest::newRow("miro: only the exact names get the dark letter") << "miro"
                                                                  << "#0078D7" << white;
}

void TestServiceBook::tile() {
  QFETCH(QString, name);
  QFETCH(QString, tile);
  QFETCH(QString, ink);
  QCOMPARE(ServiceBook::tile(name), tile);
  QCOMPARE(ServiceBook::tileInk(name), ink);
}

void TestServiceBook::letter_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("letter");
  QTest::newRow("plain") << "ChatGPT"
                         << "C";
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("digit") << "1Password"
                         << "1";
  QTest::newRow("emoji: both halves") << QString::fromUcs4(U"\U0001F600.example") << QString::fromUcs4(U"\U0001F600");
  // The letter is what a reader sees as one character, here two code points. Taking only the first
  // would lose the accent.
  QTest::newRow("combining mark stays with its letter")
      << QStringLiteral(u"e\u0301tude.example") << QStringLiteral(u"e\u0301");
  // The flag is two code points and four UTF-16 units; the "ru" after it must not be pulled in.
  QTest::newRow("flag: two regional indicators")
      << QString::fromUcs4(U"\U0001F1F7\U0001F1FAru") << QString::fromUcs4(U"\U0001F1F7\U0001F1FA");
  // The letter keeps its case: a small я is not turned into a capital.
  QTest::newRow("cyrillic") << "яндекс.рф"
                            << "я";
}

void TestServiceBook::letter() {
  QFETCH(QString, name);
  QFETCH(QString, letter);
  QCOMPARE(ServiceBook::letter(name), letter);
}

namespace tessel::test {

// A controller view whose shared names a test sets.
class NamesView final : public ControllerView {
public:
  using ControllerView::ControllerView;
  void setNames(const QStringList &names) {
    // Stored before the signal is emitted, because a listener reads sharedNames() again while
    // handling it. The signal goes out even when the list is unchanged.
    names_ = names;
    Q_EMIT sharedNamesChanged();
  }
  // From here on the overrides return fixed values or do nothing, so the names are the only state
  // a test can change.
  int status() const override { return 1; }
  QVariant profileVariant() const override { return {}; }
  QString accessKey() const override { return {}; }
  QVariant overridesVariant() const override { return {}; }
  QStringList sharedNames() const override { return names_; }
  QVariant lastErrorVariant() const override { return {}; }
  bool preparing() const override { return false; }
  QVariant intentVariant() const override { return {}; }
  QVariant accountVariant() const override { return {}; }
  bool updateRequired() const override { return false; }
  QVariantList reportsVariant() const override { return {}; }
  int reportSlots() const override { return 0; }
  QString reportError() const override { return {}; }
  quint64 received() const override { return 0; }
  quint64 sent() const override { return 0; }
  bool whitelistActive() const override { return false; }
  bool hasKey() const override { return false; }
  void setConnected(bool) override {}
  Clock &clock() override { return clock_; }
  // The co_return makes the body a coroutine, which the task return type needs; it finishes
  // without waiting for anything.
  QCoro::Task<> becomeActive() override { co_return; }
  QCoro::Task<> refreshTraffic() override { co_return; }
  QCoro::Task<bool> submitReport(QString) override { co_return false; }
  QCoro::Task<> refreshReports() override { co_return; }
  void dismissReport(const QString &) override {}
  void clearReportError() override {}
  std::optional<Error> addMine(const QString &, const QString &, const QString &) override { return std::nullopt; }
  void composeSupport() override {}
  QCoro::Task<std::optional<QString>> runUpdate() override { co_return std::nullopt; }

private:
  QStringList names_;
  VirtualClock clock_;
};

} // namespace tessel::test

// The flat model: one row per displayed row, the section's title and start on each, rebuilt when the
// names change.
void TestServiceBook::rowsFollowTheSharedNames() {
  // Declared before the model, so it is destroyed after it and the pointer given to setVpn stays
  // valid for the model's whole life.
  tessel::test::NamesView view;
  // The names are in place before the model is attached, so setVpn has to build the rows by
  // itself, without a change signal.
  view.setNames({QStringLiteral("zeta.example"), QStringLiteral("chatgpt.com"), QStringLiteral("sora.com"),
                 QStringLiteral("miro.com"), QStringLiteral("alpha.example")});
  ServiceRows rows;
  QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
  rows.setVpn(&view);
  // Five names make four rows: chatgpt.com and sora.com share the ChatGPT row, then come Miro and
  // the two leftovers.
  QCOMPARE(rows.count(), 4);
  QCOMPARE(rows.sectionCount(), 3);
  const QHash<int, QByteArray> roles = rows.roleNames();
  // Looks the role number up by its name, as QML would. An unknown name yields 0, which is Qt's
  // display role, not an error.
  auto at = [&](int row, const char *role) { return rows.data(rows.index(row), roles.key(role)); };
  QCOMPARE(at(0, "section").toString(), QStringLiteral("Нейросети"));
  QCOMPARE(at(0, "first").toBool(), true);
  QCOMPARE(at(0, "name").toString(), QStringLiteral("ChatGPT"));
  QCOMPARE(at(0, "domains").toString(), QStringLiteral("chatgpt.com, sora.com"));
  QCOMPARE(at(0, "tile").toString(), QStringLiteral("#10A37F"));
  QCOMPARE(at(0, "ink").toString(), QStringLiteral("#FFFFFF"));
  QCOMPARE(at(0, "letter").toString(), QStringLiteral("C"));
  QCOMPARE(at(0, "sectionIndex").toInt(), 0);
  QCOMPARE(at(1, "name").toString(), QStringLiteral("Miro"));
  QCOMPARE(at(1, "ink").toString(), QStringLiteral("#1D1D1F"));
  // The index counts displayed sections, not catalog ones: Работа is fifth in the catalog but
  // second here, so it gets 1.
  QCOMPARE(at(1, "sectionIndex").toInt(), 1);
  QCOMPARE(at(2, "section").toString(), QStringLiteral("Ещё"));
  QCOMPARE(at(2, "first").toBool(), true);
  QCOMPARE(at(2, "name").toString(), QStringLiteral("alpha.example"));
  QCOMPARE(at(2, "letter").toString(), QStringLiteral("a"));
  // Only the row that opens a section is marked first; this is the second leftover.
  QCOMPARE(at(3, "first").toBool(), false);
  QCOMPARE(at(3, "name").toString(), QStringLiteral("zeta.example"));
  QCOMPARE(at(3, "sectionIndex").toInt(), 2);
  // With four rows, index(4) is an invalid index, and the model must answer it with an empty
  // value.
  QVERIFY(!at(4, "name").isValid());

  // Created after the first build, so it counts only the change caused by emptying the list.
  QSignalSpy counted(&rows, &ServiceRows::countChanged);
  view.setNames({});
  QCOMPARE(counted.size(), 1);
  QCOMPARE(rows.count(), 0);
  QCOMPARE(rows.sectionCount(), 0);
  // One reset comes from attaching the view and one from emptying the names; more are tolerated.
  QVERIFY(reset.size() >= 2);
}

QTEST_GUILESS_MAIN(TestServiceBook)
#include "tst_servicebook.moc"
