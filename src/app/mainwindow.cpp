#include "mainwindow.h"

#include "core/shell/windowfit.h"

#include <QGuiApplication>
#include <QScreen>

#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

namespace tessel::app {

MainWindow::MainWindow(QObject *parent) : QObject(parent) {}
MainWindow::~MainWindow() = default;

void MainWindow::open() {
  if (!engine_) {
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Tessel/UI/Main.qml")));
    const auto roots = engine_->rootObjects();
    window_ = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (window_) {
      QObject::connect(window_, &QWindow::widthChanged, this, &MainWindow::fitToScreen);
      QObject::connect(window_, &QWindow::heightChanged, this, &MainWindow::fitToScreen);
    }
    if (window_ && !screenshot_.isEmpty()) {
      QObject::connect(
          window_, &QQuickWindow::frameSwapped, this,
          [this] {
            const QString path = std::exchange(screenshot_, QString());
            if (path.isEmpty()) return;
            QTimer::singleShot(500, this, [this, path] {
              if (window_) window_->grabWindow().save(path, "PNG");
            });
          },
          Qt::QueuedConnection);
    }
  }
  if (!window_) return;
  window_->show();
  fitToScreen();
  window_->raise();
  window_->requestActivate();
  Q_EMIT shown();
}

void MainWindow::fitToScreen() {
  if (!window_ || !window_->isVisible()) return;
  QScreen *screen = window_->screen();
  if (!screen) return;
  const QRect frame = window_->frameGeometry();
  const QRect fitted = WindowFit::fit(frame, screen->availableGeometry());
  if (fitted == frame) return;
  const QMargins margins = window_->frameMargins();
  window_->resize(fitted.size().shrunkBy(margins));
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
    window_->setFramePosition(fitted.topLeft());
}

bool MainWindow::isVisible() const { return window_ && window_->isVisible(); }

} // namespace tessel::app
