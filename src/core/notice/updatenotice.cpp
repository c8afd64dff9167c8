#include "updatenotice.h"

#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tessel::UpdateNotice {

namespace {

const QString kFile = QStringLiteral("notice.json");

void save(const NoticeStored &n) {
  try {
    AppFiles::write(n, kFile);
  } catch (...) {
    // Readers then see the previous content.
  }
}

// Notification-center answers may come on any thread; the file and the notifications are handled on
// the main thread, and only while the platform that was asked is still the installed one.
void onMain(Platform *asked, std::function<void()> fn) {
  auto run = [asked, fn = std::move(fn)] {
    if (Platform::installed() && &Platform::current() == asked) fn();
  };
  if (auto *app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
  else run();
}

bool pending(const std::optional<NoticeStored> &n) { return n && n->updateRequired && !n->announced; }

} // namespace

std::optional<NoticeStored> stored() { return AppFiles::read<NoticeStored>(kFile); }

void apply(std::optional<QString> header) {
  if (!header) return;
  Platform &p = Platform::current();
  const bool required = *header == QLatin1String("1");
  const auto before = stored();
  const bool keepAnnounced = before && before->updateRequired && before->announced;
  save(NoticeStored{required, required && keepAnnounced});
  if (!required) p.notifications->remove(kIdentifier);
  if (required && !keepAnnounced && pending(stored())) announceIfNeeded();
  p.signals_->post(signal);
}

void allow() {
  Platform *p = &Platform::current();
  p->notifications->requestAuthorization([p](bool, std::optional<QString>) {
    onMain(p, [] {
      if (pending(stored())) announceIfNeeded();
    });
  });
}

void announceIfNeeded() {
  Platform *p = &Platform::current();
  p->notifications->authorizationStatus([p](UserNotifications::Authorization a) {
    if (a != UserNotifications::Authorization::Authorized && a != UserNotifications::Authorization::Provisional) return;
    onMain(p, [] {
      // Look again: while the answer was on its way another verdict may have been stored (a "0" that
      // must not be overwritten) or another check may have announced this one already.
      if (!pending(stored())) return;
      announce();
      save(NoticeStored{true, true});
    });
  });
}

void announce() {
  Platform::current().notifications->add(kIdentifier, qtTrId("home.update.title"), qtTrId("home.update.text"));
}

} // namespace tessel::UpdateNotice
