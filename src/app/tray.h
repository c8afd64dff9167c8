#pragma once
// The tray item: the power glyph with the tooltip "ВармоVPN" and the status menu. Whether the desktop
// has a tray at all is decided once per process (Qt caches the answer), after waiting a bounded time
// for a status-notifier watcher to appear on the session bus (a login autostart can come before the
// panel); no session bus means no tray at once.
#include "core/shell/statusmenu.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tessel::app {

// Calls done(available) once, on the main thread, within at most `maxWait`.
void decideTray(QObject *context, std::chrono::milliseconds maxWait, std::function<void(bool available)> done);

class Tray : public QObject {
  Q_OBJECT
public:
  // items: the menu's content now (called at every rebuild).
  explicit Tray(std::function<std::vector<StatusMenuItem>()> items, QObject *parent = nullptr);
  ~Tray() override;
  // Shows the tray item (only after decideTray() answered true).
  void show();
  // Brings the menu to items() (after any change of what it shows): entries with the same keys as before
  // are changed in place, another set of keys rebuilds it.
  void refresh();

Q_SIGNALS:
  // A menu item was chosen: its key ("action.connect", "menu.open", "menu.autostart", "menu.quit", …).
  void chosen(const QString &key);

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::function<std::vector<StatusMenuItem>()> items_;
};

} // namespace tessel::app
