#include "tray.h"

#include "ui/palette/palette.h"
#include "ui/visuals/powerglyph.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace tessel::app {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// The sizes panels ask for: 16 and 22 (classic trays), 24 (GNOME's indicator extension), 32 and 48 (HiDPI).
constexpr int kIconSizes[] = {16, 22, 24, 32, 48};

QIcon trayIcon() {
  QIcon icon;
  // The accent blue reads on light and on dark panels alike; the panel's own text colour is not known.
  const QColor colour = ui::Palette::blue();
  for (int px : kIconSizes) icon.addPixmap(QPixmap::fromImage(ui::powerGlyphImage(px, colour)));
  return icon;
}

} // namespace

void decideTray(QObject *context, std::chrono::milliseconds maxWait, std::function<void(bool)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) {
    // No session bus: neither a status-notifier host nor anything announcing one can come.
    QTimer::singleShot(0, context, [done = std::move(done)] { done(false); });
    return;
  }
  // Everything below belongs to one decision and goes when it is taken (or with the context).
  auto *decision = new QObject(context);
  auto answer = [decision, done = std::move(done)]() mutable {
    if (!done) return;
    // Qt remembers the first answer for the life of the process, so this is asked exactly once,
    // when the watcher is there or the wait is over.
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    auto callback = std::exchange(done, nullptr);
    decision->deleteLater();
    callback(available);
  };
  auto shared = std::make_shared<decltype(answer)>(std::move(answer));
  // Watch before asking, so a watcher that appears between the two is not missed.
  auto *watcher = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, decision);
  QObject::connect(watcher, &QDBusServiceWatcher::serviceRegistered, decision, [shared] { (*shared)(); });
  if (bus.interface()->isServiceRegistered(kWatcherService).value()) {
    QTimer::singleShot(0, decision, [shared] { (*shared)(); });
    return;
  }
  // No watcher yet (a login start can come before the panel): wait for it, within the bound. Without
  // one, the answer can still be an XEmbed tray.
  auto *timer = new QTimer(decision);
  timer->setSingleShot(true);
  // The whole bound: a coarse timer may fire up to 5 % early.
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, decision, [shared] { (*shared)(); });
  timer->start(maxWait);
}

struct Tray::Parts {
  // The menu outlives the icon that shows it.
  QMenu menu;
  QSystemTrayIcon icon;
  // The keys of the entries the menu holds now.
  std::vector<QString> keys;
};

Tray::Tray(std::function<std::vector<StatusMenuItem>()> items, QObject *parent)
    : QObject(parent), parts_(std::make_unique<Parts>()), items_(std::move(items)) {
  parts_->icon.setIcon(trayIcon());
  parts_->icon.setToolTip(qtTrId("product.name"));
  parts_->icon.setContextMenu(&parts_->menu);
  // A left click shows the same menu where the pointer is (a status-notifier host sends it as an
  // activation, since the item does not declare itself a menu).
  QObject::connect(&parts_->icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) parts_->menu.popup(QCursor::pos());
  });
  refresh();
}

Tray::~Tray() {
  parts_->icon.hide();
  parts_->icon.setContextMenu(nullptr);
}

void Tray::show() { parts_->icon.show(); }

void Tray::refresh() {
  QMenu &menu = parts_->menu;
  const std::vector<StatusMenuItem> items = items_();
  std::vector<QString> keys;
  keys.reserve(items.size());
  for (const StatusMenuItem &item : items) keys.push_back(item.key);
  // What an entry shows: its text, whether it can be chosen (the notice never can), its check mark.
  const auto show = [](QAction *action, const StatusMenuItem &item) {
    action->setText(item.text);
    action->setEnabled(item.enabled && item.key != QLatin1String(StatusMenu::kNotice));
    action->setCheckable(item.key == QLatin1String("menu.autostart"));
    if (action->isCheckable()) action->setChecked(item.checked);
  };
  const QList<QAction *> shown = menu.actions();
  if (keys == parts_->keys) {
    // The same entries: changed in place, so each keeps the id a panel knows it by (a click on an open
    // menu's entry, sent just as the menu changes, still reaches it).
    for (qsizetype i = 0; i < shown.size(); ++i)
      if (!shown[i]->isSeparator()) show(shown[i], items[size_t(i)]);
    return;
  }
  parts_->keys = keys;
  // A refresh can come from inside an action's own trigger (the start-at-login item changes what the
  // menu shows): the old actions go on the next turn, not while one of them is still emitting.
  for (QAction *old : shown) {
    menu.removeAction(old);
    if (old->parent() == &menu) old->deleteLater();
  }
  for (const StatusMenuItem &item : items) {
    if (item.key == QLatin1String(StatusMenu::kSeparator)) {
      menu.addSeparator();
      continue;
    }
    QAction *action = menu.addAction(QString());
    show(action, item);
    if (item.key == QLatin1String(StatusMenu::kNotice)) continue;
    // Handed on from the event loop, so that what the key sets off (a refresh among it) runs after the
    // menu is done with the action.
    QObject::connect(action, &QAction::triggered, this, [this, key = item.key] {
      QMetaObject::invokeMethod(
          this, [this, key] { Q_EMIT chosen(key); }, Qt::QueuedConnection);
    });
  }
}

} // namespace tessel::app
