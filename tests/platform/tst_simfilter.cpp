// The simulated content filter: what a save keeps and a load gives back (no vendor configuration is
// not an empty one), the saves counter and the knobs in "filter.json", errors with their domain, a
// save that never completes, and completions on the caller's thread.
#include "support/testroot.h"

#include <QJsonDocument>
#include <QtTest>
#include <memory>
#include <thread>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// What one load handed back. `called` tells a completion that ran with a default state apart from
// one that never ran.
struct Loaded {
  bool called = false;
  FilterState state;
  std::optional<ContentFilter::Error> error;
};

Loaded loadFrom(ContentFilter &filter) {
  Loaded out;
  // `out` is captured by reference and returned right after the call, so the helper relies on
  // load() running its completion before it returns.
  filter.load([&out](FilterState s, std::optional<ContentFilter::Error> e) {
    out.called = true;
    out.state = std::move(s);
    out.error = std::move(e);
  });
  return out;
}

// Called, and with which error.
std::pair<bool, std::optional<ContentFilter::Error>> saveTo(ContentFilter &filter, const FilterState &s) {
  // Starts as "not called". A save that completes gives {true, no error} or {true, error}; one
  // that hangs leaves {false, nullopt}.
  std::pair<bool, std::optional<ContentFilter::Error>> out{false, std::nullopt};
  filter.save(s, [&out](std::optional<ContentFilter::Error> e) { out = {true, std::move(e)}; });
  return out;
}

// Packet filtering is left at its default, which the load test expects to be false. Passing
// nullopt and passing an empty map are two different configurations here.
FilterState switchedOn(std::optional<QVariantMap> vendor) {
  FilterState s;
  s.enabled = true;
  s.localizedDescription = QStringLiteral("TesselVPN filter");
  s.configuration.present = true;
  s.configuration.filterSockets = true;
  s.configuration.vendorConfiguration = std::move(vendor);
  return s;
}

QJsonObject fileOf(TestRoot &root) {
  // Text that does not parse gives an empty object. Its value() is then Undefined, which is not
  // equal to Null, so a comparison with Null also proves that the key was written.
  return QJsonDocument::fromJson(TestRoot::readFile(root.simRoot() + QStringLiteral("/filter.json"))).object();
}

} // namespace tessel::test

using namespace tessel::test;

// Qt Test runs the slots in order and feeds each one from the `_data` slot of the same name. Each
// test makes its own TestRoot, so the counts it expects start from zero.
class TestSimFilter : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void saveThenLoad_data();
  void saveThenLoad();
  void savedFileForm();
  void savesCountedAcrossProcesses();
  void failingSaveKeepsTheFilter_data();
  void failingSaveKeepsTheFilter();
  void failingLoad();
  void hangingSaveNeverCompletes();
  void completionOnTheCallersThread();
};

void TestSimFilter::saveThenLoad_data() {
  QTest::addColumn<bool>("present");
  QTest::addColumn<bool>("hasVendor");
  QTest::addColumn<QVariantMap>("vendor");
  // Two entries show that order is kept, and the empty list shows that a key without elements is
  // not dropped.
  const QVariantMap lists{{"entrances", QStringList{"203.0.113.7", "198.51.100.2"}}, {"ranges", QStringList{}}};
  QTest::newRow("vendor configuration with lists") << true << true << lists;
  QTest::newRow("empty vendor configuration") << true << true << QVariantMap();
  QTest::newRow("no vendor configuration") << true << false << QVariantMap();
  QTest::newRow("no provider configuration") << false << false << QVariantMap();
}

void TestSimFilter::saveThenLoad() {
  QFETCH(bool, present);
  QFETCH(bool, hasVendor);
  QFETCH(QVariantMap, vendor);
  TestRoot root;
  // The "vendor" column is an empty map both for "empty" and for "none", so `hasVendor` has to
  // decide which of the two is saved.
  FilterState s = switchedOn(hasVendor ? std::optional(vendor) : std::nullopt);
  // In the last row filterSockets stays true while the configuration is marked absent.
  s.configuration.present = present;
  QCOMPARE(saveTo(root.filter(), s).first, true);
  // Another process reads what this one saved.
  SimContentFilter next(root.simRoot());
  const Loaded loaded = loadFrom(next);
  QVERIFY(loaded.called);
  QVERIFY(!loaded.error);
  QCOMPARE(loaded.state.enabled, true);
  QCOMPARE(loaded.state.localizedDescription, s.localizedDescription);
  QCOMPARE(loaded.state.configuration.present, present);
  // An absent configuration loses its flags: the last row saves filterSockets as true and must get
  // false back.
  QCOMPARE(loaded.state.configuration.filterSockets, present);
  QCOMPARE(loaded.state.configuration.filterPackets, false);
  QCOMPARE(loaded.state.configuration.vendorConfiguration.has_value(), hasVendor);
  if (!hasVendor) return;
  const QVariantMap back = *loaded.state.configuration.vendorConfiguration;
  QCOMPARE(back.keys(), vendor.keys());
  // Lists come back as variant lists of text, in order.
  for (auto it = vendor.cbegin(); it != vendor.cend(); ++it) {
    // The map was saved with QStringList values but returns with QVariantList ones, so a reader
    // must convert with toStringList() and not test for the string list type.
    QCOMPARE(back.value(it.key()).typeId(), QMetaType::QVariantList);
    QCOMPARE(back.value(it.key()).toStringList(), it.value().toStringList());
  }
}

void TestSimFilter::savedFileForm() {
  TestRoot root;
  saveTo(root.filter(), switchedOn(std::nullopt));
  QJsonObject file = fileOf(root);
  // The missing vendor map is written as an explicit null inside the configuration object, which
  // keeps it apart from an empty object.
  QCOMPARE(file.value("configuration").toObject().value("vendorConfiguration"), QJsonValue(QJsonValue::Null));
  QCOMPARE(file.value("enabled"), QJsonValue(true));
  QCOMPARE(file.value("saves"), QJsonValue(1));
  saveTo(root.filter(), switchedOn(QVariantMap{{"ranges", QStringList{"10.0.0.0/8"}}}));
  file = fileOf(root);
  QCOMPARE(file.value("configuration").toObject().value("vendorConfiguration").toObject(),
           (QJsonObject{{"ranges", QJsonArray{"10.0.0.0/8"}}}));
  // With no provider configuration the null moves up a level: the whole "configuration" value is
  // null, not just the vendor map inside it.
  FilterState off;
  saveTo(root.filter(), off);
  QCOMPARE(fileOf(root).value("configuration"), QJsonValue(QJsonValue::Null));
}

void TestSimFilter::savesCountedAcrossProcesses() {
  TestRoot root;
  saveTo(root.filter(), switchedOn(std::nullopt));
  // Three saves with three outcomes follow: one succeeds, one fails and one hangs. Each counts,
  // hence 3.
  root.filter().setFailSave(ContentFilter::Error{QString::fromLatin1(ContentFilter::kErrorDomain), 5, "no"});
  saveTo(root.filter(), switchedOn(std::nullopt));
  root.filter().setFailSave(std::nullopt);
  root.filter().setHang(true);
  saveTo(root.filter(), switchedOn(std::nullopt));
  QCOMPARE(root.filter().saves(), 3);
  SimContentFilter next(root.simRoot());
  QCOMPARE(next.saves(), 3);
  // Placing a state directly is not a save, so the count stays at 3, also as seen by the second
  // instance.
  root.filter().setSaved(FilterState{});
  QCOMPARE(next.saves(), 3);
}

void TestSimFilter::failingSaveKeepsTheFilter_data() {
  QTest::addColumn<QByteArray>("knob"); // the "failSave" value as written into the file
  QTest::addColumn<QString>("domain");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("text");
  // True needs both the filter's own domain and code 1. The third row has the code with another
  // domain, the fourth has the domain with code 5, and both give false.
  QTest::addColumn<bool>("configurationInvalid");
  QTest::newRow("configuration invalid") << QByteArray(R"({"domain":"NEFilterErrorDomain","code":1,"text":"bad"})")
                                         << "NEFilterErrorDomain" << 1 << "bad" << true;
  QTest::newRow("domain defaults to the filter's")
      << QByteArray(R"({"code":1,"text":"bad"})") << "NEFilterErrorDomain" << 1 << "bad" << true;
  QTest::newRow("code 1 of another domain") << QByteArray(R"({"domain":"NSCocoaErrorDomain","code":1,"text":"x"})")
                                            << "NSCocoaErrorDomain" << 1 << "x" << false;
  QTest::newRow("another code") << QByteArray(R"({"domain":"NEFilterErrorDomain","code":5,"text":"stale"})")
                                << "NEFilterErrorDomain" << 5 << "stale" << false;
}

void TestSimFilter::failingSaveKeepsTheFilter() {
  QFETCH(QByteArray, knob);
  QFETCH(QString, domain);
  QFETCH(int, code);
  QFETCH(QString, text);
  QFETCH(bool, configurationInvalid);
  TestRoot root;
  saveTo(root.filter(), switchedOn(QVariantMap{{"ranges", QStringList{"10.0.0.0/8"}}}));
  // The file is replaced by hand, with the knob spliced in as raw JSON. The description "d"
  // differs from the one just saved, so the later check shows that the state came from this text.
  TestRoot::writeFile(root.simRoot() + QStringLiteral("/filter.json"),
                      R"({"enabled":true,"description":"d","configuration":null,"saves":1,"failSave":)" + knob + "}");
  SimContentFilter filter(root.simRoot());
  // The refused state is a default one with the filter off. Had it been stored, the load below
  // would report enabled as false.
  const auto [called, error] = saveTo(filter, FilterState{});
  QVERIFY(called);
  QVERIFY(error);
  QCOMPARE(error->domain, domain);
  QCOMPARE(error->code, code);
  QCOMPARE(error->description, text);
  QCOMPARE(error->isConfigurationInvalid(), configurationInvalid);
  const Loaded loaded = loadFrom(filter);
  QCOMPARE(loaded.state.enabled, true); // unchanged
  QCOMPARE(loaded.state.localizedDescription, QStringLiteral("d"));
  // The file started at 1 and the failed save added one.
  QCOMPARE(filter.saves(), 2);
}

void TestSimFilter::failingLoad() {
  TestRoot root;
  saveTo(root.filter(), switchedOn(std::nullopt));
  root.filter().setFailLoad(ContentFilter::Error{QStringLiteral("NEFilterErrorDomain"), 2, QStringLiteral("off")});
  Loaded loaded = loadFrom(root.filter());
  QVERIFY(loaded.called);
  QVERIFY(loaded.error);
  QCOMPARE(loaded.error->code, 2);
  // The stored filter is on, yet a failed load hands out a default state with its error. Once the
  // knob is cleared the stored state is back, so the failure changed nothing on disk.
  QCOMPARE(loaded.state.enabled, false);
  root.filter().setFailLoad(std::nullopt);
  loaded = loadFrom(root.filter());
  QVERIFY(!loaded.error);
  QCOMPARE(loaded.state.enabled, true);
}

// The completion is dropped, not kept: nothing it holds stays alive, and the filter is unchanged.
void TestSimFilter::hangingSaveNeverCompletes() {
  TestRoot root;
  root.filter().setHang(true);
  auto held = std::make_shared<int>(0);
  bool called = false;
  root.filter().save(switchedOn(std::nullopt), [held, &called](std::optional<ContentFilter::Error>) { called = true; });
  QVERIFY(!called);
  // The lambda held a second reference. A count of 1 after the call means the completion was
  // destroyed and not parked somewhere.
  QCOMPARE(held.use_count(), 1L);
  QCOMPARE(loadFrom(root.filter()).state.enabled, false);
  // The knob lives in the same file as the saved state.
  QCOMPARE(fileOf(root).value("hang"), QJsonValue(true));
  root.filter().setHang(false);
  QVERIFY(saveTo(root.filter(), switchedOn(std::nullopt)).first);
}

void TestSimFilter::completionOnTheCallersThread() {
  TestRoot root;
  // A default id stands for no thread, so a completion that never ran fails the comparison with
  // `worker`.
  std::thread::id saved, loaded, worker;
  // This thread runs no event loop. A completion posted to the main thread would record another id
  // or come too late, so both have to run inside the calls.
  std::thread t([&] {
    worker = std::this_thread::get_id();
    root.filter().save(switchedOn(std::nullopt),
                       [&saved](std::optional<ContentFilter::Error>) { saved = std::this_thread::get_id(); });
    root.filter().load(
        [&loaded](FilterState, std::optional<ContentFilter::Error>) { loaded = std::this_thread::get_id(); });
  });
  // The ids are read only after the join, which orders the worker's writes before the comparisons.
  t.join();
  QVERIFY(saved == worker);
  QVERIFY(loaded == worker);
}

// Runs with a QCoreApplication and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestSimFilter)
#include "tst_simfilter.moc"
