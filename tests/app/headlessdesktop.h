#pragma once
// One test's own desktop: an X server (Xvfb on a display it picks itself) and a session bus of its
// own, optionally a stand-in status-notifier watcher (tessel-fakewatcher), the app started on them, and
// what a test reads back: the top-level windows from the X server and the tray item's menu over D-Bus.
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>

namespace tessel::test {

// A top-level window as the X server has it (no window manager runs, so its geometry is where it is).
struct XWindow {
  QString id;
  QString name;
  QRect geometry;
  bool viewable = false;
  // Menus and other popups place themselves; the main window is a managed one.
  bool overrideRedirect = false;
};

// One entry of a com.canonical.dbusmenu layout (the top level only).
struct DBusMenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
  bool visible = true;
  bool separator = false;
  QString toggleType; // "checkmark", or empty for a plain item
  int toggleState = -1;
};

class HeadlessDesktop {
public:
  // The programs the desktop needs that are not installed, empty when all are.
  static QStringList missingPrograms();

  // Starts the X server and the bus; error() says what did not come up.
  HeadlessDesktop();
  ~HeadlessDesktop();
  HeadlessDesktop(const HeadlessDesktop &) = delete;
  HeadlessDesktop &operator=(const HeadlessDesktop &) = delete;

  QString error() const { return error_; }
  QString display() const { return display_; }
  QString busAddress() const { return busAddress_; }
  // The test's own connection to the private bus.
  QDBusConnection bus() const;
  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and the xcb platform plugin, over what `env` had.
  void addTo(QProcessEnvironment &env) const;

  // Starts the stand-in watcher; it owns its name at once, or after `delayMs`. With no delay, true
  // once the name is owned.
  bool startWatcher(int delayMs = 0);
  // The bus name of the first item registered with the watcher, empty while none is (waits at most
  // `waitMs` for one).
  QString itemService(int waitMs = 0);
  // Every item registration the watcher has seen ("<service as given> <sender>").
  QStringList registrations();

  // Watches the bus's traffic that matches `rule` (dbus-monitor); false when the monitor did not start.
  bool monitorBus(const QString &rule);
  // Waits at most `waitMs` for watched traffic that contains `text`.
  bool seenOnBus(const QString &text, int waitMs);

  // The root's children that carry a name, each with its geometry and map state.
  QList<XWindow> windows() const;
  // The viewable managed windows named `name`.
  QList<XWindow> mainWindows(const QString &name) const;
  // Runs an X client of the display (xdotool, xwininfo) to its end; its output.
  QByteArray runX(const QString &program, const QStringList &args, bool *ok = nullptr) const;

private:
  QString error_, display_, busAddress_, connectionName_;
  QProcess xvfb_, busDaemon_, watcher_, monitor_;
  QStringList registrations_;
};

// The tray item's menu, read with GetLayout from the object the item's Menu property names; empty
// when it cannot be read (`why` tells).
QList<DBusMenuEntry> readMenu(const QDBusConnection &bus, const QString &service, QString *why = nullptr);
// Sends "clicked" for the entry `id`; false when the call failed.
bool clickMenu(const QDBusConnection &bus, const QString &service, int id);
// One property of the item's org.kde.StatusNotifierItem interface.
QVariant itemProperty(const QDBusConnection &bus, const QString &service, const QString &name);
// The entries in one comparable line each: "label enabled|disabled [checked|unchecked]" or "separator";
// any toggle on an entry other than `checkable` (a label) shows as well.
QStringList menuLines(const QList<DBusMenuEntry> &entries);
// The same lines from `tesselctl menu`'s JSON.
QStringList menuLines(const QByteArray &tesselctlMenu);

// The app under test, as a separate process on the desktop.
class AppProcess {
public:
  AppProcess() = default;
  ~AppProcess();
  AppProcess(const AppProcess &) = delete;
  AppProcess &operator=(const AppProcess &) = delete;

  bool start(const QProcessEnvironment &env, const QStringList &args = {});
  // Since start().
  qint64 elapsed() const { return since_.elapsed(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  // SIGTERM; a process still there after a short while is killed. True when it ended on the SIGTERM.
  bool stop();
  QByteArray errors() { return process_.readAllStandardError(); }

private:
  QProcess process_;
  QElapsedTimer since_;
};

} // namespace tessel::test
