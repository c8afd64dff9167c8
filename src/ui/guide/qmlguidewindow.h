#pragma once
// The approval guide's window in Qt Quick (GuideWindow.qml), behind the GuideWindow port. The window is
// made at the first open (a run that never shows the guide loads no QML), with the engine given or one
// of its own, and made anew after each closing. Main thread.
#include "platform/guidewindow.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <memory>
#include <vector>

class QQmlEngine;

namespace tessel::ui {

class QmlGuideWindow final : public QObject, public GuideWindow {
  Q_OBJECT
public:
  // engine: a shared engine that outlives this object, or null for one of its own.
  explicit QmlGuideWindow(QQmlEngine *engine = nullptr, QObject *parent = nullptr);
  ~QmlGuideWindow() override;

  quint64 open(const QString &step) override;
  // Positions from the window's screen's available area (Qt's coordinates, y down): centred; at the
  // left edge x = left + 16, y = middle − h/2; at the bottom x = middle − w/2, y = bottom − 24 − h
  // (bottom: the area's lower edge, exclusive).
  void place(Placement where) override;
  void close() override;
  bool isOpen() const override { return window_ != nullptr; }

  // The open window, if any (for the host's checks and screenshots).
  QQuickWindow *window() const { return window_; }

Q_SIGNALS:
  // The open window's buttons, relayed (the window's own signals are declared in QML).
  void continuePressed();
  void settingsPressed();

private:
  QQuickWindow *create(const QString &step);
  // Drops the window without reporting anything: closed by us, or already closed by the user.
  void discard();

  QQmlEngine *engine_ = nullptr;
  std::unique_ptr<QQmlEngine> ownEngine_;
  QPointer<QQuickWindow> window_;
  // Closed windows whose deletion is still queued: they must not outlive the engine.
  std::vector<QPointer<QQuickWindow>> leaving_;
  quint64 id_ = 0;
  quint64 lastId_ = 0;
};

// The port as the window front end installs it (Platform::guideWindow).
std::unique_ptr<GuideWindow> makeQmlGuideWindow();

} // namespace tessel::ui
