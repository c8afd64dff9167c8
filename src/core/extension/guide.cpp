#include "guide.h"

#include "platform/platform.h"

#include <QMetaObject>
#include <QPointer>
#include <QUrl>

namespace tessel {

ExtensionGuide::ExtensionGuide(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) { attach(); }

// A pending explain() is left waiting: its caller goes away with the guide's owner, and resuming it
// here would let it go on with a guide that is gone.
ExtensionGuide::~ExtensionGuide() {
  if (window_ != 0 && platform_.guideWindow) platform_.guideWindow->close();
}

QString ExtensionGuide::stepName(Step step) {
  switch (step) {
  case Step::Settings: return QStringLiteral("settings");
  case Step::Allow: return QStringLiteral("allow");
  case Step::Before: break;
  }
  return QStringLiteral("before");
}

// The callbacks hold the guide weakly: a port may outlive it, or serve a later guide.
void ExtensionGuide::attach() {
  if (!platform_.guideWindow) return;
  QPointer<ExtensionGuide> self(this);
  GuideWindow::Callbacks callbacks;
  callbacks.closedByUser = [self](quint64 window) {
    if (self) self->closedByUser(window);
  };
  callbacks.continuePressed = [self] {
    if (self) self->next();
  };
  callbacks.settingsPressed = [self] {
    if (self) self->openSettings();
  };
  platform_.guideWindow->setCallbacks(std::move(callbacks));
}

void ExtensionGuide::setStep(Step step) {
  if (step_ == step) return;
  step_ = step;
  Q_EMIT stepChanged();
}

void ExtensionGuide::setWindow(quint64 window) {
  const bool was = window_ != 0;
  window_ = window;
  if (was != (window_ != 0)) Q_EMIT windowOpenChanged();
}

void ExtensionGuide::show() {
  GuideWindow *port = platform_.guideWindow.get();
  if (!port) {
    setWindow(0);
    return;
  }
  attach();
  // A window the user closed a moment ago is not reused: the port opens a new one, and the closed
  // one's deferred handling then finds it is no longer ours.
  setWindow(port->open(stepName(step_)));
}

void ExtensionGuide::placeLater(int where) {
  const quint64 shown = window_;
  if (shown == 0) return;
  QMetaObject::invokeMethod(
      this,
      [this, shown, where] {
        if (window_ != shown || !platform_.guideWindow) return;
        platform_.guideWindow->place(static_cast<GuideWindow::Placement>(where));
      },
      Qt::QueuedConnection);
}

QCoro::Task<> ExtensionGuide::explain() {
  // One waiting caller at a time: an earlier one goes on first rather than never.
  next();
  setStep(Step::Before);
  show();
  if (window_ == 0) co_return;
  platform_.guideWindow->place(GuideWindow::Placement::Center);
  const auto p = std::make_shared<Proceed>();
  proceed_ = p;
  // A named awaiter holding a plain pointer; the frame keeps p alive.
  const ProceedAwaiter waiting{p.get()};
  co_await waiting;
}

void ExtensionGuide::showSettings() {
  setStep(Step::Settings);
  show();
  placeLater(static_cast<int>(GuideWindow::Placement::LeftEdge));
}

void ExtensionGuide::showAllow() {
  setStep(Step::Allow);
  show();
  placeLater(static_cast<int>(GuideWindow::Placement::Bottom));
}

void ExtensionGuide::next() {
  const auto p = std::exchange(proceed_, nullptr);
  if (!p || p->done) return;
  p->done = true;
  if (const auto h = std::exchange(p->waiter, nullptr)) h.resume();
}

void ExtensionGuide::closeWindow() {
  // Asked of the port even without a window of ours: it closes nothing then.
  if (platform_.guideWindow) platform_.guideWindow->close();
  setWindow(0);
  next();
}

void ExtensionGuide::closedByUser(quint64 window) {
  // Handled on a later turn, as the system's close notification would be; by then a caller may have
  // closed this window and shown a new one, which must stay referenced.
  QMetaObject::invokeMethod(
      this,
      [this, window] {
        if (window == 0 || window_ != window) return;
        setWindow(0);
        next();
      },
      Qt::QueuedConnection);
}

QString ExtensionGuide::settingsUrl() const { return platform_.settings.approvalSettingsUrl; }

bool ExtensionGuide::openable(const QString &address) {
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool web = (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
  const bool file = scheme == QLatin1String("file") && !url.path().isEmpty();
  return url.isValid() && (web || file);
}

// An empty or refused setting leaves the button without effect; the step's texts stay as they are.
void ExtensionGuide::openSettings() const {
  const QString url = settingsUrl();
  if (url.isEmpty() || !openable(url) || !platform_.workspace) return;
  platform_.workspace->openURL(url);
}

} // namespace tessel
