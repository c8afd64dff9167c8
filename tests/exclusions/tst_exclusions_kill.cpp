// `tesselctl exclusions add` killed with SIGKILL at random moments: "overrides.json" always decodes and
// holds every entry whose process reported success before it could be killed.
#include "core/tunnel/overrides.h"
#include "core/util/json.h"
#include "support/cliprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Each run takes several times as long under AddressSanitizer; the full count is the plain build's.
constexpr int kKills = 60;
#else
constexpr int kKills = 300;
#endif

// One run of tesselctl; SIGKILL after `killAfterNs` unless it has ended by then. True when it exited 0
// on its own (its entry is acknowledged).
class Spawner {
public:
  explicit Spawner(const QProcessEnvironment &env) {
    for (const QString &kv : env.toStringList()) env_.push_back(kv.toLocal8Bit().toStdString());
    for (std::string &s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
  }

  bool run(const QString &value, qint64 killAfterNs) {
    std::string exe = TESSELCTL_EXE, a1 = "exclusions", a2 = "add", a3 = "domain", a4 = value.toStdString();
    char *argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp_.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    if (killAfterNs >= 0) {
      const timespec pause{time_t(killAfterNs / 1'000'000'000), long(killAfterNs % 1'000'000'000)};
      ::nanosleep(&pause, nullptr);
      ::kill(pid, SIGKILL); // a process that has ended is a zombie still: the signal does nothing
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

private:
  std::vector<std::string> env_;
  std::vector<char *> envp_;
};

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestExclusionsKill : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void killedAddsLeaveTheFileWhole();
};

void TestExclusionsKill::killedAddsLeaveTheFileWhole() {
  QTemporaryDir root;
  QVERIFY(root.isValid());
  Spawner spawner(test::cliEnvironment(root.path(), QStringLiteral("sim")));
  const QString container = root.path() + "/home/.local/share/R4T8WQ2MZN.group.app.tesselvpn";
  const QString file = container + "/overrides.json";
  QStringList acknowledged;
  int serial = 0;
  const auto next = [&serial] { return QStringLiteral("k%1.example.com").arg(++serial); };

  // A few whole runs set the pace: kills land anywhere from the start to a little past a run's length.
  std::vector<qint64> took;
  for (int i = 0; i < 5; ++i) {
    const QString value = next();
    QElapsedTimer t;
    t.start();
    QVERIFY2(spawner.run(value, -1), "a run without a kill failed");
    took.push_back(t.nsecsElapsed());
    acknowledged << value;
  }
  std::sort(took.begin(), took.end());
  const qint64 span = took[took.size() / 2] * 3 / 2;

  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<qint64> moment(0, span);
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    const QString value = next();
    if (spawner.run(value, moment(random))) acknowledged << value;
    else ++killed;
    if (!QFile::exists(file)) continue; // killed before the first write
    const auto stored = json::decode<Overrides>(readAll(file));
    QVERIFY2(stored, qPrintable(QStringLiteral("overrides.json does not decode after run %1").arg(i)));
  }
  // Enough of them were cut off mid-run for the check to mean something.
  QVERIFY2(killed >= kKills / 10, qPrintable(QStringLiteral("only %1 runs were killed").arg(killed)));

  // One more start removes the temporaries that killed writes left behind.
  const QString last = next();
  QVERIFY(spawner.run(last, -1));
  acknowledged << last;
  const auto stored = json::decode<Overrides>(readAll(file));
  QVERIFY(stored);
  QStringList values;
  for (const UserExclusion &e : stored->mine) values << e.value;
  for (const QString &v : acknowledged) QVERIFY2(values.contains(v), qPrintable(v + " was acknowledged but is lost"));
  const QStringList left = QDir(container).entryList({".overrides.json.tmp-*"}, QDir::Files | QDir::Hidden);
  QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
  qInfo("%d runs, %d killed before they ended, %d entries stored", kKills, killed, int(values.size()));
}

QTEST_GUILESS_MAIN(TestExclusionsKill)
#include "tst_exclusions_kill.moc"
