// The tunnel service's kernel backends at list scale, as root in a network namespace of its own (the
// namespace harness of the tests; nothing touches the host's namespace): installing 90,000 ranges as
// routes, the leak guard's load of 90,000 guarded ranges, and the guard rebuilt after `flush ruleset`
// (from the flush to the table verified again), with the route watch listening as in the service.
// Prints a Markdown table of medians and ranges.
//
//   build/test/bench/tunneld_bench [--reps N]
//
// The ranges are spread over the whole unicast space, /16 to /32 at random (fixed seed), as a real list
// is: that is what the kernel's route trie and the guard's interval set are sized by. The namespace has
// only its loopback and a tun device that nobody reads, so no packet can leave it, and none is sent.
#include "netns/netns.h"
#include "tunneld/guard_nft.h"
#include "tunneld/seams.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessel::tunneld;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<Prefix4> randomRanges(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<Prefix4> out;
  while (out.size() < count) {
    const std::uint8_t length = static_cast<std::uint8_t>(16 + rng() % 17);
    std::uint32_t a = rng();
    const std::uint32_t first = a >> 24;
    if (first == 0 || first == 10 || first == 127 || first >= 224) continue;
    a &= ~std::uint32_t{0} << (32 - length);
    out.insert({a, length});
  }
  return {out.begin(), out.end()};
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Row {
  std::string what;
  std::vector<double> samples;
  std::string goal;
};

void check(const Failure &f, const char *what) {
  if (f) throw std::runtime_error(std::string(what) + ": " + f.text);
}

std::vector<Row> measure(const std::string &nsName, int reps) {
  const int nsFd = open(("/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) throw std::runtime_error("setns: " + std::string(strerror(errno)));
  close(nsFd);

  // The tunnel's stand-in: a tun device held open here.
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  const std::string dev = tessel::netns::uniqueName('d');
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0) throw std::runtime_error("tun: " + std::string(strerror(errno)));
  const int index = static_cast<int>(if_nametoindex(dev.c_str()));

  RouteSettings settings;
  settings.interface = dev;
  Failure f;
  auto routes = makeNetlinkRoutes(settings, f);
  check(f, "routes");
  check(routes->configureDevice(index, 0x0a610002, 32, 1420), "device");
  auto guard = makeNftGuard("tesselvpn", f);
  check(f, "guard");
  // The service's route watch listens to route events meanwhile, as it does in the service.
  auto watch = makeRouteWatch(f);
  check(f, "route watch");
  nft_ctx *other = nft_ctx_new(NFT_CTX_DEFAULT); // "someone else" flushing the ruleset
  nft_ctx_buffer_output(other);
  nft_ctx_buffer_error(other);

  const std::vector<Prefix4> ranges = randomRanges(90000, 20270104);
  std::vector<Prefix4> changed = ranges;
  const std::vector<Prefix4> fresh = randomRanges(9000, 7);
  std::copy(fresh.begin(), fresh.end(), changed.begin()); // a tenth replaced
  GuardSets sets;
  sets.tunnelInterface = dev;
  sets.entrances = {0xc6336407, 0xcb007107}; // 198.51.100.7, 203.0.113.7
  sets.guarded = ranges;

  std::vector<Row> rows = {
      {"routes: 90,000 ranges into the empty table", {}, "≤ 1 s"},
      {"routes: the same 90,000 again (nothing to change)", {}, ""},
      {"routes: 9,000 of 90,000 replaced", {}, ""},
      {"routes: clear (90,000 routes and both rules)", {}, ""},
      {"guard: load of 90,000 guarded ranges, verified (no table before)", {}, ""},
      {"guard: reload of the same, replacing the table, verified", {}, ""},
      {"guard: intact() on the loaded table", {}, ""},
      {"guard: rebuilt after `flush ruleset` (flush, change seen, intact() false, load, verified)", {}, "≤ 1 s"},
  };
  for (int r = 0; r < reps; ++r) {
    check(routes->clear(), "clear");
    auto t0 = Clock::now();
    check(routes->apply(index, ranges), "apply");
    auto t1 = Clock::now();
    check(routes->apply(index, ranges), "apply again");
    auto t2 = Clock::now();
    check(routes->apply(index, changed), "apply changed");
    auto t3 = Clock::now();
    check(routes->clear(), "clear");
    auto t4 = Clock::now();
    watch->readChanged(); // drains the events (lost ones included), as the service's loop would
    rows[0].samples.push_back(ms(t0, t1));
    rows[1].samples.push_back(ms(t1, t2));
    rows[2].samples.push_back(ms(t2, t3));
    rows[3].samples.push_back(ms(t3, t4));

    check(guard->remove(), "remove");
    t0 = Clock::now();
    check(guard->load(sets), "load");
    t1 = Clock::now();
    check(guard->load(sets), "reload");
    t2 = Clock::now();
    if (!guard->intact()) throw std::runtime_error("not intact after a load");
    t3 = Clock::now();
    guard->drainChanged();
    const auto flushed = Clock::now();
    if (nft_run_cmd_from_buffer(other, "flush ruleset") != 0) throw std::runtime_error("flush failed");
    pollfd p{guard->changedFd(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) throw std::runtime_error("no change seen after the flush");
    guard->drainChanged();
    if (guard->intact()) throw std::runtime_error("intact after a flush");
    check(guard->load(sets), "rebuild");
    const auto rebuilt = Clock::now();
    rows[4].samples.push_back(ms(t0, t1));
    rows[5].samples.push_back(ms(t1, t2));
    rows[6].samples.push_back(ms(t2, t3));
    rows[7].samples.push_back(ms(flushed, rebuilt));
  }
  check(guard->remove(), "remove");
  nft_ctx_free(other);
  guard.reset();
  watch.reset();
  routes.reset();
  close(tun);
  std::printf("(%zu guarded ranges merge into %zu intervals)\n", ranges.size(), mergedIntervals(ranges).size());
  return rows;
}

} // namespace

int main(int argc, char **argv) {
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--reps N]\n", argv[0]);
      return 2;
    }
  }
  const std::string why = tessel::netns::unavailableReason({"ip"});
  if (!why.empty()) {
    std::fprintf(stderr, "tunneld_bench: %s\n", why.c_str());
    return 1;
  }
  try {
    tessel::netns::Namespace ns;
    std::vector<Row> rows;
    std::string error;
    std::thread worker([&] {
      try {
        rows = measure(ns.name(), reps);
      } catch (const std::exception &e) {
        error = e.what();
      }
    });
    worker.join();
    if (!error.empty()) throw std::runtime_error(error);
    std::printf("| what | goal | median | range (%d runs) |\n|---|---|---|---|\n", reps);
    for (Row &row : rows) {
      std::sort(row.samples.begin(), row.samples.end());
      std::printf("| %s | %s | **%.0f ms** | %.0f–%.0f ms |\n", row.what.c_str(), row.goal.c_str(),
                  row.samples[row.samples.size() / 2], row.samples.front(), row.samples.back());
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tunneld_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
