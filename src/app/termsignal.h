#pragma once
// SIGTERM (and SIGINT) as events of the main loop, and the show request of a start that hands over to
// this copy (applock::kShowSignal). main() blocks them in its first statement, before any thread
// exists, so every thread inherits the mask and none takes them with the default action; they stay
// pending until this reads them from a signalfd. (An ignored signal would never reach a signalfd, so
// they are blocked, not ignored.)
#include <QObject>

class QSocketNotifier;

namespace tessel::app {

class TermSignal : public QObject {
  Q_OBJECT
public:
  // Blocks the signals in the calling thread; main() calls it first.
  static void block();

  explicit TermSignal(QObject *parent = nullptr);
  ~TermSignal() override;
  // Whether the signalfd could be made (when not, the signals stay blocked and pending).
  bool isOpen() const { return fd_ >= 0; }

Q_SIGNALS:
  void received(int signal);

private:
  void readAll();

  int fd_ = -1;
  QSocketNotifier *notifier_ = nullptr;
};

} // namespace tessel::app
