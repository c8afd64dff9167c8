#include "guidedebug.h"

#include "core/controller/vpncontroller.h"
#include "core/extension/guide.h"

#include <QPointer>

namespace tessel::app {

bool runGuideDebug(ExtensionGuide &guide, const QString &step, std::function<void()> explained) {
  if (step == QLatin1String("settings")) {
    guide.showSettings();
    return true;
  }
  if (step == QLatin1String("allow")) {
    guide.showAllow();
    return true;
  }
  if (step != QLatin1String("before")) return false;
  QPointer<ExtensionGuide> g(&guide);
  VPNController::startDetached([g, explained = std::move(explained)]() -> QCoro::Task<> {
    if (!g) co_return;
    co_await g->explain();
    if (explained) explained();
  });
  return true;
}

} // namespace tessel::app
