// Test helper: `state_increment <root> <count> [nolock]` installs a sim platform under <root>, prints
// "ready", waits for one line on standard input, then adds 1 to the counter in "counter.json" <count>
// times, each a read-modify-write under AppFiles::exclusive (without it with "nolock").
#include "core/state/appfiles.h"
#include "platform/sim/simplatform.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

namespace {
struct Counter {
  qint64 n = 0;
  static Counter fromJson(const tessel::Json &j) {
    tessel::json::requireObject(j);
    return Counter{tessel::json::req<qint64>(j, "n")};
  }
  tessel::Json toJson() const { return tessel::Json{{"n", n}}; }
};

void incrementOnce() {
  const auto c = tessel::AppFiles::read<Counter>(QStringLiteral("counter.json"));
  tessel::AppFiles::write(Counter{(c ? c->n : 0) + 1}, QStringLiteral("counter.json"));
}
} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) return 2;
  const QString root = QString::fromLocal8Bit(argv[1]);
  const int count = std::atoi(argv[2]);
  const bool locked = !(argc > 3 && std::string(argv[3]) == "nolock");
  auto platform = tessel::makeSimPlatform(root);
  tessel::Platform::install(platform.get());
  std::printf("ready\n");
  std::fflush(stdout);
  std::string go;
  std::getline(std::cin, go);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    try {
      if (locked) tessel::AppFiles::exclusive(incrementOnce);
      else incrementOnce();
    } catch (const tessel::Error &) {
      ++failed;
    }
  }
  tessel::Platform::install(nullptr);
  return failed ? 1 : 0;
}
