#include "updatenotice.h"

#include "core/state/appfiles.h"
#include "platform/mainthread.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tessel::UpdateNotice {

namespace {

void save(const NoticeStored &n) {
  try {
    AppFiles::write(n, NoticeStored::kFile);
  } catch (...) {
    // Readers then see the previous content.
  }
}

// Notification-center answers may come on any thread; the file and the notifications are handled on
// the main thread, and only while the platform that was asked still exists.
void onMain(Platform &p, std::function<void()> fn) { postToMain(p.anchor.get(), std::move(fn)); }

bool pending(const std::optional<NoticeStored> &n) { return n && n->updateRequired && !n->announced; }

} // namespace

std::optional<NoticeStored> stored() { return AppFiles::read<NoticeStored>(NoticeStored::kFile); }

void apply(Platform &p, std::optional<QString> header) {
  if (!header) return;
  const bool required = *header == QLatin1String("1");
  bool keepAnnounced = false;
  {
    // Whether the verdict was announced is read and kept in one step across processes.
    AppFiles::Exclusive held;
    const auto before = stored();
    keepAnnounced = before && before->updateRequired && before->announced;
    save(NoticeStored{required, required && keepAnnounced});
  }
  if (!required) p.notifications->remove(kIdentifier);
  if (required && !keepAnnounced && pending(stored())) announceIfNeeded(p);
  p.signals_->post(signal);
}

void allow(Platform &p) {
  p.notifications->requestAuthorization([&p](bool, const std::optional<QString> &) {
    onMain(p, [&p] {
      if (pending(stored())) announceIfNeeded(p);
    });
  });
}

void announceIfNeeded(Platform &p) {
  p.notifications->authorizationStatus([&p](UserNotifications::Authorization a) {
    if (a != UserNotifications::Authorization::Authorized && a != UserNotifications::Authorization::Provisional) return;
    onMain(p, [&p] {
      // Look again: while the answer was on its way another verdict may have been stored (a "0" that
      // must not be overwritten) or another check may have announced this one already.
      {
        AppFiles::Exclusive held;
        if (!pending(stored())) return;
        save(NoticeStored{true, true});
      }
      // Told once the record says so: a second process that looks now finds it announced.
      announce(p);
    });
  });
}

void announce(Platform &p) {
  p.notifications->add(kIdentifier, qtTrId("home.update.title"), qtTrId("home.update.text"));
}

} // namespace tessel::UpdateNotice
