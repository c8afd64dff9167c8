#include "qmlguidewindow.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtMath>

namespace tessel::ui {

QmlGuideWindow::QmlGuideWindow(QQmlEngine *engine, QObject *parent) : QObject(parent), engine_(engine) {
  connect(this, &QmlGuideWindow::continuePressed, this, [this] { reportContinue(); });
  connect(this, &QmlGuideWindow::settingsPressed, this, [this] { reportSettings(); });
}

QmlGuideWindow::~QmlGuideWindow() {
  // Before the engine they came from; forgotten and disconnected first, so that the window's last
  // signals (it hides while it is destroyed) reach nothing of ours.
  QQuickWindow *current = window_;
  window_ = nullptr;
  if (current) current->disconnect(this);
  delete current;
  for (const auto &w : leaving_) delete w.data();
}

namespace {
// Positioners work out their size only when polished, before a frame; the window's size follows the
// content's, so it is brought up to date, innermost first, before it is read.
void polishTree(QQuickItem *item) {
  if (!item) return;
  const auto children = item->childItems();
  for (QQuickItem *child : children) polishTree(child);
  item->ensurePolished();
}
} // namespace

QQuickWindow *QmlGuideWindow::create(const QString &step) {
  if (!engine_) {
    ownEngine_ = std::make_unique<QQmlEngine>();
    ownEngine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_ = ownEngine_.get();
  }
  QQmlComponent component(engine_, QUrl(QStringLiteral("qrc:/qt/qml/Tessel/UI/GuideWindow.qml")));
  // The first step is set before the content is made, so no other step's picture is built first.
  QObject *made = component.beginCreate(engine_->rootContext());
  if (made) {
    made->setProperty("step", step);
    component.completeCreate();
  }
  auto *w = qobject_cast<QQuickWindow *>(made);
  if (!w) {
    delete made;
    qWarning("guide window: %s", qPrintable(component.errorString()));
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(w, QQmlEngine::CppOwnership);
  // The signals are declared in QML, so they are connected by name.
  connect(w, SIGNAL(continuePressed()), this, SIGNAL(continuePressed()));
  connect(w, SIGNAL(settingsPressed()), this, SIGNAL(settingsPressed()));
  // Only the user's closing arrives here: our own close() forgets the window before hiding it.
  connect(w, &QWindow::visibleChanged, this, [this, w](bool shown) {
    if (shown || w != window_) return;
    const quint64 closed = id_;
    discard();
    reportClosedByUser(closed);
  });
  return w;
}

void QmlGuideWindow::discard() {
  QQuickWindow *w = window_;
  window_ = nullptr;
  id_ = 0;
  if (!w) return;
  w->disconnect(this);
  w->hide();
  // Not deleted at once: this may run inside one of the window's own signals.
  std::erase_if(leaving_, [](const QPointer<QQuickWindow> &p) { return p.isNull(); });
  leaving_.emplace_back(w);
  w->deleteLater();
}

quint64 QmlGuideWindow::open(const QString &step) {
  const bool made = !window_;
  if (made) {
    window_ = create(step);
    if (!window_) return 0;
    id_ = ++lastId_;
  }
  window_->setProperty("step", step);
  if (made) place(Placement::Center);
  window_->show();
  window_->raise();
  window_->requestActivate();
  return id_;
}

void QmlGuideWindow::place(Placement where) {
  if (!window_) return;
  QScreen *screen = window_->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect avail = screen->availableGeometry();
  polishTree(window_->contentItem());
  const qreal w = window_->width();
  const qreal h = window_->height();
  const qreal midX = avail.x() + avail.width() / 2.0;
  const qreal midY = avail.y() + avail.height() / 2.0;
  qreal x = midX - w / 2;
  qreal y = midY - h / 2;
  switch (where) {
  case Placement::LeftEdge: x = avail.x() + 16; break;
  case Placement::Bottom: y = avail.y() + avail.height() - 24 - h; break;
  case Placement::Center: break;
  }
  window_->setPosition(qRound(x), qRound(y));
}

void QmlGuideWindow::close() { discard(); }

std::unique_ptr<GuideWindow> makeQmlGuideWindow() { return std::make_unique<QmlGuideWindow>(); }

} // namespace tessel::ui
