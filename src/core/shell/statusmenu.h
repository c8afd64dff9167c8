#pragma once
// The status menu's content, top to bottom, as one model that the tray's menu and `tesselctl menu` both
// show: the notice (only when there is one), connect or disconnect, open the window, start at login
// (checked when on), a separator, quit.
#include <QList>
#include <QString>
#include <optional>

namespace tessel {

class ControllerView;

struct StatusMenuItem {
  // The item's text id ("action.connect", "menu.quit", …); kNotice and kSeparator for the two items
  // without one.
  QString key;
  // The localized text ("" for the separator).
  QString text;
  bool enabled = true;
  // Only the start-at-login item is ever checked.
  bool checked = false;

  bool operator==(const StatusMenuItem &) const = default;
};

namespace StatusMenu {

inline constexpr char kNotice[] = "notice";
inline constexpr char kSeparator[] = "separator";

// The notice: the update title while an update is required, else a non-empty last error, else none.
std::optional<QString> notice(bool updateRequired, const std::optional<QString> &lastError);
// The connect item's key for a tunnel status: "action.disconnect" while connecting, connected,
// reasserting or disconnecting (2–5), else "action.connect".
QString connectKey(int status);
std::vector<StatusMenuItem> items(int status, bool updateRequired, const std::optional<QString> &lastError,
                                  bool launchAtLogin);
std::vector<StatusMenuItem> items(const ControllerView &controller, bool launchAtLogin);

} // namespace StatusMenu

} // namespace tessel
