#pragma once
// The session is ending (logout, restart, shutdown): the quit then needs no confirmation. Two sources
// feed it: the X11 session manager's commit request, and logind's PrepareForShutdown(true) on the
// system bus (no system bus: nothing). Tests call the slots directly.
#include <QObject>

namespace tessel::app {

class SessionEnd : public QObject {
  Q_OBJECT
public:
  explicit SessionEnd(QObject *parent = nullptr);
  // Starts listening to both sources; whether logind's signal could be subscribed to.
  bool watch();

public Q_SLOTS: // NOLINT(readability-redundant-access-specifiers): slots, so QtDBus can deliver the signal by name
  // logind's signal: true when the shutdown or restart begins (false when it was called off).
  void prepareForShutdown(bool starting);
  // The session manager asks the application to save its data before the session ends.
  void commitData();

Q_SIGNALS:
  void ending();
};

} // namespace tessel::app
