#include "termsignal.h"

#include "shared/applock.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tessel::app {

namespace {
sigset_t handled() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, applock::kShowSignal);
  return set;
}
} // namespace

void TermSignal::block() {
  const sigset_t set = handled();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TermSignal::TermSignal(QObject *parent) : QObject(parent) {
  const sigset_t set = handled();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  QObject::connect(notifier_, &QSocketNotifier::activated, this, &TermSignal::readAll);
}

TermSignal::~TermSignal() {
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

void TermSignal::readAll() {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == ssize_t(sizeof info)) {
      Q_EMIT received(int(info.ssi_signo));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

} // namespace tessel::app
