// The traffic filter switch: the configuration it writes, recognising an unchanged one, the bounded
// waits for the system, and the switch-off at quit that closes the filter for good.
#include "core/controller/vpncontroller.h"
#include "core/filter/filterswitch.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "support/samples.h"
#include "support/testroot.h"

#include <QDir>
#include <QMutex>
#include <QThread>
#include <QtTest>
#include <atomic>

using namespace tessel;
using tessel::test::TestRoot;

namespace tessel::test {

// Occurrences of a whole log line's key and detail in one log folder (every event goes to each).
int logCount(const QString &keyAndDetail) {
  const QDir dir(VPNLog::folders().value(0));
  const QByteArray piece = ' ' + keyAndDetail.toUtf8() + '\n';
  int n = 0;
  for (const QString &f : dir.entryList({"vpn-*.log"}, QDir::Files))
    n += int(TestRoot::readFile(dir.filePath(f)).count(piece));
  return n;
}

VPNServer server(const QString &host) {
  VPNServer s;
  s.id = host;
  s.transport = QStringLiteral("awg");
  s.host = host;
  s.port = 51820;
  return s;
}

VPNProfile profileWith(const QString &endpoint, const QStringList &serverHosts,
                       const std::optional<QStringList> &ranges) {
  VPNProfile p = sampleProfile();
  p.endpoint = endpoint;
  if (!serverHosts.isEmpty()) {
    p.servers.emplace();
    for (const QString &h : serverHosts) p.servers->push_back(server(h));
  }
  p.ranges = ranges;
  return p;
}

QVariantList texts(const QStringList &l) {
  QVariantList out;
  for (const QString &t : l) out.push_back(t);
  return out;
}

// Starts the switch-on; the flag turns true once it has returned.
std::shared_ptr<bool> startEnable(FilterSwitch &filter, bool patient) {
  auto done = std::make_shared<bool>(false);
  VPNController::startDetached([&filter, patient, done]() -> QCoro::Task<> {
    co_await filter.enable(patient);
    *done = true;
  });
  return done;
}

// Starts the quit switch-off; the result is set once it has returned.
std::shared_ptr<std::optional<bool>> startQuit(FilterSwitch &filter) {
  auto result = std::make_shared<std::optional<bool>>();
  VPNController::startDetached([&filter, result]() -> QCoro::Task<> { *result = co_await filter.switchOffForQuit(); });
  return result;
}

// Passes every call to the sim and records the threads the calls came on.
class ThreadRecordingFilter final : public ContentFilter {
public:
  explicit ThreadRecordingFilter(std::unique_ptr<ContentFilter> inner) : inner_(std::move(inner)) {}
  void load(std::function<void(FilterState, std::optional<Error>)> done) override {
    record();
    inner_->load(std::move(done));
  }
  void save(const FilterState &state, std::function<void(std::optional<Error>)> done) override {
    record();
    if (holdSaves || (holdSwitchOns && state.enabled)) {
      QMutexLocker l(&m_);
      held_.push_back(std::move(done));
      return;
    }
    inner_->save(state, std::move(done));
  }
  // Saves (or only those that switch the filter on) are kept unanswered until answerHeld(), which
  // answers each without error (a late answer).
  std::atomic<bool> holdSaves = false;
  std::atomic<bool> holdSwitchOns = false;
  int held() const {
    QMutexLocker l(&m_);
    return int(held_.size());
  }
  void answerHeld() {
    std::vector<std::function<void(std::optional<Error>)>> held;
    {
      QMutexLocker l(&m_);
      held.swap(held_);
    }
    for (auto &done : held) done(std::nullopt);
  }
  std::unique_ptr<ContentFilter> release() { return std::move(inner_); }
  std::vector<QThread *> threads() const {
    QMutexLocker l(&m_);
    return threads_;
  }

private:
  void record() {
    QMutexLocker l(&m_);
    threads_.push_back(QThread::currentThread());
  }
  std::unique_ptr<ContentFilter> inner_;
  mutable QMutex m_;
  std::vector<std::function<void(std::optional<Error>)>> held_;
  std::vector<QThread *> threads_;
};

// A system whose saved filter is whatever the test put there, with the value types it chose (a real
// system may hand lists back as QStringList or QVariantList); counts the saves asked for.
class FixedFilter final : public ContentFilter {
public:
  explicit FixedFilter(FilterState saved) : saved_(std::move(saved)) {}
  void load(std::function<void(FilterState, std::optional<Error>)> done) override { done(saved_, std::nullopt); }
  void save(const FilterState &, std::function<void(std::optional<Error>)> done) override {
    ++saves;
    done(std::nullopt);
  }
  std::atomic<int> saves = 0;

private:
  FilterState saved_;
};

} // namespace tessel::test

using namespace tessel::test;

class TestFilterSwitch : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void vendorConfiguration_data();
  void vendorConfiguration();
  void saveThenSameSavesOnce();
  void changedProfileSavesAgain();
  void savedVendorComparedByValue_data();
  void savedVendorComparedByValue();
  void noProfileSwitchesOnWithoutVendorConfiguration();
  void saveErrorIsLogged();
  void timesOutOnTheClock_data();
  void timesOutOnTheClock();
  void quitOutcomes_data();
  void quitOutcomes();
  void noEnableAfterClosed();
  void quitGivesUpWhenTheGateIsHeld();
  void quitNeverWaitsForThePool();
  void quitGoesBeforeWaitingSwitchOns();
  void writesNeverOnTheMainThread();
  void lateAnswerChangesNothing();
  void destroyingEndsTheWaits();
};

void TestFilterSwitch::vendorConfiguration_data() {
  QTest::addColumn<bool>("withProfile");
  QTest::addColumn<QString>("endpoint");
  QTest::addColumn<QStringList>("servers");
  QTest::addColumn<bool>("withRanges");
  QTest::addColumn<QStringList>("ranges");
  QTest::addColumn<QStringList>("entrances");
  QTest::addColumn<QStringList>("sentRanges");
  // ranges.txt holds 192.0.2.0/24 in every row.
  const QStringList file{"192.0.2.0/24"};
  QTest::newRow("endpoint host and a second server")
      << true << "203.0.113.7:51820" << QStringList{"203.0.113.7", "198.51.100.2"} << true << QStringList{"10.0.0.0/8"}
      << QStringList{"203.0.113.7", "198.51.100.2"} << QStringList{"10.0.0.0/8"};
  QTest::newRow("first-seen order, empty hosts skipped")
      << true << "203.0.113.9:443" << QStringList{"198.51.100.2", "", "203.0.113.9", "198.51.100.3", "198.51.100.2"}
      << true << QStringList{"10.0.0.0/8", "172.16.0.0/12"}
      << QStringList{"203.0.113.9", "198.51.100.2", "198.51.100.3"} << QStringList{"10.0.0.0/8", "172.16.0.0/12"};
  QTest::newRow("empty ranges stay empty") << true << "203.0.113.7:443" << QStringList{} << true << QStringList{}
                                           << QStringList{"203.0.113.7"} << QStringList{};
  QTest::newRow("no ranges: ranges.txt") << true << "203.0.113.7:443" << QStringList{} << false << QStringList{}
                                         << QStringList{"203.0.113.7"} << file;
  QTest::newRow("bracketed IPv6 endpoint") << true << "[2001:db8::1]:443" << QStringList{} << true << QStringList{}
                                           << QStringList{"2001:db8::1"} << QStringList{};
  QTest::newRow("no profile") << false << "" << QStringList{} << false << QStringList{} << QStringList{}
                              << QStringList{};
}

void TestFilterSwitch::vendorConfiguration() {
  QFETCH(bool, withProfile);
  QFETCH(QString, endpoint);
  QFETCH(QStringList, servers);
  QFETCH(bool, withRanges);
  QFETCH(QStringList, ranges);
  QFETCH(QStringList, entrances);
  QFETCH(QStringList, sentRanges);
  TestRoot root;
  AppFiles::writeData("192.0.2.0/24\n", QStringLiteral("ranges.txt"));
  if (withProfile)
    AppFiles::write(profileWith(endpoint, servers, withRanges ? std::optional(ranges) : std::nullopt),
                    VPNProfile::kFile);
  const auto vendor = FilterSwitch::vendorConfiguration();
  if (!withProfile) {
    QVERIFY(!vendor);
    return;
  }
  QVERIFY(vendor);
  QCOMPARE(vendor->keys(), (QStringList{"entrances", "ranges"}));
  QCOMPARE(vendor->value("entrances").toList(), texts(entrances));
  QCOMPARE(vendor->value("ranges").toList(), texts(sentRanges));
  // A second read of the same file gives the same; a profile rewritten with the same size (one range
  // changed in place) gives the new one.
  QCOMPARE(FilterSwitch::vendorConfiguration(), vendor);
  if (withRanges && !ranges.isEmpty()) {
    QStringList changed = ranges;
    changed.first().replace(0, 1, changed.first().at(0) == '1' ? "9" : "1");
    AppFiles::write(profileWith(endpoint, servers, changed), VPNProfile::kFile);
    QCOMPARE(FilterSwitch::vendorConfiguration()->value("ranges").toList(), texts(changed));
  }
}

void TestFilterSwitch::saveThenSameSavesOnce() {
  TestRoot root;
  AppFiles::write(profileWith("203.0.113.7:51820", {"203.0.113.7", "198.51.100.2"}, QStringList{"10.0.0.0/8"}),
                  VPNProfile::kFile);
  FilterSwitch filter(root.platform());
  auto first = startEnable(filter, false);
  QTRY_VERIFY(*first);
  QCOMPARE(root.filter().saves(), 1);
  QCOMPARE(logCount("filter.save"), 1);
  FilterState saved;
  root.filter().load([&saved](FilterState s, const std::optional<ContentFilter::Error> &) { saved = std::move(s); });
  QVERIFY(saved.enabled);
  QCOMPARE(saved.localizedDescription, QStringLiteral("ВармоVPN"));
  QVERIFY(saved.configuration.present);
  QVERIFY(saved.configuration.filterSockets);
  QVERIFY(!saved.configuration.filterPackets);
  QVERIFY(saved.configuration.vendorConfiguration);
  QCOMPARE(saved.configuration.vendorConfiguration->value("entrances").toList(),
           texts({"203.0.113.7", "198.51.100.2"}));
  QCOMPARE(saved.configuration.vendorConfiguration->value("ranges").toList(), texts({"10.0.0.0/8"}));

  auto second = startEnable(filter, false);
  QTRY_VERIFY(*second);
  QCOMPARE(root.filter().saves(), 1);
  QCOMPARE(logCount("filter.same"), 1);
  QCOMPARE(logCount("filter.save"), 1);
}

void TestFilterSwitch::changedProfileSavesAgain() {
  TestRoot root;
  AppFiles::write(profileWith("203.0.113.7:443", {}, QStringList{"10.0.0.0/8"}), VPNProfile::kFile);
  FilterSwitch filter(root.platform());
  auto first = startEnable(filter, false);
  QTRY_VERIFY(*first);
  AppFiles::write(profileWith("203.0.113.7:443", {"198.51.100.2"}, QStringList{"10.0.0.0/8"}), VPNProfile::kFile);
  auto second = startEnable(filter, false);
  QTRY_VERIFY(*second);
  QCOMPARE(root.filter().saves(), 2);
  QCOMPARE(logCount("filter.save"), 2);
  QCOMPARE(logCount("filter.same"), 0);
}

void TestFilterSwitch::savedVendorComparedByValue_data() {
  QTest::addColumn<QVariant>("saved"); // the saved vendor configuration; invalid: none
  QTest::addColumn<bool>("same");
  const QStringList entrances{"203.0.113.7", "198.51.100.2"};
  const QStringList ranges{"10.0.0.0/8", "172.16.0.0/12"};
  const auto vendor = [](const QVariant &e, const QVariant &r) {
    return QVariant(QVariantMap{{"entrances", e}, {"ranges", r}});
  };
  QTest::newRow("same, lists of texts") << vendor(texts(entrances), texts(ranges)) << true;
  QTest::newRow("same, string lists") << vendor(entrances, ranges) << true;
  QTest::newRow("same, one of each") << vendor(entrances, texts(ranges)) << true;
  QTest::newRow("ranges in another order") << vendor(entrances, QStringList{ranges[1], ranges[0]}) << false;
  QTest::newRow("a range differs") << vendor(entrances, QStringList{"10.0.0.0/8", "172.16.0.0/16"}) << false;
  QTest::newRow("a range missing") << vendor(entrances, QStringList{"10.0.0.0/8"}) << false;
  QTest::newRow("a range more") << vendor(entrances, ranges + QStringList{"192.0.2.0/24"}) << false;
  QTest::newRow("a number for a text") << vendor(entrances, QVariantList{"10.0.0.0/8", 172}) << false;
  QTest::newRow("a text for the list") << vendor(entrances, QStringLiteral("10.0.0.0/8")) << false;
  QTest::newRow("a list inside the list")
      << vendor(entrances, QVariantList{"10.0.0.0/8", QVariantList{"172.16.0.0/12"}}) << false;
  QVariantMap extra = vendor(entrances, ranges).toMap();
  extra.insert("more", true);
  QTest::newRow("a key more") << QVariant(extra) << false;
  QTest::newRow("a key missing") << QVariant(QVariantMap{{"entrances", entrances}}) << false;
  QTest::newRow("a key renamed") << QVariant(QVariantMap{{"entrances", entrances}, {"range", ranges}}) << false;
  QTest::newRow("none saved") << QVariant() << false;
}

void TestFilterSwitch::savedVendorComparedByValue() {
  QFETCH(QVariant, saved);
  QFETCH(bool, same);
  TestRoot root;
  AppFiles::write(profileWith("203.0.113.7:443", {"198.51.100.2"}, QStringList{"10.0.0.0/8", "172.16.0.0/12"}),
                  VPNProfile::kFile);
  FilterState state = TestRoot::switchedOnFilter();
  if (saved.isValid()) state.configuration.vendorConfiguration = saved.toMap();
  auto *fixed = new FixedFilter(state);
  root.platform().filter.reset(fixed);
  FilterSwitch filter(root.platform());
  auto done = startEnable(filter, false);
  QTRY_VERIFY(*done);
  QCOMPARE(fixed->saves.load(), same ? 0 : 1);
  QCOMPARE(logCount("filter.same"), same ? 1 : 0);
}

void TestFilterSwitch::noProfileSwitchesOnWithoutVendorConfiguration() {
  TestRoot root;
  FilterSwitch filter(root.platform());
  auto first = startEnable(filter, false);
  QTRY_VERIFY(*first);
  FilterState saved;
  root.filter().load([&saved](FilterState s, const std::optional<ContentFilter::Error> &) { saved = std::move(s); });
  QVERIFY(saved.enabled);
  QVERIFY(saved.configuration.present);
  QVERIFY(!saved.configuration.vendorConfiguration);
  // Still none on the next start: recognised as unchanged.
  auto second = startEnable(filter, false);
  QTRY_VERIFY(*second);
  QCOMPARE(root.filter().saves(), 1);
  QCOMPARE(logCount("filter.same"), 1);
}

void TestFilterSwitch::saveErrorIsLogged() {
  TestRoot root;
  root.filter().setFailLoad(ContentFilter::Error{ContentFilter::kErrorDomain, 5, "load failed"});
  root.filter().setFailSave(ContentFilter::Error{ContentFilter::kErrorDomain, 1, "denied"});
  FilterSwitch filter(root.platform());
  auto done = startEnable(filter, false);
  QTRY_VERIFY(*done);
  // A failed load is not looked at: the save is still asked for.
  QCOMPARE(root.filter().saves(), 1);
  QCOMPARE(logCount("filter.save err=denied"), 1);
}

void TestFilterSwitch::timesOutOnTheClock_data() {
  QTest::addColumn<bool>("patient");
  QTest::addColumn<int>("waitSeconds");
  QTest::newRow("normal") << false << 7;
  QTest::newRow("patient") << true << 300;
}

void TestFilterSwitch::timesOutOnTheClock() {
  QFETCH(bool, patient);
  QFETCH(int, waitSeconds);
  TestRoot root;
  root.filter().setHang(true);
  FilterSwitch filter(root.platform());
  auto done = startEnable(filter, patient);
  QTRY_COMPARE(root.filter().saves(), 1);
  root.clock().advance(std::chrono::seconds(waitSeconds) - std::chrono::milliseconds(1));
  TestRoot::drainEvents();
  QVERIFY(!*done);
  QCOMPARE(logCount("filter.save err=timeout"), 0);
  root.clock().advance(std::chrono::milliseconds(1));
  QTRY_VERIFY(*done);
  QCOMPARE(logCount("filter.save err=timeout"), 1);
}

void TestFilterSwitch::quitOutcomes_data() {
  QTest::addColumn<bool>("enabledBefore");
  QTest::addColumn<QString>("errorDomain"); // empty: the save succeeds
  QTest::addColumn<int>("errorCode");
  QTest::addColumn<bool>("hang");
  QTest::addColumn<bool>("loadFails"); // with the error "boom" of code 5
  QTest::addColumn<bool>("off");
  QTest::addColumn<int>("saves");
  QTest::addColumn<QString>("logged"); // empty: nothing logged
  const QString domain = ContentFilter::kErrorDomain;
  QTest::newRow("switched off") << true << "" << 0 << false << false << true << 1 << "filter.off";
  QTest::newRow("configuration invalid counts as off")
      << true << domain << 1 << false << false << true << 1 << "filter.off err=boom";
  QTest::newRow("other code") << true << domain << 2 << false << false << false << 1 << "filter.off err=boom";
  QTest::newRow("code 1 of another domain")
      << true << "OtherDomain" << 1 << false << false << false << 1 << "filter.off err=boom";
  QTest::newRow("no answer") << true << "" << 0 << true << false << false << 1 << "filter.off err=timeout";
  QTest::newRow("not enabled") << false << "" << 0 << false << false << true << 0 << "";
  // Without the system's state the filter may still be on: the quit is abandoned, nothing is saved.
  QTest::newRow("load fails") << true << "" << 0 << false << true << false << 0 << "filter.off err=boom";
}

void TestFilterSwitch::quitOutcomes() {
  QFETCH(bool, enabledBefore);
  QFETCH(QString, errorDomain);
  QFETCH(int, errorCode);
  QFETCH(bool, hang);
  QFETCH(bool, loadFails);
  QFETCH(bool, off);
  QFETCH(int, saves);
  QFETCH(QString, logged);
  TestRoot root;
  if (enabledBefore) root.filter().setSaved(TestRoot::switchedOnFilter());
  if (!errorDomain.isEmpty()) root.filter().setFailSave(ContentFilter::Error{errorDomain, errorCode, "boom"});
  if (loadFails) root.filter().setFailLoad(ContentFilter::Error{ContentFilter::kErrorDomain, 5, "boom"});
  root.filter().setHang(hang);
  FilterSwitch filter(root.platform());
  auto result = startQuit(filter);
  QTRY_COMPARE(root.filter().saves(), saves);
  if (hang) root.clock().advance(FilterSwitch::kWait);
  QTRY_VERIFY(result->has_value());
  QCOMPARE(**result, off);
  QCOMPARE(filter.closed(), off);
  if (!logged.isEmpty()) QCOMPARE(logCount(logged), 1);
  for (const char *key : {"filter.off", "filter.off err=boom", "filter.off err=timeout"})
    if (logged != QLatin1String(key)) QCOMPARE(logCount(QLatin1String(key)), 0);
}

void TestFilterSwitch::noEnableAfterClosed() {
  TestRoot root;
  FilterSwitch filter(root.platform());
  auto on = startEnable(filter, false);
  QTRY_VERIFY(*on);
  auto quit = startQuit(filter);
  QTRY_VERIFY(quit->has_value());
  QVERIFY(**quit);
  QVERIFY(filter.closed());
  QCOMPARE(root.filter().saves(), 2);
  auto again = startEnable(filter, false);
  QTRY_VERIFY(*again);
  QCOMPARE(root.filter().saves(), 2);
  FilterState saved;
  root.filter().load([&saved](FilterState s, const std::optional<ContentFilter::Error> &) { saved = std::move(s); });
  QVERIFY(!saved.enabled);
  // A second quit is granted at once.
  auto second = startQuit(filter);
  QTRY_VERIFY(second->has_value());
  QVERIFY(**second);
  QCOMPARE(root.filter().saves(), 2);
}

void TestFilterSwitch::quitGivesUpWhenTheGateIsHeld() {
  TestRoot root;
  AppFiles::write(sampleProfile(), VPNProfile::kFile);
  root.filter().setSaved(TestRoot::switchedOnFilter());
  root.filter().setHang(true);
  FilterSwitch filter(root.platform());
  auto on = startEnable(filter, true);
  QTRY_COMPARE(root.filter().saves(), 1);
  auto quit = startQuit(filter);
  TestRoot::drainEvents();
  root.clock().advance(FilterSwitch::kWait);
  QTRY_VERIFY(quit->has_value());
  QVERIFY(!**quit);
  QVERIFY(!filter.closed());
  QCOMPARE(logCount("filter.off err=timeout"), 1);
  // The quit never reached the system; the patient switch-on still waits for its own budget.
  QCOMPARE(root.filter().saves(), 1);
  QVERIFY(!*on);
  root.clock().advance(FilterSwitch::kPatientWait - FilterSwitch::kWait);
  QTRY_VERIFY(*on);
  QCOMPARE(logCount("filter.save err=timeout"), 1);
}

void TestFilterSwitch::quitNeverWaitsForThePool() {
  TestRoot root;
  AppFiles::write(sampleProfile(), VPNProfile::kFile);
  root.filter().setSaved(TestRoot::switchedOnFilter());
  root.filter().setHang(true);
  FilterSwitch filter(root.platform());
  // Two patient switch-ons that the system never answers: one holds the gate, one waits for it.
  auto first = startEnable(filter, true);
  auto second = startEnable(filter, true);
  QTRY_COMPARE(root.filter().saves(), 1);
  auto quit = startQuit(filter);
  TestRoot::drainEvents();
  root.clock().advance(FilterSwitch::kWait - std::chrono::milliseconds(1));
  TestRoot::drainEvents();
  QVERIFY(!quit->has_value());
  // The 7 s count from the quit, whatever the switch-ons still wait for: the quit is abandoned.
  root.clock().advance(std::chrono::milliseconds(1));
  QTRY_VERIFY(quit->has_value());
  QVERIFY(!**quit);
  QVERIFY(!filter.closed());
  QCOMPARE(logCount("filter.off err=timeout"), 1);
  QVERIFY(!*first && !*second);
  // Once the switch-ons have timed out, a second quit goes through.
  root.clock().advance(FilterSwitch::kPatientWait);
  QTRY_VERIFY(*first && *second);
  root.filter().setHang(false);
  auto again = startQuit(filter);
  QTRY_VERIFY(again->has_value());
  QVERIFY(**again);
  QVERIFY(filter.closed());
}

void TestFilterSwitch::quitGoesBeforeWaitingSwitchOns() {
  TestRoot root;
  AppFiles::write(sampleProfile(), VPNProfile::kFile);
  root.filter().setSaved(TestRoot::switchedOnFilter());
  auto *recording = new ThreadRecordingFilter(std::move(root.platform().filter));
  root.platform().filter.reset(recording);
  recording->holdSwitchOns = true;
  {
    FilterSwitch filter(root.platform());
    auto first = startEnable(filter, true);
    QTRY_COMPARE(recording->held(), 1);
    // The second switch-on waits for the gate, and so does the quit.
    auto second = startEnable(filter, true);
    auto quit = startQuit(filter);
    TestRoot::drainEvents();
    QTest::qWait(50);
    root.clock().advance(std::chrono::seconds(3));
    QVERIFY(!quit->has_value());
    // The system answers the first switch-on: the quit takes the gate before the waiting switch-on.
    recording->answerHeld();
    QTRY_VERIFY(quit->has_value());
    QVERIFY(**quit);
    QVERIFY(filter.closed());
    QTRY_VERIFY(*first && *second);
    // The waiting switch-on found the filter closed and wrote nothing.
    QCOMPARE(recording->held(), 0);
    QCOMPARE(logCount("filter.off"), 1);
  }
  root.platform().filter = recording->release();
}

void TestFilterSwitch::writesNeverOnTheMainThread() {
  TestRoot root;
  auto *recording = new ThreadRecordingFilter(std::move(root.platform().filter));
  root.platform().filter.reset(recording);
  {
    FilterSwitch filter(root.platform());
    auto on = startEnable(filter, false);
    QTRY_VERIFY(*on);
    auto quit = startQuit(filter);
    QTRY_VERIFY(quit->has_value());
    QVERIFY(**quit);
  }
  const auto threads = recording->threads();
  QCOMPARE(threads.size(), std::size_t(4)); // load and save, twice
  for (QThread *t : threads) QVERIFY(t != QCoreApplication::instance()->thread());
  root.platform().filter = recording->release();
}

void TestFilterSwitch::lateAnswerChangesNothing() {
  TestRoot root;
  root.filter().setSaved(TestRoot::switchedOnFilter());
  auto *recording = new ThreadRecordingFilter(std::move(root.platform().filter));
  root.platform().filter.reset(recording);
  recording->holdSaves = true;
  {
    FilterSwitch filter(root.platform());
    auto quit = startQuit(filter);
    QTRY_COMPARE(recording->held(), 1);
    root.clock().advance(FilterSwitch::kWait);
    QTRY_VERIFY(quit->has_value());
    QVERIFY(!**quit);
    QCOMPARE(logCount("filter.off err=timeout"), 1);
    // The system answers after the quit gave up: the filter is not taken for closed.
    recording->answerHeld();
    QVERIFY(!filter.closed());
    // The next quit attempt writes again.
    recording->holdSaves = false;
    auto again = startQuit(filter);
    QTRY_VERIFY(again->has_value());
    QVERIFY(**again);
    QVERIFY(filter.closed());
  }
  root.platform().filter = recording->release();
}

void TestFilterSwitch::destroyingEndsTheWaits() {
  TestRoot root;
  AppFiles::write(sampleProfile(), VPNProfile::kFile);
  root.filter().setHang(true);
  std::shared_ptr<bool> on;
  {
    FilterSwitch filter(root.platform());
    on = startEnable(filter, true);
    QTRY_COMPARE(root.filter().saves(), 1);
    // Leaving the scope must not wait for the 300 s the clock would take.
  }
  QTRY_VERIFY(*on);
  QCOMPARE(logCount("filter.save err=timeout"), 1);
}

QTEST_GUILESS_MAIN(TestFilterSwitch)
#include "tst_filterswitch.moc"
