#pragma once
// How QML reaches what it shows: the Backend singleton hands out the controller (as its view
// interface) and the shell. The host (the application, or a screenshot tool with stand-ins) sets both
// before it loads any QML; QML never constructs them and there are no context properties.
#include "core/controller/controllerview.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqml.h>

class QQmlEngine;
class QJSEngine;

namespace tessel::ui {

// What the window sees of the application shell: whether a tray exists (without one the window's
// header menu carries start-at-login and quit, and closing the window quits), the start-at-login
// setting, and the shell's verbs.
class ShellView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("set by the host")
  Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)

public:
  using QObject::QObject;
  virtual bool trayAvailable() const = 0;
  virtual bool launchAtLogin() const = 0;
  // Flips the start-at-login setting and brings the login item in line with it.
  Q_INVOKABLE virtual void toggleLaunchAtLogin() = 0;
  // Asks the application to quit (through the quit rules: confirmation, filter off).
  Q_INVOKABLE virtual void quit() = 0;
  // The main window asks to close: with a tray it just hides; without one the quit rules run.
  // True when the window may close now.
  Q_INVOKABLE virtual bool windowClosing() = 0;

Q_SIGNALS:
  void trayAvailableChanged();
  void launchAtLoginChanged();
};

// The controller's interface type, known to QML as Controller (not creatable).
struct ControllerViewForeign {
  Q_GADGET
  QML_FOREIGN(tessel::ControllerView)
  QML_NAMED_ELEMENT(Controller)
  QML_UNCREATABLE("set by the host")
};

class Backend : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(tessel::ControllerView *vpn READ vpn CONSTANT)
  Q_PROPERTY(tessel::ui::ShellView *shell READ shell CONSTANT)

public:
  // Sets what every engine created afterwards sees. Both outlive the engines.
  static void setCurrent(ControllerView *vpn, ShellView *shell);
  // The QML singleton's factory: one instance per engine, owned by the engine.
  static Backend *create(QQmlEngine *qml, QJSEngine *js);

  ControllerView *vpn() const { return vpn_; }
  ShellView *shell() const { return shell_; }

private:
  Backend(ControllerView *vpn, ShellView *shell) : vpn_(vpn), shell_(shell) {}
  QPointer<ControllerView> vpn_;
  QPointer<ShellView> shell_;
};

} // namespace tessel::ui
