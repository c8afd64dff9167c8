// State files through the write and read rules, the event log across three folders, and controller
// construction up to the first idle turn of the main loop.
#include "core/controller/vpncontroller.h"
#include "core/log/vpnlog.h"
#include "core/state/appfiles.h"
#include "platform/sim/simplatform.h"
#include "support/samples.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace tessel;

namespace {
VPNProfile sampleProfile() {
  VPNProfile p = test::sampleProfile();
  p.privateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  p.peerPublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  p.listURL = "https://api.tesselvpn.invalid/api/domains";
  p.apiURL = "https://api.tesselvpn.invalid/api/";
  std::vector<VPNServer> servers;
  for (int i = 0; i < 6; ++i) {
    VPNServer s;
    s.id = QString("entry-%1-443").arg(i);
    s.transport = "awg";
    s.host = "203.0.113.7";
    s.port = 443;
    s.publicKey = p.peerPublicKey;
    s.jc = 4, s.jmin = 40, s.jmax = 70, s.s1 = 15, s.s2 = 68, s.h1 = 1, s.h2 = 2, s.h3 = 3, s.h4 = 4;
    servers.push_back(s);
  }
  p.servers = servers;
  p.ranges = QStringList{"10.0.0.0/8", "172.16.0.0/12", "185.10.0.0/16"};
  return p;
}

struct Root {
  QTemporaryDir dir;
  std::unique_ptr<Platform> platform = makeSimPlatform(dir.path());
  Root() {
    // The start-up list refresh must not look up the built-in host: send it to a closed local port.
    platform->settings.serviceOrigin = QStringLiteral("https://127.0.0.1:9");
    Platform::install(platform.get());
  }
  ~Root() { Platform::install(nullptr); }
};
} // namespace

static void BM_ProfileWriteRead(benchmark::State &state) {
  Root r;
  const VPNProfile p = sampleProfile();
  for (auto _ : state) {
    AppFiles::write(p, QStringLiteral("profile.json"));
    auto back = AppFiles::read<VPNProfile>(QStringLiteral("profile.json"));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ProfileWriteRead);

static void BM_LogEventThreeFolders(benchmark::State &state) {
  Root r;
  VPNLog::event(QStringLiteral("bench.start")); // prune once, outside the loop
  for (auto _ : state) VPNLog::event(QStringLiteral("tun.state"), QStringLiteral("code=3"));
}
BENCHMARK(BM_LogEventThreeFolders);

static void BM_ControllerToFirstIdle(benchmark::State &state) {
  Root r;
  AppFiles::write(sampleProfile(), QStringLiteral("profile.json"));
  for (auto _ : state) {
    VPNController c(*r.platform);
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(c.hasKey());
  }
}
BENCHMARK(BM_ControllerToFirstIdle);
