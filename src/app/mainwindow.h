#pragma once
// The main window ("home"), created at its first opening: a start that never opens it loads no QML.
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QQmlApplicationEngine;
#include <QQuickWindow>

namespace tessel::app {

class MainWindow : public QObject {
  Q_OBJECT
public:
  explicit MainWindow(QObject *parent = nullptr);
  ~MainWindow() override;

  // Creates the window on the first call (QML loaded then), shows it and brings it forward.
  void open();
  // Whether the window exists and is shown.
  bool isVisible() const;
  // Whether the QML engine was ever created.
  bool loaded() const { return engine_ != nullptr; }
  QQuickWindow *window() const { return window_; }
  // Grabs the window into a PNG after its first frame plus 500 ms (once).
  void screenshotTo(const QString &path) { screenshot_ = path; }
  // Keeps the window inside its screen's available area less 8 px at the top and the bottom (size
  // and place; on Wayland, where a client cannot place its window, the size only). Runs when the
  // window is shown and whenever its size changes.
  void fitToScreen();

Q_SIGNALS:
  void shown();

private:
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QPointer<QQuickWindow> window_;
  QString screenshot_;
};

} // namespace tessel::app
