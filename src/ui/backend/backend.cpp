/*
 * Parks the host's two views in weak pointers that create() copies, so later changes leave
 * existing singletons alone.
 */
#include "backend.h"

namespace tessel::ui {

namespace {
QPointer<ControllerView> currentVpn;
QPointer<ShellView> currentShell;
} // namespace

void Backend::setCurrent(ControllerView *vpn, ShellView *shell) {
  currentVpn = vpn;
  currentShell = shell;
}

Backend *Backend::create(QQmlEngine *, QJSEngine *) { return new Backend(currentVpn, currentShell); }

} // namespace tessel::ui
