/*
 * Turns the controller's state into menu entries, rebuilt in full on each call. The ControllerView
 * overload only unpacks the controller; the other one works from its arguments and puts an
 * optional notice above the fixed entries.
 */
#include "statusmenu.h"

#include "core/controller/controllerview.h"

namespace tessel::StatusMenu {

// A required update hides the last error; an empty error text counts as none.
std::optional<QString> notice(bool updateRequired, const std::optional<QString> &lastError) {
  if (updateRequired) return qtTrId("home.update.title");
  if (lastError && !lastError->isEmpty()) return *lastError;
  return std::nullopt;
}

// Statuses 2 to 5 inclusive give disconnect; 1 and 6 give connect. items() repeats this range for
// the text, so change both together.
QString connectKey(int status) {
  return status >= 2 && status <= 5 ? QStringLiteral("action.disconnect") : QStringLiteral("action.connect");
}

std::vector<StatusMenuItem> items(int status, bool updateRequired, const std::optional<QString> &lastError,
                                  bool launchAtLogin) {
  std::vector<StatusMenuItem> out;
  if (const auto text = notice(updateRequired, lastError))
    out.push_back({QString::fromLatin1(kNotice), *text, false, false});
  const QString connect = connectKey(status);
  out.push_back(
      {connect, status >= 2 && status <= 5 ? qtTrId("action.disconnect") : qtTrId("action.connect"), true, false});
  out.push_back({QStringLiteral("menu.open"), qtTrId("menu.open"), true, false});
  out.push_back({QStringLiteral("menu.autostart"), qtTrId("menu.autostart"), true, launchAtLogin});
  out.push_back({QString::fromLatin1(kSeparator), QString(), true, false});
  out.push_back({QStringLiteral("menu.quit"), qtTrId("menu.quit"), true, false});
  return out;
}

std::vector<StatusMenuItem> items(const ControllerView &controller, bool launchAtLogin) {
  const QVariant error = controller.lastErrorVariant();
  return items(controller.status(), controller.updateRequired(),
               error.isNull() ? std::nullopt : std::optional<QString>(error.toString()), launchAtLogin);
}

} // namespace tessel::StatusMenu
