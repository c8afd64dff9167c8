#include "updaterun.h"

#include "core/update/macupdate.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

namespace tessel {

namespace {

// The run outlives nothing: when the holder goes first, its result is dropped.
QCoro::Task<> runFor(QPointer<UpdateRun> holder, Platform &platform,
                     std::function<void(UpdateRun *, std::optional<QString>)> done) {
  std::optional<QString> note = co_await MacUpdate::run(platform);
  if (holder) done(holder.data(), std::move(note));
}

} // namespace

UpdateRun::UpdateRun(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

bool UpdateRun::start() {
  if (busy_) return false;
  busy_ = true;
  note_.reset();
  Q_EMIT busyChanged();
  (void)runFor(this, platform_, [](UpdateRun *self, std::optional<QString> note) {
    self->note_ = std::move(note);
    self->busy_ = false;
    Q_EMIT self->busyChanged();
    Q_EMIT self->finished();
  });
  return true;
}

} // namespace tessel
